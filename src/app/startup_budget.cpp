/*
 * A watch thread waits on the condition variable until Done sets done_, a stop is requested or the
 * budget passes; only the timeout path calls on_overrun, and it does so after releasing the lock.
 */
#include "app/startup_budget.h"

namespace kolu::app {

StartupBudget::StartupBudget(std::chrono::milliseconds budget,
                             std::function<void(std::chrono::milliseconds)> on_overrun) {
  watch_ = std::jthread([this, budget, on_overrun = std::move(on_overrun)](std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, stop, budget, [this] { return done_; }) || stop.stop_requested()) return;
    lock.unlock();
    if (on_overrun) on_overrun(budget);
  });
}

StartupBudget::~StartupBudget() { Done(); }

void StartupBudget::Done() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  // The join is skipped when Done runs on the watch thread itself, because a thread cannot join
  // itself.
  if (watch_.joinable() && watch_.get_id() != std::this_thread::get_id()) watch_.join();
}

}  // namespace kolu::app
