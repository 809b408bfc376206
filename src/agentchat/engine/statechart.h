#pragma once
// The fixed line of stages one agent turn walks (intake to done, or failed),
// the host-minted runtime marks (made by tool admission) attached on the way, and a short-lived cache
// of built snapshots keyed by what they depend on.

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentchat/tools/security.h"
#include "base/error.h"

namespace kolu::agentchat::engine {

using Stage = std::string;
inline constexpr std::string_view kStageIntake = "intake";
inline constexpr std::string_view kStageContext = "context";
inline constexpr std::string_view kStagePlan = "plan";
inline constexpr std::string_view kStageExecute = "execute";
inline constexpr std::string_view kStageVerify = "verify";
inline constexpr std::string_view kStageReview = "review";
inline constexpr std::string_view kStageDone = "done";
inline constexpr std::string_view kStageFailed = "failed";

// The position of a stage in the forward line, or -1 ("failed", unknown).
int StagePosition(std::string_view stage);

// No lock of its own: the orchestrator serialises every use under its mutex.
struct Statechart {
  std::string ConversationID;
  Stage Current;
  std::vector<Stage> History;
  std::vector<RuntimeMark> Marks;

  Status Advance(std::string_view to);
  Status AttachMark(RuntimeMark mark);
};

Statechart NewStatechart(std::string conversation_id);

struct StatechartSnapshotFingerprint {
  std::string ConversationID;
  std::string Stage;
  int64_t MessageCount = 0;
  std::string LastMsgID;
  int64_t ContentLen = 0;
  int64_t ToolCount = 0;
  bool IsRunning = false;
  bool AwaitingApproval = false;
  int64_t ChangedCount = 0;
  std::string WorkspaceRoot;

  auto Tie() const {
    return std::tie(ConversationID, Stage, MessageCount, LastMsgID, ContentLen, ToolCount, IsRunning, AwaitingApproval,
                    ChangedCount, WorkspaceRoot);
  }
  bool operator==(const StatechartSnapshotFingerprint& o) const { return Tie() == o.Tie(); }
  bool operator<(const StatechartSnapshotFingerprint& o) const { return Tie() < o.Tie(); }
};

class StatechartSnapshotCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kTTL{5};
  static constexpr size_t kSweepAbove = 64;

  explicit StatechartSnapshotCache(Clock clock = {}) : clock_(std::move(clock)) {}

  // The live entry, else the builder's value (stored for 5 s); the builder
  // runs outside the lock and may give nothing, which stores nothing.
  std::optional<std::any> Snapshot(const StatechartSnapshotFingerprint& fp,
                                   const std::function<std::optional<std::any>()>& build);
  size_t Size();

 private:
  std::chrono::steady_clock::time_point Now() const;
  struct Entry {
    std::any snapshot;
    std::chrono::steady_clock::time_point expires;
  };
  Clock clock_;
  std::mutex mu_;
  std::map<StatechartSnapshotFingerprint, Entry> entries_;
};

}  // namespace kolu::agentchat::engine
