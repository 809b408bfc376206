#pragma once
// The one application object of the desktop program, and its composition
// root: New opens the program's parts and builds one object per wiring area in
// a fixed order (settings, terminals, explorer, stage, shell, agent, control,
// session), handing each only the services and neighbours it uses. The
// UI-thread primitives (PostUI, Invalidate, QueueClipboard, DrainUI) hand work
// to the main window's thread, View is the root view drawn every frame, and
// Close stops everything once, in the reverse order of need.
//
// Areas still to come take their place beside these: browser, debug and
// remote hosts.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/core/services.h"
#include "app/core/window_host.h"
#include "app/options.h"
#include "base/error.h"
#include "config/settings.h"
#include "model/model.h"
#include "ui/kit/types.h"

namespace kolu::config {
class Store;
}
namespace kolu::desktop {
class ColorSchemeWatcher;
}
namespace kolu::perf {
struct BudgetCheckResult;
}
namespace kolu::ui::kit {
class Ui;
}
namespace kolu::agentchat {
struct TaskJournalEntry;
}

namespace kolu::app {

class SettingsArea;
class TerminalsArea;
class ExplorerArea;
class BrowserArea;
class RemoteArea;
class DebugArea;
class EditorArea;
class DocumentsArea;
class LanguageArea;
class ScmArea;
class StageArea;
class ShellArea;
class AgentArea;
class ControlArea;
class SessionArea;
class ResidentArea;
struct HydrationTask;
struct WarmHintViews;
class DevToolsArea;

class App {
 public:
  static Result<std::unique_ptr<App>> New(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- user-interface thread primitives (any thread unless noted) ---
  void PostUI(std::function<void()> fn) { ui_->Post(std::move(fn)); }
  void Invalidate() { ui_->Invalidate(); }
  void QueueClipboard(const std::string& text) { ui_->QueueClipboard(text); }
  // UI thread: runs the queued work; writes queued clipboard text through ctx.
  void DrainUI(FrameContext* ctx) { ui_->Drain(ctx); }
  // UI thread: the root view, once per frame.
  void View(FrameContext* ctx);
  // UI thread, before View: the frame's input, which the focused terminal reads its keys from.
  void SetFrameInput(std::vector<ui::kit::InputEvent> events);
  // A terminal holds the keys, or gets them back once an overlay closes: the window keeps text
  // input on for it, so the first keys typed after the overlay are not lost to a restart of it.
  bool TerminalWantsText() const;
  // UI thread, after each frame is laid out (writes the test automation dump when asked).
  void AfterFrame(ui::kit::Ui& ui);

  // --- main window ---
  // UI thread, once, right after the window exists; nullptr detaches it.
  void AttachWindow(WindowHost* window);
  // The window's close button: true when it may close now.
  bool HandleWindowClose();

  // --- outside events ---
  // A second start's arguments and working folder; any thread.
  void RouteExternalArgs(const std::vector<std::string>& args, const std::string& cwd);
  void HandleExternalURL(const std::string& url);

  // Once; later calls return when the first has finished.
  void Close();

  // --- the program's parts ---
  const std::string& DataDir() const { return core_->data_dir; }
  bool Headless() const { return core_->headless; }
  // The resolved dark flag (from the appearance setting).
  bool Dark() const { return settings_->Dark(); }
  config::Store& Config() { return *config_; }
  const config::Settings& Settings() const { return settings_->Get(); }
  eventbus::Bus& Bus() { return *bus_; }
  perf::LaunchPerformance& LaunchPerf() { return *launch_; }
  workspace::Manager& Workspaces() { return *workspaces_; }
  terminal::Manager& Terminals() { return *terminals_; }
  perf::MemoryPressureGovernor& MemGov() { return *memory_; }
  // The main window is the active window (terminals count as hidden otherwise).
  bool WindowActive() const { return ui_->WindowActive(); }
  bool WindowMaximized() const { return ui_->WindowMaximized(); }
  // The start-up timer judged against the default launch budgets.
  std::vector<perf::BudgetCheckResult> LaunchBudgetReport() const;
  // The shell's view state (UI thread, apart from its toast list).
  ui::shell::State* Shell() { return shell_state_.get(); }
  // Agent parts; each is nullptr when it failed to open.
  agentchat::Store* AgentStore() { return agent_store_.get(); }
  agentchat::TaskJournal* TaskJournal() { return task_journal_.get(); }
  agentchat::providers::CredentialsVault* Vault() { return vault_.get(); }
  agentchat::WorkspaceTrust* Trust() { return trust_.get(); }
  // The runs the journal held as running or paused at start, now interrupted.
  const std::vector<agentchat::TaskJournalEntry>& InterruptedRuns() const { return interrupted_runs_; }

  // --- the wiring areas ---
  SettingsArea& SettingsWindow() { return *settings_area_; }
  TerminalsArea& TerminalWire() { return *terminals_area_; }
  DebugArea& DebugWire() { return *debug_area_; }
  ExplorerArea& ExplorerWire() { return *explorer_area_; }
  EditorArea& EditorWire() { return *editor_area_; }
  LanguageArea& LanguageWire() { return *language_area_; }
  ScmArea& ScmWire() { return *scm_area_; }
  RemoteArea& RemoteWire() { return *remote_area_; }
  StageArea& StageWire() { return *stage_area_; }
  DocumentsArea& DocumentsWire() { return *documents_area_; }
  ShellArea& ShellWire() { return *shell_area_; }
  AgentArea& AgentWire() { return *agent_area_; }
  ControlArea& ControlWire() { return *control_area_; }
  SessionArea& SessionWire() { return *session_area_; }
  ResidentArea& ResidentWire() { return *resident_area_; }
  DevToolsArea& DevToolsWire() { return *devtools_area_; }

 private:
  App() = default;
  // The parts every area uses, in the order New opens them; false ends start-up.
  Status OpenParts();
  // The areas, each from its own record, then the hooks between them.
  void BuildAreas();
  void LinkAreas();
  void StartMemoryMonitor(std::chrono::milliseconds interval);
  // Appearance "system" follows the desktop's colour scheme as it changes.
  void FollowDesktopColorScheme();
  void StartBackground();
  void BackgroundLoop(std::stop_token stop);
  void SubscribeBus();
  void RouteOpenPaths(const std::vector<std::string>& paths);
  std::vector<HydrationTask> HydrationTasks();
  // The views the warm-boot hints are read from and written to.
  WarmHintViews WarmHints();

  Options opts_;
  bool built_ = false;  // New got to its end

  std::unique_ptr<config::Store> config_;
  std::unique_ptr<LiveSettings> settings_;
  std::unique_ptr<perf::LaunchPerformance> launch_;
  std::unique_ptr<perf::MemoryPressureGovernor> memory_;
  std::unique_ptr<eventbus::Bus> bus_;
  std::unique_ptr<workspace::Manager> workspaces_;
  std::unique_ptr<terminal::Manager> terminals_;
  // After bus_: the store publishes on it until it is gone.
  std::unique_ptr<agentchat::Store> agent_store_;
  std::unique_ptr<agentchat::TaskJournal> task_journal_;
  std::vector<agentchat::TaskJournalEntry> interrupted_runs_;
  std::unique_ptr<agentchat::providers::CredentialsVault> vault_;
  std::unique_ptr<agentchat::WorkspaceTrust> trust_;
  std::unique_ptr<UiThread> ui_;
  WorkspaceRoots roots_;
  std::unique_ptr<ui::shell::State> shell_state_;
  std::unique_ptr<Services> core_;

  std::unique_ptr<SettingsArea> settings_area_;
  std::unique_ptr<TerminalsArea> terminals_area_;
  std::unique_ptr<ExplorerArea> explorer_area_;
  // Before the editor, which asks it for the breakpoints of a workspace.
  std::unique_ptr<DebugArea> debug_area_;
  std::unique_ptr<EditorArea> editor_area_;
  std::unique_ptr<LanguageArea> language_area_;
  std::unique_ptr<ScmArea> scm_area_;
  std::unique_ptr<BrowserArea> browser_area_;
  std::unique_ptr<RemoteArea> remote_area_;
  std::unique_ptr<StageArea> stage_area_;
  std::unique_ptr<DocumentsArea> documents_area_;
  std::unique_ptr<ShellArea> shell_area_;
  std::unique_ptr<AgentArea> agent_area_;
  std::unique_ptr<ControlArea> control_area_;
  // Last of the areas: its saver reads the others until it stops.
  std::unique_ptr<SessionArea> session_area_;
  // Tray, hide-on-close, keep-running holds and power events: it calls into the others.
  std::unique_ptr<ResidentArea> resident_area_;
  std::unique_ptr<DevToolsArea> devtools_area_;

  std::unique_ptr<desktop::ColorSchemeWatcher> color_scheme_;
  // Guards the loops below, which Close takes out.
  std::mutex loops_mu_;
  std::jthread background_;        // (loops_mu_)
  std::stop_source monitor_stop_;  // (loops_mu_)
  bool monitor_running_ = false;   // (loops_mu_)
  std::vector<std::function<void()>> bus_unsubs_;
  std::atomic<bool> first_paint_marked_{false};
  bool interrupted_surfaced_ = false;  // UI thread
  std::once_flag shutdown_once_;
  // Background tasks started through the crash-catching launcher; declared
  // last so that destruction waits for them before the fields they use go.
  std::unique_ptr<perf::TaskGroup> tasks_;
};

}  // namespace kolu::app
