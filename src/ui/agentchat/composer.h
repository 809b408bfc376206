// The composer at the bottom of the chat pane: the cards above it, the framed box with the
// attachment chips, the text field and the dock, and the "/" and "@" pickers over it. The
// pane frame calls RenderComposer once per frame where the composer goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/agentchat/triggers.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// Element key of the composer's text field (focus it with ui state of that key).
inline constexpr std::string_view kComposerInputKey = "composer-input";
inline constexpr std::string_view kComposerBoxKey = "composer-box";

// The card of every popover the composer opens: opaque, so that the field and the dock under
// it never show through.
kit::Style ComposerPopoverCard(const theme::Resolved& r);

// Draws the whole composer into the current layout region (a full-width column).
void RenderComposer(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r);

// Attachment chips; a removed chip leaves Attachments in the same frame.
void RenderAttachments(kit::Ui& ui, PaneState& s, const theme::Resolved& r);
// The chip identity: the ID, else path + "-" + position, else the position.
std::string AttachKey(std::string_view id, std::string_view name, std::string_view kind, std::string_view path,
                      size_t index);
// A file dropped on the window, as a chip: ID and path the path, name its last element.
Attachment AttachmentForPath(const std::string& path);

void RenderSlashList(kit::Ui& ui, PaneState& s, const ComposerTrigger& t, const std::vector<SlashOption>& opts,
                     const theme::Resolved& r);
void RenderMentionList(kit::Ui& ui, PaneState& s, const ComposerTrigger& t, const std::vector<MentionOption>& opts,
                       const theme::Resolved& r);

// The dock row under the text field, and the model picker's content.
void RenderDock(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r);
void RenderModelPopover(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r);
std::vector<ModelOption> ModelsInGroup(const std::vector<ModelOption>& models, std::string_view group);
std::string ModelGroupLabel(std::string_view group);
// The mention button: a blank when the text does not end in one, then "@", pickers reopened.
void InsertMention(PaneState& s);
// Mode by menu position (ask, plan, agent, debug; "ask" for any other).
std::string ModeFromIndex(int64_t index);

}  // namespace kolu::ui::agentchat
