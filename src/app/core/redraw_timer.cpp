/*
 * Arm records the due time and the call under mu_ and starts the worker on first use. Loop sleeps
 * until that time, then runs the call with the lock released, so the call may Arm again.
 */
#include "app/core/redraw_timer.h"

namespace kolu::app {

OneShotTimer::~OneShotTimer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

void OneShotTimer::Arm(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  due_ = std::chrono::steady_clock::now() + delay;
  fn_ = std::move(fn);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  cv_.notify_all();
}

void OneShotTimer::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!due_) {
      cv_.wait(lock, stop, [&] { return due_.has_value(); });
      continue;
    }
    auto due = *due_;
    // True means Arm moved or cleared the due time during the wait, so the loop starts over with
    // the new one.
    if (cv_.wait_until(lock, stop, due, [&] { return !due_ || *due_ != due; })) continue;
    if (stop.stop_requested()) return;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    due_.reset();
    lock.unlock();
    if (fn) fn();
    lock.lock();
  }
}

}  // namespace kolu::app
