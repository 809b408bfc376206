#pragma once
// The chat pane's view state and its callback record. The application keeps
// one PaneState for the life of the window and hands it to Pane every frame
// together with a freshly built Callbacks record; the pane changes its own
// view fields in place and reports every action through a hook. Everything
// here is touched on the UI thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/timefmt.h"
#include "model/model.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

using Time = base::Time;           // base::kZeroTime: no time set
using ChatMode = model::ChatMode;  // "ask", "plan", "agent", "debug"

struct ConversationTab {
  std::string ID;
  std::string Title;
  bool Pinned = false;
  std::string Status;  // "idle", "running", ...
  std::string Summary;
  Time PublishedAt = base::kZeroTime;
  Time InputAt = base::kZeroTime;
};

struct ToolEvent {
  std::string ID;
  std::string Name;
  std::string ArgsPreview;
  std::string Status;  // "running", "awaiting", "done", "failed", others shown as they are
  std::string OutputJSON;
  std::string RepairHint;
  int64_t DurationMs = 0;
  std::string LiveTail;
};

struct DiffLine {
  std::string Kind;  // "+", "-", anything else: context
  std::string Text;
};

struct DiffHunk {
  int64_t Index = 0;
  std::string Header;
  std::vector<DiffLine> Lines;
};

struct InlineDiff {
  std::string Path;
  std::vector<DiffHunk> Hunks;
  std::string Decision = {};  // "kept", "dropped"; empty while the user has not decided
};

struct GeneratedFile {
  std::string Path;
  std::string Name;           // the path is shown when empty
  std::string Decision = {};  // "dropped": the file is gone, nothing to open
};

struct MessageItem {
  std::string ID;
  std::string Role;  // "user"; anything else is an answer
  std::string Text;
  std::string Reasoning;
  bool Streaming = false;
  bool Failed = false;
  std::string Error;
  std::vector<ToolEvent> Tools;
  std::vector<InlineDiff> Diffs;
  std::vector<GeneratedFile> Files;
};

struct Attachment {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Path;
};

struct QueuedPrompt {
  std::string ID;
  std::string Text;
};

struct QuestionCard {
  std::string ID;
  std::string Question;
  std::vector<std::string> Options;
};

struct SlashOption {
  std::string Command;
  std::string Title;
  std::string Detail;
};

struct MentionOption {
  std::string Path;
  std::string Label;
};

struct ModelOption {
  std::string Provider;
  std::string ModelID;
  std::string Label;
  std::string Group;  // "official", "byok", "acp" (any case)
};

struct StageNode {
  std::string ID;
  std::string Title;
  std::string Status;  // "pending", "active", "verified", "failed"
  bool Verified = false;
};

struct PlanStep {
  std::string ID;
  std::string Title;
  std::string Status;  // "completed", "in-progress", otherwise pending
};

struct FileChangeItem {
  std::string Path;
  int64_t Added = 0;
  int64_t Removed = 0;
  std::string Lint;  // "clean", "warn", "error", "not-installed"
  std::string LintSummary;
};

struct DeliveryNotice {
  std::string MessageID;              // the answer Retry runs again
  std::string Reason;                 // the engine's reason code
  std::vector<std::string> Findings;  // "file:line: message", at most a few
  bool operator==(const DeliveryNotice&) const = default;
};

struct ExternalSessionItem {
  std::string ID;
  std::string Title;
  std::string Source;
  std::string Path;
  Time UpdatedAt = base::kZeroTime;
};

struct SpeculativeDraftItem {
  std::string Path;
  std::string UnifiedDiff;
  int64_t AddedLines = 0;
  int64_t RemovedLines = 0;
  bool IsComplete = false;
};

struct ComboHopItem {
  std::string Slot;
  std::string Model;
  std::string Status;
  std::string Detail;
};

struct ACPCheckpointItem {
  std::string ID;
  int64_t Turn = 0;
  std::string Label;
  std::vector<std::string> Files;
};

struct MultiACPWorkerItem {
  std::string ID;
  std::string Role;
  std::string TargetName;
  std::string Branch;
  std::string Status;  // "pending", "running", "completed"/"done", "failed", "cancelled"/"canceled"
  std::string Phase;
  std::string Liveness;
  std::vector<std::string> ActiveTools;
  std::string OutputPreview;
  int64_t FilesChanged = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  std::string Error;
};

using ProposedAction = model::ProposedAction;

// --- plug-in tabs ---

// "codex" or "brisel"; every other text (the empty one included) is invalid.
// As ActivePluginTab the empty kind means the native conversation.
using PluginTabKind = std::string;
inline constexpr std::string_view kPluginCodex = "codex";
inline constexpr std::string_view kPluginBrisel = "brisel";

// "idle", "activating", "ready", "failed", "disabled", "notInstalled".
using PluginTabLaunchState = std::string;
inline constexpr std::string_view kLaunchIdle = "idle";
inline constexpr std::string_view kLaunchActivating = "activating";
inline constexpr std::string_view kLaunchReady = "ready";
inline constexpr std::string_view kLaunchFailed = "failed";
inline constexpr std::string_view kLaunchDisabled = "disabled";
inline constexpr std::string_view kLaunchNotInstalled = "notInstalled";
bool ValidLaunchState(std::string_view state);

struct PluginTabEntry {
  PluginTabKind Kind;
  PluginTabLaunchState LaunchState;
  std::string PanelHandle;  // a "ready" entry is live only while this is not blank
  std::string Error;
};

// Fixed values of a kind; the empty value for an invalid kind.
bool ValidPluginKind(std::string_view kind);
std::string ExtensionID(std::string_view kind);
std::string DisplayTitle(std::string_view kind);  // localised
std::string Icon(std::string_view kind);
std::vector<std::string> LaunchCommands(std::string_view kind);
std::string NewSessionCommand(std::string_view kind);
std::string NativeProviderFallback(std::string_view kind);
std::string CLIBinaryName(std::string_view kind);
// Trimmed, lower-cased IDs; blank ones skipped.
std::unordered_set<std::string> IndexIDs(const std::vector<std::string>& ids);

// The turn engine's card-class cache, as far as the pane sees it.
class HotPathCardClasses {
 public:
  virtual ~HotPathCardClasses() = default;
  virtual std::string CardClass(std::string_view key) = 0;
};

// Options of the Markdown view of messages; the pane installs OnLink every frame.
struct MarkdownOptions {
  std::function<void(const std::string& url)> OnLink;
};

// Caches owned by the parts that build them (the transcript's projection, the
// find bar's search); the state only keeps them alive between frames.
struct TimelineCache;
struct TranscriptSearchEngine;

struct PaneState {
  PaneState();
  ~PaneState();
  PaneState(const PaneState&) = delete;
  PaneState& operator=(const PaneState&) = delete;

  std::vector<ConversationTab> Tabs;
  std::string ActiveTabID;
  float ColumnWidth = 0;  // <= 0: the width given to the pane
  bool WideExpanded = false;
  bool ShowSwitcher = false;
  bool ShowExternalSessions = false;
  bool ShowStatechart = false;
  bool ShowChanges = false;
  bool ShowLogDrawer = false;
  bool ShowModelPopover = false;
  bool ShowSlashPicker = false;
  bool ShowMentionPicker = false;
  std::string ComposerText;
  ChatMode Mode;  // empty: "agent" from the next frame on
  std::string ModelID;
  std::string ProviderName;
  bool DeepThink = false;
  std::vector<Attachment> Attachments;
  std::vector<QueuedPrompt> QueuedFollowUps;
  std::vector<MessageItem> Messages;
  bool IsStreaming = false;
  std::string LiveLiveness;
  std::string LivePhase;
  std::vector<std::string> LiveActiveTools;
  int64_t LiveTTFBMs = 0;
  int64_t LiveElapsedMs = 0;
  std::string ActiveFileChip;
  bool ActiveFileDisabled = false;
  bool OperatorSnapshotActive = false;
  std::shared_ptr<QuestionCard> PendingQuestion;  // null: none
  std::string WorkspaceTitle;
  std::string WorkspaceSubtitle;
  bool AccountSignedIn = false;
  std::string AccountStatusLine;
  // A workspace whose repository code (hooks, linters, MCP servers) was held back because it is
  // not trusted; the notice stays until the user decides. Empty: none.
  std::string UntrustedRoot;
  std::string QuotaWarning;
  std::string QuotaWarningKind;  // "missing_key", "quota"
  // The verdict of the last turn when it was not delivered (auto-verify or
  // lint failed): shown with Retry of that answer; cleared by the next send.
  std::optional<DeliveryNotice> Delivery;
  std::vector<StageNode> Statechart;
  std::vector<FileChangeItem> PendingChanges;
  std::vector<ProposedAction> ProposedActions;
  std::vector<PlanStep> PlanSteps;
  std::vector<ExternalSessionItem> ExternalSessions;
  std::vector<std::string> ExecutionLogs;
  std::vector<ModelOption> AvailableModels;
  std::vector<SlashOption> SlashSuggestions;
  std::vector<MentionOption> MentionSuggestions;
  std::vector<std::string> PromptHistory;
  kit::ListState List;
  MarkdownOptions Markdown;
  bool Dark = true;
  std::string PaletteName;
  std::string RenameID;
  std::string RenameDraft;
  bool ShowFindBar = false;
  std::string FindQuery;
  int64_t FindCurrent = 0;
  int64_t FindMatchCount = 0;
  std::string FindActiveMessageID;
  std::string findCacheQuery;
  uint64_t findCacheFP = 0;
  std::shared_ptr<TranscriptSearchEngine> findCacheEngine;
  int64_t findCacheBuilds = 0;
  kit::FocusHandle findFocus;
  bool findWasOpen = false;    // the bar was drawn last frame: opening it focuses the query
  std::string findScrolledTo;  // the match the transcript last scrolled to
  int findScrollFrames = 0;    // frames left to re-aim at it while its rows are measured
  uint64_t timelineCacheFP = 0;
  std::shared_ptr<TimelineCache> timelineCache;  // the projection and its quick key
  int64_t timelineCacheBuilds = 0;
  kit::ListState logList;
  int64_t modeIdx = 0;
  HotPathCardClasses* HotPathCache = nullptr;
  bool PlanCollapsed = false;
  int64_t ContextPercent = 0;
  int64_t PromptTokens = 0;
  int64_t CachedTokens = 0;
  std::unique_ptr<std::unordered_map<std::string, bool>> toolExpanded;
  std::unique_ptr<std::unordered_map<std::string, bool>> thinkingExpanded;
  std::unordered_map<std::string, bool> diffCollapsed;
  std::string logFilter;
  bool dismissPicker = false;
  std::string seenComposer;
  std::string pickerQuery;
  int64_t pickerIndex = 0;
  bool historyActive = false;
  int64_t historyIdx = -1;
  int64_t composerCaret = 0;
  kit::FocusHandle composerFocus;  // a new chat puts the keyboard in its composer
  std::string copiedID;
  kit::Clock::time_point copiedUntil{};
  bool confirmDrop = false;
  bool confirmDelete = false;
  std::string confirmDeleteID;
  bool confirmRewind = false;
  std::string confirmRewindID;
  // Files the rewind would overwrite though they changed since the agent left them.
  std::vector<std::string> confirmRewindFiles;
  bool confirmRegenerate = false;
  std::string confirmRegenerateID;
  bool editOn = false;
  int64_t editAt = 0;
  std::string editDraft;
  std::string editUserMsgID;
  std::string editUserDraft;
  std::string questionDraft;
  int64_t queueSeq = 0;
  bool headerMore = false;
  bool tabMenuOpen = false;  // context menu of the tab tabMenuID
  std::string tabMenuID;
  bool pluginMenuOpen = false;
  bool modeMenuOpen = false;
  bool composerMoreOpen = false;
  bool voiceMenuOpen = false;
  bool VoiceListening = false;
  bool VoiceSpeaking = false;
  bool ShowComboDrawer = false;
  bool ShowCheckpointsDrawer = false;
  bool ShowFleetDrawer = false;
  std::string ComboMainModel;
  std::string ComboLightModel;
  std::string ComboPlanModel;
  std::string ComboReviewModel;
  std::vector<ComboHopItem> ComboHops;
  std::vector<SpeculativeDraftItem> SpeculativeDrafts;
  std::vector<ACPCheckpointItem> ACPCheckpoints;
  std::vector<MultiACPWorkerItem> FleetWorkers;
  std::vector<std::string> FleetTargets;
  std::string TurnSummaryText;
  std::string steerDraft;
  std::string fleetPromptDraft;
  std::string fleetSteerTarget;
  std::string fleetSteerDraft;
  std::vector<PluginTabKind> OpenPluginTabs;
  PluginTabKind ActivePluginTab;
  std::unique_ptr<std::map<PluginTabKind, PluginTabEntry>> PluginStates;  // made on first need

  // --- plug-in tabs; every operation ignores an invalid kind ---
  void OpenPluginTab(std::string_view kind);
  void ClosePluginTab(std::string_view kind);
  void SelectPluginTab(std::string_view kind);
  void SelectNativeConversation();
  void SetPluginLaunchState(std::string_view kind, std::string_view state, std::string_view panel_handle,
                            std::string_view error);
  void RecomputePluginStaticStates(const std::vector<std::string>& installed_ids,
                                   const std::vector<std::string>& disabled_ids);
  void EnsurePluginStates();
  // The entry for drawing: kind set, an unknown state read as "idle"; writes nothing.
  PluginTabEntry PluginEntry(std::string_view kind) const;
};

// Position of the mode in ask, plan, agent, debug (0 for any other).
int64_t ModeIndex(std::string_view mode);

// The six stages shown while a turn has none, all "pending".
std::vector<StageNode> DefaultStages();
// The catalogue title of "Intake"/"intake" and the other five; any other ID unchanged.
std::string StageTitleByID(std::string_view id);
std::string StageTitle(const StageNode& stage);

// Every hook may be empty; the pane then skips it (or uses the named fallback).
struct Callbacks {
  std::function<void(const std::string& text, const ChatMode& mode, bool deep_think)> OnSend;
  std::function<void(const std::string& text, const ChatMode& mode, bool deep_think,
                     const std::vector<Attachment>& attachments)>
      OnSendWithAttachments;
  std::function<void(const std::string& text)> OnEnqueue;
  std::function<void(const std::string& text, const std::vector<Attachment>& attachments)> OnEnqueueWithAttachments;
  std::function<void(const std::string& text)> OnSteer;
  std::function<void(const std::string& text)> OnInterrupt;
  std::function<void()> OnCancel;
  std::function<void(const ChatMode& mode)> OnModeChange;
  std::function<void(const ChatMode& mode)> OnNewTab;
  std::function<void(const std::string& id)> OnSelectTab;
  std::function<void(const std::string& id)> OnCloseTab;
  std::function<void(const std::string& id, const std::string& title)> OnRenameTab;
  std::function<void(const std::string& id)> OnForkTab;
  std::function<void(const std::string& id)> OnPinTab;
  std::function<void(const std::string& id)> OnExportMarkdown;
  std::function<void(const std::string& id)> OnDeleteTab;
  std::function<void()> OnToggleWide;
  std::function<void(const std::string& message_id, const std::string& call_id, bool allow)> OnApproveTool;
  // scope: "once", "tool", "prefix", "deny"
  std::function<void(const std::string& message_id, const std::string& call_id, const std::string& scope)>
      OnApproveToolScoped;
  std::function<void(const std::string& question_id, const std::string& answer)> OnAnswerQuestion;
  std::function<void(bool included)> OnToggleActiveFile;
  std::function<void(const std::string& path, int64_t hunk_index)> OnAcceptHunk;
  std::function<void(const std::string& path, int64_t hunk_index)> OnRejectHunk;
  std::function<void(const std::string& path)> OnKeepFile;
  std::function<void(const std::string& path)> OnDropFile;
  std::function<void()> OnKeepAll;
  std::function<void()> OnDropAll;
  std::function<void(const std::string& prompt)> OnFixWithAgent;
  std::function<void(const std::string& path)> OnOpenFile;
  std::function<void(const std::string& message_id)> OnCopyMessage;
  std::function<void(const std::string& message_id, const std::string& text)> OnEditAndResend;
  std::function<void(const std::string& message_id)> OnRegenerate;
  std::function<void(const std::string& message_id)> OnRewind;
  // The rewind dialog opened for a message: the wiring names the files it would overwrite.
  std::function<void(const std::string& message_id)> OnRewindAsked;
  // The trust notice answered: trust the workspace, or keep it restricted for this session.
  std::function<void(const std::string& root, bool trust)> OnDecideTrust;
  std::function<void(const std::string& message_id)> OnRetry;
  // decision: "approved", "dismissed", "deferred"
  std::function<void(const std::string& proposal_id, const std::string& decision)> OnDecideProposal;
  std::function<void(int64_t index, const std::string& text)> OnEditQueued;
  std::function<void(int64_t index)> OnDeleteQueued;
  // action: "dictate", "dictate_send", "speak_last", "stop_speaking"
  std::function<void(const std::string& action)> OnVoiceAction;
  std::function<void(const std::string& provider, const std::string& model_id)> OnSelectModel;
  std::function<void(ExternalSessionItem item)> OnOpenExternalSession;
  std::function<void()> OnAttachFile;
  // Ctrl+V in the composer, heard as the field pastes the clipboard's text: the App attaches the
  // clipboard's image when it holds no text.
  std::function<void()> OnPasteImage;
  std::function<void()> OnOpenSettings;
  std::function<void()> OnCloseColumn;
  std::function<void()> OnOpenAccount;
  std::function<void()> OnUseOfficialGuest;
  std::function<void(const std::string& url)> OnOpenLink;
  std::function<void()> OnApprovePlan;
  std::function<void()> OnListACPCheckpoints;
  std::function<void(const std::string& checkpoint_id)> OnRewindACPCheckpoint;
  std::function<void(const std::string& text)> OnSteerTurn;
  std::function<void(const std::string& main, const std::string& light, const std::string& plan,
                     const std::string& review)>
      OnApplyComboConfig;
  std::function<void(const PluginTabKind& kind)> OnOpenPluginTab;
  std::function<void(const PluginTabKind& kind)> OnClosePluginTab;
  std::function<void(const PluginTabKind& kind)> OnNewPluginSession;
  std::function<void(const PluginTabKind& kind)> OnReloadPluginTab;
  std::function<void(const PluginTabKind& kind)> OnPopoutPluginTab;
  std::function<void(const PluginTabKind& kind)> OnFallbackNativeChat;
  std::function<void(const PluginTabKind& kind)> OnFallbackTerminalCLI;
  std::function<void(const PluginTabKind& kind)> OnEnableOrInstallPlugin;
  std::function<void(kit::Ui& ui, const PluginTabKind& kind, const std::string& panel_handle)> RenderPluginWebView;
  std::function<void(const std::string& task, const std::vector<std::string>& targets)> OnLaunchACPFleet;
  std::function<void(const std::string& worker_id, const std::string& text)> OnSteerACPWorker;
  std::function<void(const std::string& worker_id)> OnCancelACPWorker;
  std::function<void()> OnCancelAllACPWorkers;
  std::function<void()> OnRefreshACPTargets;
};

// Registers the pane's texts with the catalogue (once per process).
void RegisterTexts();

}  // namespace kolu::ui::agentchat
