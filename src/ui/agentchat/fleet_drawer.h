#pragma once
// One task handed to several external agent programs at once: the detected programs, the task
// field, and a card per worker with its progress, a steer box while it runs, and Stop. The
// drawer only draws PaneState; finding programs and running workers belong to the wiring.

#include <string>
#include <string_view>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

struct FleetStatus {
  std::string label;  // localised
  theme::Color color;
};
// Done, Failed, Running, Cancelled; any other word (trimmed, any case) reads as Pending.
FleetStatus FleetStatusStyle(std::string_view status, const theme::Resolved& r);
// "running" in any letter case, untrimmed: the worker can be steered and stopped.
bool FleetWorkerRunning(const MultiACPWorkerItem& worker);
// Phase, tools, tokens and changed files joined by " · "; empty when the worker has none.
std::string FleetMetaLine(const MultiACPWorkerItem& worker);

// Nothing without a ui or a state, or while ShowFleetDrawer is off. A null callbacks record
// counts as one with every hook unset.
void RenderFleetDrawer(kit::Ui* ui, PaneState* state, const Callbacks* callbacks, const theme::Resolved& r);
void RenderFleetWorkerCard(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                           const MultiACPWorkerItem& worker);

}  // namespace kolu::ui::agentchat
