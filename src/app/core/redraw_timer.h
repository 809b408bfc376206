#pragma once
// A one-shot timer on its own thread: Arm runs fn once after the delay.
// Arming again before it fired replaces the pending call.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kolu::app {

class OneShotTimer {
 public:
  OneShotTimer() = default;
  ~OneShotTimer();  // a pending call is dropped
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void Arm(std::chrono::steady_clock::duration delay, std::function<void()> fn);

 private:
  void Loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::function<void()> fn_;
  std::jthread thread_;  // started on first Arm; last member, so it stops first
};

}  // namespace kolu::app
