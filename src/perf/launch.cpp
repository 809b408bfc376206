/*
 * Records start-up phase times and judges them against budgets. Mark stamps each new phase under
 * one mutex and, when logging is on, queues a text line. A writer thread started by the
 * constructor appends the queued lines to the file, and Close stops it once the queue is drained.
 * The reading methods work on Snapshot copies, so none of them holds the lock while computing.
 */
#include "perf/launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "base/text.h"

namespace kolu::perf {
namespace {

// NaN, infinite and negative ceilings are unusable and make both budget checks fail.
bool ValidBudget(double ms) { return std::isfinite(ms) && ms >= 0; }

std::string ResolveLogPath(const std::string& explicit_path) {
  if (!explicit_path.empty()) return explicit_path;
  const char* env = std::getenv("KVT_DEBUG_LOG");
  // A value made only of blanks trims to empty, which turns logging off.
  return env ? std::string(base::TrimSpace(env)) : std::string();
}

void AppendLine(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the line is lost; later lines are still tried
  size_t off = 0;
  // A short write continues where it stopped and EINTR retries; any other failure drops the rest
  // of the line.
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::vector<PerformanceBudget> DefaultBudgets() {
  return {
      {"first_paint", "", 250},
      {"session.decode.done", "begin", 120},
      {"agentChat.load.done", "session.decode.done", 150},
  };
}

LaunchPerformance::LaunchPerformance(LaunchOptions options)
    : now_(options.now ? std::move(options.now)
                       : std::function<std::chrono::steady_clock::time_point()>(std::chrono::steady_clock::now)),
      log_path_(ResolveLogPath(options.log_path)) {
  if (!log_path_.empty()) writer_ = std::jthread([this] { WriteLoop(); });
}

LaunchPerformance::~LaunchPerformance() { Close(); }

std::unique_ptr<LaunchPerformance> NewLaunchPerformance(std::string log_path) {
  return std::make_unique<LaunchPerformance>(LaunchOptions{std::move(log_path), nullptr});
}

void LaunchPerformance::Mark(std::string_view phase) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // The first mark, whatever its name, is time zero.
  if (!started_) started_ = now;
  double ms = std::chrono::duration<double, std::milli>(now - *started_).count();
  // An injected clock that goes backwards gives 0, not a negative time.
  if (ms < 0) ms = 0;
  std::string name(phase);
  if (!seen_.insert(name).second) return;
  phases_.push_back({name, ms});
  if (log_path_.empty() || closed_) return;
  if (queue_.size() >= kLaunchLogQueue) return;  // full: dropped, the phase stays recorded
  char buf[64];
  // The time is rounded to whole milliseconds, so 12.6 ms is logged as "+13ms".
  std::snprintf(buf, sizeof buf, "%.0f", ms);
  queue_.push_back("[kolu.launch] phase=" + name + " +" + buf + "ms\n");
  queue_ready_.notify_one();
}

void LaunchPerformance::WriteLoop() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      // The loop returns only when closed with an empty queue, so every line queued before Close
      // is written first.
      queue_ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;  // closed and drained
      line = std::move(queue_.front());
      queue_.pop_front();
    }
    // The append runs after mu_ is released, so Mark never waits on the file.
    std::lock_guard log_lock(log_mu_);
    AppendLine(log_path_, line);
  }
}

void LaunchPerformance::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_ready_.notify_all();
  }
  // The join happens outside mu_ because the writer needs that lock to drain the queue.
  if (writer_.joinable()) writer_.join();
}

std::vector<PhaseRecord> LaunchPerformance::Snapshot() const {
  std::lock_guard lock(mu_);
  return phases_;
}

std::vector<PhaseDelta> LaunchPerformance::PhaseDeltas() const {
  std::vector<PhaseDelta> out;
  double latest = 0;
  for (const auto& record : Snapshot()) {
    // Each delta is measured from the largest earlier time: marks a=100, b=80, c=130 give deltas
    // 100, 0 and 30.
    const double delta = record.MS - latest;
    out.push_back({record.Phase, record.MS, delta < 0 ? 0 : delta});
    latest = std::max(latest, record.MS);
  }
  return out;
}

std::optional<PhaseDelta> LaunchPerformance::SlowestPhase() const {
  std::optional<PhaseDelta> slowest;
  for (auto& delta : PhaseDeltas()) {
    // Strict ">" keeps the earliest phase among equal deltas.
    if (!slowest || delta.DeltaMS > slowest->DeltaMS) slowest = std::move(delta);
  }
  return slowest;
}

bool LaunchPerformance::IsWithinFirstPaintBudget(double budget_ms, std::string_view phase) const {
  if (!ValidBudget(budget_ms)) return false;
  if (phase.empty()) phase = "first_paint";
  for (const auto& record : Snapshot()) {
    // A time exactly at the budget passes; an unmarked phase gives false.
    if (record.Phase == phase) return budget_ms >= record.MS;
  }
  return false;
}

std::vector<BudgetCheckResult> LaunchPerformance::EvaluateBudgets() const {
  const auto budgets = DefaultBudgets();
  return EvaluateBudgets(budgets);
}

std::vector<BudgetCheckResult> LaunchPerformance::EvaluateBudgets(std::span<const PerformanceBudget> budgets) const {
  std::unordered_map<std::string, double> marked;
  for (const auto& record : Snapshot()) marked.emplace(record.Phase, record.MS);  // first wins
  std::vector<BudgetCheckResult> out;
  out.reserve(budgets.size());
  for (const auto& budget : budgets) {
    // A budget that cannot be measured (bad ceiling, or its end phase or named start unmarked)
    // keeps ActualMS and HeadroomMS at 0 and fails.
    BudgetCheckResult result{budget.Phase, 0, budget.CeilingMS, 0, false};
    auto end = marked.find(budget.Phase);
    auto start = budget.StartPhase.empty() ? marked.end() : marked.find(budget.StartPhase);
    const bool measurable =
        ValidBudget(budget.CeilingMS) && end != marked.end() && (budget.StartPhase.empty() || start != marked.end());
    if (measurable) {
      // An empty StartPhase measures from the first mark. With "begin" at 10 and
      // "session.decode.done" at 100, the time is 90 against 120, so headroom is 30 and the budget
      // passes; an end before its start clamps to 0.
      double ms = end->second - (start != marked.end() ? start->second : 0);
      if (ms < 0) ms = 0;
      result.ActualMS = ms;
      result.HeadroomMS = budget.CeilingMS - ms;
      result.Passed = ms <= budget.CeilingMS;
    }
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace kolu::perf
