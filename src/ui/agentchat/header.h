#pragma once
// The pane's header: conversation tabs, plug-in strip tabs, the new-chat and
// plug-in buttons, the panel toggles (in an overflow menu when narrow), the
// conversation switcher and the rename row.

#include <string>
#include <string_view>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// Below this width the header folds most toggles into its overflow menu.
inline constexpr float kCompactHeaderWidth = 540;

void RenderHeader(kit::Ui* ui, PaneState* state, const Callbacks& cb, float pane_width, const theme::Resolved& r);
void RenderTab(kit::Ui* ui, PaneState* state, const Callbacks& cb, size_t index, const theme::Resolved& r);
void RenderRename(kit::Ui* ui, PaneState* state, const Callbacks& cb, const theme::Resolved& r);
void RenderSwitcher(kit::Ui* ui, PaneState* state, const Callbacks& cb, const theme::Resolved& r);
void RenderHeaderOverflow(kit::Ui* ui, PaneState* state, const Callbacks& cb, const theme::Resolved& r);
void RenderPluginDropdown(kit::Ui* ui, PaneState* state, const Callbacks& cb, const theme::Resolved& r);
void RenderPluginStripTab(kit::Ui* ui, PaneState* state, const Callbacks& cb, std::string_view kind,
                          const theme::Resolved& r);
void RenderPluginLauncher(kit::Ui* ui, PaneState* state, const Callbacks& cb, const theme::Resolved& r);
// The entries of a tab's context menu, drawn inside an open menu.
void TabMenu(kit::Ui* ui, PaneState* state, const Callbacks& cb, const std::string& id);

// OnToggleWide when set, else flips WideExpanded.
void ToggleWide(PaneState* state, const Callbacks& cb);
// The localised label of a run status; an unknown status comes back unchanged.
std::string TabStatusLabel(std::string_view status);
// "MM-DD HH:MM" in the local zone; "—" for no time.
std::string SwitcherTime(Time t);
// "chat.changes" with the pending-change badge; "chat.fleet" with the running-worker badge.
std::string ChangesLabel(const PaneState& state);
std::string FleetLabel(const PaneState& state);
// The active plug-in tab in place of the conversation: its toolbar and the body of its launch
// state; nothing when the active kind is not a plug-in.
void RenderPluginTabView(kit::Ui* ui, PaneState* state, const Callbacks& cb, const theme::Resolved& r);
// A 22 px text button whose accessibility label is its action ID; true when clicked. With an
// unavailable reason it is drawn disabled, says why in its tooltip and takes no clicks.
bool PluginButton(kit::Ui& ui, std::string_view caption, std::string_view action, bool active, const theme::Resolved& r,
                  std::string_view unavailable_reason = {});
// Opens a plug-in tab from the launcher: the pane first, then the hook.
void OpenPluginFromSwitcher(PaneState* state, const Callbacks& cb, std::string_view kind);

}  // namespace kolu::ui::agentchat
