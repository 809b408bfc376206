#pragma once
// Collapses concurrent calls for one key into one run: the first caller (the
// leader) runs the function, callers arriving while it runs wait and receive
// the same result, and once the run ends the key is free again. Nothing is
// cached beyond the run. An exception thrown by the function is captured once
// and rethrown in the leader and in every waiter of that run.

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace kolu::perf {

template <class K, class V, class Hash = std::hash<K>>
class Group {
 public:
  struct Outcome {
    Result<V> result;
    // True when the result went to more than one caller: always for a
    // waiter; for the leader when someone joined before the run ended.
    bool shared = false;
  };

  Outcome Do(const K& key, const std::function<Result<V>()>& fn) {
    if (!fn) return {Fail("perf: nil singleflight function"), false};
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->dups;
      lock.unlock();
      call->done.wait();
      if (call->crash) std::rethrow_exception(call->crash);
      return {call->result, true};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();
    Lead(key, call, fn);
    if (call->crash) std::rethrow_exception(call->crash);
    return {call->result, call->shared};  // a copy: waiters read it too
  }

  // Callers currently waiting on the running call for key (0 when none runs).
  int Waiting(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->dups;
  }

 private:
  struct Call {
    std::latch done{1};
    Result<V> result{Fail("perf: singleflight function called no result")};
    int dups = 0;
    bool shared = false;
    std::exception_ptr crash;
  };

  // Completes the call on every way out of Lead, also when the thread is
  // ended from inside the function (forced unwinding by pthread_exit).
  struct Completion {
    Group* group;
    const K& key;
    const std::shared_ptr<Call>& call;
    bool finished = false;
    ~Completion() {
      if (!finished) {
        call->result = Fail("perf: singleflight function called thread exit without returning");
      }
      {
        std::lock_guard lock(group->mu_);
        call->shared = call->dups > 0;
        auto it = group->calls_.find(key);
        if (it != group->calls_.end() && it->second == call) group->calls_.erase(it);
      }
      call->done.count_down();
    }
  };

  // The sanitizer misreads the binding of the forced-unwind catch (a thread
  // being ended carries no ordinary exception object), hence the attribute.
  __attribute__((no_sanitize("undefined"))) void Lead(const K& key, const std::shared_ptr<Call>& call,
                                                      const std::function<Result<V>()>& fn) {
    Completion completion{this, key, call};
    try {
      call->result = fn();
      completion.finished = true;
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is ending; the completion reports it
    } catch (...) {
      call->crash = std::current_exception();
      completion.finished = true;
    }
  }

  mutable std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<Call>, Hash> calls_;
};

}  // namespace kolu::perf
