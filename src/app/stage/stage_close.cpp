// Closing tabs, groups of tabs, workspaces and the window, each after its checks (a terminal
// running a program asks first), and the history from which closed tabs and workspaces reopen.
#include <algorithm>
#include <variant>

#include "app/stage/stage_area.h"
#include "app/terminals/terminal_busy.h"
#include "app/terminals/terminals_area.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "ui/shell/state.h"
#include "workspace/closed_history.h"
#include "workspace/manager.h"
#include "workspace/snapshot/snapshot.h"
#include "workspace/split.h"

namespace kolu::app {

namespace {

// The tab in the named pane, else anywhere in the workspace.
std::optional<model::Surface> FindTab(const model::Workspace& ws, const std::string& pane_id,
                                      const std::string& surface_id) {
  // FindPane and FindSurface take a mutable node, so the const root is cast. The tab comes back as
  // a copy, so it stays valid after the workspace changes.
  model::SplitNode* root = const_cast<model::SplitNode*>(ws.RootSplit.get());
  // The named pane is searched first. When it is unknown or does not hold the tab, the whole split
  // tree is searched instead.
  if (model::Pane* pane = workspace::FindPane(root, pane_id)) {
    for (const auto& t : pane->Surfaces) {
      if (t.ID == surface_id) return t;
    }
  }
  if (model::Surface* t = workspace::FindSurface(root, surface_id)) return *t;
  return std::nullopt;
}

// An exited terminal counts as idle, whatever it last showed.
bool SessionBusy(const std::shared_ptr<terminal::Session>& session) {
  // A surface without a session, such as a file or browser tab, never counts as busy.
  if (!session) return false;
  std::shared_ptr<terminal::Widget> term = session->Term();
  if (!term || term->Done()) return false;
  // Busy means the shell with this process ID has a program in the foreground, as ShellRunsProgram
  // decides.
  return ShellRunsProgram(term->Pid());
}

}  // namespace

bool StageArea::IsTerminalBusy(const std::string& surface_id) const {
  if (surface_id.empty()) return false;
  return SessionBusy(core_.terminals.Get(surface_id));
}

bool StageArea::HasAnyBusyTerminal() const {
  for (const auto& session : core_.terminals.List()) {
    if (SessionBusy(session)) return true;
  }
  return false;
}

void StageArea::ShowBusyTerminalConfirm(std::function<void()> on_close) {
  // With the setting off, no dialog is shown and the close runs at once.
  if (!core_.settings.Get().Editor.ConfirmBeforeClose) {
    on_close();
    return;
  }
  ui::shell::ShowConfirm(core_.shell, i18n::T("confirm.busyTerminal.title"), i18n::T("confirm.busyTerminal.body"),
                         {i18n::T("common.cancel"), i18n::T("confirm.closeAnyway")},
                         [on_close = std::move(on_close)](int answer) {
                           // Answer 1 is the second button, "close anyway". Cancel, or any other
                           // answer, drops the close.
                           if (answer == 1) on_close();
                         });
  // Redraws so the dialog appears on the next frame.
  core_.ui.Invalidate();
}

void StageArea::ConfirmCloseSurface(const std::string& ws_id, const std::string& pane_id,
                                    const std::string& surface_id) {
  if (ws_id.empty() || surface_id.empty()) return;
  std::optional<model::Workspace> ws = core_.workspaces.Get(ws_id);
  // The workspace or the tab may be unknown. Both then fall through to PerformCloseSurface, which
  // copes with a missing workspace or tab.
  std::optional<model::Surface> tab = ws ? FindTab(*ws, pane_id, surface_id) : std::nullopt;
  // Pinning is checked before busyness, so a pinned busy terminal is refused without a dialog.
  if (tab && tab->Pinned) {
    core_.notices.Toast("info", i18n::T("shell.tab.pinnedProtected"), "");
    return;
  }
  // A busy terminal gets only the busy dialog. Unsaved files are not checked for it, since a
  // terminal tab holds no file.
  if (tab && tab->Kind == model::kSurfaceTerminal && IsTerminalBusy(surface_id)) {
    ShowBusyTerminalConfirm([this, ws_id, pane_id, surface_id] { PerformCloseSurface(ws_id, pane_id, surface_id); });
    return;
  }
  if (tab) {
    // The IDs are captured by value because the close may run later, after the dialog answers.
    ConfirmUnsaved({*tab}, [this, ws_id, pane_id, surface_id] { PerformCloseSurface(ws_id, pane_id, surface_id); });
    return;
  }
  PerformCloseSurface(ws_id, pane_id, surface_id);
}

void StageArea::ConfirmUnsaved(const std::vector<model::Surface>& tabs, std::function<void()> close) {
  // Without an editor hook nothing counts as unsaved, so the close runs immediately.
  if (unsaved_.confirm_tabs) {
    unsaved_.confirm_tabs(tabs, std::move(close));
  } else {
    close();
  }
}

void StageArea::PerformCloseSurface(const std::string& ws_id, const std::string& pane_id,
                                    const std::string& surface_id) {
  if (ws_id.empty() || surface_id.empty()) return;
  std::optional<model::Workspace> ws = core_.workspaces.Get(ws_id);
  std::optional<model::Surface> tab = ws ? FindTab(*ws, pane_id, surface_id) : std::nullopt;
  std::string scrollback;
  // The scrollback is read before the session is closed on the next line, so the history record
  // can carry it.
  if (auto session = core_.terminals.Get(surface_id)) scrollback = workspace::TruncateScrollback(session->History());
  (void)core_.terminals.Close(surface_id);
  // Only a tab found in the workspace is recorded. An unknown surface is still closed but cannot
  // be reopened.
  if (tab) closed_->RecordTab({ws_id, pane_id, *tab, std::move(scrollback)});
  terminals_.ForgetSurface(surface_id);
  // The pane that held it: the caller's, else wherever the tab is.
  std::string pane = pane_id;
  // A pane ID that no longer names a pane is discarded. The tab's own location is then looked up.
  if (ws && !workspace::FindPane(const_cast<model::SplitNode*>(ws->RootSplit.get()), pane_id)) pane.clear();
  if (pane.empty() && ws) {
    auto at = workspace::FindSurfaceLocation(const_cast<model::SplitNode*>(ws->RootSplit.get()), surface_id);
    if (at.pane != nullptr) pane = at.pane->ID;
  }
  // The result tells whether the tab was closed and which pane now holds the focus.
  auto closed = core_.workspaces.CloseSurface(ws_id, pane, surface_id);
  if (tab && unsaved_.tab_closed) unsaved_.tab_closed(*tab);
  // Clears the focus so the keys no longer go to the closed terminal.
  if (terminals_.FocusedSurface() == surface_id) terminals_.SetFocusedSurface({});
  // The keys go to the tab that is now active in the focused pane.
  if (closed && closed->Closed) {
    // Fetches the workspace again, because ws is the state from before the close.
    if (auto after = core_.workspaces.Get(ws_id)) {
      if (model::Pane* p = workspace::FindPane(after->RootSplit.get(), closed->FocusPaneID)) {
        terminals_.SetPendingFocus(p->ActiveSurfaceID);
      }
    }
  }
  core_.ui.Invalidate();
}

void StageArea::CloseSurfaceGroup(const std::string& ws_id, const std::string& pane_id, const std::string& surface_id,
                                  CloseGroup group) {
  std::optional<model::Workspace> ws = core_.workspaces.Get(ws_id);
  if (!ws) return;
  const model::Pane* pane = workspace::FindPane(ws->RootSplit.get(), pane_id);
  if (pane == nullptr) return;
  // The index is negative when the tab is not in the pane. Example: tabs A B C D with B at index
  // 1. kRight takes C and D, kLeft takes A, and kOthers takes A, C and D. If B is missing, kLeft
  // takes every unpinned tab and kRight takes none.
  const int64_t at = workspace::SurfaceIndex(*pane, surface_id);
  std::vector<model::Surface> taken;
  for (int64_t i = 0; i < static_cast<int64_t>(pane->Surfaces.size()); ++i) {
    const model::Surface& t = pane->Surfaces[static_cast<size_t>(i)];
    if (t.Pinned) continue;
    bool take = false;
    switch (group) {
      case CloseGroup::kOthers:
        take = t.ID != surface_id;
        break;
      case CloseGroup::kRight:
        take = at >= 0 && i > at;
        break;
      case CloseGroup::kLeft:
        take = at < 0 || i < at;
        break;
      // Terminals and browsers are not file tabs; without an editor every file tab is saved.
      case CloseGroup::kSaved:
        take = (t.Kind == model::kSurfaceFile || t.Kind == model::kSurfaceMarkdown) &&
               !(unsaved_.is_unsaved && unsaved_.is_unsaved(t.FilePath));
        break;
    }
    if (take) taken.push_back(t);
  }
  if (taken.empty()) return;
  // A group close asks nothing about the terminals it ends, only about unsaved files.
  auto close = [this, ws_id, pane_id, taken] {
    for (const auto& t : taken) PerformCloseSurface(ws_id, pane_id, t.ID);
  };
  // kSaved picked only saved tabs, so there is nothing to confirm.
  if (group == CloseGroup::kSaved) {
    close();
  } else {
    ConfirmUnsaved(taken, std::move(close));
  }
}

void StageArea::RequestCloseWorkspace(const std::string& ws_id) {
  if (ws_id.empty()) return;
  std::optional<model::Workspace> ws = core_.workspaces.Get(ws_id);
  if (!ws) return;
  bool busy = false;
  // Busyness is checked before the unsaved dialog opens. The flag is kept even if a terminal
  // finishes while that dialog is open.
  std::vector<model::Surface> tabs = workspace::AllSurfaces(ws->RootSplit.get());
  for (const auto& t : tabs) {
    if (t.Kind == model::kSurfaceTerminal && IsTerminalBusy(t.ID)) busy = true;
  }
  // Unsaved files are asked about first and busy terminals second. The workspace closes only when
  // both are accepted.
  ConfirmUnsaved(tabs, [this, ws_id, busy] {
    if (busy) {
      ShowBusyTerminalConfirm([this, ws_id] { PerformCloseWorkspace(ws_id); });
    } else {
      PerformCloseWorkspace(ws_id);
    }
  });
}

void StageArea::PerformCloseWorkspace(const std::string& ws_id) {
  std::optional<model::Workspace> ws = core_.workspaces.Get(ws_id);
  if (ws) {
    // The record is built while the workspace and its sessions still exist.
    workspace::ClosedWorkspace record{*ws, {}};
    for (const auto& session : core_.terminals.ListByWorkspace(ws_id)) {
      if (!session) continue;
      std::string history(base::TrimSpace(session->History()));
      // Histories that are empty or only whitespace are skipped. Each stored history is keyed by
      // the surface ID in its session's snapshot.
      if (!history.empty()) record.Scrollbacks[session->Snapshot().SurfaceID] = workspace::TruncateScrollback(history);
    }
    closed_->RecordWorkspace(std::move(record));
  }
  (void)core_.terminals.CloseWorkspace(ws_id);
  (void)core_.workspaces.Close(ws_id);
  // Every tab of the closed workspace is released through the hook, using the copy taken before
  // the close.
  if (ws && unsaved_.tab_closed) {
    for (const auto& t : workspace::AllSurfaces(ws->RootSplit.get())) unsaved_.tab_closed(t);
  }
  core_.ui.Invalidate();
}

void StageArea::ReopenClosedTab() {
  // The newest entry may be a whole workspace, which then reopens in full instead of a single tab.
  auto newest = closed_->TakeNewest();
  if (auto* w = std::get_if<workspace::ClosedWorkspace>(&newest)) {
    ReopenClosedWorkspace(std::move(*w));
    return;
  }
  auto* t = std::get_if<workspace::ClosedTab>(&newest);
  if (t == nullptr) return;
  std::optional<model::Workspace> target = core_.workspaces.Get(t->WorkspaceID);
  // When the tab's workspace is gone, the tab reopens in the selected workspace.
  if (!target) target = core_.workspaces.Selected();
  if (!target) {
    // When no workspace exists at all, the newest closed workspace is reopened instead.
    if (auto w = closed_->TakeNewestWorkspace()) ReopenClosedWorkspace(std::move(*w));
    return;
  }
  // The reopened tab is given a new terminal ID through NewTerminalID.
  workspace::ClosedTab tab = workspace::PrepareReopenedTab(std::move(*t), [this] { return NewTerminalID(); });
  std::string pane;
  if (model::SplitNode* root = target->RootSplit.get()) {
    // The pane is the tab's original pane, else the focused pane, else the first one. It stays
    // empty when the workspace has no split tree.
    if (workspace::FindPane(root, tab.PaneID))
      pane = tab.PaneID;
    else if (workspace::FindPane(root, target->FocusedPaneID))
      pane = target->FocusedPaneID;
    else if (model::Pane* first = workspace::FirstPane(root))
      pane = first->ID;
  }
  // The saved scrollback is registered under the new surface ID before the surface is added.
  if (!tab.Scrollback.empty()) terminals_.AddRestoredScrollbacks({{tab.Surface.ID, tab.Scrollback}});
  (void)core_.workspaces.Select(target->ID);
  const std::string id = tab.Surface.ID;
  (void)core_.workspaces.AddSurface(target->ID, pane, std::move(tab.Surface));
  ui::shell::State& shell = core_.shell;
  // Sidebar views that hide the stage's tabs switch to the tabs view, so the reopened tab can be
  // seen.
  if (shell.Selection == model::kSidebarDashboard || shell.Selection == model::kSidebarNotifications ||
      shell.Selection == model::kSidebarDocuments) {
    shell.Selection = model::kSidebarTabs;
  }
  // The reopened tab takes the keys once it has been drawn.
  terminals_.SetPendingFocus(id);
  core_.ui.Invalidate();
}

void StageArea::ReopenClosedWorkspace(workspace::ClosedWorkspace closed) {
  // New terminal IDs are given here as well. The scrollbacks are handed over before the workspace
  // is restored.
  workspace::Reopened back = workspace::PrepareReopenedWorkspace(std::move(closed), [this] { return NewTerminalID(); });
  terminals_.AddRestoredScrollbacks(std::move(back.Scrollbacks));
  (void)core_.workspaces.RestoreWorkspace(back.Workspace);
  core_.shell.Selection = model::kSidebarTabs;
  core_.ui.Invalidate();
}

bool StageArea::HandleWindowClose() {
  // No tray on this system: closing the window quits, after its checks.
  if (window_close_confirmed_ || !core_.settings.Get().Editor.ConfirmBeforeClose) return true;
  const bool unsaved = unsaved_.any && unsaved_.any();
  // With nothing unsaved and nothing running, the window may close now.
  if (!unsaved && !HasAnyBusyTerminal()) return true;
  // A terminal is asked about after the files, as it may have gone idle meanwhile.
  auto then_terminals = [this] {
    if (HasAnyBusyTerminal()) {
      ShowBusyTerminalConfirm([this] { AllowWindowClose(); });
    } else {
      AllowWindowClose();
    }
  };
  if (unsaved && unsaved_.confirm_all) {
    unsaved_.confirm_all(std::move(then_terminals));
  } else {
    then_terminals();
  }
  // False keeps the window open. AllowWindowClose closes it later once the dialogs are accepted.
  return false;
}

void StageArea::AllowWindowClose() {
  // The flag makes the next HandleWindowClose return true straight away.
  window_close_confirmed_ = true;
  // The close request is posted to the window rather than made inside this call. Without a window,
  // only the flag is set.
  if (WindowHost* w = core_.ui.Window()) (void)w->Post([w] { w->RequestClose(); });
}

}  // namespace kolu::app
