#pragma once
// The one application object of the desktop program. New builds every
// manager in a fixed order, the UI-thread primitives (postUI, invalidate,
// queueClipboard, drainUI) hand work to the main window's thread, View is the
// root view drawn every frame, and Close stops everything once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/pending_approvals.h"  // agent side
#include "app/redraw_timer.h"
#include "app/window_host.h"
#include "base/error.h"
#include "config/settings.h"
#include "model/model.h"
#include "procutil/lineage.h"  // agent side
#include "terminal/grid.h"
#include "ui/kit/types.h"
#include "ui/kit/ui.h"  // stage: focus handles of the terminal find bars
#include "ui/shell/callbacks.h"

namespace kolu::config {
class Store;
}
namespace kolu::eventbus {
class Bus;
}
namespace kolu::workspace {
class Manager;
class SnapshotWriter;
struct SessionSnapshot;  // session save
class ClosedHistory;
struct ClosedWorkspace;
}
namespace kolu::terminal {
class Manager;
class Session;
}
namespace kolu::perf {
class LaunchPerformance;
class MemoryPressureGovernor;
class TaskGroup;
struct WarmBootSnapshot;
}  // namespace kolu::perf

namespace kolu::sdk::server {
class Server;
struct ServerOptions;
}
namespace kolu::sdk::wire {  // agent side
struct CallContext;
struct RpcError;
}
namespace kolu::agentchat {
class Store;
class TaskJournal;
struct TaskJournalEntry;
namespace providers {
class CredentialsVault;
}
}  // namespace kolu::agentchat
namespace kolu::perf {
struct BudgetCheckResult;
}
// agent chat wiring
namespace kolu::agentchat {
class ApprovalGate;
class Runner;
class UserQuestionGate;
class SteerInbox;
struct ApprovalRequest;
struct Checkpoint;
struct FileChange;  // inline diffs
namespace engine {
class Orchestrator;
struct TurnSnapshot;
}
namespace acp {
class ACPConnectionPool;
}
namespace providers {
class StreamProvider;
struct ContentPart;
}
}  // namespace kolu::agentchat
namespace kolu::ui::agentchat {
struct Attachment;
}

// sidebar
namespace kolu::gitstatus {
class Service;
}
namespace kolu::explorer {
class Watcher;
}
namespace kolu::desktop {
class ColorSchemeWatcher;
}
namespace kolu::ui::shell {
struct State;
}
namespace kolu::ui::agentchat {  // chat pane
struct PaneState;
struct Callbacks;
}

namespace kolu::agentchat {  // agent side
struct Conversation;
}
namespace kolu::app {
class RuntimeMCP;            // agent side
struct MCPServerConfig;      // agent side
class SettingsWire;
class SessionSaver;  // session save
class ControlHandlers;  // control API
struct AgentParityState;  // agent chat wiring
class ChatControl;        // agent chat wiring
struct ExplorerWire;  // explorer

struct Options {
  std::string DataDir;           // empty: config::AppDataDir()
  bool Headless = false;         // no window, no background loop, no memory monitor
  std::string InitialWorkspace;  // folder opened as a workspace after the restore
  std::string SDKSocketPath;     // control-API endpoint
  bool DisableSDK = false;
  std::vector<std::string> OpenPaths;  // paths and links from the command line
  std::string MembershipOrigin;
  // Where the App logs what goes wrong after start (failed session saves);
  // empty: the process's start-up log.
  std::function<void(std::string_view)> Log;
  // agent chat wiring: a provider used for every turn when set (tests, embedders).
  std::shared_ptr<agentchat::providers::StreamProvider> AgentProvider;
};

// Periods of the background loop.
inline constexpr auto kSessionSnapshotPeriod = std::chrono::seconds(30);
// session save: a change of the workbench is saved once it has been still this
// long, and never later than the second delay after it, so a crash soon after a
// workspace opens does not bring it back under a new ID with its chats orphaned.
inline constexpr auto kSessionChangeSettle = std::chrono::seconds(1);
inline constexpr auto kSessionChangeMaxDelay = std::chrono::seconds(3);
inline constexpr auto kTerminalRefreshPeriod = std::chrono::seconds(10);
inline constexpr auto kRedrawCoalesce = std::chrono::milliseconds(8);
inline constexpr auto kProjectionRefresh = std::chrono::milliseconds(250);
inline constexpr auto kMemoryMonitorInterval = std::chrono::seconds(30);

class App {
 public:
  static Result<std::unique_ptr<App>> New(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- user-interface thread primitives (any thread unless noted) ---
  void postUI(std::function<void()> fn);
  void invalidate();
  void queueClipboard(const std::string& text);
  // UI thread: runs the queued work; writes queued clipboard text through ctx.
  void drainUI(FrameContext* ctx);
  // UI thread: the root view, once per frame.
  void View(FrameContext* ctx);
  // UI thread, before View: the frame's input, which the focused terminal reads its keys from.
  void SetFrameInput(std::vector<ui::kit::InputEvent> events);
  // A terminal holds the keys, or gets them back once an overlay closes: the window keeps text
  // input on for it, so the first keys typed after the overlay are not lost to a restart of it.
  bool TerminalWantsText() const { return termHoldsFocus_; }

  // sidebar: UI thread, after each frame is laid out (writes the test automation dump when asked).
  void AfterFrame(ui::kit::Ui& ui) { dumpAutomationForTests(ui); }
  // --- main window ---
  // UI thread, once, right after the window exists.
  void AttachWindow(WindowHost* window);
  // Appearance → native window look (background colour).
  void syncPlatformAppearance();
  void bringWindowToFront();
  // The window's close button: true when it may close now.
  bool HandleWindowClose();

  // --- outside events ---
  // A second start's arguments and working folder; any thread.
  void RouteExternalArgs(const std::vector<std::string>& args, const std::string& cwd);
  void HandleExternalURL(const std::string& url);

  // Once; later calls return when the first has finished.
  void Close();

  // --- state shared with the rest of the program ---
  const std::string& dataDir() const { return dataDir_; }
  bool headless() const { return headless_; }
  // The resolved dark flag (from the appearance setting).
  bool Dark() const { return dark_; }
  config::Store& Config() { return *Config_; }
  const config::Settings& Settings() const { return Settings_; }
  eventbus::Bus& Bus() { return *Bus_; }
  perf::LaunchPerformance& LaunchPerf() { return *LaunchPerf_; }
  workspace::Manager& Workspaces() { return *Workspaces_; }
  terminal::Manager& Terminals() { return *Terminals_; }
  // The main window is the active window (terminals count as hidden otherwise).
  bool WindowActive() const { return windowActive_.load(); }
  bool WindowMaximized() const { return windowMaximized_.load(); }
  std::vector<model::Notification> PendingNotes() const;
  // How often the shell projection ran (tests and diagnostics).
  uint64_t ProjectionCount() const { return projectionCount_.load(); }
  perf::MemoryPressureGovernor& MemGov() { return *MemGov_; }
  // The start-up timer judged against the default launch budgets.
  std::vector<perf::BudgetCheckResult> LaunchBudgetReport() const;

  // --- agent parts (agent_wire.cpp); each is nullptr when it failed to open ---
  agentchat::Store* AgentStore() { return AgentStore_.get(); }
  agentchat::TaskJournal* TaskJournal() { return TaskJournal_.get(); }
  // The runs the journal held as running or paused at start, now interrupted.
  const std::vector<agentchat::TaskJournalEntry>& InterruptedRuns() const { return InterruptedRuns_; }
  agentchat::providers::CredentialsVault* Vault() { return Vault_.get(); }
  // The settings window (settings_wire.cpp); UI thread.
  SettingsWire& SettingsWindow() { return *SettingsWindow_; }
  // The chat tabs of the selected workspace (conversation IDs, pinned first,
  // then newest); the first is the active one.
  std::vector<std::string> AgentTabs() const;

  // Writes "session-snapshot-v1.json" now, on the calling thread, unless a
  // newer capture was written already (the saver is the only writer in the
  // program); a failure is logged.
  void saveSessionSnapshot();
  // Restored terminal output not yet replayed, by surface ID.
  std::map<std::string, std::string> RestoredScrollbacks() const;
  // For the update relaunch: the next session save carries "updateRelaunch".
  void SetPendingUpdateRelaunch(bool pending) { pendingUpdateRelaunch_.store(pending); }

  // --- workbench shell (workbench_wire.cpp, toast_wire.cpp) ---
  ui::shell::State* Shell() { return Shell_.get(); }
  // chat pane (chatpane_wire.cpp): the pane's view state, UI thread; nullptr in a headless App.
  ui::agentchat::PaneState* AgentUI() { return AgentUI_.get(); }
  // The pane's hooks for one frame; clipboard writes a copied message (empty: queueClipboard).
  ui::agentchat::Callbacks agentCallbacks(std::function<void(const std::string&)> clipboard);
  // A transient message in the shell; any thread.
  void toast(std::string_view kind, std::string_view title, std::string_view body);
  void actionToast(std::string_view kind, std::string_view title, std::string_view body,
                   std::string_view action_label, std::chrono::nanoseconds duration, std::function<void()> action);
  // UI thread.
  void toggleDarkMode();

  // --- agent side (agent_peer.cpp, pending_approvals.cpp) ---
  // The process groups of the agent tools' commands while they run: every
  // runner's ProcessGroups.
  std::shared_ptr<procutil::ProcessGroupRegistry> AgentToolGroups() const { return agentToolGroups_; }
  // Whether a process is, or descends from, one an agent tool started (or
  // cannot be traced).
  bool CallerDescendsFromAgentTool(pid_t pid) const;
  // The refusal of a control method that answers an approval or a question
  // for the calling process; none when it may answer.
  std::optional<sdk::wire::RpcError> refuseAgentToolCaller(const sdk::wire::CallContext& ctx) const;
  // Approvals waiting for an answer, by request ID, tool-call ID, tool name and "__last__".
  PendingApprovals& pendingApprovals() { return approvalTable_; }
  // The configured MCP servers (the hub's list) that every turn binds; unset
  // while no hub exists, and then no server is bound. Any thread.
  std::function<std::vector<MCPServerConfig>()> mcpServerList;
  // The last token usage a turn reported, per conversation (agent_view_wire.cpp).
  struct AgentTokenUsage {
    int64_t PromptTokens = 0;
    int64_t CachedTokens = 0;
    int64_t TotalTokens = 0;
  };
  std::optional<AgentTokenUsage> agentUsageFor(const std::string& conversation_id) const;
  // UI thread: a turn snapshot into the pane (the applyTurnSnapshot hook);
  // the stored conversation of a tab into the pane (the syncConversationUI
  // hook); a conversation's timeline, queue, streaming flag and mode into the pane.
  void projectTurnSnapshot(const agentchat::engine::TurnSnapshot& snapshot);
  void syncConversationIntoPane(const std::string& tab_id);
  void loadConversationIntoUIWith(const agentchat::Conversation& conversation);
  // UI thread (agent_models_wire.cpp): the composer's model list from the
  // hosted IDs (may be empty), the fixed entries and the settings' custom
  // models; the combo drawer's four models into the pane, planned on a task.
  void syncAvailableModelsWithOfficial(const std::vector<std::string>& hosted_ids);
  void applyComboRouterConfig(const std::string& main, const std::string& light, const std::string& plan,
                              const std::string& review);

  // Warm-boot hints.
  Status saveWarmBoot();
  void StartPostPaintHydration();

  // --- agent chat wiring (agent_turn.cpp, agent_state.cpp, agent_provider.cpp, agent_control.cpp) ---
  // Every road into the chat: steering ("!" while streaming), a slash command,
  // queueing while a turn streams, or a new turn of the active tab. UI thread
  // (the calling thread when headless).
  void handleAgentSend(const std::string& text, const std::string& mode, bool deep_think,
                       const std::vector<ui::agentchat::Attachment>& attachments);
  // Cancels the active tab's turn and refreshes the pane.
  void cancelAgentTurn();
  void cancelAgentTurnFor(const std::string& tab_id);
  // Answers a pending approval by request ID, tool-call ID or tool name; any thread.
  bool resolveApproval(const std::string& key, bool approve);
  // scope: "once", "tool", "prefix" or "deny"; empty: "once".
  bool resolveApprovalScoped(const std::string& key, const std::string& scope);
  bool resolveQuestion(const std::string& question_id, const std::string& answer);
  void steerActiveTurn(const std::string& tab_id, const std::string& text);
  void interruptAndSend(const std::string& text);
  void editAndResend(const std::string& message_id, const std::string& text);
  // The per-tab agent bookkeeping (its own leaf mutex); never null after New.
  AgentParityState& parityState();
  // The chat tab a send works on: the pane's active tab, else the selected
  // workspace's first chat tab.
  std::string activeAgentTab() const;
  // Whether the tab has a turn task registered (started and not yet ended).
  bool agentTurnRunning(const std::string& tab_id) const;
  // The pending-approval key filed under "__last__", or empty.
  std::string lastPendingApproval() const;
  // Whether any approval is pending.
  bool hasPendingApprovals() const;
  // Drops every pending-approval entry that maps to request_id.
  void forgetPendingApproval(const std::string& request_id);
  // The provider a turn uses now (the pane's choice, else the settings'), or
  // null with the reason in *why when no usable one exists.
  std::shared_ptr<agentchat::providers::StreamProvider> resolveAgentProvider(std::string* why = nullptr);
  // (API key, base URL) of a provider name from the vault; both empty when nothing is stored.
  std::pair<std::string, std::string> vaultKey(const std::string& provider);
  // The tab's saved panels from / into the pane, and a snapshot into the saved panels.
  void saveTabUIState(const std::string& tab_id);
  void restoreTabUIState(const std::string& tab_id);
  void storeTabSnapshotState(const agentchat::engine::TurnSnapshot& snapshot);
  uint64_t nextTurnSeq(const std::string& tab_id);
  bool isCurrentTurnSeq(const std::string& tab_id, uint64_t seq);
  bool markRepairLogged(const std::string& tab_id, const std::string& tool_id, const std::string& hint);
  std::shared_ptr<agentchat::SteerInbox> steerInboxFor(const std::string& tab_id);
  std::shared_ptr<agentchat::UserQuestionGate> questionGateFor(const std::string& tab_id);
  std::shared_ptr<agentchat::ApprovalGate> sessionApprovalGateFor(const std::string& tab_id);
  void recordPendingApproval(const agentchat::ApprovalRequest& request);
  void recordTurnCheckpoint(const std::string& tab_id, const agentchat::Checkpoint& checkpoint);
  void presentPendingQuestion(const std::string& tab_id, const std::string& id, const std::string& question,
                              const std::vector<std::string>& options);
  // Appends one line to the pane's execution log (newest 500 kept); UI thread.
  void appendExecutionLog(const std::string& line);
  // Runs fn on the UI thread, or at once in a headless program without a window.
  void runOnUI(std::function<void()> fn);
  // --- end agent chat wiring ---

  // inline diffs (agent_inline_wire.cpp): a file change filed under its tab
  // and message (any thread), and the pane's messages enriched with
  // reasoning, inline diffs and new-file chips (UI thread).
  void recordMessageFileChange(const std::string& tab_id, const agentchat::FileChange& change);
  void projectConversationEnrichments(const std::string& tab_id);
  void projectConversationEnrichmentsWith(const std::string& tab_id, const agentchat::Conversation& conversation);

 private:
  App() = default;
  void StartMemoryMonitor(std::chrono::milliseconds interval);
  // Appearance "system" follows the desktop's colour scheme as it changes.
  void followDesktopColorScheme();
  void startBackground();
  void startSDKServer(const std::string& root);
  void backgroundLoop(std::stop_token stop);
  // session save: the saver and its hooks; the workbench as the file should hold it (any thread).
  void wireSessionSaver();
  workspace::SessionSnapshot captureSession();
  void routeOpenPaths(const std::vector<std::string>& paths);
  void pushNotification(std::string title, std::string body, std::string workspace_id, std::string surface_id);
  void syncShellProjection();
  void syncChromeTheme();
  void seedShellFromSettings(bool at_start);
  ui::shell::Callbacks buildShellCallbacks();
  void augmentShellCallbacks(ui::shell::Callbacks& cb);
  void renderShell(FrameContext* ctx);
  // chat pane (chatpane_wire.cpp): the shell's RenderAgentChat hook and the pane's hooks.
  void attachChatPane();
  void wireChatPane(ui::shell::Callbacks& cb);
  void renderAgentChat(ui::shell::Frame& f);
  void persistShellLayout(ui::kit::Ui& ui);
  void showDetailView(std::string_view selection);
  WindowHost* mainWindow() const;
  void subscribeBus();
  perf::WarmBootSnapshot captureWarmBoot();
  void syncOcclusionState();
  // Agent wiring (agent_wire.cpp).
  void openTaskJournal();
  void openAgentStore();
  void registerReclaimCallbacks();
  void installRuntime();
  void syncAgentTabsForWorkspace(const std::string& workspace_id);
  // Terminal wiring (terminal_wire.cpp).
  void wireTerminals();
  void handleTerminalZoom(float size);
  // Sidebar wiring (sidebar_wire.cpp): git status, attention, chats and the row commands.
  void startSidebarWire();
  void stopSidebarWire();
  void projectSidebar(std::vector<model::Workspace>& list, const std::map<std::string, std::string>& attention);
  void wireSidebar(ui::shell::Callbacks& cb);
  void dumpAutomationForTests(ui::kit::Ui& ui);
  // Stage wiring (stage_wire.cpp).
  void wireStage(ui::shell::Callbacks& cb);
  std::shared_ptr<terminal::Session> ensureTerminalSession(const model::Workspace* ws, const model::Pane* pane,
                                                           const model::Surface& surf);
  // Command table (commands_wire.cpp).
  ui::shell::Callbacks shellCallbacks();
  void registerDefaultCommands();
  bool commandAvailable(std::string_view id, const ui::shell::Callbacks& cb) const;
  void runCommand(const std::string& id);
  void openSettingsAt(std::string_view section);
  // The desktop's folder chooser, off the UI thread (folder_dialog.cpp).
  void openFolderDialog();
  std::atomic<bool> folderDialogOpen_{false};
  // Notification inbox actions (workbench_wire.cpp).
  void openNotification(model::Notification note);
  void clearAllNotifications();
  // Rebuilds the palette's quick files off the UI thread; the newest rebuild wins.
  void syncQuickFiles();
  void renderTerminalSurface(ui::shell::Frame& f, model::Workspace& ws, model::Pane& pane, model::Surface& surf,
                             const theme::Resolved& r, const ui::shell::PaneAction& focus_pane);
  // Explorer wiring (explorer_wire.cpp).
  void ensureExplorer();
  void closeExplorer();
  void wireExplorer(ui::shell::Callbacks& cb);
  void renderExplorer(ui::shell::Frame& f);
  void refreshExplorerGit();
  void handleExplorerPathRenamed(const std::string& old_path, const std::string& new_path);
  void handleExplorerPathDeleted(const std::string& path);
  void handleExplorerFilesReplaced(const std::vector<std::string>& paths);

  // Control API (control_wire.cpp): the handlers reach the App's state.
  friend class ControlHandlers;
  void bindControlHandlers(sdk::server::ServerOptions& o);
  std::shared_ptr<ControlHandlers> control_;
  // Stage: surface and pane operations (stage_wire.cpp), closing and reopening (stage_close.cpp).
  void wireStageActions(ui::shell::Callbacks& cb);
  void retargetWorkspace(const model::Workspace& ws);
  void renderFindBar(ui::kit::Ui& ui, terminal::Session& session, const std::string& surface_id,
                     ui::kit::FocusHandle& focus, const theme::Resolved& r);
 public:
  // Adds a terminal tab (its session starts when first drawn); returns its ID. Empty pane: the
  // focused pane, else the first.
  std::string addTerminalSurface(const std::string& ws_id, const std::string& pane_id, const std::string& title,
                                 const std::string& dir);
  void splitPane(const std::string& ws_id, const std::string& pane_id, const std::string& axis);
  void focusSurface(const std::string& ws_id, const std::string& surface_id);
  void renameSurface(const std::string& ws_id, const std::string& surface_id, const std::string& title);
  // A terminal whose shell runs a program in the foreground.
  bool isTerminalBusy(const std::string& surface_id) const;
  bool hasAnyBusyTerminal() const;
  // The user's close of one tab: pinned tabs refused, busy terminals asked about.
  void confirmCloseSurface(const std::string& ws_id, const std::string& pane_id, const std::string& surface_id);
  void performCloseSurface(const std::string& ws_id, const std::string& pane_id, const std::string& surface_id);
  void requestCloseWorkspace(const std::string& ws_id);
  void reopenClosedTab();
  // Closes the pane's unpinned tabs other than / left of / right of the given one, or its
  // saved file tabs, without asking about running terminals.
  enum class CloseGroup { kOthers, kLeft, kRight, kSaved };
  void closeSurfaceGroup(const std::string& ws_id, const std::string& pane_id, const std::string& surface_id,
                         CloseGroup group);
 private:
  void performCloseWorkspace(const std::string& ws_id);
  void reopenClosedWorkspace(workspace::ClosedWorkspace closed);
  void showBusyTerminalConfirm(std::function<void()> on_close);
  std::string newTerminalID();

  // Guards the small shared fields below marked (mu).
  mutable std::mutex mu_;
  // Serialises session-snapshot and warm-boot saves.
  std::mutex saveMu_;

  Options opts_;
  std::string dataDir_;
  bool headless_ = false;
  bool dark_ = true;

  std::unique_ptr<config::Store> Config_;
  config::Settings Settings_;
  std::unique_ptr<eventbus::Bus> Bus_;
  std::unique_ptr<workspace::Manager> Workspaces_;
  std::unique_ptr<terminal::Manager> Terminals_;
  // After Bus_: the store publishes on it until it is gone.
  std::unique_ptr<agentchat::Store> AgentStore_;
  std::unique_ptr<agentchat::TaskJournal> TaskJournal_;
  std::vector<agentchat::TaskJournalEntry> InterruptedRuns_;
  std::unique_ptr<agentchat::providers::CredentialsVault> Vault_;
  std::unique_ptr<SettingsWire> SettingsWindow_;  // after Config_ and Vault_
  std::vector<std::string> agentTabs_;  // (mu)
  std::unique_ptr<workspace::SnapshotWriter> snapshotWriter_;
  std::unique_ptr<perf::LaunchPerformance> LaunchPerf_;
  std::unique_ptr<perf::MemoryPressureGovernor> MemGov_;
  std::unique_ptr<perf::WarmBootSnapshot> WarmBoot_;
  std::unique_ptr<sdk::server::Server> SDKServer_;  // (mu) taken by Close
  std::unique_ptr<desktop::ColorSchemeWatcher> ColorScheme_;
  std::unique_ptr<ui::shell::State> Shell_;  // UI thread, apart from its toast list
  std::unique_ptr<ui::agentchat::PaneState> AgentUI_;  // chat pane: made when the window is attached
  bool anyTermFocused_ = false;
  bool termHoldsFocus_ = false;  // a drawn terminal is the focused surface, overlays or not
  // Stage (UI thread): this frame's input, the terminal holding the keys, grid copies by surface.
  std::vector<ui::kit::InputEvent> frameEvents_;
  std::string focusedSurface_;
  std::map<std::string, terminal::GridSnapshot> gridCache_;
  // Stage: the terminal tab added last takes the keys once drawn; closed tabs and workspaces;
  // the window close the user confirmed; the last terminal ID handed out.
  std::string pendingFocusTermID_;
  std::unique_ptr<workspace::ClosedHistory> closed_;
  bool windowCloseConfirmed_ = false;
  std::string focusWorkspace_;  // the workspace whose active tab last got the keys on sight
  std::map<std::string, bool> terminalMenus_;  // context menu open, by surface
  std::map<std::string, ui::kit::FocusHandle> findFocus_;  // find input, by surface
  int64_t lastTerminalNanos_ = 0;
  bool layoutDragActive_ = false;
  bool warmBootOK_ = false;
  bool coldBoot_ = false;
  bool built_ = false;  // New got to its end
  std::string lastRoot_;
  uint64_t quickFilesGen_ = 0;  // (mu)
  std::string activeWSRoot_;

  WindowHost* win_ = nullptr;                    // (mu)
  std::vector<std::function<void()>> uiQueue_;   // (mu)
  std::string clipQueue_;                        // (mu)
  std::map<std::string, std::string> scrollbacks_;  // (mu) restored, not yet replayed
  std::vector<model::Notification> pendingNotes_;  // (mu) newest first
  std::jthread bgLoop_;                          // (mu) taken by Close
  // session save: after what it reads, so it stops before they go.
  std::unique_ptr<SessionSaver> sessionSaver_;
  std::stop_source govCancel_;                   // (mu) taken by Close
  bool govRunning_ = false;                      // (mu)
  std::vector<std::function<void()>> busUnsubs_;
  std::function<void()> unsubBus_;

  std::atomic<bool> windowActive_{true};
  std::atomic<bool> windowMaximized_{false};
  std::atomic<bool> firstPaintMarked_{false};
  std::atomic<bool> projectionDirty_{false};
  std::atomic<bool> invalidatePending_{false};
  std::atomic<bool> pendingUpdateRelaunch_{false};
  std::chrono::steady_clock::time_point lastProjectionAt_{};
  std::atomic<uint64_t> projectionCount_{0};

  std::once_flag postPaintOnce_;
  std::once_flag shutdownOnce_;
  OneShotTimer redrawTimer_;
  // The explorer panel (UI thread); before tasks_, whose git loads use it.
  std::unique_ptr<ExplorerWire> explorerWire_;
  // sidebar (UI thread, apart from the service's own thread)
  std::unique_ptr<gitstatus::Service> GitStatus_;
  std::unique_ptr<explorer::Watcher> gitWatch_;
  std::string automationDump_;
  size_t automationHash_ = 0;
  std::string frameCountFile_;  // KOLU_TEST_FRAMES
  uint64_t framesDrawn_ = 0;
  bool automationChecked_ = false;
  // agent side (agent_peer.cpp, agent_mcp_wire.cpp)
  void wireAgentSide();
  void wireRuntimeMCP();
  std::unique_ptr<RuntimeMCP> runtimeMCP_;
  std::map<std::string, AgentTokenUsage> agentUsage_;  // (mu) conversation -> last usage
  std::shared_ptr<procutil::ProcessGroupRegistry> agentToolGroups_ = std::make_shared<procutil::ProcessGroupRegistry>();
  PendingApprovals approvalTable_;
  // agent chat wiring (agent_*.cpp)
  struct ProviderRequest {  // the provider choice, read on the UI thread
    std::string provider, model, tab, root;
    config::AgentSettings agent;
  };
  struct TurnStart;
  void wireAgent();
  void prepareAgentBridges();
  void closeAgentWiring();
  std::shared_ptr<agentchat::acp::ACPConnectionPool> acpPoolFor();
  void cleanupParityState();
  ProviderRequest providerRequest(const std::string& tab) const;
  std::shared_ptr<agentchat::providers::StreamProvider> providerFor(const ProviderRequest& r, std::string* why);
  std::shared_ptr<agentchat::providers::StreamProvider> acpProviderFor(std::stop_token stop, const ProviderRequest& r);
  std::string currentAgentRoot() const;
  std::string createAgentTab(const std::string& mode);
  bool agentStreaming(const std::string& tab) const;
  void markSendPending(const std::string& tab, bool pending);
  std::pair<std::shared_ptr<agentchat::Runner>, std::shared_ptr<agentchat::ApprovalGate>> newTurnRunner(
      const std::string& tab, const std::string& root, const std::string& mode, bool confirm_dangerous);
  void startAgentTurn(const std::string& tab_id, const std::string& prompt, const std::string& mode, bool deep_think,
                      std::vector<agentchat::providers::ContentPart> images,
                      std::shared_ptr<agentchat::providers::StreamProvider> provider);
  void runAgentTurnTask(std::shared_ptr<TurnStart> start);
  void completeAgentTurn(const TurnStart& start, const Status& result);
  void endAgentTurnTask(const TurnStart& start, const Status& result);
  void failAgentPrompt(const std::string& tab_id, const std::string& prompt, const std::string& text);
  void missingKeyOutcome(const std::string& tab_id, const std::string& prompt, const std::string& why);
  std::mutex turnMu_;                                                      // held while a turn's runner is built
  std::map<std::string, std::shared_ptr<std::stop_source>> turns_;         // (mu) tab -> running turn
  std::set<std::string> sendPending_;                                      // (mu) tabs resolving a provider
  std::map<std::string, std::shared_ptr<agentchat::ApprovalGate>> turnApprovals_;  // (mu)
  void recordPendingApprovalFor(const std::string& tab, const agentchat::ApprovalRequest& request);
  std::map<std::string, std::string> journalRuns_;                         // (mu) tab -> journal run ID
  std::string lastCheckpoint_;                                             // (mu)
  std::map<std::string, std::string> lastCheckpoints_;                     // (mu)
  std::shared_ptr<agentchat::ApprovalGate> Approvals_;
  std::shared_ptr<agentchat::Runner> AgentRunner_;
  std::unique_ptr<agentchat::engine::Orchestrator> Orchestrator_;
  std::unique_ptr<AgentParityState> parity_;
  friend class ChatControl;  // the control API's chat methods
  std::unique_ptr<ChatControl> chatControl_;
 public:
  // Hooks of the neighbouring chat wiring, set by their own wire files; an
  // unset one is skipped. UI thread unless noted.
  // A slash command: true when the text was one and has been handled.
  std::function<bool(const std::string& text, const std::string& mode)> handleSlash;
  // Reloads a conversation into the pane.
  std::function<void(const std::string& tab_id)> syncConversationUI;
  // Records the prompt with a failed reply of the text (no turn runs).
  std::function<void(const std::string& tab_id, const std::string& prompt, const std::string& text)> failAgentLocal;
  // Attachments into the prompt text and image parts; any thread.
  std::function<std::pair<std::string, std::vector<agentchat::providers::ContentPart>>(
      const std::string& text, const std::vector<ui::agentchat::Attachment>& attachments)>
      resolveSendAttachments;
  // Binds the configured MCP servers' tools to a turn's runner; the turn's task.
  std::function<void(std::stop_token stop, agentchat::Runner& runner, const std::string& root)> bindRuntimeMCP;
  // A turn snapshot for the pane (posted to the UI thread); unset: only the journal step.
  std::function<void(const agentchat::engine::TurnSnapshot& snapshot)> applyTurnSnapshot;
  // The journal step of a running turn's snapshot; UI thread.
  void checkpointJournalTurn(const agentchat::engine::TurnSnapshot& snapshot);
  // composer: slash commands (agent_slash_wire.cpp) and attachments (agent_attach_wire.cpp); UI thread.
  void wireComposer();
  void wireAgentAttachments();
  // composer paste (agent_attach_wire.cpp): after Ctrl+V, a clipboard image becomes a chip; UI thread.
  void pasteComposerImage();
 private:
  std::atomic<bool> pasteImageRunning_{false};  // composer paste: one clipboard read at a time
 public:
  bool handleSlashCommand(const std::string& text, const std::string& mode);
  bool handleExtendedSlash(const std::string& name, const std::string& args, const std::string& mode);
  std::string skillPrompt(const std::string& name, const std::string& args);
  std::string agentStatusText();
  // A local assistant reply into the conversation, and a prompt recorded with a failed reply.
  void postLocalAssistant(const std::string& tab, const std::string& text);
  void recordLocalFailure(const std::string& tab, const std::string& prompt, const std::string& error);
  void runSideQuestion(const std::string& tab, const std::string& question);
  // The "/" list of the composer: built-ins, the workspace's commands, then its skills.
  void rebuildSlashSuggestions();
 private:
  std::string slashTab() const;
  void sendSlashPrompt(const std::string& prompt, const std::string& mode);
  void setSlashMode(const std::string& mode);
  void runModelCommand(const std::string& tab, const std::string& args);
  void runSlashTool(const std::string& tab, const std::string& args);
 public:
 private:
  // Background tasks started through the crash-catching launcher; declared
  // last so that destruction waits for them before the fields they use go.
  std::unique_ptr<perf::TaskGroup> tasks_;
};

}  // namespace kolu::app
