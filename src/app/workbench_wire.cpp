/*
 * Keeps the shell's drawn state in step with the workspaces, terminals and settings, and turns the
 * shell's events back into changes to them. syncShellProjection copies workspace,
 * terminal-activity and status data into the shell State. renderShell draws a frame and then
 * persistShellLayout writes released divider widths. buildShellCallbacks and augmentShellCallbacks
 * fill the callback record the frame's drawing uses. Every settings write goes through
 * Config_->Update and then reloads Settings_ with Config_->Get, so Settings_ mirrors the store.
 * mu_ guards pendingNotes_ and win_, which other threads touch.
 */
#include "app/workbench_wire.h"

#include <algorithm>

#include "app/app.h"
#include "app/control_handlers.h"
#include "app/paths.h"
#include "app/settings_wire.h"
#include "base/text.h"
#include "config/store.h"
#include "i18n/i18n.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "ui/kit/ui.h"
#include "ui/shell/state.h"
#include "ui/shell/workbench.h"
#include "workspace/manager.h"

namespace kolu::app {

namespace shell = ui::shell;

// Returns a itself, untrimmed, unless it is empty or whitespace only. For example ("  ",
// "Terminal") gives "Terminal", while (" x ", "Terminal") gives " x ".
std::string FirstNonBlank(const std::string& a, const std::string& b) {
  return base::TrimSpace(a).empty() ? b : a;
}

// Host scope and extension rail policy are overwritten only when the setting is non-blank, and the
// activity order only when it is set and non-empty. at_start alone decides the agent chat's
// visibility, so a later reseed keeps the chat as the user left it.
void SeedShellLayout(shell::State& s, const config::Settings& st, bool at_start) {
  s.SidebarWidth = st.Sidebar.Width;
  s.DetailWidth = st.Sidebar.DetailWidth;
  s.AgentChatWidth = st.Sidebar.AgentChatWidth;
  s.AlwaysShowHostHeaders = st.Sidebar.AlwaysShowHostHeaders;
  s.SidebarCfg = st.Sidebar;
  s.sidebarReady = true;
  if (!base::TrimSpace(st.Sidebar.HostScope).empty()) s.WorkspaceHostScope = st.Sidebar.HostScope;
  if (st.ActivityBarOrder && !st.ActivityBarOrder->empty()) s.ActivityOrder = *st.ActivityBarOrder;
  // The hidden and pinned sets are cleared before refilling, so IDs dropped from the settings also
  // leave the shell.
  s.ActivityHidden.clear();
  if (st.ActivityBarHidden) s.ActivityHidden.insert(st.ActivityBarHidden->begin(), st.ActivityBarHidden->end());
  if (!base::TrimSpace(st.ExtensionRailPolicy).empty()) s.ExtensionRailPolicy = st.ExtensionRailPolicy;
  s.PinnedExtensionRailIDs.clear();
  // Pinned IDs are lowercased here and in OnExtensionRailPolicyChanged alike.
  for (const auto& id : st.PinnedExtensionRailIDs) s.PinnedExtensionRailIDs.insert(base::ToLowerASCII(id));
  s.UIFontSize = st.FontSize;
  s.HidesIdleNoise = st.HidesIdleNoise;
  if (at_start) s.AgentChatVisible = st.Sidebar.AgentChatVisibleDefault;
}

// The session ID is "term-" plus the surface ID.
model::ActiveSession TerminalSession(const terminal::Activity& act) {
  model::ActiveSession e;
  e.ID = "term-" + act.SurfaceID;
  e.Kind = std::string(model::kSessionCLI);
  e.Tool = act.CLITool;
  e.Title = FirstNonBlank(act.Title, "Terminal");
  // Only the four known statuses pass through; any other is derived. For example, Status "" with
  // Exited false and ShellBusy true gives "running", and Exited true gives "idle".
  if (act.Status == "idle" || act.Status == "running" || act.Status == "waiting" || act.Status == "needs_you") {
    e.Status = act.Status;
  } else {
    e.Status = act.Exited || !act.ShellBusy ? "idle" : "running";
  }
  e.SurfaceID = act.SurfaceID;
  e.UpdatedAt = act.At;
  return e;
}

// ---------------------------------------------------------------------------
// Projection

void App::syncShellProjection() {
  // Counted before the guard, so calls that return early still count.
  projectionCount_.fetch_add(1);
  if (!Shell_ || !Workspaces_) return;
  shell::State& s = *Shell_;
  std::vector<model::Workspace> list = Workspaces_->List();
  std::optional<model::Workspace> selected = Workspaces_->Selected();
  std::map<std::string, std::string> attention;
  // Without Terminals_, each workspace keeps the ActiveSessions that List returned. Attention is
  // collected only for non-empty values, keyed by surface ID.
  for (auto& ws : list) {
    if (!Terminals_) continue;
    std::vector<model::ActiveSession> sessions;
    for (const auto& session : Terminals_->ListByWorkspace(ws.ID)) {
      if (!session) continue;
      terminal::Activity act = session->Snapshot();
      if (!act.Attention.empty()) attention[act.SurfaceID] = act.Attention;
      sessions.push_back(TerminalSession(act));
    }
    ws.ActiveSessions = std::move(sessions);
  }
  // Runs before the list is moved into the shell, so the sidebar sees the sessions just filled in.
  projectSidebar(list, attention);  // sidebar
  s.Workspaces = std::move(list);
  s.SurfaceAttention = std::move(attention);
  s.UIFontSize = Settings_.FontSize;
  s.HidesIdleNoise = Settings_.HidesIdleNoise;
  s.AppVersion = std::string(shell::kDefaultAppVersion);
  if (selected) {
    // syncQuickFiles runs only when the selected workspace's root path differs from the one last
    // seen.
    if (selected->RootPath != lastRoot_) {
      lastRoot_ = selected->RootPath;
      syncQuickFiles();
    }
    s.ActiveWorkspaceID = selected->ID;
    s.Status.ProjectName = selected->Title;
    s.Status.GitBranch = selected->GitBranch;
    s.StatusGitDirtyCount = selected->GitDirtyCount;
    // Ahead and behind counts are always zeroed here.
    s.StatusGitAhead = 0;
    s.StatusGitBehind = 0;
    // An empty host ID or "local" is a local workspace. Any other host shows its label, connected
    // unless it is offline.
    if (selected->HostID.empty() || selected->HostID == "local") {
      s.Status.RemoteHost.clear();
      s.Status.RemoteConnected = false;
    } else {
      s.Status.RemoteHost = selected->HostLabel;
      s.Status.RemoteConnected = !selected->HostOffline;
    }
  }
  s.Status.Editor.reset();
  // Counted before the pending notes below are merged in, so those count on the next projection.
  s.Status.UnreadNotifyCount =
      std::count_if(s.Notifications.begin(), s.Notifications.end(), [](const auto& n) { return !n.Read; });
  s.Status.ActivityBarShown = s.ActivityBarVisible;
  s.Status.SidebarShown = s.SidebarVisible;
  s.Status.AgentChatShown = s.AgentChatVisible;
  s.Status.ZenMode = s.ZenMode;
  // The pending notes are taken under mu_ with a swap, and the lock is held only for that. The
  // batch goes ahead of the existing notifications.
  std::vector<model::Notification> moved;
  {
    std::lock_guard lock(mu_);
    moved.swap(pendingNotes_);
  }
  if (!moved.empty()) {
    moved.insert(moved.end(), s.Notifications.begin(), s.Notifications.end());
    s.Notifications = std::move(moved);
  }
  syncChromeTheme();
  // Shortcuts are copied from the settings only while the shell has none.
  if (s.Shortcuts.empty() && !Settings_.Shortcuts.empty()) s.Shortcuts = Settings_.Shortcuts;
}

void App::syncChromeTheme() {
  if (!Shell_) return;
  // Dark always follows the stored Appearance, so toggleDarkMode's direct flip is reconciled here.
  Shell_->Dark = config::ResolveDark(Settings_.Appearance);
  Shell_->PaletteName = FirstNonBlank(Settings_.Palette, "monochrome");
}

// Writes an explicit "light" or "dark", which replaces whatever appearance value was stored, and
// then recomputes Dark from it.
void App::toggleDarkMode() {
  if (!Shell_) return;
  bool was_dark = Shell_->Dark;
  Shell_->Dark = !was_dark;
  (void)Config_->Update([was_dark](config::Settings& st) { st.Appearance = was_dark ? "light" : "dark"; });
  Settings_ = Config_->Get();
  syncChromeTheme();
  syncPlatformAppearance();
}

void App::seedShellFromSettings(bool at_start) {
  if (!Shell_) return;
  SeedShellLayout(*Shell_, Settings_, at_start);
  // The window is frameless: the title bar draws its own caption buttons.
  Shell_->CustomWindowControls = true;
  syncChromeTheme();
}

// ---------------------------------------------------------------------------
// Frame

void App::renderShell(FrameContext* ctx) {
  // Without a shell, a context or a UI, nothing is drawn and no layout is persisted.
  if (!Shell_ || ctx == nullptr || ctx->ViewUi() == nullptr) return;
  ui::kit::Ui& ui = *ctx->ViewUi();
  Shell_->WindowActiveSet = true;
  Shell_->WindowActive = windowActive_.load();
  Shell_->WindowMaximized = windowMaximized_.load();
  // Reset before Render so the terminals drawn in it can set them. TerminalFocused is read only
  // once drawing is done.
  anyTermFocused_ = false;
  termHoldsFocus_ = false;
  shell::Callbacks cb = shellCallbacks();
  shell::Frame frame;
  frame.ui = &ui;
  frame.width = ctx->LogicalWidth();
  shell::Render(&frame, Shell_.get(), std::move(cb));
  // The settings window draws over the frame as a modal of its own.
  if (SettingsWindow_ && SettingsWindow_->IsOpen()) SettingsWindow_->Draw(ui);
  Shell_->TerminalFocused = anyTermFocused_;
  persistShellLayout(ui);
}

// A divider the user let go of writes the panel widths to the settings, so the next start opens
// with them; widths the solver changed to fit a small window are not written.
void App::persistShellLayout(ui::kit::Ui& ui) {
  // Writes happen once per drag, on the first frame after release. For example, frames 1–3 with a
  // divider held only set layoutDragActive_; frame 4 (released) clears it and writes the widths if
  // they differ.
  bool held = false;
  for (const char* key : {"split-sidebar-divider", "split-detail-divider", "split-agent-divider"}) {
    held = held || ui.State(key).held;
  }
  if (held) {
    layoutDragActive_ = true;
    return;
  }
  if (!layoutDragActive_) return;
  layoutDragActive_ = false;
  shell::State& s = *Shell_;
  // The divider wrote the raw drag; the stored widths are the ones the next frame shows.
  shell::prepareChrome(s, ui.DisplaySize().x);
  const config::SidebarSettings& cur = Settings_.Sidebar;
  if (cur.Width == s.SidebarWidth && cur.DetailWidth == s.DetailWidth && cur.AgentChatWidth == s.AgentChatWidth) return;
  // Copied into locals so the update lambda reads fixed values.
  float sidebar = s.SidebarWidth, detail = s.DetailWidth, chat = s.AgentChatWidth;
  (void)Config_->Update([&](config::Settings& st) {
    st.Sidebar.Width = sidebar;
    st.Sidebar.DetailWidth = detail;
    st.Sidebar.AgentChatWidth = chat;
  });
  Settings_ = Config_->Get();
}

WindowHost* App::mainWindow() const {
  // win_ is read under mu_ and may be nullptr with no window attached; every caller checks it.
  std::lock_guard lock(mu_);
  return win_;
}

void App::showDetailView(std::string_view selection) {
  if (!Shell_) return;
  Shell_->DetailVisible = true;
  Shell_->LastDetailSelection = selection;
  Shell_->Selection = selection;
}

// ---------------------------------------------------------------------------
// Callback record. Hooks whose subsystem is not part of the program yet stay unset, so the
// shell draws its fallbacks.

shell::Callbacks App::buildShellCallbacks() {
  shell::Callbacks cb;
  cb.OnSelectWorkspace = [this](const std::string& id) {
    if (!Workspaces_) return;
    (void)Workspaces_->Select(id);
    // If the current selection is one model::CoversTerminal reports, it is moved to the tabs view.
    if (Shell_ && model::CoversTerminal(Shell_->Selection)) Shell_->Selection = model::kSidebarTabs;
  };
  cb.OnCreateWorkspace = [this] {
    // No directory means no workspace is created. New workspaces from here are always on the local
    // host.
    std::string dir = safeDefaultWorkspaceDir();
    if (dir.empty() || !Workspaces_) return;
    workspace::CreateOptions co;
    co.Path = dir;
    co.HostID = "local";
    (void)Workspaces_->Create(co);
  };
  cb.OnOpenFolder = [this] { openFolderDialog(); };
  cb.OnOpenRemoteSSH = [this] { showDetailView(model::kSidebarRemote); };
  cb.OnQuickSSH = [this] { showDetailView(model::kSidebarRemote); };
  cb.OnWorkspaceHostScopeChanged = [this](const std::string& scope) {
    (void)Config_->Update([&](config::Settings& st) { st.Sidebar.HostScope = scope; });
    Settings_ = Config_->Get();
    if (Shell_) {
      Shell_->WorkspaceHostScope = scope;
      Shell_->SidebarCfg.HostScope = scope;
    }
  };
  cb.OnRenameWorkspace = [this](const std::string& id, const std::string& title) {
    if (Workspaces_) (void)Workspaces_->Rename(id, title);
  };
  cb.OnPinWorkspace = [this](const std::string& id) {
    if (!Workspaces_) return;
    if (auto ws = Workspaces_->Get(id)) (void)Workspaces_->SetPinned(id, !ws->Pinned);
  };
  // A session with a conversation only shows the agent chat. A terminal session selects its
  // surface, found by a depth-first search of the split tree that tries First before Second.
  cb.OnFocusSession = [this](const std::string& id, const model::ActiveSession& session) {
    if (!Workspaces_) return;
    (void)Workspaces_->Select(id);
    if (!session.ConversationID.empty()) {
      if (Shell_) Shell_->AgentChatVisible = true;
      return;
    }
    if (session.SurfaceID.empty()) return;
    auto ws = Workspaces_->Get(id);
    if (!ws) return;
    std::function<const model::Pane*(const model::SplitNode*)> find = [&](const model::SplitNode* n) -> const model::Pane* {
      if (n == nullptr) return nullptr;
      if (n->Pane) {
        for (const auto& surf : n->Pane->Surfaces) {
          if (surf.ID == session.SurfaceID) return &*n->Pane;
        }
        return nullptr;
      }
      if (const model::Pane* p = find(n->First.get())) return p;
      return find(n->Second.get());
    };
    // pane points into ws, so it is used only while ws is in scope.
    if (const model::Pane* pane = find(ws->RootSplit.get())) (void)Workspaces_->SelectSurface(id, pane->ID, session.SurfaceID);
  };
  cb.OnSelectSurface = [this](const std::string& ws, const std::string& pane, const std::string& surface) {
    if (!Workspaces_) return;
    (void)Workspaces_->SelectSurface(ws, pane, surface);
    if (!Shell_) return;
    // terminal becomes true only if the surface is found in the workspace's tree and is of
    // terminal kind.
    bool terminal = false;
    if (auto w = Workspaces_->Get(ws)) {
      std::function<bool(const model::SplitNode*)> is_term = [&](const model::SplitNode* n) {
        if (n == nullptr) return false;
        if (n->Pane) {
          for (const auto& s : n->Pane->Surfaces) {
            if (s.ID == surface) return s.Kind == model::kSurfaceTerminal;
          }
          return false;
        }
        return is_term(n->First.get()) || is_term(n->Second.get());
      };
      terminal = is_term(w->RootSplit.get());
    }
    Shell_->TerminalFocused = terminal;
    if (terminal && Terminals_) {
      // Attention is cleared on the session, and the shell's copy is erased at once so the badge
      // goes before the next projection. The erase happens for any surface kind.
      if (auto session = Terminals_->Get(surface)) session->ClearAttention();
    }
    Shell_->SurfaceAttention.erase(surface);
  };
  cb.OnToggleZoomPane = [this](const std::string& id, const std::string& pane) {
    if (!Workspaces_) return;
    auto ws = Workspaces_->Get(id);
    if (!ws) return;
    (void)Workspaces_->SetZoomedPane(id, ws->ZoomedPaneID == pane ? "" : pane);
  };
  cb.OnSplitRatioChanged = [this](const std::string& id, const std::string& split, float ratio) {
    if (Workspaces_) (void)Workspaces_->SetSplitRatio(id, split, ratio);
  };
  cb.OnFocusPane = [this](const std::string& id, const std::string& pane) {
    if (!Workspaces_) return;
    Workspaces_->UpdateMetadata(id, [&](model::Workspace& ws) {
      std::function<bool(const model::SplitNode*)> has = [&](const model::SplitNode* n) {
        if (n == nullptr) return false;
        if (n->Pane && n->Pane->ID == pane) return true;
        return has(n->First.get()) || has(n->Second.get());
      };
      // An ID not found in the tree leaves the focused pane unchanged.
      if (has(ws.RootSplit.get())) ws.FocusedPaneID = pane;
    });
  };
  cb.OnActivityOrderChanged = [this](const std::vector<std::string>& order, const std::vector<std::string>& hidden) {
    (void)Config_->Update([&](config::Settings& st) {
      st.ActivityBarOrder = order;
      st.ActivityBarHidden = hidden;
    });
    Settings_ = Config_->Get();
    if (!Shell_) return;
    // Reread from Settings_, so the shell shows what the store kept.
    Shell_->ActivityOrder = Settings_.ActivityBarOrder.value_or(std::vector<std::string>{});
    Shell_->ActivityHidden.clear();
    if (Settings_.ActivityBarHidden) {
      Shell_->ActivityHidden.insert(Settings_.ActivityBarHidden->begin(), Settings_.ActivityBarHidden->end());
    }
  };
  cb.OnExtensionRailPolicyChanged = [this](const std::string& policy, const std::vector<std::string>& pinned) {
    (void)Config_->Update([&](config::Settings& st) {
      st.ExtensionRailPolicy = policy;
      st.PinnedExtensionRailIDs = pinned;
    });
    Settings_ = Config_->Get();
    if (!Shell_) return;
    Shell_->ExtensionRailPolicy = Settings_.ExtensionRailPolicy;
    Shell_->PinnedExtensionRailIDs.clear();
    for (const auto& id : Settings_.PinnedExtensionRailIDs) Shell_->PinnedExtensionRailIDs.insert(base::ToLowerASCII(id));
  };
  cb.OnDeleteNotification = [this](const std::string& id) {
    if (!Shell_) return;
    std::erase_if(Shell_->Notifications, [&](const model::Notification& n) { return n.ID == id; });
  };
  cb.OnDismissMobileOnboarding = [this] {
    (void)Config_->Update([](config::Settings& st) { st.Mobile.OnboardingDismissed = true; });
    Settings_ = Config_->Get();
    if (Shell_) Shell_->MobileOnboardingVisible = false;
  };
  cb.OnOpenAutomation = [this] { showDetailView(model::kSidebarSupervisor); };
  cb.OnOpenBranchPicker = [this] { showDetailView(model::kSidebarSourceControl); };
  cb.OnOpenMCPHub = [this] { showDetailView(model::kSidebarAppConnections); };
  cb.OnOpenWorkspacePath = [this](const std::string& path) {
    std::string p(base::TrimSpace(path));
    if (p.empty() || !Workspaces_) return;
    workspace::CreateOptions co;
    co.Path = p;
    (void)Workspaces_->OpenOrFocusWorkspace(co);
    if (Shell_) Shell_->Selection = model::kSidebarTabs;
  };
  cb.OnWindowMinimize = [this] {
    if (WindowHost* w = mainWindow()) w->Minimize();
  };
  cb.OnWindowToggleMaximize = [this] {
    WindowHost* w = mainWindow();
    if (w == nullptr) return;
    // The returned state is stored both in the atomic and in the shell, so the next renderShell
    // agrees with it.
    bool maximized = w->ToggleMaximize();
    windowMaximized_.store(maximized);
    if (Shell_) Shell_->WindowMaximized = maximized;
  };
  cb.OnWindowClose = [this] {
    if (WindowHost* w = mainWindow()) w->RequestClose();
  };
  auto copy_with_toast = [this](const std::string& text) {
    // Empty text copies nothing and shows no toast.
    if (text.empty()) return;
    queueClipboard(text);
    toast("success", i18n::T("toast.copied"), "");
  };
  cb.OnCopySurfacePath = copy_with_toast;
  cb.OnOpenSettings = [this](const std::string& section) { openSettingsAt(section); };
  cb.OnToast = [this](const std::string& kind, const std::string& title, const std::string& body) {
    toast(kind, title, body);
  };
  return cb;
}

void App::augmentShellCallbacks(shell::Callbacks& cb) {
  cb.OnSyncFocus = [this] {
    if (Shell_) Shell_->TerminalFocused = anyTermFocused_;
  };
  cb.OnReorderWorkspaces = [this](const std::vector<std::string>& ids) {
    if (Workspaces_) (void)Workspaces_->Reorder(ids);
  };
  // Copies whatever OnCopySurfacePath holds, so this must run after buildShellCallbacks has set
  // it.
  cb.OnCopyWorkspacePath = cb.OnCopySurfacePath;
  cb.OnMarkAllNotificationsRead = [this] {
    if (!Shell_) return;
    for (auto& n : Shell_->Notifications) n.Read = true;
    Shell_->Status.UnreadNotifyCount = 0;
  };
  cb.OnClearNotifications = [this] { clearAllNotifications(); };
  cb.OnOpenNotification = [this](const model::Notification& n) { openNotification(n); };
  cb.OnJumpUnread = [this] {
    if (!Shell_) return;
    // Opens the first unread notification in list order, and only that one.
    for (const model::Notification& n : Shell_->Notifications) {
      if (n.Read) continue;
      openNotification(n);
      return;
    }
  };
}

// Goes to what the notification is about and marks every entry with its ID read.
void App::openNotification(model::Notification note) {
  // note is a by-value copy, so it stays valid while mark_read changes Shell_->Notifications.
  if (!Shell_) return;
  auto mark_read = [&] {
    // Every entry sharing the ID is marked read, and entries already read stay read.
    for (auto& n : Shell_->Notifications) n.Read = n.Read || n.ID == note.ID;
  };
  if (note.SurfaceID == "kolu:update") {
    mark_read();
    // No updater in this build: the popover shows the update state.
    Shell_->UpdatePopoverOpen = true;
    return;
  }
  if (!note.WorkspaceID.empty() && Workspaces_) (void)Workspaces_->Select(note.WorkspaceID);
  if (!note.SurfaceID.empty() && Workspaces_) {
    std::string ws_id = note.WorkspaceID;
    // Without a workspace ID, the surface is looked for in the selected workspace.
    if (ws_id.empty()) {
      if (auto sel = Workspaces_->Selected()) ws_id = sel->ID;
    }
    focusSurface(ws_id, note.SurfaceID);
    Shell_->Selection = model::kSidebarTabs;
  }
  mark_read();
  // Marks the projection dirty so the next projection picks up the selection changes.
  projectionDirty_.store(true);
  invalidate();
}

void App::clearAllNotifications() {
  if (!Shell_) return;
  Shell_->Notifications.clear();
  Shell_->Status.UnreadNotifyCount = 0;
  {
    // Sent but not yet shown: never shown after a clear.
    std::lock_guard lock(mu_);
    // Cleared under the same lock syncShellProjection takes them with, so notes sent before the
    // clear never appear after it.
    pendingNotes_.clear();
  }
  if (control_) control_->ForgetNotes();
  invalidate();
}

}  // namespace kolu::app
