/*
 * Implements the per-key breaker. Failure times are pruned to the policy window, reaching fail_n
 * opens it, and after the cooldown an unhealthy observation moves it to half_open and lets one
 * restart through.
 */
#include "agentchat/acp/acp_health.h"

#include <algorithm>

namespace kolu::agentchat::acp {

std::string_view ACPBreaker::StateText() const {
  switch (state_) {
    case State::kOpen:
      return "open";
    case State::kHalfOpen:
      return "half_open";
    case State::kClosed:
      break;
  }
  return "closed";
}

void ACPBreaker::Open(TimePoint now) {
  state_ = State::kOpen;
  opened_at_ = now;
  failures_.clear();
}

void ACPBreaker::CountFailure(const Policy& policy, TimePoint now) {
  if (policy.fail_window > std::chrono::nanoseconds::zero()) {
    const TimePoint oldest = now - policy.fail_window;
    // With a 60 s window, failures at 0, 10, 20, 30 and 40 s are all kept and the fifth opens;
    // failures 61 s apart leave only one each time.
    std::erase_if(failures_, [&](TimePoint t) { return t < oldest; });
  }
  failures_.push_back(now);
  if (policy.fail_n > 0 && failures_.size() >= static_cast<size_t>(policy.fail_n)) Open(now);
}

bool ACPBreaker::OnUnhealthy(const Policy& policy, TimePoint now, std::string_view message) {
  if (!message.empty()) last_error_ = std::string(message);
  switch (state_) {
    case State::kOpen:
      // Opened at 0 s with a 30 s cooldown, 29 s still refuses and 30 s goes half open.
      if (policy.cooldown > std::chrono::nanoseconds::zero() && now - opened_at_ < policy.cooldown) return false;
      state_ = State::kHalfOpen;
      return true;
    case State::kHalfOpen:
      Open(now);
      return false;
    case State::kClosed:
      break;
  }
  CountFailure(policy, now);
  // A closed key restarts unless this failure just opened it.
  return state_ == State::kClosed;
}

void ACPBreaker::OnRestartFailed(const Policy& policy, TimePoint now, std::string_view message) {
  last_error_ = std::string(message);
  if (state_ == State::kHalfOpen) {
    Open(now);
    return;
  }
  // An open breaker stays open and collects failures; reaching the threshold
  // again moves its opening time on.
  CountFailure(policy, now);
}

void ACPBreaker::OnHealthy() {
  state_ = State::kClosed;
  failures_.clear();
  opened_at_ = {};
  last_error_.clear();
}

}  // namespace kolu::agentchat::acp
