#pragma once
// The turn's smaller drawers: the plan checklist above the transcript, and under it the edit
// previews that still stream, the external sessions to pull in, the model combo, the bound
// agent's checkpoints with its steer field, and the execution log with its filter.

#include <string>
#include <string_view>
#include <vector>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// The glyph and colour of a plan step's status ("completed", "in-progress", else pending).
struct PlanStepMark {
  std::string_view glyph;
  theme::Color color;
};
PlanStepMark PlanMark(std::string_view status, const theme::Resolved& r);

// Positions of the lines that contain the filter, trimmed and case-folded; all of them for a
// blank filter.
std::vector<size_t> LogLinesShown(const std::vector<std::string>& lines, std::string_view filter);

// "detail(slot): status".
std::string ComboHopText(const ComboHopItem& hop);

// Each draws nothing without a ui or a state, or while its flag is off or its list is empty. A
// null callbacks record counts as one with every hook unset.
void RenderPlan(kit::Ui* ui, PaneState* state, const Callbacks* callbacks, const theme::Resolved& r);
void RenderExternal(kit::Ui* ui, PaneState* state, const Callbacks* callbacks, const theme::Resolved& r);
void RenderLogDrawer(kit::Ui* ui, PaneState* state, const theme::Resolved& r);
void RenderSpeculativeDrafts(kit::Ui* ui, PaneState* state, const theme::Resolved& r);
void RenderComboDrawer(kit::Ui* ui, PaneState* state, const Callbacks* callbacks, const theme::Resolved& r);
void RenderCheckpointsDrawer(kit::Ui* ui, PaneState* state, const Callbacks* callbacks, const theme::Resolved& r);

}  // namespace kolu::ui::agentchat
