#pragma once
// The chat pane's entry and the small chrome widgets every part of the pane
// draws with. Pane is called once per frame on the UI thread; it keeps no
// state outside PaneState.

#include <string>
#include <string_view>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// Draws one frame of the pane. A null ui or state draws nothing; a null
// callbacks record counts as one with every hook unset.
void Pane(kit::Ui* ui, PaneState* state, const Callbacks* callbacks);

// The palette of this frame (light monochrome for a null state); with a ui it
// also installs the toolkit's colours from it.
theme::Resolved Paint(kit::Ui* ui, const PaneState* state);
// The width the pane was given last frame, else 380.
float PaneWidth(kit::Ui* ui);

// The record itself, or one with every hook unset for a null record.
const Callbacks& CallbacksOrNone(const Callbacks* callbacks);

using kit::C;
// A palette colour with its alpha multiplied by f.
kit::Color Alpha(theme::Color c, float f);

// The background of a button: the resting fill when it is visible, else
// SidebarSelected while pressed, SidebarHover while hovered, else none.
void HoverPill(kit::Style& style, const kit::Interaction& st, kit::Color resting, const theme::Resolved& r);

// Square icon button: the label is the accessibility label and the tooltip.
bool IconButton(kit::Ui& ui, std::string_view key, std::string_view label, std::string_view icon, float size,
                theme::Color icon_color, kit::Color resting_fill, const theme::Resolved& r);
// Round 24 px button on a solid fill; the label is the accessibility label.
bool FilledIconButton(kit::Ui& ui, std::string_view key, std::string_view label, std::string_view icon, bool disabled,
                      theme::Color background, theme::Color icon_color);
// 22 px high text button; active ones are drawn on the accent fill.
bool TextButton(kit::Ui& ui, std::string_view key, std::string_view text, bool active, const theme::Resolved& r);
// An inactive text button whose accessibility label differs from its caption.
bool LabeledButton(kit::Ui& ui, std::string_view key, std::string_view caption, std::string_view label,
                   const theme::Resolved& r);

// A one-line field (text size 10) that shares its row and may shrink to nothing; the label
// defaults to the placeholder.
kit::InputOptions DrawerField(std::string key, std::string placeholder, const theme::Resolved& r);

// The catalogue text of a lint verdict ("clean", "warn", "error",
// "not-installed", exact), localised; any other verdict gives "".
std::string LintLabel(std::string_view verdict);

}  // namespace kolu::ui::agentchat
