// Small widgets and lookups the areas of the chrome share.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "model/model.h"
#include "theme/palette.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/ui.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

using kit::C;

// The palette named by PaletteName resolved for Dark.
theme::Resolved colorsOf(const State& s);

kit::Interaction iconButton(kit::Ui& ui, std::string_view key, std::string_view icon, std::string_view label,
                            const std::function<void()>& click, float size, float icon_size, kit::Color icon_color,
                            kit::Color hover_background);
void hairlineH(kit::Ui& ui, float width, kit::Color color);
void hairlineV(kit::Ui& ui, float height, kit::Color color);
// Drawn where a render callback is absent.
void fallbackCard(kit::Ui& ui, std::string_view title, std::string_view subtitle, const theme::Resolved& r);
void pill(kit::Ui& ui, std::string_view text, kit::Color text_color, kit::Color background);
// The row of every popover menu.
void menuAction(kit::Ui& ui, std::string_view key, std::string_view label, const std::function<void()>& action,
                const theme::Resolved& r);
void textButton(kit::Ui& ui, std::string_view key, std::string_view text, const std::function<void()>& action,
                const theme::Resolved& r);

// The one way the shell selects a workspace.
void selectWorkspace(State* s, const std::string& id, const Callbacks& cb);
bool isLocalWorkspace(const model::Workspace& ws);
void renderRemoteSSHBadge(kit::Ui* ui, const State* s, const model::Workspace* ws, const theme::Resolved& r);
std::string shortWorkspacePath(std::string_view path);
std::string providerDisplay(std::string_view tool);
std::string focusedPaneID(const model::Workspace* ws);
const model::Pane* firstShellPane(const model::SplitNode* node);
// The workspace of Workspaces whose ID is the non-empty ActiveWorkspaceID.
model::Workspace* activeWorkspace(State& s);

// The dot colour of a notification's severity (exact, case-sensitive).
kit::Color severityColor(std::string_view severity, const theme::Resolved& r);
// The frame's time, or the clock when the frame reports none.
model::Time frameTime(const Frame& f);


}  // namespace kolu::ui::shell
