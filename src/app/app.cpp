/*
 * Builds the application and drives it until shutdown: New opens the owned parts, builds every
 * area, links them, then restores the session, syncs the chat tabs, wires the agent, devtools and
 * control server, and starts the background threads, setting built_ only when all of that is done.
 * OpenParts fills core_, a Services bundle of references and pointers to the owned parts that
 * every area receives through its Deps. View runs each frame: one-shot first-paint work, draining
 * posted UI work, projection and rendering. Teardown closures collected in bus_unsubs_ run inside
 * Close, which call_once limits to one run. loops_mu_ guards the background thread and the memory
 * monitor's stop state that StartBackground, StartMemoryMonitor and Close all touch.
 */
#include "app/app.h"

#include <fmt/format.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agentchat/context/errors.h"
#include "agentchat/providers/credentials.h"
#include "agentchat/store/store.h"
#include "agentchat/store/task_journal.h"
#include "agentchat/tools/trust.h"
#include "app/agent/agent_area.h"
#include "app/agent/mcp.h"
#include "app/agent/workbench_bridges.h"
#include "app/browser/browser_area.h"
#include "app/control/control_area.h"
#include "app/debug/debug_area.h"
#include "app/devtools/devtools_area.h"
#include "app/editor/documents_area.h"
#include "app/editor/editor_area.h"
#include "app/editor/language_area.h"
#include "app/explorer/explorer_area.h"
#include "app/paths.h"
#include "app/remote/remote_area.h"
#include "app/resident/resident_area.h"
#include "app/scm/scm_area.h"
#include "app/session/interrupted_runs.h"
#include "app/session/session_area.h"
#include "app/session/warm_hints.h"
#include "app/settings/settings_area.h"
#include "app/shell/quick_files.h"
#include "app/shell/shell_area.h"
#include "app/stage/stage_area.h"
#include "app/startup_log.h"
#include "app/terminals/terminals_area.h"
#include "apptexts/apptexts.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "browser/external.h"
#include "config/store.h"
#include "datadir/prepare.h"
#include "debug/manager.h"
#include "eventbus/eventbus.h"
#include "explorer/strings.h"
#include "git/source_control.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "perf/launch.h"
#include "perf/memory_governor.h"
#include "platform/desktop/color_scheme.h"
#include "terminal/manager.h"
#include "ui/agentchat/state.h"
#include "ui/editor/editor_view.h"
#include "ui/shell/state.h"
#include "ui/shell/strings.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

// Memory governor thresholds in bytes, 512 MiB for warning and 1 GiB for critical, handed to
// SetThresholds in OpenParts.
constexpr uint64_t kGovernorWarningBytes = 536'870'912;
constexpr uint64_t kGovernorCriticalBytes = 1'073'741'824;
// The memory monitor's poll interval. It is used only when the app is not headless.
constexpr auto kMemoryMonitorInterval = std::chrono::seconds(30);
// The background loop refreshes every terminal once per this period, timed from the end of the
// previous wake.
constexpr auto kTerminalRefreshPeriod = std::chrono::seconds(10);

// Read cap of 1 MiB for a ".kolu" file. A read that yields nothing falls back to the file's own
// folder.
constexpr size_t kMaxWorkspaceFileBytes = 1 << 20;

// The folder a ".kolu" workspace file names: its "path", "rootPath" or
// "folder", the first that exists, else the file's own folder.
std::string WorkspaceFileFolder(const std::string& file) {
  // The file's folder is the answer for every failure below. For example, "/a/b/x.kolu" gives
  // "/a/b".
  fs::path own = fs::path(file).parent_path();
  auto text = base::ReadRegularFile(file, kMaxWorkspaceFileBytes);
  if (!text) return own.string();
  nlohmann::json doc;
  // Invalid JSON, or JSON that is not an object such as an array, falls back without looking at
  // any key.
  if (!base::ParseJSONBounded(*text, doc) || !doc.is_object()) return own.string();
  // Keys are tried in this order. A key whose value is not a string, is empty or names a missing
  // folder lets the next key try, so the first existing directory wins.
  for (const char* key : {"path", "rootPath", "folder"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) continue;
    fs::path p(it->get<std::string>());
    if (p.empty()) continue;
    // Relative values are taken from the workspace file's folder, not the process's working
    // directory: "src" in /a/b/x.kolu becomes /a/b/src.
    if (p.is_relative()) p = own / p;
    std::error_code ec;
    // The error_code overload turns a permission or lookup error into "not a directory" instead of
    // an exception. lexically_normal turns "/a/b/../c" into "/a/c".
    if (fs::is_directory(p, ec)) return p.lexically_normal().string();
  }
  return own.string();
}

// The tab in front of the selected workspace: its focused pane's active tab, else that pane's
// first; a file tab counts as well as a terminal (the editor's active document is read from it).
std::string FocusedTabID(const std::optional<model::Workspace>& ws) {
  // With no selected workspace there is no front tab, so the empty ID is returned.
  if (!ws) return {};
  const model::Pane* pane = workspace::FindPane(ws->RootSplit.get(), ws->FocusedPaneID);
  // A focused pane ID that no pane in the split tree matches, or a pane without surfaces, also
  // yields the empty ID.
  if (pane == nullptr || pane->Surfaces.empty()) return {};
  // The active surface ID is looked up among the pane's surfaces. If it matches none, the pane's
  // first surface is returned instead.
  for (const model::Surface& s : pane->Surfaces)
    if (s.ID == pane->ActiveSurfaceID) return s.ID;
  return pane->Surfaces.front().ID;
}

bool IsDeepLink(std::string_view s) { return s.size() >= 7 && base::ToLowerASCII(s.substr(0, 7)) == "kolu://"; }

}  // namespace

// A construction that failed half-way leaves nothing to stop or save.
App::~App() {
  // built_ becomes true only at the very end of New. Close runs its teardown inside call_once, so
  // an explicit Close followed by destruction tears down only once.
  if (built_) Close();
}

Result<std::unique_ptr<App>> App::New(Options options) {
  std::unique_ptr<App> a(new App());
  // tasks_ exists before OpenParts because OpenParts may start the data-folder tightening task on
  // it.
  a->tasks_ = std::make_unique<perf::TaskGroup>();
  a->opts_ = std::move(options);
  // The text tables are registered before any part or area is built, so text looked up while
  // building finds them.
  apptexts::RegisterAppTexts();
  agentchat::context::RegisterAgentTexts();  // the turn errors the chat pane's banner shows
  ui::shell::RegisterShellTexts();
  explorer::RegisterTexts();

  // On a failed OpenParts the error is returned and built_ stays false, so the destructor skips
  // Close.
  if (Status st = a->OpenParts(); !st) return std::unexpected(st.error());
  // LinkAreas dereferences every area pointer, so it must follow BuildAreas.
  a->BuildAreas();
  a->LinkAreas();
  App& app = *a;

  // 3. Warm-boot hints of the previous run: the first frame shows them until the real loads answer.
  if (app.session_area_->LoadWarmBoot() && !app.core_->headless)
    ApplyWarmBootHints(app.session_area_->WarmBoot(), app.WarmHints());
  // 9. The terminal manager's hooks.
  app.terminals_area_->WireTerminals();
  // 12. The shell's view state, seeded from the settings.
  app.shell_area_->SeedShellFromSettings(true);

  // 13. Session restore: the first window's workspaces, without local ones
  // rooted in a system or installation folder.
  app.terminals_area_->SetRestoredScrollbacks(app.session_area_->Restore());

  // 14. The first workspace: the given folder, else a default one when none
  // was restored.
  if (!app.opts_.InitialWorkspace.empty()) {
    (void)app.workspaces_->OpenFolder(app.opts_.InitialWorkspace);
  } else if (app.workspaces_->List().empty()) {
    // A default workspace is created only when no initial folder was given and the session
    // restored none. An empty default folder means no workspace is created.
    if (std::string def = SafeDefaultWorkspaceDir(); !def.empty()) {
      workspace::CreateOptions co;
      co.Path = def;
      // The default workspace is a local one.
      co.HostID = "local";
      (void)app.workspaces_->Create(co);
    }
  }
  // Both the last and the active root start as the selected workspace's root. The control server
  // below is started on roots_.Active().
  if (auto sel = app.workspaces_->Selected()) {
    app.roots_.SetLast(sel->RootPath);
    app.roots_.SetActive(sel->RootPath);
  }

  // 18-19.
  app.core_->cold_boot.store(true);
  // cold_boot stays true from here until the end of New, so every sync and wiring step below runs
  // while parts that read it see start-up.
  app.launch_->Mark("app:constructed");

  // 20-21. Memory reclaim.
  app.agent_area_->RegisterReclaimCallbacks();

  // 22. The chat load is timed over the tabs of the selected workspace.
  app.launch_->Mark("session.decode.done");
  // The two marks bracket the chat tab load. With no selected workspace no tabs are synced, but
  // both marks are still written.
  if (auto sel = app.workspaces_->Selected()) app.agent_area_->SyncAgentTabsForWorkspace(sel->ID);
  app.launch_->Mark("agentChat.load.done");

  // The sidebar's git status before the first projection asks for it.
  app.shell_area_->StartSidebarWire();
  // 23.
  app.shell_area_->SyncShellProjection();
  // Commands are registered after the projection. The quick-file list is synced after that.
  app.shell_area_->RegisterDefaultCommands();
  app.shell_area_->SyncQuickFiles();

  // 24.
  if (!app.core_->headless) app.StartMemoryMonitor(kMemoryMonitorInterval);
  // Headless runs neither poll memory nor follow the desktop colour scheme.
  if (!app.core_->headless) app.FollowDesktopColorScheme();

  app.agent_area_->WireAgent();
  // The agent area's Close joins bus_unsubs_. Close runs those closures in push order, so the
  // agent area closes first, before the devtools area and before the remote, browser and control
  // areas.
  app.bus_unsubs_.push_back([agent = app.agent_area_.get()] { agent->Close(); });
  app.agent_area_->WireComposer();
  app.agent_area_->WireAgentSide();
  // Devtools is wired against the source-control panel.
  app.devtools_area_->Wire(&app.scm_area_->Panel());
  app.bus_unsubs_.push_back([devtools = app.devtools_area_.get()] { devtools->Close(); });
  // 25. Control API server for the workspace selected now; the chat methods act on the live chat.
  app.control_area_->Start(
      app.roots_.Active(),
      {[agent = app.agent_area_.get()](sdk::server::Handlers& h) { agent->RegisterControl(h); },
       [remote = app.remote_area_.get()](sdk::server::Handlers& h) { remote->RegisterControl(h); }},
      {[debug = app.debug_area_.get()](sdk::server::ServerOptions& o) { debug->RegisterControl(o); },
       [browser = app.browser_area_.get()](sdk::server::ServerOptions& o) { browser->RegisterControl(o); }});
  // Only the control area's bus subscriptions go with the unsubscribe closures. Its server is
  // stopped later by control_area_->Close().
  app.bus_unsubs_.push_back([control = app.control_area_.get()] { control->UnsubscribeBus(); });

  // 26.
  app.RouteOpenPaths(app.opts_.OpenPaths);

  // 28.
  app.StartBackground();

  // 30-31.
  app.ui_->MarkDirty();
  // The bus subscriptions are taken last, after the first dirty mark. The closures pushed before
  // this run before them in Close.
  app.SubscribeBus();

  // 32.
  app.core_->cold_boot.store(false);
  // From here on, the destructor runs Close.
  app.built_ = true;
  return a;
}

// Any early return leaves the members after it null. Only the data folder and the settings store
// are fatal; the journal, conversation store and vault may each be absent.
Status App::OpenParts() {
  // 1-2. The data folder; both failures end start-up.
  std::string dir = opts_.DataDir;
  // An empty DataDir falls back to config::AppDataDir. If that fails, start-up ends.
  if (dir.empty()) {
    auto resolved = config::AppDataDir();
    if (!resolved) return std::unexpected(resolved.error());
    dir = *resolved;
  }
  // Owner-only, with what earlier runs left open tightened and their cut-off writes removed.
  auto prepared = datadir::PrepareDataDir(dir);
  // A preparation failure ends start-up with the folder named in the message. When modes were left
  // loose, tightening runs on tasks_ off the start-up path.
  if (!prepared) return Fail(fmt::format("app: create data folder {}: {}", dir, prepared.error().Message()));
  // Beneath an owner-only folder the modes are tightened off the path to the first window.
  if (prepared->modes_left)
    perf::GoSafe(*tasks_, "datadir.tighten", nullptr, [dir] { (void)datadir::TightenDataDir(dir); });

  // 4. Task journal: runs left running or paused are interrupted now.
  if (auto journal = agentchat::TaskJournal::OpenTaskJournal(dir)) {
    // A journal that fails to open leaves task_journal_ null and interrupted_runs_ empty, and
    // core_ then carries a null journal.
    task_journal_ = std::move(*journal);
    // Runs still marked running or paused belong to a process that is gone.
    interrupted_runs_ = task_journal_->MarkInterruptedOnBoot(base::kZeroTime);
  }

  // 5-6. Settings (an unreadable or non-object file ends start-up) and language.
  auto store = config::NewStore(dir);
  // An unreadable settings store ends start-up, even though the journal may already be open.
  if (!store) return std::unexpected(store.error());
  config_ = std::move(*store);
  settings_ = std::make_unique<LiveSettings>(*config_);
  // The locale comes from the stored settings before any area is built.
  i18n::SetLocale(i18n::ResolveLocale(settings_->Get().Locale));

  // 7-8. Start-up timing, memory governor, event bus.
  launch_ = perf::NewLaunchPerformance("");
  // Launch timing starts only after the settings are loaded, so "begin" does not cover data-folder
  // preparation.
  launch_->Mark("begin");
  memory_ = std::make_unique<perf::MemoryPressureGovernor>();
  // The governor's levels are fixed to the two byte constants.
  memory_->SetThresholds(kGovernorWarningBytes, kGovernorCriticalBytes);
  // The bus is created before the managers and the store, which all take a pointer to it.
  bus_ = std::make_unique<eventbus::Bus>();

  // 9. Managers, the conversation store on the bus, the credentials vault.
  workspaces_ = workspace::NewManager(bus_.get());
  terminals_ = terminal::NewManager(bus_.get());
  // The conversation store is attached to the bus only when it opened. Otherwise agent_store_
  // stays null.
  if (auto opened = agentchat::Store::OpenStore(dir)) {
    agent_store_ = std::move(*opened);
    agent_store_->SetBus(bus_.get());
  }
  // A vault that fails to open leaves vault_ null, and areas receive a null pointer.
  if (auto vault = agentchat::providers::OpenCredentialsVault(dir)) vault_ = std::move(*vault);
  // Trust is always created, unlike the store and the vault.
  trust_ = std::make_unique<agentchat::WorkspaceTrust>(dir);

  // 12. The shell's dark flag and its view state.
  settings_->SetDark(config::ResolveDark(settings_->Get().Appearance));
  shell_state_ = ui::shell::NewState();
  ui_ = std::make_unique<UiThread>(opts_.Headless);

  std::function<void(std::string_view)> log = opts_.Log;
  // Without a caller-supplied logger, lines go to the process-wide start-up log.
  if (!log) log = [](std::string_view line) { StartupLog::Process().Log(line); };
  // core_ holds references into config_, settings_, bus_ and the other owned parts, so those parts
  // must stay alive and unreset while core_ is used. Optional parts are passed as possibly null
  // pointers. notices, keep_running and control_socket start empty and are filled in LinkAreas.
  core_ = std::unique_ptr<Services>(new Services{.options = opts_,
                                                 .data_dir = dir,
                                                 .headless = opts_.Headless,
                                                 .log = std::move(log),
                                                 .config = *config_,
                                                 .settings = *settings_,
                                                 .bus = *bus_,
                                                 .workspaces = *workspaces_,
                                                 .terminals = *terminals_,
                                                 .launch = *launch_,
                                                 .memory = *memory_,
                                                 .tasks = *tasks_,
                                                 .ui = *ui_,
                                                 .roots = roots_,
                                                 .shell = *shell_state_,
                                                 .agent_store = agent_store_.get(),
                                                 .task_journal = task_journal_.get(),
                                                 .vault = vault_.get(),
                                                 .trust = trust_.get(),
                                                 .notices = {},
                                                 .keep_running = {},
                                                 .control_socket = {}});
  // An untrusted workspace that asks to run its own code is told once, with
  // the way to trust it; until then its allow lists, hooks and linters are off.
  trust_->OnUntrusted = [core = core_.get(), trust = trust_.get()](std::string_view root) {
    // The root is copied into the action because the string_view does not outlive the call. The
    // action toast stays up for thirty seconds.
    core->notices.Action("info", i18n::T("trust.untrusted.title"), std::string(root), i18n::T("trust.untrusted.action"),
                         std::chrono::seconds(30), [trust, r = std::string(root)] { (void)trust->Trust(r); });
  };
  return {};
}

void App::BuildAreas() {
  // Areas are built in dependency order: each Deps that takes a reference needs its target built
  // first. For example, explorer needs terminals, language needs editor, documents needs editor
  // and stage, and agent needs nearly all of them.
  Services& core = *core_;
  // Hooks into an area built later call it through the App, once New is done.
  // The settings window: changes are stored, then applied here.
  settings_area_ = std::make_unique<SettingsArea>(
      *config_, vault_.get(),
      SettingsArea::Hooks{.applied =
                              [this](const config::Settings& s) {
                                // The new settings are stored first, then pushed into the editor,
                                // the browser, the shortcuts and the shell seed. The false
                                // argument marks a reseed rather than the start-up seed.
                                settings_->Set(s);
                                editor_area_->ApplySettings(s);
                                browser_area_->ApplySettings(s.Browser);
                                shell_state_->Shortcuts = s.Shortcuts;
                                // The rail's order and tools, the sidebar's switches and widths.
                                shell_area_->SeedShellFromSettings(false);
                                shell_area_->RegisterDefaultCommands();
                                agent_area_->SyncAvailableModelsWithOfficial({});
                                shell_area_->SyncPlatformAppearance();
                                // The next frame draws the workbench with the new font and colours,
                                // not the projection of before.
                                ui_->MarkDirty();
                                // MarkDirty forces a new projection and Invalidate requests a
                                // redraw; both are needed for the new font and colours.
                                ui_->Invalidate();
                              },
                          .copy_text = [this](const std::string& text) { ui_->QueueClipboard(text); },
                          .post_ui = [this](std::function<void()> fn) { ui_->Post(std::move(fn)); },
                          .models_fetched = [this] { agent_area_->SyncAvailableModelsWithOfficial({}); },
                          .show_backup =
                              [this] {
                                // The backup detail view is shown, and the frame is marked dirty
                                // so the sidebar is projected again.
                                shell_area_->ShowDetailView(model::kSidebarBackup);
                                ui_->MarkDirty();
                              },
                          .probe_permissions = {},
                          .desktop = {},
                          .toast = [this](std::string_view kind, std::string_view title,
                                          std::string_view body) { core_->notices.Toast(kind, title, body); },
                          .probe_system = {}});
  terminals_area_ = std::make_unique<TerminalsArea>(TerminalsArea::Deps{
      .core = core,
      .settings = settings_area_.get(),
      .split_pane = [this](const std::string& ws, const std::string& pane,
                           const std::string& axis) { stage_area_->SplitPane(ws, pane, axis); },
      .confirm_close_surface = [this](
                                   const std::string& ws, const std::string& pane,
                                   const std::string& surface) { stage_area_->ConfirmCloseSurface(ws, pane, surface); },
      .send_to_agent =
          [this](const std::string& text) {
            // devtools_area_ is the last area built, so it is checked before it is used.
            if (devtools_area_) devtools_area_->AppendToAgentComposer(text);
          }});
  explorer_area_ = std::make_unique<ExplorerArea>(
      ExplorerArea::Deps{.core = core,
                         .terminals = *terminals_area_,
                         .open_file =
                             [this](const std::string& path, int line, int column) {
                               // The position is revealed first. A file surface is opened only
                               // when a workspace is selected; otherwise only the reveal happens.
                               editor_area_->RevealAt(path, line, column);
                               if (auto sel = workspaces_->Selected()) stage_area_->OpenFileSurface(sel->ID, path);
                             },
                         .open_terminal =
                             [this](const std::string& dir) {
                               // With no selected workspace, the request to open a terminal is
                               // dropped.
                               if (auto sel = workspaces_->Selected()) stage_area_->OpenNewTerminalInDir(sel->ID, dir);
                             },
                         .problems = [this] { return language_area_ ? &language_area_->Problems() : nullptr; },
                         .mention =
                             [this](const std::string& text) {
                               // Into the chat's composer, after what the user has typed there.
                               if (ui::agentchat::PaneState* pane = agent_area_->AgentUI()) {
                                 std::string& draft = pane->ComposerText;
                                 // A space separates the text from a draft that does not already
                                 // end in a space or newline: "fix" plus "@a.cc" gives "fix @a.cc
                                 // ". An empty draft gives "@a.cc ".
                                 if (!draft.empty() && draft.back() != ' ' && draft.back() != '\n') draft += ' ';
                                 draft += text + " ";
                               }
                               // The chat is shown even when no chat pane exists and the text was
                               // dropped.
                               ui::shell::ExitZen(shell_state_.get());
                               shell_state_->AgentChatVisible = true;
                               ui_->Invalidate();
                             }});
  // A terminal tab in the selected workspace's focused pane that types a line once its shell starts.
  auto run_in_terminal = [this](const std::string& dir, const std::string& line) {
    // This returns the empty ID when no workspace is selected. Otherwise it returns the new
    // terminal surface's ID, whose shell gets the line plus a newline once it starts. Debug and
    // agent share this function.
    auto sel = workspaces_->Selected();
    if (!sel) return std::string();
    std::string id = stage_area_->AddTerminalSurface(sel->ID, "", "", dir);
    terminals_area_->WriteOnSpawn(id, line + "\n");
    return id;
  };
  debug_area_ =
      std::make_unique<DebugArea>(DebugArea::Deps{.core = core,
                                                  .open_location =
                                                      [this](const std::string& path, int64_t line) {
                                                        if (auto sel = workspaces_->Selected()) {
                                                          // The 64-bit line is narrowed to int, and the column
                                                          // is always 1.
                                                          editor_area_->RevealAt(path, static_cast<int>(line), 1);
                                                          stage_area_->OpenFileSurface(sel->ID, path);
                                                        }
                                                      },
                                                  .send_to_chat =
                                                      [this](const std::string& text) {
                                                        // This replaces the composer draft, unlike the
                                                        // explorer mention, which appends to it.
                                                        if (ui::agentchat::PaneState* pane = agent_area_->AgentUI())
                                                          pane->ComposerText = text;
                                                        ui::shell::ExitZen(shell_state_.get());
                                                        shell_state_->AgentChatVisible = true;
                                                        ui_->Invalidate();
                                                      },
                                                  .run_in_terminal = run_in_terminal,
                                                  .open_url =
                                                      [this](const std::string& url) {
                                                        // The routing may hand a link to the system browser instead.
                                                        (void)browser_area_->OpenURL(url);
                                                      }});
  editor_area_ = std::make_unique<EditorArea>(
      EditorArea::Deps{.core = core,
                       .focused_surface = [this] { return FocusedTabID(workspaces_->Selected()); },
                       .breakpoints = [this](const std::string& root) { return debug_area_->ForWorkspace(root); },
                       .saved = [this](const std::string& path) { remote_area_->WriteBack(path); },
                       .center = [this] { return documents_area_ ? documents_area_->Store() : nullptr; }});
  language_area_ = std::make_unique<LanguageArea>(
      LanguageArea::Deps{.core = core,
                         .editor = *editor_area_,
                         .open_location =
                             [this](const std::string& path, int line, int column) {
                               if (auto sel = workspaces_->Selected()) {
                                 editor_area_->RevealAt(path, line, column);
                                 stage_area_->OpenFileSurface(sel->ID, path);
                               }
                             },
                         .show_references =
                             [this](const std::string& word, std::vector<kolu::explorer::ReferenceItem> rows) {
                               // EnsureExplorer comes first so that Panel() is not null. The
                               // references then show in the search tab of the files sidebar, with
                               // the detail view opened.
                               explorer_area_->EnsureExplorer();
                               auto& s = explorer_area_->Panel()->state;
                               s.SetReferences(word, std::move(rows));
                               s.Tab = kolu::explorer::kTabSearch;
                               shell_state_->Selection = "files";
                               shell_state_->DetailVisible = true;
                               ui_->Invalidate();
                             }});
  // Language options are installed after the language area exists, so the editor's documents get
  // language features from it.
  editor_area_->SetLanguageOptions(
      [language = language_area_.get()](const editor::DocumentPtr& doc, ui::editor::EditorViewOptions& o) {
        language->FillEditorOptions(doc, o);
      });
  scm_area_ = std::make_unique<ScmArea>(
      ScmArea::Deps{.core = core, .explorer = [explorer = explorer_area_.get()]() -> kolu::explorer::State* {
                      // A panel not yet created yields a null explorer state.
                      ExplorerPanel* p = explorer->Panel();
                      return p ? &p->state : nullptr;
                    }});
  browser_area_ = std::make_unique<BrowserArea>(BrowserArea::Deps{.core = core});
  remote_area_ = std::make_unique<RemoteArea>(RemoteArea::Deps{
      .core = core,
      .add_terminal = [this](const std::string& ws, const std::string& title,
                             const std::string& dir) { return stage_area_->AddTerminalSurface(ws, "", title, dir); },
      .close_surface = [this](const std::string& ws, const std::string& pane,
                              const std::string& surface) { stage_area_->PerformCloseSurface(ws, pane, surface); },
      .open_file =
          [this](const std::string& path) {
            if (auto sel = workspaces_->Selected()) stage_area_->OpenFileSurface(sel->ID, path);
          },
      .traffic = &browser_area_->Traffic(),
      .ssh_config = {}});
  // Remote workspaces get their tab text from the remote area.
  terminals_area_->SetRemoteTabText(
      [remote = remote_area_.get()](const model::Workspace& ws) { return remote->RemoteTabText(ws); });
  stage_area_ = std::make_unique<StageArea>(
      StageArea::Deps{.core = core,
                      .terminals = *terminals_area_,
                      .set_control_root = [this](const std::string& root) { control_area_->SetFSRoot(root); },
                      .sync_agent_tabs = [this](const std::string& ws) { agent_area_->SyncAgentTabsForWorkspace(ws); },
                      .render_editor =
                          [editor = editor_area_.get()](ui::shell::Frame& f, model::Workspace& ws, model::Pane& pane,
                                                        model::Surface& surf, const theme::Resolved& r) {
                            // Surfaces are drawn only when the frame carries a UI.
                            if (f.ui != nullptr) editor->RenderEditorSurface(*f.ui, ws, pane, surf, r);
                          },
                      .render_browser =
                          [browser = browser_area_.get()](ui::shell::Frame& f, model::Workspace& ws, model::Pane&,
                                                          model::Surface& surf, const theme::Resolved& r) {
                            if (f.ui != nullptr) browser->RenderSurface(*f.ui, ws, surf, r);
                          },
                      .render_diff =
                          [this](ui::shell::Frame& f, model::Workspace& ws, model::Pane&, model::Surface& surf,
                                 const theme::Resolved& r) {
                            if (f.ui != nullptr) documents_area_->RenderDiffSurface(*f.ui, ws, surf, r);
                          }});
  // Every unsaved-change question from the stage is answered by the editor area.
  stage_area_->SetUnsavedHooks(StageArea::UnsavedHooks{
      .confirm_tabs = [editor = editor_area_.get()](
                          const std::vector<model::Surface>& tabs,
                          std::function<void()> close) { editor->ConfirmClosingTabs(tabs, std::move(close)); },
      .confirm_all =
          [editor = editor_area_.get()](std::function<void()> close) { editor->ConfirmAllUnsaved(std::move(close)); },
      .any = [editor = editor_area_.get()] { return editor->AnyDirty(); },
      .is_unsaved = [editor = editor_area_.get()](const std::string& path) { return editor->IsDocDirty(path); },
      .tab_closed = [editor = editor_area_.get()](const model::Surface& tab) { editor->SurfaceClosed(tab); }});
  documents_area_ = std::make_unique<DocumentsArea>(DocumentsArea::Deps{
      .core = core,
      .editor = *editor_area_,
      .open_file_surface = [stage = stage_area_.get()](const std::string& ws, const std::string& path) {
        return stage->OpenFileSurface(ws, path);
      }});
  // The staged flag is passed through unchanged to the diff tab.
  scm_area_->Panel().OnDiff = [docs = documents_area_.get()](const std::string& path, bool staged) {
    docs->OpenDiffTab(path, staged);
  };
  shell_area_ = std::make_unique<ShellArea>(
      ShellArea::Deps{.core = core, .settings = *settings_area_, .terminals = *terminals_area_, .stage = *stage_area_});
  agent_area_ = std::make_unique<AgentArea>(
      AgentArea::Deps{.core = core,
                      .settings = settings_area_.get(),
                      .shell = shell_area_.get(),
                      .review = &documents_area_->Review(),
                      .documents = &editor_area_->Documents(),
                      .source_control = &scm_area_->Panel(),
                      .problems = &language_area_->Problems(),
                      .open_url = [this](const std::string& url) { (void)browser_area_->OpenURL(url); },
                      .browser = browser_area_->AgentBridge(),
                      .lsp = NewAgentLSPBridge({.language = *language_area_,
                                                .documents = &editor_area_->Documents(),
                                                .active_root =
                                                    [roots = &core.roots] {
                                                      // The LSP bridge uses the last root, and the active
                                                      // root when the last is empty.
                                                      std::string r = roots->Last();
                                                      return r.empty() ? roots->Active() : r;
                                                    }}),
                      .debug = NewAgentDebugBridge(*debug_area_),
                      .debug_ingest = NewAgentDebugIngest(),
                      .run_in_terminal = run_in_terminal});
  control_area_ = std::make_unique<ControlArea>(
      ControlArea::Deps{.core = core, .shell = shell_area_.get(), .language = language_area_.get()});
  session_area_ = std::make_unique<SessionArea>(SessionArea::Deps{
      .core = core,
      .restored_scrollbacks = [terminals = terminals_area_.get()] { return terminals->RestoredScrollbacks(); },
      .capture_warm_boot = [this] { return CaptureWarmBootHints(WarmHints()); }});
  resident_area_ = std::make_unique<ResidentArea>(
      ResidentArea::Deps{.core = core,
                         .running_turns = [agent = agent_area_.get()] { return agent->RunningTurnCount(); },
                         .save_session = [session = session_area_.get()] { session->SaveSessionSnapshot(); },
                         .bring_to_front = [shell = shell_area_.get()] { shell->BringWindowToFront(); },
                         .show_if_hidden =
                             [this] {
                               // The window is brought to the front only when it exists and is
                               // hidden.
                               WindowHost* w = ui_->Window();
                               if (w != nullptr && !w->IsVisible()) shell_area_->BringWindowToFront();
                             },
                         .quit =
                             [this] {
                               // Shutdown runs before the window is asked to close.
                               // HandleWindowClose then lets the close through, because the
                               // resident area reports a quit request.
                               Close();
                               if (WindowHost* w = ui_->Window()) w->RequestClose();
                             },
                         // What can go stale while the machine slept: the terminals' screens and the model list.
                         .recheck_connections =
                             [this] {
                               // Terminals are refreshed on the calling thread. The model-list
                               // sync is posted to the UI thread.
                               terminals_->BackgroundRefreshAll();
                               ui_->Post([agent = agent_area_.get()] { agent->SyncAvailableModelsWithOfficial({}); });
                             },
                         .session_bus = {},
                         .system_bus = {}});
  devtools_area_ = std::make_unique<DevToolsArea>(
      DevToolsArea::Deps{.core = core,
                         .chat_pane = [agent = agent_area_.get()] { return agent->AgentUI(); },
                         .show_chat =
                             [this] {
                               ui::shell::ExitZen(shell_state_.get());
                               shell_state_->AgentChatVisible = true;
                             },
                         .provider = [agent = agent_area_.get()] { return agent->ResolveAgentProvider(); },
                         .root = [this] { return roots_.Last(); },
                         .explorer = [explorer = explorer_area_.get()]() -> kolu::explorer::State* {
                           ExplorerPanel* p = explorer->Panel();
                           return p ? &p->state : nullptr;
                         },
                         .active_document = [editor = editor_area_.get()] { return editor->ActiveEditorDocument(); }});
  editor_area_->SetToolOptions([devtools = devtools_area_.get()](const editor::DocumentPtr& doc,
                                                                 ui::editor::EditorViewOptions& o, bool focused) {
    // The document's path is copied into the callback so the code sent to the agent keeps its
    // origin.
    o.OnSendToAgent = [devtools, path = doc->Path](const std::string& code) {
      devtools->AppendCodeToAgentComposer(path, code);
    };
    // A save outlines again even when the text is the one outlined last.
    o.OnSave = [devtools, save = std::move(o.OnSave)](editor::Document& d) {
      if (save) save(d);
      devtools->SyncExplorerOutline(d, true);
    };
    // Only the focused editor updates the explorer outline when options are filled.
    if (focused) devtools->SyncExplorerOutline(*doc);
  });
}

// The shell's calls into the areas built after it, and every area's notices.
void App::LinkAreas() {
  // Raw area pointers are captured so that these lambdas do not go through this.
  ShellArea* shell = shell_area_.get();
  StageArea* stage = stage_area_.get();
  ExplorerArea* explorer = explorer_area_.get();
  ScmArea* scm = scm_area_.get();
  DebugArea* debug = debug_area_.get();
  RemoteArea* remote = remote_area_.get();
  AgentArea* agent = agent_area_.get();
  ControlArea* control = control_area_.get();
  EditorArea* editor = editor_area_.get();
  DocumentsArea* documents = documents_area_.get();
  BrowserArea* browser = browser_area_.get();
  // Every area's notices end up as shell toasts.
  core_->notices.toast = [shell](std::string_view kind, std::string_view title, std::string_view body) {
    shell->Toast(kind, title, body);
  };
  core_->notices.action_toast = [shell](std::string_view kind, std::string_view title, std::string_view body,
                                        std::string_view label, std::chrono::nanoseconds duration,
                                        std::function<void()> action) {
    shell->ActionToast(kind, title, body, label, duration, std::move(action));
  };
  // The socket path is asked of the control area each time, so it reflects the running server.
  core_->control_socket = [control] { return control->SocketPath(); };
  // Keep-running holds are acquired and released by reason string through the resident area.
  core_->keep_running.acquire = [resident = resident_area_.get()](std::string_view r) {
    resident->AcquireKeepRunning(r);
  };
  core_->keep_running.release = [resident = resident_area_.get()](std::string_view r) {
    resident->ReleaseKeepRunning(r);
  };
  shell->SetHooks(ShellArea::Hooks{
      .wire_areas =
          [=](ui::shell::Callbacks& cb) {
            // Each frame's callbacks are filled by every area in this order.
            stage->WireStage(cb);
            explorer->WireExplorer(cb);
            scm->WireSourceControl(cb);
            documents->WireDocuments(cb);
            editor->WireEditor(cb);
            debug->WireRunDebug(cb);
            remote->WireRemote(cb);
            agent->WireChatPane(cb);
            browser->WireBrowser(cb);
          },
      .quick_files_changed = [agent](const std::vector<QuickFile>& files) { agent->SetMentionSuggestions(files); },
      .notes_cleared = [control] { control->ForgetNotes(); },
      .sync_tab_marks = [editor](model::SplitNode* root) { editor->SyncSurfaceDirtyFlags(root); },
      .fill_status =
          [agent, explorer, editor](model::StatusStripSnapshot& st) {
            // Model and context percent are filled only when the chat pane exists.
            st.Editor = editor->ActiveTelemetry();
            st.ActiveAgentCount = static_cast<int64_t>(agent->RunningTurnCount());
            if (const ui::agentchat::PaneState* pane = agent->AgentUI()) {
              st.ActiveModel = pane->ModelID;
              st.ContextPercent = pane->ContextPercent;
            }
            int64_t mcp = 0;
            // The MCP count is the number of enabled servers. It is zero when no list function is
            // set.
            if (agent->mcpServerList)
              for (const auto& server : agent->mcpServerList()) mcp += server.Enabled ? 1 : 0;
            st.MCPServerCount = mcp;
            // Error and warning counts come from the explorer's problems.
            auto [errors, warnings] = explorer->ProblemCounts();
            st.Diagnostics = {.Errors = errors, .Warnings = warnings};
          },
      .show_problems = [explorer] { explorer->ShowProblems(); },
      .reload_explorer = [explorer] { explorer->ReloadExplorer(); },
      .editor_with_keys = [editor] { return editor->TabWithKeys(); },
      .focus_editor = [editor](const std::string& surface) { editor->FocusTab(surface); },
      .area_commands =
          {
              {"cmd.save", [editor] { editor->SaveActiveDocument(); }},
              {"cmd.saveAs", [editor] { editor->SaveAsActiveDocument(); }},
              {"cmd.saveAll", [editor] { editor->SaveAllDocuments(); }},
              {"cmd.revertFile", [editor] { editor->RevertActiveDocument(); }},
              {"cmd.findReplace", [editor] { editor->FindReplaceActiveDocument(); }},
              {"cmd.openGit", [shell] { shell->ShowDetailView(model::kSidebarSourceControl); }},
              {"cmd.refreshGit", [scm] { scm->Panel().RefreshAsync(); }},
              {"cmd.newBrowser", [browser] { browser->OpenBrowserTab("", ""); }},
          }});
}

void App::SubscribeBus() {
  // Shell notifications are subscribed first, and their unsubscribe is pushed after the earlier
  // area closers.
  bus_unsubs_.push_back(shell_area_->SubscribeNotifications());
  // Workspaces, layouts and the selection all change through the manager.
  bus_unsubs_.push_back(
      bus_->Subscribe(eventbus::kWorkspacesChanged,
                      [session = session_area_.get()](const eventbus::Event&) { session->NoteChanged(); }));
  // Any bus event at all marks the frame dirty and requests a redraw.
  bus_unsubs_.push_back(bus_->SubscribeAll([ui = ui_.get()](const eventbus::Event&) {
    ui->MarkDirty();
    ui->Invalidate();
  }));
}

std::vector<perf::BudgetCheckResult> App::LaunchBudgetReport() const {
  // Before launch_ exists, the report is empty.
  if (!launch_) return {};
  return launch_->EvaluateBudgets();
}

// A second call replaces the first: the old stop source is asked to stop and a fresh one is
// stored. Its token is taken under the lock, and the monitor is started outside the lock.
void App::StartMemoryMonitor(std::chrono::milliseconds interval) {
  std::stop_token token;
  {
    std::lock_guard lock(loops_mu_);
    if (monitor_running_) monitor_stop_.request_stop();
    monitor_stop_ = std::stop_source();
    monitor_running_ = true;
    token = monitor_stop_.get_token();
  }
  memory_->StartMonitor(token, interval);
}

// ---------------------------------------------------------------------------
// Frame and window

void App::View(FrameContext* ctx) {
  // 1. First paint, once per process.
  if (launch_ && !first_paint_marked_.exchange(true)) {
    // exchange makes this block run once per process, even if View is entered again.
    launch_->Mark("first_paint");
    // Headless runs have no hydration; the hosts still load.
    if (!core_->headless) {
      // Hydration runs only with a window. Headless runs load just the remote hosts.
      session_area_->StartPostPaintHydration(HydrationTasks());
    } else {
      remote_area_->LoadHosts();
    }
    // Run/debug state is loaded at first paint in both modes.
    debug_area_->LoadAtStart();
  }
  // 2.
  ui_->Drain(ctx);
  // 3. Projection when dirty, else at least every 250 ms.
  shell_area_->ProjectIfDue();
  // 4-11. The shell, with this frame's callbacks.
  shell_area_->RenderShell(ctx);
}

// UI thread: what the loads need is read here, before they start on their own threads.
std::vector<HydrationTask> App::HydrationTasks() {
  // Each task is a name and a callable for its own thread. The callable returns a follow-up
  // callable, or nullptr when it has none.
  std::vector<HydrationTask> tasks;
  // An explorer reload task is added only when the explorer area hands one back.
  if (auto reload = explorer_area_->ReloadAfterPaint()) tasks.push_back({"explorer.reload", std::move(reload)});
  tasks.push_back({"ssh.config", [remote = remote_area_.get()]() -> std::function<void()> {
                     remote->LoadHostsNow();
                     return nullptr;
                   }});
  // A run/debug reload is added only when there is a last root and a shared manager for it.
  if (const std::string root = roots_.Last(); !root.empty()) {
    if (auto manager = debug_area_->SharedFor(root)) {
      tasks.push_back({"rundebug.reload", [manager]() -> std::function<void()> {
                         (void)manager->Reload();
                         return nullptr;
                       }});
    }
  }
  // Browser detection builds the list off the UI thread. The returned callable stores it in the
  // settings state.
  tasks.push_back({"browsers.detect", [settings = settings_area_.get()]() -> std::function<void()> {
                     std::vector<ui::settings::BrowserOption> found;
                     for (const auto& b : browser::DetectInstalledBrowsers()) found.push_back({b.ID, b.Name});
                     return [settings, found = std::move(found)] { settings->State().SetDetectedBrowsers(found); };
                   }});
  const ui::agentchat::PaneState* pane = agent_area_->AgentUI();
  // Chat hydration needs the store, the pane and an active tab. The tab ID is copied now on the UI
  // thread, then the conversation is synced into the pane afterwards.
  if (agent_store_ && pane != nullptr && !pane->ActiveTabID.empty()) {
    tasks.push_back(
        {"agent.hydrate",
         [store = agent_store_.get(), agent = agent_area_.get(), tab = pane->ActiveTabID]() -> std::function<void()> {
           (void)store->HydrateConversation(tab);
           return [agent, tab] { agent->SyncConversationIntoPane(tab); };
         }});
  }
  return tasks;
}

// The explorer panel is created if needed so the hints have a state to fill. Each view is null
// when its area does not exist yet.
WarmHintViews App::WarmHints() {
  ExplorerPanel* explorer = nullptr;
  if (explorer_area_) {
    explorer_area_->EnsureExplorer();
    explorer = explorer_area_->Panel();
  }
  return {.settings = settings_area_ ? &settings_area_->State() : nullptr,
          .agent = agent_area_ ? agent_area_->AgentUI() : nullptr,
          .explorer = explorer != nullptr ? &explorer->state : nullptr,
          .scm = scm_area_ ? &scm_area_->Panel() : nullptr};
}

void App::SetFrameInput(std::vector<ui::kit::InputEvent> events) { terminals_area_->SetFrameInput(std::move(events)); }

bool App::TerminalWantsText() const { return terminals_area_->TerminalWantsText(); }

void App::AfterFrame(ui::kit::Ui& ui) { shell_area_->DumpAutomationForTests(ui); }

// A quit from the tray lets the close through. A window that hides to the tray refuses the close
// and hides instead. Otherwise the stage decides, with its unsaved confirmations.
bool App::HandleWindowClose() {
  // After Quit in the tray the close goes through, confirmations and all.
  if (resident_area_->QuitRequested()) return true;
  if (resident_area_->ShouldHideToTray()) {
    if (WindowHost* w = ui_->Window()) w->Hide();
    return false;
  }
  return stage_area_->HandleWindowClose();
}

void App::AttachWindow(WindowHost* window) {
  if (window != nullptr) {
    UiThread* ui = ui_.get();
    TerminalsArea* terminals = terminals_area_.get();
    EditorArea* editor = editor_area_.get();
    auto on_active = [ui, terminals, editor](bool active) {
      // Both handlers post their work through ui->Post rather than touching UI state directly. A
      // blur also posts the editor's blur handling.
      if (!active) ui->Post([editor] { editor->OnWindowBlur(); });
      ui->Post([ui, terminals, active] {
        ui->SetWindowActive(active);
        terminals->SyncOcclusionState();
      });
    };
    auto on_maximized = [ui](bool maximized) {
      ui->Post([ui, maximized] {
        ui->SetWindowMaximized(maximized);
        ui->Invalidate();
      });
    };
    window->SetEvents(WindowEvents{
        .focused = [on_active] { on_active(true); },
        .blurred = [on_active] { on_active(false); },
        .maximized = [on_maximized] { on_maximized(true); },
        .restored = [on_maximized] { on_maximized(false); },
        .presented = [shell = shell_area_.get()] { shell->FramePresentedForTests(); },
    });
  }
  // ui_ is given the window even when it is null. Everything after this needs a real window.
  ui_->Attach(window);
  if (window == nullptr) return;
  // The tray and the power hooks once the window exists; a desktop without them is a normal case.
  if (auto tray = resident_area_->InstallResidentTray(); !tray) core_->log("tray: " + tray.error().Message());
  resident_area_->InstallPowerHooks();
  agent_area_->AttachChatPane();
  // Once, now that the chat pane exists to take the log lines.
  if (!interrupted_surfaced_) {
    // The flag makes interrupted runs surface once, even if another window is attached later. Log
    // lines are dropped when no chat pane exists.
    interrupted_surfaced_ = true;
    SurfaceInterruptedRuns(interrupted_runs_,
                           {.log =
                                [agent = agent_area_.get()](std::string line) {
                                  if (ui::agentchat::PaneState* pane = agent->AgentUI())
                                    pane->ExecutionLogs.push_back(std::move(line));
                                },
                            .notify =
                                [shell = shell_area_.get()](std::string title, std::string body, std::string ws) {
                                  shell->PushNotification(std::move(title), std::move(body), std::move(ws), "");
                                }});
  }
  // The slash list, model list and appearance are synced once the window exists.
  agent_area_->RebuildSlashSuggestions();            // the composer's "/" list
  agent_area_->SyncAvailableModelsWithOfficial({});  // the composer's model list
  shell_area_->SyncPlatformAppearance();
}

// ---------------------------------------------------------------------------
// Outside events

void App::RouteExternalArgs(const std::vector<std::string>& args, const std::string& cwd) {
  // Each argument is trimmed. Empty ones and flags starting with '-' are skipped. Deep links are
  // handled at once on the calling thread; everything else is collected as a path.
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
    // Relative paths are joined to the trimmed working directory: "src/../a.txt" with "/w" becomes
    // "/w/a.txt". With no directory they stay relative.
    if (p.is_relative() && !base_dir.empty()) p = fs::path(base_dir) / p;
    paths.push_back(p.lexically_normal().string());
  }
  // Paths are opened on the UI thread. The window is brought to the front even when no path
  // remains.
  PostUI([this, paths = std::move(paths)] {
    if (!paths.empty()) RouteOpenPaths(paths);
    shell_area_->BringWindowToFront();
  });
}

void App::HandleExternalURL(const std::string& url) {
  // Every deep-link target (account, pairing, agent chat) belongs to a
  // subsystem that is not built in yet; until then a link is only noted,
  // by its target alone: the rest may carry a pairing code or a token.
  std::string target = url.substr(0, url.find_first_of("?#"));
  if (size_t at = target.find("://"); at != std::string::npos) {
    size_t end = target.find('/', at + 3);
    if (end != std::string::npos) target.resize(end);
  }
  // Nothing of the outside text may start a line of its own in the log.
  std::string shown;
  for (char c : base::ToLowerASCII(target.substr(0, 200)))
    shown += std::isalnum(static_cast<unsigned char>(c)) || std::string_view(":/.-_").find(c) != std::string_view::npos
                 ? c
                 : '_';
  core_->log("deep link: " + shown);
}

void App::RouteOpenPaths(const std::vector<std::string>& paths) {
  // Each path is tried as a deep link, then a directory, then a ".kolu" file, then a document.
  for (const auto& path : paths) {
    if (IsDeepLink(path)) {
      HandleExternalURL(path);
      continue;
    }
    // The error_code overloads make a missing or unreadable path test false instead of throwing.
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      (void)workspaces_->OpenFolder(path);
      continue;
    }
    // The extension test is case-sensitive, so "x.KOLU" is opened as a document.
    if (fs::path(path).extension() == ".kolu" && fs::is_regular_file(path, ec)) {
      (void)workspaces_->OpenFolder(WorkspaceFileFolder(path));
      continue;
    }
    // A path that the documents area cannot open is only logged.
    if (Status opened = documents_area_->OpenOutsideFile(path); !opened)
      core_->log("open " + path + ": " + opened.error().Message());
  }
}

// ---------------------------------------------------------------------------
// Background loop

void App::StartBackground() {
  // Headless runs start neither the refresh loop nor the session saver.
  if (core_->headless) return;
  // The previous loop is taken out under the lock but joined outside it, so the join never holds
  // loops_mu_, which Close also takes.
  std::jthread previous;
  {
    std::lock_guard lock(loops_mu_);
    previous = std::move(background_);
  }
  if (previous.joinable()) {
    previous.request_stop();
    previous.join();
  }
  std::jthread loop(
      [this](std::stop_token stop) { perf::RunGuarded("app.background", nullptr, [&] { BackgroundLoop(stop); }); });
  // The session saver starts before the new loop is stored.
  session_area_->Start();
  std::lock_guard lock(loops_mu_);
  background_ = std::move(loop);
}

// The session saves have a thread of their own (the session saver).
void App::BackgroundLoop(std::stop_token stop) {
  // The mutex and condition variable exist only to get a wait that a stop request can cut short.
  std::mutex m;
  std::condition_variable_any cv;
  auto next_refresh = std::chrono::steady_clock::now() + kTerminalRefreshPeriod;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    // The predicate is always false, so the wait ends only at the deadline or on a stop request.
    cv.wait_until(lock, stop, next_refresh, [] { return false; });
    if (stop.stop_requested()) return;
    // The next deadline is counted from this wake, so a slow refresh pushes the next one back
    // rather than bunching them.
    next_refresh = std::chrono::steady_clock::now() + kTerminalRefreshPeriod;
    terminals_->BackgroundRefreshAll();
  }
}

void App::FollowDesktopColorScheme() {
  // A scheme change drops the cached system-dark answer and posts an appearance sync to the UI
  // thread.
  color_scheme_ =
      desktop::ColorSchemeWatcher::Start({}, [ui = ui_.get(), shell = shell_area_.get()](desktop::ColorScheme) {
        config::ResetSystemDarkCache();
        ui->Post([shell] { shell->SyncPlatformAppearance(); });
      });
  // The dark probe asks the watcher. The cache is reset so the next read uses the probe.
  config::SetSystemDarkProbe([w = color_scheme_.get()] { return w->PrefersDark(); });
  config::ResetSystemDarkCache();
}

// ---------------------------------------------------------------------------
// Shutdown

void App::Close() {
  // call_once makes the destructor and an explicit Close share a single teardown.
  std::call_once(shutdown_once_, [this] {
    if (color_scheme_) {
      // The probe is cleared before the watcher is destroyed, because the probe holds a raw
      // pointer to it.
      config::SetSystemDarkProbe({});
      color_scheme_.reset();
    }
    // 1. Take the running loops out under the lock.
    std::jthread bg;
    std::stop_source monitor;
    bool monitor_running = false;
    {
      std::lock_guard lock(loops_mu_);
      // The loop and the monitor state are taken under the lock and acted on after it is released.
      // monitor_running_ is left false.
      bg = std::move(background_);
      monitor = monitor_stop_;
      monitor_running = std::exchange(monitor_running_, false);
    }
    // 6. Background loop, then the memory monitor.
    if (bg.joinable()) {
      // The background loop is stopped and joined before the memory monitor is asked to stop.
      bg.request_stop();
      bg.join();
    }
    if (monitor_running) monitor.request_stop();
    // 11. The last word: the saver's thread has ended and no later save is written.
    session_area_->Finish();
    // 13.
    for (auto& unsub : bus_unsubs_) {
      // The closures run in push order: agent area, devtools, control subscriptions, shell
      // notifications, workspace changes, then the redraw subscription.
      if (unsub) unsub();
    }
    // Remote file systems, then their SSH connections.
    remote_area_->Close();
    // The browser's tabs and its process, before the control API that drives them.
    browser_area_->Close();
    // 18. Control API server.
    control_area_->Close();
    // The language servers with their process groups.
    language_area_->Close();
    // The sidebar wire and the choosers are stopped before the terminals shut down.
    shell_area_->StopSidebarWire();
    shell_area_->CloseChoosers();
    // 19.
    (void)terminals_->Shutdown();
    // The explorer closes after the terminals. The resident holds and tray go next, and the
    // warm-boot hints are saved last.
    explorer_area_->CloseExplorer();
    // 21-22. Keep-running holds released, the tray icon removed.
    resident_area_->Close();
    // 23. The warm-boot hints last.
    (void)session_area_->SaveWarmBoot();
  });
}

}  // namespace kolu::app
