// The pieces the explorer panel's files share: small controls and the other tabs' bodies.
#pragma once

#include <string>
#include <vector>

#include "explorer/state.h"
#include "theme/palette.h"
#include "ui/explorer/view.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/ui.h"

namespace kolu::ui::explorer {

using kit::C;
// Defined in view.cpp; the weight defaults to regular.
kit::TextStyle Txt(float size, kit::Color color, kit::Weight weight = kit::Weight::kRegular);

// Reports a click only while enabled is true; size sets the label's text size.
bool TextButton(kit::Ui& ui, const std::string& key, const std::string& label, const theme::Resolved& r,
                bool enabled = true, float size = 12);
// Flips *value when clicked and returns true only in that frame.
bool Checkbox(kit::Ui& ui, const std::string& key, const std::string& label, bool* value, const theme::Resolved& r);
// Writes the chosen index into *value.
void Segmented(kit::Ui& ui, const std::string& key, const std::vector<std::string>& labels, int* value,
               const theme::Resolved& r);
// One clickable text row of every list.
bool FlatHit(kit::Ui& ui, const std::string& key, const std::string& text, kit::Color color, kit::Color hover);
// A disabled button shows no hover fill or pointer and never reports a click.
bool IconBtn(kit::Ui& ui, const std::string& key, const std::string& label, const std::string& icon, bool disabled,
             const theme::Resolved& r);

void RenderSearch(kit::Ui& ui, kolu::explorer::State& s, const theme::Resolved& r);
void RenderProblems(kit::Ui& ui, kolu::explorer::State& s, const theme::Resolved& r);
void RenderTests(kit::Ui& ui, kolu::explorer::State& s, const theme::Resolved& r);
// Takes ViewState because the menu's open flag and target path live there, not in State.
void RenderNodeMenu(kit::Ui& ui, kolu::explorer::State& s, ViewState& v, const theme::Resolved& r);
void RenderExplorerDialogs(kit::Ui& ui, kolu::explorer::State& s, const theme::Resolved& r);

}  // namespace kolu::ui::explorer
