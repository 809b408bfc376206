/*
 * Turns the managers' data into the shell's State and provides the callback record the shell calls
 * on user actions. ProjectIfDue decides when SyncShellProjection runs. That projection copies the
 * workspaces, turns each terminal's activity snapshot into a session row, adds the sidebar facts,
 * moves queued notifications in and lets the hooks fill the status strip. RenderShell draws with
 * the callbacks, draws the settings window over the shell, then writes the divider widths back
 * once a drag ends. Most callbacks forward to the workspace manager or the settings and mirror the
 * change into core_.shell, so the next frame shows it.
 */
#include "app/shell/workbench.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "app/paths.h"
#include "app/settings/settings_area.h"
#include "app/shell/shell_area.h"
#include "app/stage/stage_area.h"
#include "app/terminals/terminals_area.h"
#include "base/text.h"
#include "config/store.h"
#include "explorer/watcher.h"  // the sidebar's, owned by the area
#include "gitstatus/gitstatus.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "platform/desktop/reveal.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "ui/kit/ui.h"
#include "ui/shell/state.h"
#include "ui/shell/workbench.h"
#include "workspace/manager.h"

namespace kolu::app {

namespace shell = ui::shell;

// Returns a unchanged (not trimmed) unless it is blank after trimming; ("  ", "Terminal") gives
// "Terminal", (" x ", b) gives " x ".
std::string FirstNonBlank(const std::string& a, const std::string& b) { return base::TrimSpace(a).empty() ? b : a; }

// Host scope, activity order and rail policy override State only when the settings hold a nonblank
// value, so State's own values stay otherwise. The hidden and pinned sets are cleared first, so a
// later seed drops stale entries. Pinned IDs are lowercased.
void SeedShellLayout(shell::State& s, const config::Settings& st, bool at_start) {
  s.SidebarWidth = st.Sidebar.Width;
  s.DetailWidth = st.Sidebar.DetailWidth;
  s.AgentChatWidth = st.Sidebar.AgentChatWidth;
  s.AlwaysShowHostHeaders = st.Sidebar.AlwaysShowHostHeaders;
  s.SidebarCfg = st.Sidebar;
  s.sidebarReady = true;
  if (!base::TrimSpace(st.Sidebar.HostScope).empty()) s.WorkspaceHostScope = st.Sidebar.HostScope;
  if (st.ActivityBarOrder && !st.ActivityBarOrder->empty()) s.ActivityOrder = *st.ActivityBarOrder;
  s.ActivityHidden.clear();
  if (st.ActivityBarHidden) s.ActivityHidden.insert(st.ActivityBarHidden->begin(), st.ActivityBarHidden->end());
  if (!base::TrimSpace(st.ExtensionRailPolicy).empty()) s.ExtensionRailPolicy = st.ExtensionRailPolicy;
  s.PinnedExtensionRailIDs.clear();
  for (const auto& id : st.PinnedExtensionRailIDs) s.PinnedExtensionRailIDs.insert(base::ToLowerASCII(id));
  s.UIFontSize = st.FontSize;
  s.HidesIdleNoise = st.HidesIdleNoise;
  // Only the first seed sets the chat's visibility; later seeds leave the user's current toggle
  // alone.
  if (at_start) s.AgentChatVisible = st.Sidebar.AgentChatVisibleDefault;
}

// Session rows get the ID "term-" plus the surface ID, with "Terminal" as the title when the
// activity's title is blank.
model::ActiveSession TerminalSession(const terminal::Activity& act) {
  model::ActiveSession e;
  e.ID = "term-" + act.SurfaceID;
  e.Kind = std::string(model::kSessionCLI);
  e.Tool = act.CLITool;
  e.Title = FirstNonBlank(act.Title, "Terminal");
  // Any of the four known statuses passes through unchanged. Any other status is derived: an
  // exited terminal or an idle shell is "idle", otherwise "running". For example, Status "" with
  // ShellBusy true and Exited false gives "running".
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

ShellArea::ShellArea(Deps deps)
    : core_(deps.core), settings_(deps.settings), terminals_(deps.terminals), stage_(deps.stage) {}

ShellArea::~ShellArea() = default;

void ShellArea::ProjectIfDue() {
  // Headless programs project on every call. Otherwise a dirty mark or 250ms since the last
  // projection triggers one: with a clean UI, a call 100ms after the last projection does nothing
  // and one 260ms after does.
  bool dirty = core_.headless ? true : core_.ui.TakeDirty();
  auto now = std::chrono::steady_clock::now();
  if (dirty || now - last_projection_at_ >= kProjectionRefresh) {
    SyncShellProjection();
    last_projection_at_ = now;
  }
}

void ShellArea::SyncShellProjection() {
  projection_count_.fetch_add(1);
  shell::State& s = core_.shell;
  std::vector<model::Workspace> list = core_.workspaces.List();
  std::optional<model::Workspace> selected = core_.workspaces.Selected();
  // Surface ID to attention reason, holding only terminals whose snapshot reports an attention; it
  // ends up as State's SurfaceAttention.
  std::map<std::string, std::string> attention;
  for (auto& ws : list) {
    std::vector<model::ActiveSession> sessions;
    for (const auto& session : core_.terminals.ListByWorkspace(ws.ID)) {
      // Null entries from the terminal manager are skipped.
      if (!session) continue;
      terminal::Activity act = session->Snapshot();
      if (!act.Attention.empty()) attention[act.SurfaceID] = act.Attention;
      sessions.push_back(TerminalSession(act));
    }
    ws.ActiveSessions = std::move(sessions);
    // Each workspace copy gets its tabs' modified marks before State receives it.
    if (hooks_.sync_tab_marks) hooks_.sync_tab_marks(ws.RootSplit.get());
  }
  // Runs before the list moves into State because it edits the copies in place: git branch and
  // changed count, bell attention, unread counts and chat rows. Its unread counts come from the
  // notifications already in State; notes queued since then are counted on the next projection.
  ProjectSidebar(list, attention);  // sidebar
  s.Workspaces = std::move(list);
  s.SurfaceAttention = std::move(attention);
  s.UIFontSize = core_.settings.Get().FontSize;
  s.HidesIdleNoise = core_.settings.Get().HidesIdleNoise;
  s.AppVersion = std::string(shell::kDefaultAppVersion);
  if (selected) {
    // Quick files are rebuilt only when the selected root differs from the last one recorded, not
    // on every projection.
    if (selected->RootPath != core_.roots.Last()) {
      core_.roots.SetLast(selected->RootPath);
      SyncQuickFiles();
    }
    s.ActiveWorkspaceID = selected->ID;
    s.Status.ProjectName = selected->Title;
    s.Status.GitBranch = selected->GitBranch;
    s.StatusGitDirtyCount = selected->GitDirtyCount;
    // Ahead and behind start at zero here; WireSidebar sets them from the git status cache for a
    // local active workspace.
    s.StatusGitAhead = 0;
    s.StatusGitBehind = 0;
    // An empty host or "local" shows no remote segment. Any other host shows its label, and it
    // counts as connected unless it is offline.
    if (selected->HostID.empty() || selected->HostID == "local") {
      s.Status.RemoteHost.clear();
      s.Status.RemoteConnected = false;
    } else {
      s.Status.RemoteHost = selected->HostLabel;
      s.Status.RemoteConnected = !selected->HostOffline;
    }
  } else {
    // The last workspace closed: nothing names it any more.
    s.ActiveWorkspaceID.clear();
    s.Status.ProjectName.clear();
    s.Status.GitBranch.clear();
    s.StatusGitDirtyCount = 0;
    s.StatusGitAhead = 0;
    s.StatusGitBehind = 0;
    s.Status.RemoteHost.clear();
    s.Status.RemoteConnected = false;
  }
  // Cleared on every projection so an earlier editor's value never lingers.
  s.Status.Editor.reset();
  s.Status.ActivityBarShown = s.ActivityBarVisible;
  s.Status.SidebarShown = s.SidebarVisible;
  s.Status.AgentChatShown = s.AgentChatVisible;
  s.Status.ZenMode = s.ZenMode;
  std::vector<model::Notification> moved;
  {
    std::lock_guard lock(mu_);
    moved.swap(pending_notes_);
  }
  if (!moved.empty()) {
    // Pending notes are newest first and go before the shown ones, so the list stays newest first:
    // pending [e, d] and shown [c] give [e, d, c].
    moved.insert(moved.end(), s.Notifications.begin(), s.Notifications.end());
    s.Notifications = std::move(moved);
  }
  // Counted once the new notifications are in, so the badge is never one behind.
  s.Status.UnreadNotifyCount =
      std::count_if(s.Notifications.begin(), s.Notifications.end(), [](const auto& n) { return !n.Read; });
  // The hook runs after the unread count, so an area filling the strip sees the final count.
  if (hooks_.fill_status) hooks_.fill_status(s.Status);
  SyncChromeTheme();
  // Shortcuts are copied only while State has none. The first nonempty settings seed them, and
  // later changes are not picked up here.
  if (s.Shortcuts.empty() && !core_.settings.Get().Shortcuts.empty()) s.Shortcuts = core_.settings.Get().Shortcuts;
}

void ShellArea::SyncChromeTheme() {
  // The dark flag is resolved from the Appearance setting. A blank palette name falls back to
  // "monochrome".
  core_.shell.Dark = config::ResolveDark(core_.settings.Get().Appearance);
  core_.shell.PaletteName = FirstNonBlank(core_.settings.Get().Palette, "monochrome");
}

void ShellArea::ToggleDarkMode() {
  // Flips what is shown, which may have come from "system", and stores an explicit "light" or
  // "dark"; "system" resolved to dark becomes "light". Then the theme is resolved again from that
  // setting and the window is updated.
  bool was_dark = core_.shell.Dark;
  core_.shell.Dark = !was_dark;
  (void)core_.settings.Update([was_dark](config::Settings& st) { st.Appearance = was_dark ? "light" : "dark"; });
  SyncChromeTheme();
  SyncPlatformAppearance();
}

void ShellArea::SeedShellFromSettings(bool at_start) {
  SeedShellLayout(core_.shell, core_.settings.Get(), at_start);
  // The window is frameless: the title bar draws its own caption buttons.
  core_.shell.CustomWindowControls = true;
  SyncChromeTheme();
}

// ---------------------------------------------------------------------------
// Frame

void ShellArea::RenderShell(FrameContext* ctx) {
  // Without a context or a UI to draw into, nothing is drawn and the layout is not persisted.
  if (ctx == nullptr || ctx->ViewUi() == nullptr) return;
  ui::kit::Ui& ui = *ctx->ViewUi();
  core_.shell.WindowActiveSet = true;
  core_.shell.WindowActive = core_.ui.WindowActive();
  core_.shell.WindowMaximized = core_.ui.WindowMaximized();
  // The terminals' frame starts before the callbacks are built and the shell renders.
  // TerminalFocused is read after drawing, so it reflects the focus changes of this frame.
  terminals_.BeginFrame();
  shell::Callbacks cb = ShellCallbacks();
  shell::Frame frame;
  frame.ui = &ui;
  frame.width = ctx->LogicalWidth();
  shell::Render(&frame, &core_.shell, std::move(cb));
  // The settings window draws over the frame as a modal of its own.
  if (settings_.IsOpen()) settings_.Draw(ui);
  core_.shell.TerminalFocused = terminals_.AnyFocused();
  // Runs last, once this frame's divider state is known.
  PersistShellLayout(ui);
}

// A divider the user let go of writes the panel widths to the settings, so the next start opens
// with them; widths the solver changed to fit a small window are not written.
void ShellArea::PersistShellLayout(ui::kit::Ui& ui) {
  // While any of the three dividers is held, only the flag is set, so nothing is written mid-drag.
  // The first frame after release clears the flag and writes at most once.
  bool held = false;
  for (const char* key : {"split-sidebar-divider", "split-detail-divider", "split-agent-divider"}) {
    held = held || ui.State(key).held;
  }
  if (held) {
    layout_drag_active_ = true;
    return;
  }
  if (!layout_drag_active_) return;
  layout_drag_active_ = false;
  shell::State& s = core_.shell;
  // The divider wrote the raw drag; the stored widths are the ones the next frame shows.
  shell::PrepareChrome(s, ui.DisplaySize().x);
  const config::SidebarSettings& cur = core_.settings.Get().Sidebar;
  // Widths equal to the stored ones are not written again.
  if (cur.Width == s.SidebarWidth && cur.DetailWidth == s.DetailWidth && cur.AgentChatWidth == s.AgentChatWidth) return;
  float sidebar = s.SidebarWidth, detail = s.DetailWidth, chat = s.AgentChatWidth;
  (void)core_.settings.Update([&](config::Settings& st) {
    st.Sidebar.Width = sidebar;
    st.Sidebar.DetailWidth = detail;
    st.Sidebar.AgentChatWidth = chat;
  });
}

void ShellArea::SyncPlatformAppearance() {
  // Headless programs have no window look to set. "system" first refreshes the cached OS
  // preference, so the resolved flag follows the desktop's current choice.
  if (core_.headless) return;
  std::string appearance = base::ToLowerASCII(base::TrimSpace(core_.settings.Get().Appearance));
  if (appearance == "system") config::RefreshSystemDark();
  core_.settings.SetDark(config::ResolveDark(core_.settings.Get().Appearance));
  // The window may be absent; the settings' dark flag is still updated.
  if (WindowHost* win = core_.ui.Window()) win->SetBackground(core_.settings.Dark() ? "#1a1a1a" : "#ffffff");
}

void ShellArea::BringWindowToFront() {
  (void)core_.ui.WithWindow([](WindowHost& win) { (void)win.Post([w = &win] { w->BringToFront(); }); });
}

void ShellArea::ShowDetailView(std::string_view selection) {
  core_.shell.DetailVisible = true;
  // LastDetailSelection keeps the view so it can be shown again later.
  core_.shell.LastDetailSelection = selection;
  core_.shell.Selection = selection;
}

// ---------------------------------------------------------------------------
// Callback record. Hooks whose subsystem is not part of the program yet stay unset, so the
// shell draws its fallbacks.

shell::Callbacks ShellArea::BuildShellCallbacks() {
  shell::Callbacks cb;
  cb.OnSelectWorkspace = [this](const std::string& id) {
    (void)core_.workspaces.Select(id);
    // When the current view covers the terminal, it switches to the tabs so the newly selected
    // workspace's tabs are shown.
    if (model::CoversTerminal(core_.shell.Selection)) core_.shell.Selection = model::kSidebarTabs;
  };
  cb.OnCreateWorkspace = [this] {
    // A blank default directory creates no workspace; a created workspace is always on the local
    // host.
    std::string dir = SafeDefaultWorkspaceDir();
    if (dir.empty()) return;
    workspace::CreateOptions co;
    co.Path = dir;
    co.HostID = "local";
    (void)core_.workspaces.Create(co);
  };
  cb.OnOpenFolder = [this] { OpenFolderDialog(); };
  cb.OnOpenRemoteSSH = [this] { ShowDetailView(model::kSidebarRemote); };
  cb.OnQuickSSH = [this] { ShowDetailView(model::kSidebarRemote); };
  cb.OnWorkspaceHostScopeChanged = [this](const std::string& scope) {
    (void)core_.settings.Update([&](config::Settings& st) { st.Sidebar.HostScope = scope; });
    core_.shell.WorkspaceHostScope = scope;
    core_.shell.SidebarCfg.HostScope = scope;
  };
  cb.OnRenameWorkspace = [this](const std::string& id, const std::string& title) {
    (void)core_.workspaces.Rename(id, title);
  };
  cb.OnPinWorkspace = [this](const std::string& id) {
    if (auto ws = core_.workspaces.Get(id)) (void)core_.workspaces.SetPinned(id, !ws->Pinned);
  };
  cb.OnFocusSession = [this](const std::string& id, const model::ActiveSession& session) {
    (void)core_.workspaces.Select(id);
    // A chat row only opens the chat pane. A terminal row looks for the pane holding its surface,
    // depth first with the first child before the second; if none holds it, only the workspace
    // gets selected.
    if (!session.ConversationID.empty()) {
      core_.shell.AgentChatVisible = true;
      return;
    }
    if (session.SurfaceID.empty()) return;
    auto ws = core_.workspaces.Get(id);
    if (!ws) return;
    // A std::function lets the lambda call itself for the recursion.
    std::function<const model::Pane*(const model::SplitNode*)> find =
        [&](const model::SplitNode* n) -> const model::Pane* {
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
    if (const model::Pane* pane = find(ws->RootSplit.get()))
      (void)core_.workspaces.SelectSurface(id, pane->ID, session.SurfaceID);
  };
  cb.OnSelectSurface = [this](const std::string& ws, const std::string& pane, const std::string& surface) {
    (void)core_.workspaces.SelectSurface(ws, pane, surface);
    // TerminalFocused follows whether the chosen surface is a terminal; a surface that is not
    // found counts as not a terminal.
    bool terminal = false;
    if (auto w = core_.workspaces.Get(ws)) {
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
    core_.shell.TerminalFocused = terminal;
    if (terminal) {
      if (auto session = core_.terminals.Get(surface)) session->ClearAttention();
    }
    // Attention is cleared in the session and in State's map, so the bell mark disappears this
    // frame instead of at the next projection.
    core_.shell.SurfaceAttention.erase(surface);
  };
  cb.OnToggleZoomPane = [this](const std::string& id, const std::string& pane) {
    auto ws = core_.workspaces.Get(id);
    if (!ws) return;
    (void)core_.workspaces.SetZoomedPane(id, ws->ZoomedPaneID == pane ? "" : pane);
  };
  cb.OnSplitRatioChanged = [this](const std::string& id, const std::string& split, float ratio) {
    (void)core_.workspaces.SetSplitRatio(id, split, ratio);
  };
  cb.OnFocusPane = [this](const std::string& id, const std::string& pane) {
    core_.workspaces.UpdateMetadata(id, [&](model::Workspace& ws) {
      std::function<bool(const model::SplitNode*)> has = [&](const model::SplitNode* n) {
        if (n == nullptr) return false;
        if (n->Pane && n->Pane->ID == pane) return true;
        return has(n->First.get()) || has(n->Second.get());
      };
      // The focus moves only to a pane found in that workspace's own tree.
      if (has(ws.RootSplit.get())) ws.FocusedPaneID = pane;
    });
  };
  cb.OnActivityOrderChanged = [this](const std::vector<std::string>& order, const std::vector<std::string>& hidden) {
    (void)core_.settings.Update([&](config::Settings& st) {
      st.ActivityBarOrder = order;
      st.ActivityBarHidden = hidden;
    });
    // State is read back from the settings rather than from the arguments, so it mirrors what the
    // settings hold.
    core_.shell.ActivityOrder = core_.settings.Get().ActivityBarOrder.value_or(std::vector<std::string>{});
    core_.shell.ActivityHidden.clear();
    if (core_.settings.Get().ActivityBarHidden) {
      const std::vector<std::string>& hide = *core_.settings.Get().ActivityBarHidden;
      core_.shell.ActivityHidden.insert(hide.begin(), hide.end());
    }
  };
  cb.OnExtensionRailPolicyChanged = [this](const std::string& policy, const std::vector<std::string>& pinned) {
    (void)core_.settings.Update([&](config::Settings& st) {
      st.ExtensionRailPolicy = policy;
      st.PinnedExtensionRailIDs = pinned;
    });
    core_.shell.ExtensionRailPolicy = core_.settings.Get().ExtensionRailPolicy;
    core_.shell.PinnedExtensionRailIDs.clear();
    for (const auto& id : core_.settings.Get().PinnedExtensionRailIDs) {
      // Lowercased, as in SeedShellLayout, so the pinned set matches either way it is filled.
      core_.shell.PinnedExtensionRailIDs.insert(base::ToLowerASCII(id));
    }
  };
  cb.OnDeleteNotification = [this](const std::string& id) {
    // Removes every entry with that ID; the unread badge is recounted at the next projection.
    std::erase_if(core_.shell.Notifications, [&](const model::Notification& n) { return n.ID == id; });
  };
  cb.OnDismissMobileOnboarding = [this] {
    (void)core_.settings.Update([](config::Settings& st) { st.Mobile.OnboardingDismissed = true; });
    core_.shell.MobileOnboardingVisible = false;
  };
  cb.OnOpenAutomation = [this] { ShowDetailView(model::kSidebarSupervisor); };
  cb.OnOpenBranchPicker = [this] { ShowDetailView(model::kSidebarSourceControl); };
  cb.OnOpenMCPHub = [this] { ShowDetailView(model::kSidebarAppConnections); };
  cb.OnOpenWorkspacePath = [this](const std::string& path) {
    // A blank path is ignored; otherwise the workspace is opened or focused and the view switches
    // to its tabs.
    std::string p(base::TrimSpace(path));
    if (p.empty()) return;
    workspace::CreateOptions co;
    co.Path = p;
    (void)core_.workspaces.OpenOrFocusWorkspace(co);
    core_.shell.Selection = model::kSidebarTabs;
  };
  cb.OnWindowMinimize = [this] {
    if (WindowHost* w = core_.ui.Window()) w->Minimize();
  };
  cb.OnWindowToggleMaximize = [this] {
    WindowHost* w = core_.ui.Window();
    if (w == nullptr) return;
    // The new state comes from ToggleMaximize's result and is stored in the UI and in State, so
    // the caption buttons are right this frame.
    bool maximized = w->ToggleMaximize();
    core_.ui.SetWindowMaximized(maximized);
    core_.shell.WindowMaximized = maximized;
  };
  cb.OnWindowClose = [this] {
    if (WindowHost* w = core_.ui.Window()) w->RequestClose();
  };
  auto copy_with_toast = [this](const std::string& text) {
    // Empty text neither touches the clipboard nor shows a toast.
    if (text.empty()) return;
    core_.ui.QueueClipboard(text);
    Toast("success", i18n::T("toast.copied"), "");
  };
  cb.OnCopySurfacePath = copy_with_toast;
  cb.OnOpenSettings = [this](const std::string& section) { OpenSettingsAt(section); };
  // The phone card's download link and the status strip's model segment open their pages.
  cb.OnOpenDownload = [this] { OpenSettingsAt("koluMobile"); };
  cb.OnOpenModelsSettings = [this] { OpenSettingsAt("models"); };
  cb.OnRevealSurfacePath = [this](const std::string& path) { RevealPathWithToast(path); };
  cb.OnPaletteOpened = [this] { CaptureFocusForPalette(); };
  cb.OnPaletteDismissed = [this] { RestoreFocusAfterPalette(); };
  cb.OnToast = [this](const std::string& kind, const std::string& title, const std::string& body) {
    Toast(kind, title, body);
  };
  return cb;
}

void ShellArea::WakeAgentChat() {
  shell::ExitZen(&core_.shell);
  core_.shell.AgentChatVisible = true;
  core_.ui.Invalidate();
}

// Must run after BuildShellCallbacks: OnCopyWorkspacePath copies OnCopySurfacePath, which is set
// there, and would otherwise be empty.
void ShellArea::AugmentShellCallbacks(shell::Callbacks& cb) {
  cb.OnWakeBriselCode = [this] { WakeAgentChat(); };
  cb.OnRegisterWindowShortcuts = [this](shell::Frame& f) {
    // The Ctrl+Alt+C hotkey is registered each frame through this callback, whenever the frame has
    // a UI.
    if (f.ui != nullptr) f.ui->Hotkey(ui::kit::kCtrl | ui::kit::kAlt, ui::kit::Key::kC, [this] { WakeAgentChat(); });
  };
  cb.OnSyncFocus = [this] { core_.shell.TerminalFocused = terminals_.AnyFocused(); };
  cb.OnReorderWorkspaces = [this](const std::vector<std::string>& ids) { (void)core_.workspaces.Reorder(ids); };
  cb.OnCopyWorkspacePath = cb.OnCopySurfacePath;
  cb.OnMarkAllNotificationsRead = [this] {
    for (auto& n : core_.shell.Notifications) n.Read = true;
    // The badge is zeroed directly so it clears this frame, without waiting for the next
    // projection's count.
    core_.shell.Status.UnreadNotifyCount = 0;
  };
  cb.OnClearNotifications = [this] { ClearAllNotifications(); };
  cb.OnOpenNotification = [this](const model::Notification& n) { OpenNotification(n); };
  cb.OnJumpUnread = [this] {
    // Opens the first unread entry in list order, which is the newest one; with nothing unread it
    // does nothing.
    for (const model::Notification& n : core_.shell.Notifications) {
      if (n.Read) continue;
      OpenNotification(n);
      return;
    }
  };
}

void ShellArea::RevealPathWithToast(const std::string& path_in) {
  std::string path(base::TrimSpace(path_in));
  if (path.empty()) return;
  // The reveal runs on a core task so the UI thread does not wait for the file manager. A failure
  // is reported through Toast, which may be called from any thread.
  perf::GoSafe(core_.tasks, "shell.reveal", nullptr, [this, path] {
    auto shown = desktop::RevealInFileManager(path);
    if (!shown) Toast("error", i18n::T("toast.actionFailed"), shown.error().Message());
  });
}

namespace {

// The tab in front of the selected workspace's focused pane.
std::optional<model::Surface> FrontSurface(const std::optional<model::Workspace>& ws) {
  if (!ws) return std::nullopt;
  std::optional<model::Surface> found;
  std::function<void(const model::SplitNode*)> walk = [&](const model::SplitNode* n) {
    // Only the focused pane is searched, and the walk stops once its active tab is found. An
    // active ID matching no tab gives nullopt, with no fall-back to the first tab.
    if (n == nullptr || found) return;
    if (n->Pane) {
      if (n->Pane->ID != ws->FocusedPaneID) return;
      for (const model::Surface& s : n->Pane->Surfaces) {
        if (s.ID == n->Pane->ActiveSurfaceID) found = s;
      }
      return;
    }
    walk(n->First.get());
    walk(n->Second.get());
  };
  walk(ws->RootSplit.get());
  return found;
}

// Only "file" and "markdown" tabs count as editors for saving and restoring focus.
bool IsEditorTab(const model::Surface& s) { return s.Kind == "file" || s.Kind == "markdown"; }

}  // namespace

void ShellArea::CaptureFocusForPalette() {
  using Kind = SavedFocus::Kind;
  const std::optional<model::Surface> front = FrontSurface(core_.workspaces.Selected());
  // Terminal focus wins, from either the terminals area or State's flag. Its ID is the focused
  // surface, else the front tab if that is a terminal, else "". An empty ID makes the restore
  // choose the front tab at dismissal time.
  if (terminals_.AnyFocused() || core_.shell.TerminalFocused) {
    std::string id = terminals_.FocusedSurface();
    if (id.empty() && front && front->Kind == model::kSurfaceTerminal) id = front->ID;
    palette_focus_ = {Kind::kTerminal, id};
    return;
  }
  // Next comes an editor with the keys, through the hook; after that only the front tab's kind
  // decides.
  if (std::string tab = hooks_.editor_with_keys ? hooks_.editor_with_keys() : ""; !tab.empty()) {
    palette_focus_ = {Kind::kEditor, tab};
    return;
  }
  if (!front) {
    palette_focus_ = {Kind::kSurface, ""};
  } else if (IsEditorTab(*front)) {
    palette_focus_ = {Kind::kEditor, front->ID};
  } else if (front->Kind == model::kSurfaceTerminal) {
    palette_focus_ = {Kind::kTerminal, front->ID};
  } else {
    palette_focus_ = {Kind::kSurface, ""};
  }
}

void ShellArea::RestoreFocusAfterPalette() {
  using Kind = SavedFocus::Kind;
  // The saved focus is reset, so a second dismissal finds kNone and does nothing.
  SavedFocus saved = std::exchange(palette_focus_, SavedFocus{});
  if (saved.kind == Kind::kNone) return;
  if (saved.surface.empty()) {
    // Nothing in particular had the keys: the tab in front takes them.
    const std::optional<model::Surface> front = FrontSurface(core_.workspaces.Selected());
    if (!front) return;
    // With nothing particular saved, the front tab decides the kind: a "markdown" front tab
    // restores as an editor.
    saved = {IsEditorTab(*front)                      ? Kind::kEditor
             : front->Kind == model::kSurfaceTerminal ? Kind::kTerminal
                                                      : Kind::kSurface,
             front->ID};
  }
  // Terminals get a pending focus. An editor is focused only when the hook is set, and a plain
  // surface only triggers a redraw.
  if (saved.kind == Kind::kTerminal) {
    terminals_.SetPendingFocus(saved.surface);
  } else if (saved.kind == Kind::kEditor && hooks_.focus_editor) {
    hooks_.focus_editor(saved.surface);
  }
  core_.ui.Invalidate();
}

// Goes to what the notification is about and marks every entry with its ID read.
void ShellArea::OpenNotification(model::Notification note) {
  auto mark_read = [&] {
    // Captures note by reference and marks every entry with its ID, so duplicates are read
    // together.
    for (auto& n : core_.shell.Notifications) n.Read = n.Read || n.ID == note.ID;
  };
  // An update note only opens the popover; no workspace or surface is selected.
  if (note.SurfaceID == "kolu:update") {
    mark_read();
    // No updater in this build: the popover shows the update state.
    core_.shell.UpdatePopoverOpen = true;
    return;
  }
  if (!note.WorkspaceID.empty()) (void)core_.workspaces.Select(note.WorkspaceID);
  if (!note.SurfaceID.empty()) {
    std::string ws_id = note.WorkspaceID;
    // A note with a surface but no workspace goes to the surface in the selected workspace.
    if (ws_id.empty()) {
      if (auto sel = core_.workspaces.Selected()) ws_id = sel->ID;
    }
    stage_.FocusSurface(ws_id, note.SurfaceID);
    core_.shell.Selection = model::kSidebarTabs;
    // It took the user to that terminal: its bell mark has done its job.
    if (auto session = core_.terminals.Get(note.SurfaceID)) session->ClearAttention();
    core_.shell.SurfaceAttention.erase(note.SurfaceID);
  }
  mark_read();
  // Marked dirty so the next projection recounts the badge, and invalidated so the frame is drawn
  // again.
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
}

void ShellArea::ClearAllNotifications() {
  // Both the shown list and the pending queue are emptied, so a note sent before the clear never
  // appears after it; the pending queue is cleared under the lock its other threads use.
  core_.shell.Notifications.clear();
  core_.shell.Status.UnreadNotifyCount = 0;
  {
    // Sent but not yet shown: never shown after a clear.
    std::lock_guard lock(mu_);
    pending_notes_.clear();
  }
  // The hook lets the control API forget the notes it handed out.
  if (hooks_.notes_cleared) hooks_.notes_cleared();
  core_.ui.Invalidate();
}

}  // namespace kolu::app
