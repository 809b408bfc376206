// Small widgets and lookups the areas of the chrome share.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "model/model.h"
#include "theme/palette.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/ui.h"
#include "ui/kit/widgets.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

using kit::C;

// The palette named by PaletteName resolved for Dark.
theme::Resolved ColorsOf(const State& s);

kit::Interaction IconButton(kit::Ui& ui, std::string_view key, std::string_view icon, std::string_view label,
                            const std::function<void()>& click, float size, float icon_size, kit::Color icon_color,
                            kit::Color hover_background);
using kit::HairlineH;
using kit::HairlineV;
// Drawn where a render callback is absent.
void FallbackCard(kit::Ui& ui, std::string_view title, std::string_view subtitle, const theme::Resolved& r);
using kit::Pill;
// The row of every popover menu.
void MenuAction(kit::Ui& ui, std::string_view key, std::string_view label, const std::function<void()>& action,
                const theme::Resolved& r);
void TextButton(kit::Ui& ui, std::string_view key, std::string_view text, const std::function<void()>& action,
                const theme::Resolved& r);

// The one way the shell selects a workspace.
void SelectWorkspace(State* s, const std::string& id, const Callbacks& cb);
bool IsLocalWorkspace(const model::Workspace& ws);
void RenderRemoteSSHBadge(kit::Ui* ui, const State* s, const model::Workspace* ws, const theme::Resolved& r);
std::string ShortWorkspacePath(std::string_view path);
std::string ProviderDisplay(std::string_view tool);
std::string FocusedPaneID(const model::Workspace* ws);
const model::Pane* FirstShellPane(const model::SplitNode* node);
// The workspace of Workspaces whose ID is the non-empty ActiveWorkspaceID.
model::Workspace* ActiveWorkspace(State& s);

// The dot colour of a notification's severity (exact, case-sensitive).
kit::Color SeverityColor(std::string_view severity, const theme::Resolved& r);
// The frame's time, or the clock when the frame reports none.
model::Time FrameTime(const Frame& f);

}  // namespace kolu::ui::shell
