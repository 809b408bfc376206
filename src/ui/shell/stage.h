// The split stage's tree helpers and the pane tab strip, shared by the stage, the strip and the
// keyboard shortcuts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "theme/palette.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

// Number of nodes holding a pane; 0 for an absent node.
int CountPanes(const model::SplitNode* node);
// The subtree's panes in tree order (a node's pane, then First, then Second).
void CollectPanes(model::SplitNode* node, std::vector<model::Pane*>* out);
// The first pane in tree order with that ID; nullptr for an empty ID or none.
model::Pane* FindPane(model::SplitNode* node, std::string_view pane_id);
// Makes the pane the focused one on the shell's copy, then tells the application.
void FocusPane(model::Workspace* ws, std::string_view pane_id, const Callbacks& cb);
// Moves the tab within the shell's copy of the pane (clamped; same place or one tab: nothing).
void ReorderSurfaceInState(State* s, std::string_view ws_id, std::string_view pane_id, std::string_view surface_id,
                           int index);

// A bordered text button of natural width.
void DashAction(Frame& f, std::string_view key, std::string_view label, const Action& click, const theme::Resolved& r);
void RenderEmptyPane(Frame& f, State& s, model::Workspace* ws, std::string_view pane_id, const Callbacks& cb,
                     const theme::Resolved& r);
void RenderPaneTabs(Frame& f, State& s, model::Workspace& ws, model::Pane& pane, const Callbacks& cb,
                    const theme::Resolved& r);

}  // namespace kolu::ui::shell
