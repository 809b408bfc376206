/*
 * Lets a running turn block on a question to the user while another thread settles it, and queues
 * messages the user types during a turn. Ask registers a shared Waiter under a fresh ID, calls the
 * pending callback outside the gate lock, then sleeps on the waiter's own mutex until Complete
 * stores a result or the stop token fires. Answer and Cancel both end in Complete, which first
 * takes the waiter out of the map. SteerInbox is a mutex-guarded list of trimmed messages that
 * Drain empties in one step.
 */
#include "agentchat/tools/questions.h"

#include <condition_variable>
#include <optional>
#include <utility>

#include "agentchat/store/records.h"
#include "base/text.h"

namespace kolu::agentchat {

struct UserQuestionGate::Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<std::string>> result;
};

namespace {
std::unexpected<Error> Canceled() { return Fail("context canceled", base::kCanceled); }
}  // namespace

Result<std::string> UserQuestionGate::Ask(std::stop_token stop, std::string_view question,
                                          const std::vector<std::string>& options) {
  UserQuestionRequest req{NewID(), std::string(base::TrimSpace(question)), options};
  auto waiter = std::make_shared<Waiter>();
  std::function<void(const UserQuestionRequest&)> cb;
  {
    std::lock_guard lock(mu_);
    waiters_[req.ID] = waiter;
    cb = on_pending_;
  }
  // The callback runs after mu_ is released, so it may call Answer or Cancel itself; a result
  // stored before the wait starts is still seen by the predicate.
  if (cb) cb(req);
  std::unique_lock lock(waiter->mu);
  // This wait returns early when stop is requested, leaving result empty.
  waiter->cv.wait(lock, stop, [&] { return waiter->result.has_value(); });
  if (!waiter->result) {
    // Complete locks waiter->mu, so it must be released before Cancel or this thread would
    // deadlock on itself.
    lock.unlock();
    Cancel(req.ID);
    return Canceled();
  }
  return *waiter->result;
}

bool UserQuestionGate::Complete(std::string_view id, Result<std::string> result) {
  if (id.empty()) return false;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(std::string(id));
    if (it == waiters_.end()) return false;
    waiter = it->second;
    // Erasing under mu_ lets each ID be settled once; a later Answer or Cancel for it returns
    // false.
    waiters_.erase(it);
  }
  {
    std::lock_guard lock(waiter->mu);
    waiter->result = std::move(result);
  }
  waiter->cv.notify_all();
  return true;
}

bool UserQuestionGate::Answer(std::string_view id, std::string_view answer) {
  return Complete(id, std::string(base::TrimSpace(answer)));
}

bool UserQuestionGate::Cancel(std::string_view id) { return Complete(id, Canceled()); }

void UserQuestionGate::SetOnPending(std::function<void(const UserQuestionRequest&)> cb) {
  std::lock_guard lock(mu_);
  on_pending_ = std::move(cb);
}

void SteerInbox::Push(std::string_view message) {
  const std::string_view m = base::TrimSpace(message);
  if (m.empty()) return;
  std::lock_guard lock(mu_);
  items_.emplace_back(m);
}

std::vector<std::string> SteerInbox::Drain() {
  std::lock_guard lock(mu_);
  return std::exchange(items_, {});
}

size_t SteerInbox::Len() {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace kolu::agentchat
