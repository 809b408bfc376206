/*
 * Two Clock implementations that share one timer scheme: due_ orders timer ids by deadline, and
 * pending_ maps each id to its deadline and callback. Erase removes a timer from both maps.
 * SystemClock starts a worker thread on the first AfterFunc, and that thread sleeps until the
 * earliest deadline. ManualClock runs due timers only inside Advance, on the caller's thread. Both
 * take a timer out of pending_ before running it, so StopTimer fails once a callback has started.
 * Both release the mutex while a callback runs.
 */
#include "agentchat/store/clock.h"

#include <vector>

namespace kolu::agentchat {

namespace {

// Several timers can share one deadline, so the matching id is searched within equal_range rather
// than erasing every entry at that time; returns false for an id that is unknown or already taken
// out to run.
template <class Map, class Due>
bool Erase(Map& pending, Due& due, TimerID id) {
  auto it = pending.find(id);
  if (it == pending.end()) return false;
  auto [lo, hi] = due.equal_range(it->second.first);
  for (auto d = lo; d != hi; ++d) {
    if (d->second == id) {
      due.erase(d);
      break;
    }
  }
  pending.erase(it);
  return true;
}

}  // namespace

SystemClock::~SystemClock() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

base::Time SystemClock::Now() { return base::Now(); }
MonoTime SystemClock::MonoNow() { return std::chrono::steady_clock::now(); }

TimerID SystemClock::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Pre-increment makes the first id 1, so 0 is never handed out.
  const TimerID id = ++next_id_;
  const MonoTime at = std::chrono::steady_clock::now() + delay;
  due_.emplace(at, id);
  pending_.emplace(id, std::make_pair(at, std::move(fn)));
  // The worker exists only once a timer is set; the destructor stops and joins it before the maps
  // it reads are destroyed.
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token st) { Run(st); });
  // A new timer may be earlier than the one the worker is sleeping on, so the worker must re-read
  // due_.begin().
  wake_.notify_all();
  return id;
}

bool SystemClock::StopTimer(TimerID id) {
  std::lock_guard lock(mu_);
  return Erase(pending_, due_, id);
}

void SystemClock::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      // Returns on a stop request as well; the loop condition then ends the thread.
      wake_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const MonoTime at = due_.begin()->first;
    if (std::chrono::steady_clock::now() < at) {
      // Wakes at the deadline, on stop, when every timer is cancelled, or when an earlier one is
      // added; each case re-runs the loop to pick the new front.
      wake_.wait_until(lock, stop, at, [&] { return due_.empty() || due_.begin()->first < at; });
      continue;
    }
    const TimerID id = due_.begin()->second;
    due_.erase(due_.begin());
    auto node = pending_.extract(id);
    if (node.empty()) continue;
    auto fn = std::move(node.mapped().second);
    // The callback runs unlocked so it can call AfterFunc or StopTimer without deadlocking on mu_.
    lock.unlock();
    fn();
    lock.lock();
  }
}

// The monotonic reading starts one hour past the steady clock's zero, and wall time starts at
// start.
ManualClock::ManualClock(base::Time start) : wall_(start), mono_(MonoTime{} + std::chrono::hours(1)) {}

base::Time ManualClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime ManualClock::MonoNow() {
  std::lock_guard lock(mu_);
  return mono_;
}

TimerID ManualClock::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const TimerID id = ++next_id_;
  const MonoTime at = mono_ + delay;
  due_.emplace(at, id);
  pending_.emplace(id, std::make_pair(at, std::move(fn)));
  return id;
}

bool ManualClock::StopTimer(TimerID id) {
  std::lock_guard lock(mu_);
  return Erase(pending_, due_, id);
}

size_t ManualClock::PendingTimers() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  // Both end points are fixed first. For example, Advance(10s) with timers at +3s and +7s runs
  // them at +3s and then at +7s, and the clock ends at +10s.
  const MonoTime target = mono_ + d;
  const base::Time wall_target = wall_ + d;
  // Time moves to each deadline in turn, so a callback sees the time it was due at.
  while (!due_.empty() && due_.begin()->first <= target) {
    const auto [at, id] = *due_.begin();
    due_.erase(due_.begin());
    auto node = pending_.extract(id);
    if (node.empty()) continue;
    // Wall time moves by the same step as mono, so the two stay the same distance apart.
    wall_ += at - mono_;
    mono_ = at;
    auto fn = std::move(node.mapped().second);
    lock.unlock();
    fn();
    lock.lock();
  }
  // Timers a callback adds that fall due before the target have already run, because due_ is
  // re-read on each pass.
  mono_ = target;
  wall_ = wall_target;
}

}  // namespace kolu::agentchat
