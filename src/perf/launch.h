#pragma once
// Start-up phase timing. Callers mark named phases as they are reached; each
// phase keeps the time of its first mark in milliseconds since the very first
// mark. With a log path, each newly marked phase also appends the line
// "[kolu.launch] phase=<name> +<ms>ms" to the file, written by a background
// writer so that marking never touches the file. Recorded times are judged
// against budgets.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kolu::perf {

struct PhaseRecord {
  std::string Phase;
  double MS = 0;  // since the first mark; never negative
  bool operator==(const PhaseRecord&) const = default;
};

struct PhaseDelta {
  std::string Phase;
  double CumulativeMS = 0;
  double DeltaMS = 0;  // added after the latest earlier phase; never negative
  bool operator==(const PhaseDelta&) const = default;
};

struct PerformanceBudget {
  std::string Phase;
  std::string StartPhase;  // empty: measured from the first mark
  double CeilingMS = 0;
};

struct BudgetCheckResult {
  std::string Phase;
  double ActualMS = 0;
  double CeilingMS = 0;
  double HeadroomMS = 0;
  bool Passed = false;
  bool operator==(const BudgetCheckResult&) const = default;
};

// The launch budgets the application reports. Each is measured from a phase
// the application actually marks: session decoding from "begin" (settings
// loaded), the chat load from "session.decode.done" (the step just before it).
std::vector<PerformanceBudget> DefaultBudgets();

inline constexpr size_t kLaunchLogQueue = 256;

struct LaunchOptions {
  // Empty: the trimmed value of KVT_DEBUG_LOG, when set, names the log.
  std::string log_path;
  std::function<std::chrono::steady_clock::time_point()> now;  // default steady_clock::now
};

class LaunchPerformance {
 public:
  explicit LaunchPerformance(LaunchOptions options);
  ~LaunchPerformance();  // closes (drains the log)
  LaunchPerformance(const LaunchPerformance&) = delete;
  LaunchPerformance& operator=(const LaunchPerformance&) = delete;

  void Begin() { Mark("begin"); }
  // Records the phase once; a repeated mark is neither recorded nor logged.
  void Mark(std::string_view phase);

  std::vector<PhaseRecord> Snapshot() const;
  std::vector<PhaseDelta> PhaseDeltas() const;
  // The phase with the largest delta (the earliest among equals).
  std::optional<PhaseDelta> SlowestPhase() const;
  // Whether the phase (default "first_paint") was marked within budget_ms.
  bool IsWithinFirstPaintBudget(double budget_ms, std::string_view phase = {}) const;
  // One result per budget, in order; the no-argument form uses DefaultBudgets.
  std::vector<BudgetCheckResult> EvaluateBudgets() const;
  std::vector<BudgetCheckResult> EvaluateBudgets(std::span<const PerformanceBudget> budgets) const;

  // Stops logging and waits until every queued line is written. Marks after it
  // are recorded, not logged. Idempotent.
  void Close();
  void FlushForTests() { Close(); }

  const std::string& LogPath() const { return log_path_; }

 private:
  void WriteLoop();

  const std::function<std::chrono::steady_clock::time_point()> now_;
  const std::string log_path_;

  mutable std::mutex mu_;  // guards everything below except the writer thread
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::vector<PhaseRecord> phases_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> queue_;
  std::condition_variable queue_ready_;
  bool closed_ = false;

  std::mutex log_mu_;  // held around each file append
  std::jthread writer_;
};

// The timer with an explicit log path ("" lets KVT_DEBUG_LOG decide).
std::unique_ptr<LaunchPerformance> NewLaunchPerformance(std::string log_path);

}  // namespace kolu::perf
