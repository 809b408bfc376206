#include "app/app.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agentchat/providers/credentials.h"
#include "agentchat/store/store.h"
#include "agentchat/store/task_journal.h"
#include "app/identity.h"
#include "app/paths.h"
#include "app/session_saver.h"  // session save
#include "app/settings_wire.h"
#include "app/startup_log.h"
#include "apptexts/apptexts.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "base/text.h"
#include "config/store.h"
#include "eventbus/eventbus.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "perf/launch.h"
#include "perf/memory_governor.h"
#include "perf/warmcache.h"
#include "platform/desktop/color_scheme.h"
#include "sdk/server/server.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "ui/shell/state.h"
#include "ui/agentchat/state.h"  // chat pane
#include "agentchat/context/errors.h"  // chat pane
#include "ui/shell/strings.h"
#include "app/explorer_wire.h"  // explorer
#include "agentchat/engine/orchestrator.h"  // agent chat wiring
#include "agentchat/tools/runner.h"         // agent chat wiring
#include "app/agent_control.h"              // agent chat wiring
#include "app/agent_state.h"                // agent chat wiring
#include "app/agent_mcp_wire.h"             // agent side
#include "explorer/strings.h"   // explorer
#include "workspace/closed_history.h"  // stage
#include "workspace/manager.h"
#include "workspace/snapshot/snapshot.h"
// sidebar
#include "explorer/watcher.h"
#include "gitstatus/gitstatus.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGovernorWarningBytes = 536'870'912;
constexpr uint64_t kGovernorCriticalBytes = 1'073'741'824;

constexpr size_t kMaxWorkspaceFileBytes = 1 << 20;

// The inbox keeps the newest notifications only: a program printing bells
// must not grow it without bound.
constexpr size_t kMaxPendingNotes = 200;

// The folder a ".kolu" workspace file names: its "path", "rootPath" or
// "folder", the first that exists, else the file's own folder.
std::string workspaceFileFolder(const std::string& file) {
  fs::path own = fs::path(file).parent_path();
  auto text = base::ReadRegularFile(file, kMaxWorkspaceFileBytes);
  if (!text) return own.string();
  nlohmann::json doc;
  if (!base::ParseJSONBounded(*text, doc) || !doc.is_object()) return own.string();
  for (const char* key : {"path", "rootPath", "folder"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) continue;
    fs::path p(it->get<std::string>());
    if (p.empty()) continue;
    if (p.is_relative()) p = own / p;
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p.lexically_normal().string();
  }
  return own.string();
}

bool IsDeepLink(std::string_view s) {
  return s.size() >= 7 && base::ToLowerASCII(s.substr(0, 7)) == "kolu://";
}

}  // namespace

// A construction that failed half-way leaves nothing to stop or save.
App::~App() {
  if (built_) Close();
}

Result<std::unique_ptr<App>> App::New(Options options) {
  std::unique_ptr<App> a(new App());
  a->tasks_ = std::make_unique<perf::TaskGroup>();
  a->opts_ = std::move(options);
  a->headless_ = a->opts_.Headless;
  apptexts::RegisterAppTexts();
  agentchat::context::RegisterAgentTexts();  // chat pane: the turn errors the pane's banner shows
  ui::shell::RegisterShellTexts();
  explorer::RegisterTexts();  // explorer

  // 1-2. The data folder; both failures end start-up.
  std::string dir = a->opts_.DataDir;
  if (dir.empty()) {
    auto resolved = config::AppDataDir();
    if (!resolved) return std::unexpected(resolved.error());
    dir = *resolved;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("app: create data folder {}: {}", dir, ec.message()));
  a->dataDir_ = dir;

  // 3. Warm-boot hints of the previous run.
  a->WarmBoot_ = std::make_unique<perf::WarmBootSnapshot>();
  if (auto wb = perf::LoadWarmBootSnapshot(dir)) {
    *a->WarmBoot_ = std::move(*wb);
    a->warmBootOK_ = true;
  }

  // 4. Task journal: runs left running or paused are interrupted now.
  a->openTaskJournal();

  // 5-6. Settings (an unreadable or non-object file ends start-up) and language.
  auto store = config::NewStore(dir);
  if (!store) return std::unexpected(store.error());
  a->Config_ = std::move(*store);
  a->Settings_ = a->Config_->Get();
  i18n::SetLocale(i18n::ResolveLocale(a->Settings_.Locale));

  // 7-8. Start-up timing, memory governor, event bus.
  a->LaunchPerf_ = perf::NewLaunchPerformance("");
  a->LaunchPerf_->Mark("begin");
  a->MemGov_ = std::make_unique<perf::MemoryPressureGovernor>();
  a->MemGov_->SetThresholds(kGovernorWarningBytes, kGovernorCriticalBytes);
  a->Bus_ = std::make_unique<eventbus::Bus>();

  // 9. Managers.
  a->Workspaces_ = workspace::NewManager(a->Bus_.get());
  a->Terminals_ = terminal::NewManager(a->Bus_.get());
  a->closed_ = std::make_unique<workspace::ClosedHistory>();  // stage: reopen history
  a->wireTerminals();
  a->openAgentStore();
  a->parity_ = std::make_unique<AgentParityState>();  // agent chat wiring
  // 12. The shell's dark flag and its view state, seeded from the settings.
  a->dark_ = config::ResolveDark(a->Settings_.Appearance);
  a->Shell_ = ui::shell::NewState();
  a->seedShellFromSettings(true);

  // 13. Session restore: the first window's workspaces, without local ones
  // rooted in a system or installation folder.
  std::string snapshot_path = (fs::path(dir) / workspace::kSnapshotFileName).string();
  a->snapshotWriter_ = std::make_unique<workspace::SnapshotWriter>(snapshot_path);
  a->wireSessionSaver();  // session save
  if (auto snap = workspace::LoadSnapshot(snapshot_path); snap && !snap->Windows.empty()) {
    const workspace::WindowSnapshot& win = snap->Windows.front();
    std::vector<model::Workspace> kept;
    for (const auto& ws : win.Workspaces) {
      bool remote = !ws.HostID.empty() && ws.HostID != "local";
      if (remote || !isInstallOrSystemDir(ws.RootPath)) kept.push_back(ws);
    }
    if (!kept.empty()) {
      a->Workspaces_->Restore(kept, win.SelectedWorkspaceID);
      a->scrollbacks_ = win.Scrollbacks;
    }
  }

  // 14. The first workspace: the given folder, else a default one when none
  // was restored.
  if (!a->opts_.InitialWorkspace.empty()) {
    (void)a->Workspaces_->OpenFolder(a->opts_.InitialWorkspace);
  } else if (a->Workspaces_->List().empty()) {
    if (std::string def = safeDefaultWorkspaceDir(); !def.empty()) {
      workspace::CreateOptions co;
      co.Path = def;
      co.HostID = "local";
      (void)a->Workspaces_->Create(co);
    }
  }
  if (auto sel = a->Workspaces_->Selected()) {
    a->lastRoot_ = sel->RootPath;
    a->activeWSRoot_ = sel->RootPath;
  }

  // 18-19.
  a->coldBoot_ = true;
  a->LaunchPerf_->Mark("app:constructed");

  // 20-21. Memory reclaim, then the runtime parts.
  a->registerReclaimCallbacks();
  a->installRuntime();
  // The settings window, once the vault its keys go into is open.
  // Changes are stored, then applied here.
  a->SettingsWindow_ = std::make_unique<SettingsWire>(
      *a->Config_, a->Vault_.get(),
      SettingsWire::Hooks{.applied =
                              [raw = a.get()](const config::Settings& s) {
                                raw->Settings_ = s;
                                if (raw->Shell_) raw->Shell_->Shortcuts = s.Shortcuts;
                                raw->registerDefaultCommands();
                                raw->syncAvailableModelsWithOfficial({});
                                raw->syncPlatformAppearance();
                                // The next frame draws the workbench with the new font and colours,
                                // not the projection of before.
                                raw->projectionDirty_.store(true);
                                raw->invalidate();
                              },
                          .copy_text = [raw = a.get()](const std::string& text) { raw->queueClipboard(text); },
                          .post_ui = [raw = a.get()](std::function<void()> fn) { raw->postUI(std::move(fn)); },
                          .models_fetched = [raw = a.get()] { raw->syncAvailableModelsWithOfficial({}); }});


  // 22. The chat load is timed over the tabs of the selected workspace.
  a->LaunchPerf_->Mark("session.decode.done");
  if (auto sel = a->Workspaces_->Selected()) a->syncAgentTabsForWorkspace(sel->ID);
  a->LaunchPerf_->Mark("agentChat.load.done");

  // sidebar: git status before the first projection asks for it.
  a->startSidebarWire();
  // 23.
  a->syncShellProjection();
  a->registerDefaultCommands();
  a->syncQuickFiles();

  // 24.
  if (!a->headless_) a->StartMemoryMonitor(kMemoryMonitorInterval);
  if (!a->headless_) a->followDesktopColorScheme();

  a->wireAgent();  // agent chat wiring
  a->wireComposer();  // composer: slash commands and attachments
  a->wireAgentSide();  // agent side: MCP binding, model list, pane projection
  // 25. Control API server for the workspace selected now.
  a->startSDKServer(a->activeWSRoot_);

  // 26.
  a->routeOpenPaths(a->opts_.OpenPaths);

  // 28.
  a->startBackground();

  // 30-31.
  a->projectionDirty_.store(true);
  a->subscribeBus();

  // 32.
  a->coldBoot_ = false;
  a->built_ = true;
  return a;
}

void App::subscribeBus() {
  busUnsubs_.push_back(Bus_->Subscribe(eventbus::kNotificationAdded, [this](const eventbus::Event& ev) {
    const auto* note = std::any_cast<model::Notification>(&ev.Payload);
    if (note == nullptr) return;
    {
      std::lock_guard lock(mu_);
      pendingNotes_.insert(pendingNotes_.begin(), *note);
      if (pendingNotes_.size() > kMaxPendingNotes) pendingNotes_.resize(kMaxPendingNotes);
    }
    projectionDirty_.store(true);
    invalidate();
  }));
  // session save: workspaces, layouts and the selection all change through the manager.
  busUnsubs_.push_back(Bus_->Subscribe(eventbus::kWorkspacesChanged, [this](const eventbus::Event&) {
    if (sessionSaver_) sessionSaver_->NoteChanged();
  }));
  busUnsubs_.push_back(Bus_->SubscribeAll([this](const eventbus::Event&) {
    projectionDirty_.store(true);
    invalidate();
  }));
  unsubBus_ = [this] {
    for (auto& unsub : busUnsubs_) {
      if (unsub) unsub();
    }
  };
}

std::vector<perf::BudgetCheckResult> App::LaunchBudgetReport() const {
  if (!LaunchPerf_) return {};
  return LaunchPerf_->EvaluateBudgets();
}

void App::StartMemoryMonitor(std::chrono::milliseconds interval) {
  if (!MemGov_) return;
  std::stop_token token;
  {
    std::lock_guard lock(mu_);
    if (govRunning_) govCancel_.request_stop();
    govCancel_ = std::stop_source();
    govRunning_ = true;
    token = govCancel_.get_token();
  }
  MemGov_->StartMonitor(token, interval);
}

// ---------------------------------------------------------------------------
// User-interface thread and frame

// The window is called with mu_ held (postUI, the redraw timer, AttachWindow):
// its Post and Invalidate only queue and never call back, and holding the
// lock means that once AttachWindow(nullptr) returns no thread still uses the
// old window, so it can be destroyed safely.
void App::postUI(std::function<void()> fn) {
  if (!fn) return;
  projectionDirty_.store(true);
  std::lock_guard lock(mu_);
  if (win_ == nullptr) {
    uiQueue_.push_back(std::move(fn));
    return;
  }
  // Dropped by the window once its loop has ended.
  (void)win_->Post(std::move(fn));
}

void App::invalidate() {
  {
    std::lock_guard lock(mu_);
    if (win_ == nullptr) return;
    if (headless_) {
      win_->Invalidate();
      return;
    }
  }
  if (invalidatePending_.exchange(true)) return;
  redrawTimer_.Arm(kRedrawCoalesce, [this] {
    invalidatePending_.store(false);
    std::lock_guard lock(mu_);
    if (win_ != nullptr) win_->Invalidate();
  });
}

void App::queueClipboard(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  if (clipQueue_.empty()) {
    clipQueue_ = text;
  } else {
    clipQueue_ += "\n" + text;
  }
}

void App::drainUI(FrameContext* ctx) {
  std::vector<std::function<void()>> queue;
  std::string clip;
  {
    std::lock_guard lock(mu_);
    queue.swap(uiQueue_);
    clip.swap(clipQueue_);
  }
  if (!queue.empty()) projectionDirty_.store(true);
  for (auto& fn : queue) {
    if (fn) fn();
  }
  if (ctx != nullptr && !clip.empty()) ctx->SetClipboardText(clip);
}

void App::View(FrameContext* ctx) {
  // 1. First paint, once per process.
  bool expected = false;
  if (LaunchPerf_ && firstPaintMarked_.compare_exchange_strong(expected, true)) {
    LaunchPerf_->Mark("first_paint");
    StartPostPaintHydration();
  }
  // 2.
  drainUI(ctx);
  // 3. Projection when dirty, else at least every 250 ms.
  bool dirty = headless_ ? true : projectionDirty_.exchange(false);
  auto now = std::chrono::steady_clock::now();
  if (dirty || now - lastProjectionAt_ >= kProjectionRefresh) {
    syncShellProjection();
    lastProjectionAt_ = now;
  }
  // 4-11. The shell, with this frame's callbacks.
  renderShell(ctx);
}

// ---------------------------------------------------------------------------
// Main window

void App::AttachWindow(WindowHost* window) {
  if (window != nullptr) {
    window->SetEvents(WindowEvents{
        .focused =
            [this] {
              postUI([this] {
                windowActive_.store(true);
                syncOcclusionState();
              });
            },
        .blurred =
            [this] {
              postUI([this] {
                windowActive_.store(false);
                syncOcclusionState();
              });
            },
        .maximized =
            [this] {
              postUI([this] {
                windowMaximized_.store(true);
                invalidate();
              });
            },
        .restored =
            [this] {
              postUI([this] {
                windowMaximized_.store(false);
                invalidate();
              });
            },
    });
  }
  {
    std::vector<std::function<void()>> queued;
    std::lock_guard lock(mu_);
    win_ = window;
    queued.swap(uiQueue_);
    if (window == nullptr) {
      // Nothing to hand them to: keep them in front of whatever came meanwhile.
      uiQueue_ = std::move(queued);
      return;
    }
    // Handed over while mu_ is held so that no postUI from another thread can
    // overtake the work queued before the window existed. The window's Post
    // only queues; it never calls back.
    if (!queued.empty()) {
      (void)window->Post([queued = std::move(queued)] {
        for (const auto& fn : queued) {
          if (fn) fn();
        }
      });
    }
  }
  attachChatPane();  // chat pane
  rebuildSlashSuggestions();  // composer
  syncAvailableModelsWithOfficial({});  // agent side: the composer's model list
  syncPlatformAppearance();
}

void App::syncOcclusionState() {
  if (!Terminals_) return;
  bool hidden = !windowActive_.load();
  for (const auto& session : Terminals_->List()) {
    if (session) (void)session->SetWindowOcclusion(hidden, hidden, hidden);
  }
}

void App::syncPlatformAppearance() {
  if (headless_) return;
  std::string appearance = base::ToLowerASCII(base::TrimSpace(Settings_.Appearance));
  if (appearance == "system") config::RefreshSystemDark();
  dark_ = config::ResolveDark(Settings_.Appearance);
  WindowHost* win = nullptr;
  {
    std::lock_guard lock(mu_);
    win = win_;
  }
  if (win != nullptr) win->SetBackground(dark_ ? "#1a1a1a" : "#ffffff");
}

void App::bringWindowToFront() {
  std::lock_guard lock(mu_);
  if (win_ == nullptr) return;
  WindowHost* win = win_;
  (void)win_->Post([win] { win->BringToFront(); });
}

// Without a platform socket the server falls back to loopback by itself; when
// neither listens the program runs without a control API and says nothing.
void App::startSDKServer(const std::string& root) {
  if (opts_.DisableSDK) return;
  sdk::server::ServerOptions o;
  o.DataDir = dataDir_;
  o.SocketPath = opts_.SDKSocketPath;
  o.FSRoot = root;
  // A successful focus method raises the main window; never waits for the UI thread.
  o.OnFocus = [this](const std::string&, const nlohmann::json&) { bringWindowToFront(); };
  o.Publish = [this](std::string_view topic, const nlohmann::json& payload) { Bus_->Publish(topic, payload); };
  // Control API: the live workbench answers the catalogue.
  bindControlHandlers(o);
  auto server = sdk::server::StartSDKServer(std::move(o));
  if (!server) return;
  std::lock_guard lock(mu_);
  SDKServer_ = std::move(*server);
  opts_.SDKSocketPath = SDKServer_->SocketPath();
}

// Stage: HandleWindowClose lives in stage_close.cpp with the other close checks.

// ---------------------------------------------------------------------------
// Outside events

void App::RouteExternalArgs(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> paths;
  std::string base_dir(base::TrimSpace(cwd));
  for (const auto& raw : args) {
    std::string arg(base::TrimSpace(raw));
    if (arg.empty() || arg.front() == '-') continue;
    if (IsDeepLink(arg)) {
      HandleExternalURL(arg);
      continue;
    }
    fs::path p(arg);
    if (p.is_relative() && !base_dir.empty()) p = fs::path(base_dir) / p;
    paths.push_back(p.lexically_normal().string());
  }
  postUI([this, paths = std::move(paths)] {
    if (!paths.empty()) routeOpenPaths(paths);
    bringWindowToFront();
  });
}

void App::HandleExternalURL(const std::string&) {
  // Every deep-link target (account, pairing, agent chat) belongs to a
  // subsystem that is not built in yet; until then a link does nothing.
}

void App::routeOpenPaths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (IsDeepLink(path)) {
      HandleExternalURL(path);
      continue;
    }
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      (void)Workspaces_->OpenFolder(path);
      continue;
    }
    if (fs::path(path).extension() == ".kolu" && fs::is_regular_file(path, ec)) {
      (void)Workspaces_->OpenFolder(workspaceFileFolder(path));
    }
    // Other files open in the editor once it exists.
  }
}

void App::pushNotification(std::string title, std::string body, std::string workspace_id, std::string surface_id) {
  model::Notification note;
  note.CreatedAt = base::Now();
  note.ID = fmt::format("note-{}", note.CreatedAt.time_since_epoch().count());
  note.Title = std::move(title);
  note.Body = std::move(body);
  note.WorkspaceID = std::move(workspace_id);
  note.SurfaceID = std::move(surface_id);
  {
    std::lock_guard lock(mu_);
    pendingNotes_.insert(pendingNotes_.begin(), std::move(note));
    if (pendingNotes_.size() > kMaxPendingNotes) pendingNotes_.resize(kMaxPendingNotes);
  }
  projectionDirty_.store(true);
  invalidate();
}

std::vector<model::Notification> App::PendingNotes() const {
  std::lock_guard lock(mu_);
  return pendingNotes_;
}

// ---------------------------------------------------------------------------
// Background loop

void App::startBackground() {
  if (headless_) return;
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(bgLoop_);
  }
  if (previous.joinable()) {
    previous.request_stop();
    previous.join();
  }
  std::jthread loop([this](std::stop_token stop) {
    perf::RunGuarded("app.background", nullptr, [&] { backgroundLoop(stop); });
  });
  if (sessionSaver_) sessionSaver_->Start();  // session save
  std::lock_guard lock(mu_);
  bgLoop_ = std::move(loop);
}

// The session saves have a thread of their own (the session saver).
void App::backgroundLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next_refresh = std::chrono::steady_clock::now() + kTerminalRefreshPeriod;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    cv.wait_until(lock, stop, next_refresh, [] { return false; });
    if (stop.stop_requested()) return;
    next_refresh = std::chrono::steady_clock::now() + kTerminalRefreshPeriod;
    if (Terminals_) Terminals_->BackgroundRefreshAll();
  }
}

// ---------------------------------------------------------------------------
// Session snapshot

// session save
void App::wireSessionSaver() {
  SessionSaver::Hooks hooks;
  hooks.capture = [this] { return captureSession(); };
  hooks.write = [this](const workspace::SessionSnapshot& snap, bool last) -> Status {
    std::lock_guard save_lock(saveMu_);
    const std::string_view reason =
        pendingUpdateRelaunch_.load() ? workspace::kReasonUpdateRelaunch : workspace::kReasonAutosave;
    return last ? snapshotWriter_->SaveLast(snap, reason) : snapshotWriter_->SaveWithReason(snap, reason);
  };
  // The file on disk stays as it was and the next save tries again; a save
  // that keeps failing must still be visible somewhere.
  hooks.failed = [this](const Error& err) {
    const std::string line = "session snapshot: save failed: " + err.message();
    if (opts_.Log) {
      opts_.Log(line);
    } else {
      StartupLog::Process().Log(line);
    }
  };
  sessionSaver_ = std::make_unique<SessionSaver>(
      std::move(hooks), SessionSaveTiming{.settle = kSessionChangeSettle,
                                          .max_delay = kSessionChangeMaxDelay,
                                          .period = kSessionSnapshotPeriod});
}

void App::saveSessionSnapshot() {
  if (sessionSaver_) sessionSaver_->SaveNow();
}

// Everything read here guards itself (the managers, each session, mu_), so
// the saver's thread may call it.
workspace::SessionSnapshot App::captureSession() {
  std::map<std::string, std::string> scrollbacks;
  if (Terminals_) {
    for (const auto& session : Terminals_->List()) {
      if (!session) continue;
      std::string surface = session->Snapshot().SurfaceID;
      if (surface.empty()) continue;
      std::string history(base::TrimSpace(session->History()));
      if (!history.empty()) scrollbacks[surface] = workspace::TruncateScrollback(history);
    }
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& [surface, text] : scrollbacks_) {
      if (scrollbacks.contains(surface) || base::TrimSpace(text).empty()) continue;
      scrollbacks[surface] = workspace::TruncateScrollback(text);
    }
  }
  workspace::WindowSnapshot window;
  window.ID = "main";
  // The shell shows the manager's selection; without a shell it is the same.
  // The list and the selection are two reads: a workspace opened and selected
  // between them is in a second read of the list.
  window.Workspaces = Workspaces_->List();
  if (auto sel = Workspaces_->Selected()) {
    window.SelectedWorkspaceID = sel->ID;
    if (std::ranges::none_of(window.Workspaces, [&](const model::Workspace& ws) { return ws.ID == sel->ID; })) {
      window.Workspaces = Workspaces_->List();
    }
  }
  window.Scrollbacks = std::move(scrollbacks);
  workspace::SessionSnapshot snap;
  snap.Version = workspace::kSnapshotVersion;
  snap.Windows.push_back(std::move(window));
  return snap;
}

std::map<std::string, std::string> App::RestoredScrollbacks() const {
  std::lock_guard lock(mu_);
  return scrollbacks_;
}

// ---------------------------------------------------------------------------
// Warm-boot hints

perf::WarmBootSnapshot App::captureWarmBoot() {
  perf::WarmBootSnapshot snap;
  snap.Workspaces.emplace();
  return snap;
}

Status App::saveWarmBoot() {
  if (dataDir_.empty()) return {};
  std::lock_guard lock(saveMu_);
  return perf::SaveWarmBootSnapshot(dataDir_, captureWarmBoot());
}

void App::StartPostPaintHydration() {
  if (headless_) return;
  std::call_once(postPaintOnce_, [this] {
    // The loads after the first frame (explorer, SSH config, run
    // configurations, browsers, hub, plugins, skills, active conversation)
    // join here as their components arrive; the warm-boot save follows them.
    perf::GoSafe(*tasks_, "warmboot.save", nullptr, [this] { (void)saveWarmBoot(); });
  });
}

// ---------------------------------------------------------------------------
// Shutdown

void App::followDesktopColorScheme() {
  ColorScheme_ = desktop::ColorSchemeWatcher::Start({}, [this](desktop::ColorScheme) {
    config::ResetSystemDarkCache();
    postUI([this] { syncPlatformAppearance(); });
  });
  config::SetSystemDarkProbe([w = ColorScheme_.get()] { return w->PrefersDark(); });
  config::ResetSystemDarkCache();
}

void App::Close() {
  std::call_once(shutdownOnce_, [this] {
    if (ColorScheme_) {
      config::SetSystemDarkProbe({});
      ColorScheme_.reset();
    }
    // 1. Take the running parts out under the lock.
    std::jthread bg;
    std::stop_source gov;
    bool gov_running = false;
    {
      std::lock_guard lock(mu_);
      bg = std::move(bgLoop_);
      gov = govCancel_;
      gov_running = std::exchange(govRunning_, false);
    }
    // 6. Background loop, then the memory monitor.
    if (bg.joinable()) {
      bg.request_stop();
      bg.join();
    }
    if (gov_running) gov.request_stop();
    // 11. The last word: the saver's thread has ended and no later save is written.
    if (sessionSaver_) sessionSaver_->Finish();  // session save
    // 13.
    if (unsubBus_) unsubBus_();
    // 18. Control API server.
    std::unique_ptr<sdk::server::Server> sdk_server;
    {
      std::lock_guard lock(mu_);
      sdk_server = std::move(SDKServer_);
    }
    if (sdk_server) sdk_server->Close();
    // sidebar
    stopSidebarWire();
    // 19.
    if (Terminals_) (void)Terminals_->CloseAll();
    closeExplorer();  // explorer
    // 23. The warm-boot hints last.
    (void)saveWarmBoot();
  });
}

}  // namespace kolu::app
