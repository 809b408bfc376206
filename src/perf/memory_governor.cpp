/*
 * Maps a live-heap reading to a pressure level and runs reclaim passes over the named callbacks.
 * Thresholds, callbacks, the panic handler and the stats share one reader-writer mutex. Trigger
 * copies the callbacks and the handler under a shared lock, then runs them unlocked, so a callback
 * may call back into the governor. Monitor threads live in a separate vector under their own
 * mutex, and the destructor stops and joins each of them.
 */
#include "perf/memory_governor.h"

#include <malloc.h>

#include <utility>

namespace kolu::perf {

uint64_t LiveHeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  // Adds arena bytes in use to mmapped bytes, each widened to 64 bits first.
  return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

MemoryPressureGovernor::MemoryPressureGovernor(std::function<uint64_t()> heap_reader)
    : heap_reader_(heap_reader ? std::move(heap_reader) : std::function<uint64_t()>(LiveHeapBytes)) {}

MemoryPressureGovernor::~MemoryPressureGovernor() {
  std::vector<Monitor> monitors;
  {
    std::lock_guard lock(monitors_mu_);
    // The vector is taken out under the lock, and the threads are stopped and joined after the
    // lock is released.
    monitors.swap(monitors_);
  }
  for (auto& monitor : monitors) {
    monitor.forward.reset();  // no callback may touch the thread while it is joined
    monitor.thread.request_stop();
    monitor.thread.join();
  }
}

std::unique_ptr<MemoryPressureGovernor> NewMemoryPressureGovernor(std::function<uint64_t()> heap_reader) {
  return std::make_unique<MemoryPressureGovernor>(std::move(heap_reader));
}

void MemoryPressureGovernor::SetThresholds(uint64_t warning_bytes, uint64_t critical_bytes) {
  std::unique_lock lock(mu_);
  warning_bytes_ = warning_bytes;
  // For example, (2000, 1000) becomes 2000/2000, which leaves no warning band.
  critical_bytes_ = std::max(warning_bytes, critical_bytes);
}

void MemoryPressureGovernor::Register(const std::string& name, ReclaimCallback callback) {
  if (!callback) return;
  std::unique_lock lock(mu_);
  callbacks_[name] = std::move(callback);
}

void MemoryPressureGovernor::Unregister(const std::string& name) {
  std::unique_lock lock(mu_);
  callbacks_.erase(name);
}

void MemoryPressureGovernor::SetOnPanic(ReclaimPanicHandler handler) {
  std::unique_lock lock(mu_);
  on_panic_ = std::move(handler);
}

PressureLevel MemoryPressureGovernor::LevelFor(uint64_t heap_bytes) const {
  std::shared_lock lock(mu_);
  // Critical is tested first, so equal thresholds such as 0/0 make every reading critical.
  if (heap_bytes >= critical_bytes_) return kPressureCritical;
  if (heap_bytes < warning_bytes_) return kPressureNone;
  return kPressureWarning;
}

PressureLevel MemoryPressureGovernor::Poll() {
  const PressureLevel level = LevelFor(heap_reader_());
  if (level != kPressureNone) Trigger(level);
  return level;
}

void MemoryPressureGovernor::Trigger(PressureLevel level) {
  std::vector<std::pair<std::string, ReclaimCallback>> pass;
  ReclaimPanicHandler on_panic;
  {
    std::shared_lock lock(mu_);
    // A snapshot, so callbacks can Register or Unregister, which take the exclusive lock, without
    // deadlocking; such changes apply from the next pass. The map runs the callbacks in name
    // order.
    pass.assign(callbacks_.begin(), callbacks_.end());
    on_panic = on_panic_;
  }
  for (const auto& [name, callback] : pass) {
    try {
      callback(level);
    } catch (...) {
      if (on_panic) {
        try {
          on_panic(name, std::current_exception());
        } catch (...) {
          // A failing handler does not stop the pass either.
        }
      }
    }
  }
  // Stats change only after the whole pass; level 0 raises Triggers alone but still sets
  // LastLevel.
  std::unique_lock lock(mu_);
  ++stats_.Triggers;
  if (level == kPressureWarning) ++stats_.WarningCount;
  if (level == kPressureCritical) ++stats_.CriticalCount;
  stats_.LastLevel = level;
}

ReclamationStats MemoryPressureGovernor::Stats() const {
  std::shared_lock lock(mu_);
  return stats_;
}

void MemoryPressureGovernor::StartMonitor(std::stop_token context, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultMonitorInterval;
  std::lock_guard lock(monitors_mu_);
  Monitor& monitor = monitors_.emplace_back();
  monitor.thread = std::jthread([this, interval](std::stop_token stop) { MonitorLoop(stop, interval); });
  // A default token cannot stop, so no forward is made and only the destructor ends that thread.
  if (context.stop_possible()) {
    std::stop_source source = monitor.thread.get_stop_source();
    // If context is already stopped, the callback runs at once and the thread stops before its
    // first tick.
    monitor.forward = std::make_unique<std::stop_callback<std::function<void()>>>(
        context, std::function<void()>([source]() mutable { source.request_stop(); }));
  }
}

void MemoryPressureGovernor::MonitorLoop(std::stop_token stop, std::chrono::nanoseconds interval) {
  std::mutex wait_mu;
  std::condition_variable_any wake;
  PressureLevel last = kPressureNone;
  auto next_tick = std::chrono::steady_clock::now() + interval;
  std::unique_lock lock(wait_mu);
  for (;;) {
    // Nothing notifies `wake`: the wait ends at the tick or when stop is requested.
    wake.wait_until(lock, stop, next_tick, [] { return false; });
    if (stop.stop_requested()) return;
    // Like a ticker, a slow pass drops the ticks it overran instead of bunching them.
    next_tick += interval;
    // For example, with a 2 s interval and a pass that overran by 5 s, the advanced tick is still
    // past, so the next one is set to now + 2 s.
    if (const auto now = std::chrono::steady_clock::now(); next_tick <= now) next_tick = now + interval;
    const PressureLevel level = LevelFor(heap_reader_());
    // last starts at none, so a steady critical reading runs only one pass, while a drop to none
    // followed by a rise runs again.
    if (level != last && level != kPressureNone) Trigger(level);
    last = level;
  }
}

}  // namespace kolu::perf
