#pragma once
// What a running turn hands the user interface: versioned full snapshots and
// light streaming-only ones, plus the verdict and counters of the turn. Every
// record is a plain value; a published snapshot shares nothing with the
// engine, so the UI reads it without ever touching the engine's lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentchat/context/combo.h"
#include "agentchat/engine/prekeep.h"
#include "agentchat/engine/preview.h"
#include "agentchat/engine/statechart.h"
#include "agentchat/providers/wire.h"
#include "agentchat/store/records.h"
#include "agentchat/tools/approval.h"
#include "agentchat/tools/questions.h"

namespace kolu::agentchat::engine {

using providers::PlanStep;
using providers::TokenUsage;

struct TurnDelivery {
  std::string Status;  // "complete", "failed"; empty before a verdict
  bool Retry = false;
  std::string Reason;
  std::string CTA;  // "Retry" or empty
  bool operator==(const TurnDelivery&) const = default;
};

struct EvidenceFlags {
  int64_t FileMutations = 0;
  int64_t CommandsRun = 0;
  int64_t VerifyCommands = 0;
  int64_t ComputerUseVerifications = 0;
  bool operator==(const EvidenceFlags&) const = default;
};

// One file a turn changed, as the tool side tracks it.
struct FileChange {
  std::string Path;
  std::string Before;
  std::string After;
  bool operator==(const FileChange&) const = default;
};

struct ToolRepair {
  std::string ToolID;
  std::string Name;
  std::string Code;
  std::string Hint;
  bool Repeated = false;
  bool operator==(const ToolRepair&) const = default;
};

struct SnapshotStage {
  std::string ID;
  std::string Title;
  std::string Status;  // "verified", "active", "pending", "failed"
  bool Verified = false;
  bool operator==(const SnapshotStage&) const = default;
};

struct TurnSnapshot {
  uint64_t Version = 0;
  bool Done = false;
  std::string Liveness;
  std::string Phase;
  std::vector<std::string> ActiveTools;
  int64_t TTFBMs = 0;
  bool StreamingOnly = false;
  std::string StreamingMsgID;
  std::string StreamingText;
  std::string StreamingReasoning;
  std::string ConversationID;
  std::vector<Message> Messages;
  std::vector<ToolEvent> ToolEvents;
  std::vector<SnapshotStage> Stages;
  std::optional<Statechart> Chart;  // the statechart copy
  std::vector<FileChange> PendingChanges;
  std::optional<ApprovalRequest> PendingApproval;
  std::optional<UserQuestionRequest> PendingQuestion;
  std::vector<std::string> ExecutionLogs;
  TurnDelivery Delivery;
  LintReport Lint;
  std::vector<PlanStep> PlanSteps;
  std::vector<ToolRepair> ToolRepairs;
  std::vector<SpeculativeEditDraft> SpeculativeDrafts;
  std::vector<context::ComboHopStep> ComboHops;
  TokenUsage Usage;
};

// The six display stages (Intake .. Review) of a statechart, or all pending.
std::vector<SnapshotStage> StagesFrom(const Statechart* chart);

// The repairs carried by tool rows' outputs ("kolu.repair" objects).
std::vector<ToolRepair> RepairsFromEvents(const std::vector<ToolEvent>& events);
// The "kolu.repair" hint of one output, empty when none.
std::string RepairHintFromOutput(std::string_view output);

// Where the engine leaves snapshots for the UI thread. Posting never blocks
// on a reader and reading is one atomic load: a frame never waits for the
// engine, whatever the engine is doing. Snapshots that arrive out of order
// (built on different tasks) never replace a newer one.
class SnapshotMailbox {
 public:
  void Post(const TurnSnapshot& snap);
  // The newest full snapshot and the newest streaming one built after it.
  std::shared_ptr<const TurnSnapshot> LatestFull() const { return full_.load(std::memory_order_acquire); }
  std::shared_ptr<const TurnSnapshot> LatestStreaming() const { return streaming_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const TurnSnapshot>> full_;
  std::atomic<std::shared_ptr<const TurnSnapshot>> streaming_;
};

}  // namespace kolu::agentchat::engine
