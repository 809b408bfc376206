#pragma once
// The store's sense of time: a wall clock for time stamps, a monotonic clock
// for the write throttle, and one-shot timers. Injected so tests run the
// throttle without waiting (ManualClock runs due timers inside Advance).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/timefmt.h"

namespace kolu::agentchat {

using MonoTime = std::chrono::steady_clock::time_point;
using TimerID = uint64_t;  // 0 is never a timer

class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Time Now() = 0;
  virtual MonoTime MonoNow() = 0;
  // Calls fn once, delay from now, on a thread that is not the caller's
  // (ManualClock: the thread that calls Advance).
  virtual TimerID AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Cancels a pending call without waiting; false when it already started or is unknown.
  virtual bool StopTimer(TimerID id) = 0;
};

// Wall clock, steady clock, and one lazily started worker thread for timers.
class SystemClock final : public Clock {
 public:
  SystemClock() = default;
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  base::Time Now() override;
  MonoTime MonoNow() override;
  TimerID AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) override;
  bool StopTimer(TimerID id) override;

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::multimap<MonoTime, TimerID> due_;
  std::map<TimerID, std::pair<MonoTime, std::function<void()>>> pending_;
  TimerID next_id_ = 0;
  std::jthread worker_;  // last member: stopped and joined first
};

// A clock that moves only when told to. Advance runs every timer that falls
// due, in deadline order, on the calling thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(base::Time start);
  base::Time Now() override;
  MonoTime MonoNow() override;
  TimerID AfterFunc(std::chrono::nanoseconds delay, std::function<void()> fn) override;
  bool StopTimer(TimerID id) override;

  void Advance(std::chrono::nanoseconds d);
  size_t PendingTimers();

 private:
  std::mutex mu_;
  base::Time wall_;
  MonoTime mono_;
  std::multimap<MonoTime, TimerID> due_;
  std::map<TimerID, std::pair<MonoTime, std::function<void()>>> pending_;
  TimerID next_id_ = 0;
};

}  // namespace kolu::agentchat
