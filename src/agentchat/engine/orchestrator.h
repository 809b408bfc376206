#pragma once
// Runs one agent turn of one conversation from the prompt to the delivered
// answer: begins the turn in the store, assembles the model messages, streams
// the model's answer, runs the requested tools in batches, keeps the request
// small, stops tool loops, feeds lint findings back, runs the gates after the
// answer, completes or fails the turn, and then runs the prompts queued
// meanwhile. While it works it hands out versioned snapshots.
//
// The fields of the first group are set by the caller before RunTurn and only
// read afterwards. mu_ guards the per-turn state and is never held while the
// store, the provider, the runner, OnUpdate or the bus are called.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentchat/context/combo.h"
#include "agentchat/context/prompt.h"
#include "agentchat/context/rules.h"
#include "agentchat/engine/memory.h"
#include "agentchat/engine/messages.h"
#include "agentchat/engine/prekeep.h"
#include "agentchat/engine/profiles.h"
#include "agentchat/engine/review.h"
#include "agentchat/engine/snapshot.h"
#include "agentchat/engine/statechart.h"
#include "agentchat/providers/wire.h"
#include "agentchat/tools/approval.h"
#include "agentchat/tools/questions.h"
#include "base/error.h"

namespace kolu::eventbus {
class Bus;
}
namespace kolu::agentchat {
class Store;
class Runner;
class SecurityLayer;
class WorkspaceTrust;
}  // namespace kolu::agentchat
namespace kolu::agentchat::context {
class LiveContextBus;
class ToolLoopGuard;
}  // namespace kolu::agentchat::context

namespace kolu::agentchat::engine {

inline constexpr std::string_view kUpdatedTopic = "agentchat.updated";
inline constexpr int kDefaultMaxIterations = 24;
inline constexpr int64_t kDefaultMaxTokens = 16384;

struct TurnRequest {
  std::string Prompt;
  std::string Model;  // empty: "auto"
  std::string Mode;
  bool DeepThink = false;
  bool Official = false;
  int64_t MaxTokens = 0;  // below 1: 16384
  std::string Effort;
  bool DisableTools = false;
  std::vector<ContentPart> Images;
  std::optional<ResumeContext> Resume;
};

using QueuedAttachmentsFn =
    std::function<std::pair<std::string, std::vector<ContentPart>>(const std::vector<Attachment>& attachments)>;

class Orchestrator {
 public:
  agentchat::Store* Store = nullptr;                    // required; not owned
  std::shared_ptr<providers::StreamProvider> Provider;  // required
  std::shared_ptr<agentchat::Runner> Runner;            // null: the turn runs no tools
  const SecurityLayer* Security = nullptr;              // grades; null: the runner's
  eventbus::Bus* Bus = nullptr;                         // receives "agentchat.updated"
  std::function<void(const TurnSnapshot&)> OnUpdate;
  std::string Workspace;
  std::string ActiveFile;
  int64_t ActiveLine = 0;
  std::string ActiveExcerpt;
  std::optional<bool> IncludeActiveFile;  // unset: true
  std::string GitSummary;
  context::OperatorView Operator;
  std::optional<std::vector<MemoryFact>> Facts;  // unset: loaded on first use
  std::optional<std::vector<Playbook>> Playbooks;
  std::optional<std::vector<context::Rule>> Rules;
  LookFunc Look;                           // unset: the PATH search
  int MaxIterations = 0;                   // 0 or less: 24
  std::optional<bool> PreKeepLintEnabled;  // unset: true
  bool AutoVerifyEnabled = false;
  std::shared_ptr<SteerInbox> Steer;
  std::optional<context::ComboRouterConfig> ComboRouter;  // unset or Disabled: no combo hops
  // Shared symbol-map cache of the combo; null: one of the turn's own.
  std::shared_ptr<context::ComboExecutionEngine> ComboEngine;
  std::shared_ptr<context::LiveContextBus> LiveBus;
  // Carried with the turn for its caller; no step of the turn starts a review.
  std::shared_ptr<OverlappedReviewer> OverlappedReview;
  std::function<std::string(std::string_view)> ResolveDynamicMention;
  std::function<bool(std::string_view)> OnQueuedSlash;
  QueuedAttachmentsFn ResolveQueuedAttachments;
  // The one trust record: repository code (linters, workspace hooks) runs
  // only in a workspace it allows; null: nowhere. Not owned.
  WorkspaceTrust* Trust = nullptr;
  // The files the turn's tools changed; unset: none are tracked.
  std::function<std::vector<FileChange>()> FileChanges;
  // Runs a shell command for the auto-verify step, answering the tool
  // output; unset: no auto-verify.
  std::function<std::string(std::stop_token, std::string_view command)> RunCommand;
  // Told of every approval the turn waits for (the application records it).
  std::function<void(const ApprovalRequest&)> OnApprovalPending;
  // The monotonic clock of the streaming pacer; unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> MonoNow;
  // Shared by the orchestrators of one program; null: no caching.
  std::shared_ptr<StatechartSnapshotCache> SnapshotCache;

  Orchestrator();
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Runs the turn and then the queued follow-ups; blocks until all ended. A
  // stop ends the turn as interrupted and answers "context canceled". A
  // model stream that fails after some text keeps that text and ends the
  // turn interrupted; other failures replace the answer with their text.
  // Queued prompts run after a failed turn too; the result is the last turn's.
  Status RunTurn(std::stop_token stop, std::string_view conversation_id, TurnRequest request);

  EvidenceFlags Evidence() const;
  void SetPendingQuestion(std::optional<UserQuestionRequest> question);
  TurnSnapshot Snapshot();
  std::vector<std::string> Logs() const;
  TurnDelivery Delivery() const;
  LintReport Lint() const;

 private:
  struct Turn;
  struct LoopState;

  Result<std::string> Execute(std::stop_token stop, const std::string& id, int bound, const TurnRequest& request);
  Result<std::string> ModelLoop(std::stop_token stop, Turn& turn, LoopState& loop);
  Status StreamCall(std::stop_token stop, Turn& turn, LoopState& loop);
  Result<std::string> Gates(std::stop_token stop, Turn& turn, LoopState& loop);
  std::vector<std::string> RunTools(std::stop_token stop, Turn& turn, const std::vector<providers::ToolCall>& calls);
  std::function<void()> PrepareRunner(std::stop_token stop, Turn& turn);
  LintReport LintChanged(std::stop_token stop, const std::string& root, const std::vector<std::string>& paths);

  std::string StartToolRow(const std::string& conv, const std::string& msg, const providers::ToolCall& call);
  void FinishToolRow(const std::string& conv, const std::string& msg, const std::string& row, const std::string& output,
                     const providers::ToolCall& call);
  void RecordTool(const std::string& conv, const std::string& msg, const std::string& output, const std::string& status,
                  const providers::ToolCall& call);
  void RememberRepair(const std::string& conv, const std::string& msg, const std::string& row,
                      const std::string& output);
  std::string GradeOf(std::string_view tool) const;
  std::vector<FileChange> Changes() const;
  // Previews of the edits of the reply streaming now; true when any exists.
  bool UpdateSpeculativeDrafts(const std::vector<providers::ToolCall>& calls);
  void ClearSpeculativeDrafts();
  std::vector<SpeculativeEditDraft> SpecByCallLocked() const;
  std::chrono::steady_clock::time_point Now() const;

  void SetComboHop(std::string_view hop, std::string_view status, std::string_view detail);
  void Log(std::string line);
  Status AdvanceTo(const std::string& conv, std::string_view stage);
  Status Mark(const std::string& conv, std::string id, bool admitted, std::string verifier, std::string detail);
  void FailChart(const std::string& conv);
  void Emit();
  void LiveStatusLocked(TurnSnapshot& s) const;
  void EmitStreaming(const std::string& msg_id, const std::string& text, const std::string& reasoning,
                     const std::optional<TokenUsage>& usage);
  void Publish(const TurnSnapshot& snap);

  const std::vector<context::Rule>& LoadedRules();
  const std::vector<Playbook>& LoadedPlaybooks();
  const std::vector<MemoryFact>& LoadedFacts();

  mutable std::mutex mu_;
  std::map<std::string, Statechart> charts_;
  std::vector<std::string> logs_;
  std::optional<ApprovalRequest> approval_;
  std::optional<UserQuestionRequest> question_;
  TokenUsage usage_;
  std::string conv_id_;
  TurnDelivery delivery_;
  LintReport lint_;
  std::string await_conv_, await_msg_, await_tool_;
  // The message of each running tool row, by row ID: a call of a side-by-side
  // batch that the gate holds is found here, not through await_*.
  std::map<std::string, std::pair<std::string, std::string>> running_rows_;
  EvidenceFlags evidence_;
  std::vector<context::ComboHopStep> combo_hops_;
  std::vector<PlanStep> plan_;
  std::shared_ptr<SpeculativeDraftCache> spec_drafts_;
  std::map<std::string, SpeculativeEditDraft> spec_by_call_;
  uint64_t snapshot_version_ = 0;
  std::string liveness_;
  std::multiset<std::string> active_tools_;  // one entry per running call
  int64_t ttfb_ms_ = 0;
  bool streaming_only_ = false;
  std::string streaming_msg_id_, streaming_text_, streaming_reason_;
  TokenUsage stream_usage_;
  bool partial_kept_ = false;  // the failed turn's streamed text stays as its answer
  // The rows made for an external agent's approval requests, by its call ID.
  std::map<std::string, std::string> asked_rows_;
  bool in_stream_ = false;  // the model's reply is being read
};

// Error texts callers may compare.
inline constexpr std::string_view kErrStoreRequired = "agentchat: orchestrator store is required";
inline constexpr std::string_view kErrProviderRequired = "agentchat: orchestrator provider is required";
inline constexpr std::string_view kErrEmptyPrompt = "agentchat: empty prompt";

bool IsFileMutatingTool(std::string_view name);

}  // namespace kolu::agentchat::engine
