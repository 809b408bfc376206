#pragma once
// Health of the pool's workers: a circuit breaker per worker key that lets
// the pool restart a failed worker in place a few times and then holds off
// for a cooldown, and the records of an on-demand health check.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/acp/acp_client.h"

namespace kolu::agentchat::acp {

inline constexpr std::string_view kWorkerDeadText = "agentchat: acp worker dead";
inline constexpr std::string_view kWorkerNoClientText = "agentchat: acp worker has no client";
inline constexpr std::string_view kWorkerAbsentText = "agentchat: acp worker absent";
inline constexpr std::string_view kRecycledDeadText = "agentchat: recycled acp process is dead";
inline constexpr std::string_view kWorkerAlreadyRunningText = "agentchat: acp worker already running";

// Argument of SetHealthPolicy: a field of 0 or less keeps the pool's value.
struct ACPHealthPolicy {
  int FailureThreshold = 0;
  std::chrono::nanoseconds FailureWindow{0};
  std::chrono::nanoseconds Cooldown{0};
  std::chrono::nanoseconds ProbeTimeout{0};
};

// One row of a health check.
struct ACPWorkerHealth {
  std::string TargetPath;
  std::string Cwd;
  std::string Session;  // what the process records; empty without a worker
  bool Alive = false;
  bool Hung = false;  // alive, but no client or the health request failed
  bool Healthy = false;
  bool Evicted = false;   // taken out of the pool (without a worker: a restart was tried)
  bool Recycled = false;  // a replacement started
  std::string Circuit = "closed";
  std::string LastError;
  int Bound = 0;
  // Conversations whose binding went with the evicted worker; they get a
  // new session on their next acquisition.
  std::vector<std::string> Conversations;
};

// Counts a worker key's failures inside a window; at the threshold it opens
// and refuses restarts until the cooldown is over, then lets one attempt
// through ("half_open"). Not locked: the pool holds its mutex around it.
class ACPBreaker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Policy {
    int fail_n = 5;                                                   // 0 or less never opens
    std::chrono::nanoseconds fail_window = std::chrono::seconds(60);  // 0 or less: every failure counts
    std::chrono::nanoseconds cooldown = std::chrono::seconds(30);     // 0 or less: retry at once
  };
  enum class State { kClosed, kOpen, kHalfOpen };

  // An unhealthy observation; true when the worker is to be restarted now.
  bool OnUnhealthy(const Policy& policy, TimePoint now, std::string_view message);
  // A restart that did not give a live worker.
  void OnRestartFailed(const Policy& policy, TimePoint now, std::string_view message);
  // A successful probe clears everything but the recorded target.
  void OnHealthy();

  State GetState() const { return state_; }
  std::string_view StateText() const;
  size_t Failures() const { return failures_.size(); }
  TimePoint OpenedAt() const { return opened_at_; }
  const std::string& LastError() const { return last_error_; }

  // The last known target of the key's worker, to restart it once it has left the pool.
  ACPTarget target;

 private:
  // Records a failure; opens at the threshold.
  void CountFailure(const Policy& policy, TimePoint now);
  void Open(TimePoint now);

  State state_ = State::kClosed;
  std::vector<TimePoint> failures_;  // oldest first
  TimePoint opened_at_{};
  std::string last_error_;
};

}  // namespace kolu::agentchat::acp
