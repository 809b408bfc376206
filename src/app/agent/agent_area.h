#pragma once
// The agent chat as the workbench wires it: the base runner and orchestrator
// with their bridges, the runner and task of every turn, approvals and
// questions, provider choice, the MCP servers bound to turns, slash commands,
// attachments, the chat pane's state and hooks, its model list and inline
// diffs, the chat tabs of the selected workspace, and the control API's chat
// methods (ChatControl).
// Formerly the App's agent side: WireAgent, WireComposer, WireAgentSide,
// WireRuntimeMCP, WireAgentAttachments, RegisterReclaimCallbacks,
// SyncAgentTabsForWorkspace, AgentTabs, AgentUI, AttachChatPane, WireChatPane,
// RenderAgentChat, AgentCallbacks, HandleAgentSend and every other turn,
// approval, provider, MCP, slash-command, attachment, inline-diff, model-list
// and pane-projection method, the hooks handleSlash, syncConversationUI and
// the rest, and the chat part of bindControlHandlers (now RegisterControl).
// Its runOnUI is UiThread::RunOnUI; the chat's "@" list that SyncQuickFiles
// wrote is SetMentionSuggestions.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agentchat/store/task_journal.h"
#include "app/agent/pending_approvals.h"
#include "app/core/services.h"
#include "base/error.h"
#include "config/settings.h"
#include "platform/speech/speech.h"
#include "procutil/lineage.h"

namespace kolu::sdk::server {
class Handlers;
}
namespace kolu::sdk::wire {
struct CallContext;
struct RpcError;
}  // namespace kolu::sdk::wire
namespace kolu::agentchat::computer {
class ComputerBackend;
}
namespace kolu::agentchat {
class ApprovalGate;
class BrowserBridge;
class DebugBridge;
class DebugIngestBridge;
class LSPBridge;
class Runner;
class UserQuestionGate;
class SteerInbox;
struct ApprovalRequest;
struct Checkpoint;
struct Conversation;
struct FileChange;
namespace engine {
class Orchestrator;
struct TurnSnapshot;
}  // namespace engine
namespace acp {
class ACPConnectionPool;
class ACPProcess;
class MultiACPOrchestrator;
struct MultiACPFleetSnapshot;
}  // namespace acp
namespace providers {
class StreamProvider;
struct ContentPart;
}  // namespace providers
}  // namespace kolu::agentchat
namespace kolu::ui::agentchat {
struct Attachment;
struct Callbacks;
struct ExternalSessionItem;
struct PaneState;
}  // namespace kolu::ui::agentchat
namespace kolu::ui::shell {
struct Callbacks;
struct Frame;
}  // namespace kolu::ui::shell
namespace kolu::editor {
class DiffReviewStore;
class Manager;
}  // namespace kolu::editor
namespace kolu::git {
class Service;
class SourceControl;
}  // namespace kolu::git
namespace kolu::explorer {
class ProblemsStore;
}

namespace kolu::app {

class SettingsArea;
class ShellArea;
class RuntimeMCP;
struct MCPServerConfig;
struct AgentParityState;
class ChatControl;
struct QuickFile;

// What a voice action's failure tells the user: a missing program with the package that brings
// it, else what went wrong; empty for a cancelled dictation.
std::string VoiceProblem(const Error& err, const std::string& program, bool dictating);

class AgentArea {
 public:
  struct Deps {
    Services& core;
    // The settings window: the models it last fetched join the composer's list.
    SettingsArea* settings = nullptr;
    // The shell: the agent section of the settings, the quick files ("@"
    // list) when the pane appears, and the inbox note of a finished turn.
    ShellArea* shell = nullptr;
    // Reviewing the agent's file changes: the editor's per-hunk decisions,
    // the open documents reloaded after a restore, and the source-control
    // panel whose repository stages kept files. Each may be null.
    editor::DiffReviewStore* review = nullptr;
    editor::Manager* documents = nullptr;
    git::SourceControl* source_control = nullptr;
    // The workspace's diagnostics, for "@problems"; may be null.
    explorer::ProblemsStore* problems = nullptr;
    // A link of an answer, to the workbench's browser or where the link routing hands it.
    std::function<void(const std::string& url)> open_url;
    // The built-in browser the browser tools drive; null: they answer "not_attached".
    std::shared_ptr<agentchat::BrowserBridge> browser;
    // The language servers, run and debug, and the log collector the workbench tools
    // reach; null: they answer "not_attached".
    std::shared_ptr<agentchat::LSPBridge> lsp;
    std::shared_ptr<agentchat::DebugBridge> debug;
    std::shared_ptr<agentchat::DebugIngestBridge> debug_ingest;
    // Adds a terminal tab in a folder to the selected workspace's focused pane and types the
    // line into it once its shell starts; returns the tab's ID, empty without a selected
    // workspace (UI thread).
    std::function<std::string(const std::string& dir, const std::string& line)> run_in_terminal;
  };
  explicit AgentArea(Deps deps);
  ~AgentArea();
  AgentArea(const AgentArea&) = delete;
  AgentArea& operator=(const AgentArea&) = delete;

  // --- start-up (the App's New, in this order): the memory reclaim of
  // inactive transcripts; the base runner and orchestrator; slash commands
  // and attachments; MCP binding and the pane projection hooks ---
  void RegisterReclaimCallbacks();
  void WireAgent();
  // composer: slash commands (slash.cpp) and attachments (attach.cpp); UI thread.
  void WireComposer();
  void WireAgentAttachments();
  // agent side (peer.cpp, mcp.cpp): MCP binding, model list, pane projection.
  void WireAgentSide();
  // The control API's chat methods; the area outlives the server.
  void RegisterControl(sdk::server::Handlers& handlers);
  // At shutdown (where the App ended its bus subscriptions): every running
  // turn ends, the ACP agents close, and the cached MCP servers end.
  void Close();

  // --- chat pane (chat_pane.cpp) ---
  // UI thread, once the window is attached: makes the pane's state.
  void AttachChatPane();
  // The shell's RenderAgentChat hook (set while the pane exists).
  void WireChatPane(ui::shell::Callbacks& cb);
  // The pane's view state, UI thread; nullptr in a headless App.
  ui::agentchat::PaneState* AgentUI() { return agent_ui_.get(); }
  // The pane's hooks for one frame; clipboard writes a copied message (empty: the UI thread's clipboard).
  ui::agentchat::Callbacks AgentCallbacks(std::function<void(const std::string&)> clipboard);
  // UI thread: the chat's "@" suggestions are the palette's quick files, named relative to
  // the root (the shell's quick_files_changed hook).
  void SetMentionSuggestions(const std::vector<QuickFile>& files);

  // --- chat tabs (agent_area.cpp) ---
  // The selected workspace's chat tabs into the pane (a stage workspace switch, start-up).
  void SyncAgentTabsForWorkspace(const std::string& workspace_id);
  // The chat tabs of the selected workspace (conversation IDs, pinned first,
  // then newest); the first is the active one.
  std::vector<std::string> AgentTabs() const;

  // --- agent side (peer.cpp, pending_approvals.cpp) ---
  // The process groups of the agent tools' commands while they run: every
  // runner's ProcessGroups.
  std::shared_ptr<procutil::ProcessGroupRegistry> AgentToolGroups() const { return agent_tool_groups_; }
  // Whether a process is, or descends from, one an agent tool started (or
  // cannot be traced).
  bool CallerDescendsFromAgentTool(pid_t pid) const;
  // The refusal of a control method that answers an approval or a question
  // for the calling process; none when it may answer.
  std::optional<sdk::wire::RpcError> RefuseAgentToolCaller(const sdk::wire::CallContext& ctx) const;
  // Approvals waiting for an answer, by request ID, tool-call ID, tool name and "__last__".
  PendingApprovals& GetPendingApprovals() { return approval_table_; }
  // The configured MCP servers (the hub's list) that every turn binds; unset
  // while no hub exists, and then no server is bound. Any thread.
  std::function<std::vector<MCPServerConfig>()> mcpServerList;
  // The last token usage a turn reported, per conversation (pane_view.cpp).
  struct AgentTokenUsage {
    int64_t PromptTokens = 0;
    int64_t CachedTokens = 0;
    int64_t TotalTokens = 0;
  };
  std::optional<AgentTokenUsage> AgentUsageFor(const std::string& conversation_id) const;
  // UI thread: a turn snapshot into the pane (the applyTurnSnapshot hook);
  // the stored conversation of a tab into the pane (the syncConversationUI
  // hook); a conversation's timeline, queue, streaming flag and mode into the pane.
  void ProjectTurnSnapshot(const agentchat::engine::TurnSnapshot& snapshot);
  void SyncConversationIntoPane(const std::string& tab_id);
  void LoadConversationIntoUIWith(const agentchat::Conversation& conversation);
  // UI thread (models.cpp): the composer's model list from the hosted IDs
  // (may be empty), the fixed entries and the settings' custom models; the
  // combo drawer's four models into the pane, planned on a task.
  void SyncAvailableModelsWithOfficial(const std::vector<std::string>& hosted_ids);
  void ApplyComboRouterConfig(const std::string& main, const std::string& light, const std::string& plan,
                              const std::string& review);

  // --- agent chat wiring (turn.cpp, state.cpp, provider.cpp) ---
  // Every road into the chat: steering ("!" while streaming), a slash command,
  // queueing while a turn streams, or a new turn of the active tab. UI thread
  // (the calling thread when headless).
  void HandleAgentSend(const std::string& text, const std::string& mode, bool deep_think,
                       const std::vector<ui::agentchat::Attachment>& attachments);
  // Cancels the active tab's turn and refreshes the pane.
  void CancelAgentTurn();
  void CancelAgentTurnFor(const std::string& tab_id);
  // Answers a pending approval by request ID, tool-call ID or tool name; any thread.
  bool ResolveApproval(const std::string& key, bool approve);
  // scope: "once", "tool", "prefix" or "deny"; empty: "once".
  bool ResolveApprovalScoped(const std::string& key, const std::string& scope);
  bool ResolveQuestion(const std::string& question_id, const std::string& answer);
  void SteerActiveTurn(const std::string& tab_id, const std::string& text);
  void InterruptAndSend(const std::string& text);
  void EditAndResend(const std::string& message_id, const std::string& text);
  // The per-tab agent bookkeeping (its own leaf mutex); never null.
  AgentParityState& ParityState();
  // The chat tab a send works on: the pane's active tab, else the selected
  // workspace's first chat tab.
  std::string ActiveAgentTab() const;
  // Whether the tab has a turn task registered (started and not yet ended).
  bool AgentTurnRunning(const std::string& tab_id) const;
  // Chats with a turn in flight, over every workspace (the status strip's agent count).
  size_t RunningTurnCount() const;
  // The pending-approval key filed under "__last__", or empty.
  std::string LastPendingApproval() const;
  // Whether any approval is pending.
  bool HasPendingApprovals() const;
  // Drops every pending-approval entry that maps to request_id.
  void ForgetPendingApproval(const std::string& request_id);
  // The provider a turn uses now (the pane's choice, else the settings'), or
  // null with the reason in *why when no usable one exists.
  std::shared_ptr<agentchat::providers::StreamProvider> ResolveAgentProvider(std::string* why = nullptr);
  // (API key, base URL) of a provider name from the vault; both empty when nothing is stored.
  std::pair<std::string, std::string> VaultKey(const std::string& provider);
  // The tab's saved panels from / into the pane, and a snapshot into the saved panels.
  void SaveTabUIState(const std::string& tab_id);
  void RestoreTabUIState(const std::string& tab_id);
  void StoreTabSnapshotState(const agentchat::engine::TurnSnapshot& snapshot);
  uint64_t NextTurnSeq(const std::string& tab_id);
  bool IsCurrentTurnSeq(const std::string& tab_id, uint64_t seq);
  bool MarkRepairLogged(const std::string& tab_id, const std::string& tool_id, const std::string& hint);
  std::shared_ptr<agentchat::SteerInbox> SteerInboxFor(const std::string& tab_id);
  std::shared_ptr<agentchat::UserQuestionGate> QuestionGateFor(const std::string& tab_id);
  std::shared_ptr<agentchat::ApprovalGate> SessionApprovalGateFor(const std::string& tab_id);
  void RecordPendingApproval(const agentchat::ApprovalRequest& request);
  void RecordTurnCheckpoint(const std::string& tab_id, const agentchat::Checkpoint& checkpoint);
  void PresentPendingQuestion(const std::string& tab_id, const std::string& id, const std::string& question,
                              const std::vector<std::string>& options);
  // Appends one line to the pane's execution log (newest 500 kept); UI thread.
  void AppendExecutionLog(const std::string& line);

  // inline diffs (inline_diffs.cpp): a file change filed under its tab and
  // message (any thread), and the pane's messages enriched with reasoning,
  // inline diffs and new-file chips (UI thread).
  void RecordMessageFileChange(const std::string& tab_id, const agentchat::FileChange& change);
  void ProjectConversationEnrichments(const std::string& tab_id);
  void ProjectConversationEnrichmentsWith(const std::string& tab_id, const agentchat::Conversation& conversation);

  // agent file changes and review (file_changes.cpp). A change the agent
  // made, merged into its tab's record (the file's first Before kept) and
  // shown when the tab is active; any thread.
  void NoteAgentFileChange(const std::string& tab_id, const agentchat::FileChange& change);
  // UI thread: the change's row replaces the file's row in the changes panel, else is appended.
  void UpsertPendingChange(const agentchat::FileChange& change);
  // UI thread: an accepted hunk is only recorded; a rejected one is undone on
  // disk (the last one drops the whole file).
  void ReviewHunk(const std::string& path, int64_t index, bool accept);
  // UI thread: keep stages the file in git; drop puts back what it was.
  void KeepAgentFile(const std::string& path);
  void DropAgentFile(const std::string& path);
  void KeepAllAgentFiles();
  void DropAllAgentFiles();
  // Any thread: the file as it was before the tab's agent first changed it;
  // a file the agent never recorded is discarded through git.
  void RestoreAgentPathFor(const std::string& tab_id, const std::string& root, const std::string& path);
  // A copy of the tab's recorded changes, one per file.
  std::vector<agentchat::FileChange> AgentFileChanges(const std::string& tab_id) const;

  // agent tab operations (tab_ops.cpp); UI thread.
  void DeleteAgentTab(const std::string& tab_id);
  void RenameAgentTab(const std::string& tab_id, const std::string& title);
  void ForkAgentTab(const std::string& tab_id);
  void PinAgentTab(const std::string& tab_id);
  // Writes "<id>.md" into the data folder's "exports" (empty ID: the active tab).
  void ExportAgentMarkdown(const std::string& conversation_id);
  void ClearAgentTranscript();
  // Sends the user prompt at or above the message again (empty: the last one).
  void RegenerateAgent(const std::string& message_id);
  // Rolls the files and the transcript back to the message (empty: the latest checkpoint).
  void RewindAgent(const std::string& message_id);
  // Opens the rewind dialog for a message of the active tab, naming the files it would
  // overwrite though they changed since the agent left them.
  void AskRewind(const std::string& message_id);
  // The context strip's chip of the active file and the operator-view badge, each frame.
  void ProjectContextStrip(ui::agentchat::PaneState& pane);
  // The trust notice answered: the workspace trusted, or kept restricted for this session.
  void DecideTrust(const std::string& root, bool trust);
  // A turn that ended in error left its answer interrupted: the pane tells why.
  void NoteInterruption(const std::string& tab, const std::string& reason);
  // The active tab's answers show the user's decision on the file's diff cards.
  void MarkAgentFileDecided(const std::string& root, const std::string& path, const std::string& decision);
  // Those files, shown relative to the workspace.
  std::vector<std::string> RewindOverwrites(const std::string& tab, const std::string& message_id) const;
  // Replaces the queued prompt's text; an empty text deletes it.
  void EditQueued(int64_t index, const std::string& text);
  void AttachAgentFile();

  // Hooks of the neighbouring chat wiring, set by their own files; an unset
  // one is skipped. UI thread unless noted.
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
  void CheckpointJournalTurn(const agentchat::engine::TurnSnapshot& snapshot);
  // composer paste (attach.cpp): after Ctrl+V, a clipboard image becomes a chip; UI thread.
  void PasteComposerImage();
  // voice menu (voice.cpp): "dictate", "dictate_send", "speak_last", "stop_speaking"; UI thread.
  void HandleAgentVoiceAction(const std::string& action);
  // The speech programs and their limits (tests point recognition at a file); UI thread.
  void SetSpeechOptions(speech::Options options);

  // slash commands (slash.cpp)
  bool HandleSlashCommand(const std::string& text, const std::string& mode);
  bool HandleExtendedSlash(const std::string& name, const std::string& args, const std::string& mode);
  void RewindToUserPrompt(const std::string& tab, const std::string& args);
  std::string SkillPrompt(const std::string& name, const std::string& args);
  std::string AgentStatusText();
  // A local assistant reply into the conversation, and a prompt recorded with a failed reply.
  void PostLocalAssistant(const std::string& tab, const std::string& text);
  // "/mcp": the hub's MCP servers, or why there are none.
  std::string MCPServersText() const;
  void RecordLocalFailure(const std::string& tab, const std::string& prompt, const std::string& error);
  void RunSideQuestion(const std::string& tab, const std::string& question);
  // The "/" list of the composer: built-ins, the workspace's commands, then its skills.
  void RebuildSlashSuggestions();

  // --- external sessions and ACP checkpoints (external.cpp), the ACP fleet (fleet.cpp) ---
  // The hooks of the external-sessions, checkpoints and fleet drawers in the pane's record.
  void SetACPDrawerHooks(ui::agentchat::Callbacks& cb);
  // The sessions other agent tools left under the home folder into the pane, read on a task
  // (start-up, in the GUI only).
  void LoadExternalSessions();
  // A session's transcript into the active tab as a local assistant message (no model runs);
  // without one its title goes into the composer. UI thread.
  void OpenExternalSessionItem(const ui::agentchat::ExternalSessionItem& item);
  // The active tab's ACP checkpoints and the workspace's latest run receipt into the pane.
  void RefreshACPCheckpoints();
  // Rewinds the active tab's ACP session to a checkpoint; the outcome is a toast.
  void RewindACPCheckpoint(const std::string& checkpoint_id);
  // A conversation's ACP agent and session as the pool holds them now (which counts as a use).
  struct ACPBinding {
    std::shared_ptr<agentchat::acp::ACPProcess> process;
    std::string session;
  };
  std::optional<ACPBinding> AcpBindingFor(const std::string& conversation_id);
  // The area's one fleet, made on first use; never null.
  std::shared_ptr<agentchat::acp::MultiACPOrchestrator> AcpFleetFor();
  void RefreshACPFleetTargets();
  // One worker per chosen agent on the task, run on a background task (keep-running "acp:fleet").
  void LaunchACPFleet(const std::string& task, const std::vector<std::string>& targets);
  void SteerACPWorker(const std::string& worker_id, const std::string& text);
  void CancelACPWorker(const std::string& worker_id);
  void CancelAllACPWorkers();
  // Any thread: the fleet's workers into the pane.
  void ProjectACPFleetSnapshot(const agentchat::acp::MultiACPFleetSnapshot& snapshot);

 private:
  // Turn numbers restart with the program: a run's journal key carries this start's own token,
  // so the first turn after a crash never takes over the run the crash interrupted.
  const std::string journal_key_token_ = agentchat::NewTaskRunID();
  friend class ChatControl;  // the control API's chat methods

  struct ProviderRequest {  // the provider choice, read on the UI thread
    std::string provider, model, tab, root;
    config::AgentSettings agent;
  };
  struct TurnStart;

  void WireRuntimeMCP();
  void RenderAgentChat(ui::shell::Frame& f);
  // file_changes.cpp: the review hooks of the pane, and their git, editor and panel steps.
  void WireFileReviewCallbacks(ui::agentchat::Callbacks& cb);
  std::optional<git::Service> AgentGitService() const;
  void RegisterHunkCount(const std::string& root, const agentchat::FileChange& change);
  void RevertOpenDocument(const std::string& file);
  void RefreshSourceControl();
  // tab_ops.cpp: the tab operations' hooks of the pane.
  void WireTabOpsCallbacks(ui::agentchat::Callbacks& cb);
  void PrepareAgentBridges();
  void CloseAgentWiring();
  std::shared_ptr<agentchat::acp::ACPConnectionPool> AcpPoolFor();
  void CleanupParityState();
  ProviderRequest GetProviderRequest(const std::string& tab) const;
  std::shared_ptr<agentchat::providers::StreamProvider> ProviderFor(const ProviderRequest& r, std::string* why);
  std::shared_ptr<agentchat::providers::StreamProvider> AcpProviderFor(std::stop_token stop, const ProviderRequest& r);
  std::string CurrentAgentRoot() const;
  std::string CreateAgentTab(const std::string& mode);
  bool AgentStreaming(const std::string& tab) const;
  void MarkSendPending(const std::string& tab, bool pending);
  std::pair<std::shared_ptr<agentchat::Runner>, std::shared_ptr<agentchat::ApprovalGate>> NewTurnRunner(
      const std::string& tab, const std::string& root, const std::string& mode, bool confirm_dangerous);
  void StartAgentTurn(const std::string& tab_id, const std::string& prompt, const std::string& mode, bool deep_think,
                      std::vector<agentchat::providers::ContentPart> images,
                      std::shared_ptr<agentchat::providers::StreamProvider> provider);
  void RunAgentTurnTask(std::shared_ptr<TurnStart> start);
  void CompleteAgentTurn(const TurnStart& start, const Status& result);
  void EndAgentTurnTask(const TurnStart& start, const Status& result);
  void FailAgentPrompt(const std::string& tab_id, const std::string& prompt, const std::string& text);
  void MissingKeyOutcome(const std::string& tab_id, const std::string& prompt, const std::string& why);
  void RecordPendingApprovalFor(const std::string& tab, const agentchat::ApprovalRequest& request);
  std::string SlashTab() const;
  void SendSlashPrompt(const std::string& prompt, const std::string& mode);
  void SetSlashMode(const std::string& mode);
  void RunModelCommand(const std::string& tab, const std::string& args);
  void RunSlashTool(const std::string& tab, const std::string& args);
  // At shutdown: every fleet worker is cancelled and a running fleet ends.
  void CloseACPFleet();

  Deps deps_;
  Services& core_;

  // Guards the small shared fields below marked (mu).
  mutable std::mutex mu_;
  std::unique_ptr<ui::agentchat::PaneState> agent_ui_;  // made when the window is attached
  // The workspace root the "/" list was built for: another root's commands and skills replace it.
  std::string slash_root_;
  std::vector<std::string> agent_tabs_;  // (mu)
  // agent side (peer.cpp, mcp.cpp)
  std::unique_ptr<RuntimeMCP> runtime_mcp_;
  std::map<std::string, AgentTokenUsage> agent_usage_;  // (mu) conversation -> last usage
  std::shared_ptr<procutil::ProcessGroupRegistry> agent_tool_groups_ =
      std::make_shared<procutil::ProcessGroupRegistry>();
  PendingApprovals approval_table_;
  // One desktop for every turn: it remembers the window the agent worked in (typing after an
  // approval click goes back there) and keeps its X connection. Made at the first turn.
  std::shared_ptr<agentchat::computer::ComputerBackend> computer_;  // (turn_mu_)
  // agent chat wiring
  std::mutex turn_mu_;                                              // held while a turn's runner is built
  std::map<std::string, std::shared_ptr<std::stop_source>> turns_;  // (mu) tab -> running turn
  std::set<std::string> send_pending_;                              // (mu) tabs resolving a provider
  std::map<std::string, std::shared_ptr<agentchat::ApprovalGate>> turn_approvals_;  // (mu)
  std::map<std::string, std::string> journal_runs_;                                 // (mu) tab -> journal run ID
  std::optional<std::string> followed_provider_;         // UI thread: the default provider the pane followed last
  std::string last_checkpoint_;                          // (mu)
  std::map<std::string, std::string> last_checkpoints_;  // (mu)
  // (mu) tab -> the agent's changed files, one entry per file (file_changes.cpp)
  std::map<std::string, std::vector<agentchat::FileChange>> agent_file_changes_;
  std::atomic<bool> attach_dialog_open_{false};  // one attach-file chooser at a time
  // The agent's git steps (staging kept files, discarding dropped ones) run one at a time:
  // the repository refuses a git action while another runs.
  std::mutex agent_git_mu_;
  std::shared_ptr<agentchat::ApprovalGate> approvals_;
  std::shared_ptr<agentchat::Runner> agent_runner_;
  std::unique_ptr<agentchat::engine::Orchestrator> orchestrator_;
  std::unique_ptr<AgentParityState> parity_;
  std::unique_ptr<ChatControl> chat_control_;
  std::atomic<bool> paste_image_running_{false};  // composer paste: one clipboard read at a time
  // Made on the first voice action; shared with a dictation still listening.
  std::shared_ptr<speech::Speech> speech_;
  speech::Options speech_options_;
  // the ACP fleet (fleet.cpp)
  std::shared_ptr<agentchat::acp::MultiACPOrchestrator> acp_fleet_;  // (mu)
  std::stop_source fleet_stop_;                                      // ends running fleets at shutdown
};

}  // namespace kolu::app
