/*
 * Keeps one started ACP worker per (program path, folder) key and hands out leases that pair it
 * with a per-conversation session. AcquireForConversation reuses or drops a conversation's binding
 * and gets a worker from AcquireWarm. AcquireWarm reuses a live warm entry, waits on a start
 * already in flight for the key, or starts one itself outside the lock. Reference counts in warm_
 * follow the bindings, and ReleaseWarm closes a worker only when it is unreferenced and dead or
 * the pool is closed. A background thread runs Sweep to close idle and dead workers, restarting
 * dead ones when the key's breaker allows; mu_ guards every map, and processes are closed and
 * callbacks run after it is released.
 */
#include "agentchat/acp/acp_pool.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kolu::agentchat::acp {
namespace {

using Clock = std::chrono::steady_clock;

// Default Start: launches the agent program, shares it, and runs the ACP handshake; if the
// handshake fails the process is closed before the error is returned, so no uninitialized worker
// stays running.
Result<std::shared_ptr<ACPProcess>> StartWorker(const CallContext& ctx, const ACPTarget& target,
                                                const std::string& cwd) {
  auto proc = ACPProcess::StartACP(ctx, target.Path, target.Args, cwd);
  if (!proc) return Fail(proc.error());
  std::shared_ptr<ACPProcess> shared(std::move(*proc));
  if (auto st = shared->EnsureInitialized(ctx); !st) {
    shared->Close();
    return Fail(st.error());
  }
  return shared;
}

}  // namespace

std::unique_ptr<ACPConnectionPool> ACPConnectionPool::New(ACPPoolOptions options) {
  return std::unique_ptr<ACPConnectionPool>(new ACPConnectionPool(std::move(options)));
}

ACPConnectionPool::ACPConnectionPool(ACPPoolOptions options) : options_(std::move(options)) {
  // A non-positive IdleTTL falls back to ten minutes, since both the sweep period and the idle
  // test derive from it.
  if (options_.IdleTTL <= std::chrono::nanoseconds::zero()) options_.IdleTTL = std::chrono::minutes(10);
  if (!options_.Start) options_.Start = StartWorker;
  breaker_policy_ = {options_.FailN, options_.FailWindow, options_.Cooldown};
  probe_timeout_ =
      options_.ProbeTimeout > std::chrono::nanoseconds::zero() ? options_.ProbeTimeout : std::chrono::seconds(2);
  // The sweep period is half the idle TTL but never under one second: the default ten minutes
  // gives five, while a 100ms TTL gives one second.
  const auto period = std::max<std::chrono::nanoseconds>(options_.IdleTTL / 2, std::chrono::seconds(1));
  // The wait predicate always returns false, so the wait ends only on timeout or on a stop request
  // through the jthread's token; after each timeout the loop runs Sweep, and it exits once stop is
  // requested. The local mutex and condition variable exist only to make that wait interruptible.
  sweep_ = std::jthread([this, period](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lk(m);
    while (!wake.wait_for(lk, st, period, [] { return false; }) && !st.stop_requested()) Sweep(st);
  });
}

// The clock is injectable through options, so idle expiry and breaker windows can be driven
// without real time passing.
Clock::time_point ACPConnectionPool::Now() const { return options_.Now ? options_.Now() : Clock::now(); }

ACPConnectionPool::~ACPConnectionPool() { CloseAll(); }

// The pid is read before Close so OnWorkerClosed can still report which process went.
void ACPConnectionPool::CloseWorker(const std::shared_ptr<ACPProcess>& proc) {
  if (!proc) return;
  const pid_t pid = proc->Pid();
  proc->Close();
  if (options_.OnWorkerClosed) options_.OnWorkerClosed(pid);
}

// Returns nothing when the key has no warm worker or it is still alive; a dead one is removed from
// warm_ and handed back so the caller can report and close it after unlocking.
std::optional<std::pair<ACPTarget, std::shared_ptr<ACPProcess>>> ACPConnectionPool::TakeDeadLocked(const Key& key) {
  auto it = warm_.find(key);
  if (it == warm_.end() || it->second.proc->Alive()) return std::nullopt;
  auto out = std::pair{it->second.target, it->second.proc};
  warm_.erase(it);
  return out;
}

// OnCrash receives the exit code before CloseWorker closes the process.
void ACPConnectionPool::ReportCrash(const ACPTarget& target, const std::string& cwd,
                                    const std::shared_ptr<ACPProcess>& proc) {
  if (options_.OnCrash) options_.OnCrash(target, cwd, proc->ExitCode());
  CloseWorker(proc);
}

// Loops until it can return: each pass takes the lock again because the maps can change while it
// is released for reporting, waiting or starting.
Result<std::shared_ptr<ACPProcess>> ACPConnectionPool::AcquireWarm(const CallContext& ctx, const Key& key,
                                                                   const ACPTarget& target) {
  for (;;) {
    std::unique_lock lk(mu_);
    if (closed_) return Fail(std::string(kPoolClosedText));
    // A dead warm worker is reported and closed outside the lock, then the loop retries, which
    // leads to a fresh start for the key.
    if (auto dead = TakeDeadLocked(key)) {
      lk.unlock();
      ReportCrash(dead->first, key.cwd, dead->second);
      continue;
    }
    if (auto it = warm_.find(key); it != warm_.end()) {
      // Each worker AcquireWarm returns carries one added reference, to be given back by one
      // ReleaseWarm.
      ++it->second.refs;
      it->second.last_used = Now();
      return it->second.proc;
    }
    // Another caller is already starting this key: wait for its ColdStart instead of launching a
    // second process, then loop to take the new warm entry or try again.
    if (auto it = cold_.find(key); it != cold_.end()) {
      auto start = it->second;
      if (auto err = ctx.Ended()) return Fail(*err);
      lk.unlock();  // a stop callback may run at once and take the lock
      // The callback takes and drops mu_ before notifying, so the notify cannot fall between the
      // predicate check and the wait; the callback is deregistered when wake leaves scope.
      std::stop_callback wake(ctx.stop, [this] {
        { std::lock_guard g(mu_); }
        cv_.notify_all();
      });
      lk.lock();
      auto ready = [&] { return start->done || ctx.stop.stop_requested(); };
      if (ctx.deadline) {
        cv_.wait_until(lk, *ctx.deadline, ready);
      } else {
        cv_.wait(lk, ready);
      }
      // The wait ended without the start finishing, so the caller's stop or deadline ended it;
      // that reason is returned, with a timeout error when Ended reports none.
      if (!start->done) return Fail(ctx.Ended().value_or(Error("context deadline exceeded", base::kTimeout)));
      // The starter's error is shared, so one failed start fails every caller that was waiting on
      // it.
      if (start->err) return Fail(*start->err);
      continue;
    }
    // Registering the ColdStart before unlocking makes concurrent callers for this key wait
    // instead of starting their own process.
    auto start = std::make_shared<ColdStart>();
    cold_[key] = start;
    lk.unlock();
    auto proc = options_.Start(ctx, target, key.cwd);
    lk.lock();
    // The entry is erased and done set under the lock before notifying, so waiters find either the
    // warm worker or the error; CloseAll also waits for cold_ to drain.
    cold_.erase(key);
    start->done = true;
    std::shared_ptr<ACPProcess> to_close;
    Result<std::shared_ptr<ACPProcess>> out = proc;
    if (!proc) {
      start->err = proc.error();
    } else if (closed_) {
      to_close = *proc;
      start->err = Error(std::string(kPoolClosedText));
      out = Fail(*start->err);
    } else {
      ACPTarget t = target;
      // The stored target keeps the key's path when the given one lacks it, so later restarts know
      // what to run.
      if (t.Path.empty()) t.Path = key.path;
      // A new entry starts with one reference, held by this caller.
      warm_[key] = Warm{*proc, Now(), 1, t};
    }
    lk.unlock();
    cv_.notify_all();
    if (to_close) CloseWorker(to_close);
    return out;
  }
}

void ACPConnectionPool::ReleaseWarm(const Key& key, const std::shared_ptr<ACPProcess>& proc) {
  std::unique_lock lk(mu_);
  auto it = warm_.find(key);
  // A process that warm_ no longer holds under this key is closed directly, since nothing else in
  // the pool tracks it.
  if (it == warm_.end() || it->second.proc != proc) {
    lk.unlock();
    CloseWorker(proc);
    return;
  }
  --it->second.refs;
  it->second.last_used = Now();
  // A live worker with no references stays warm for reuse until the sweep finds it idle; only a
  // dead one, or any one in a closed pool, is closed here.
  if (it->second.refs <= 0 && (!proc->Alive() || closed_)) {
    warm_.erase(it);
    lk.unlock();
    CloseWorker(proc);
  }
}

Result<ACPConnectionPool::Lease> ACPConnectionPool::AcquireForConversation(const CallContext& ctx,
                                                                           const std::string& conversation,
                                                                           const std::string& cwd,
                                                                           const ACPTarget& target) {
  if (conversation.empty() || target.Path.empty()) {
    return Fail("agentchat: conversation id and target path are required", base::kInvalidArgument);
  }
  // The key is path and folder, not the conversation, so conversations on the same pair share one
  // worker.
  const Key key{target.Path, cwd};
  std::optional<Binding> stale;
  {
    std::lock_guard lk(mu_);
    if (auto it = bindings_.find(conversation); it != bindings_.end()) {
      // Same key and a live worker: the existing session is returned and no new ACP session is
      // made.
      if (it->second.key == key && it->second.proc->Alive()) return Lease{it->second.proc, it->second.session};
      stale = it->second;
      bindings_.erase(it);
    }
  }
  if (stale) {
    // The old session is closed with a notification rather than a call, so this acquisition does
    // not wait on the old worker; its session handler is then cleared and its reference given
    // back.
    if (stale->proc->Alive())
      (void)stale->proc->Client()->Link()->Notify("session/close", nlohmann::json{{"sessionId", stale->session}});
    stale->proc->Client()->HandleSessionRequests(stale->session, nullptr);
    ReleaseWarm(stale->key, stale->proc);
  }
  auto worker = AcquireWarm(ctx, key, target);
  if (!worker) return Fail(worker.error());
  auto session = (*worker)->Client()->NewSession(ctx, cwd);
  // If the session cannot be made, the reference AcquireWarm took is given back so the worker can
  // still be reaped.
  if (!session) {
    ReleaseWarm(key, *worker);
    return Fail(session.error());
  }
  {
    std::lock_guard lk(mu_);
    // CloseAll may have run during NewSession; then no binding is stored and the reference is
    // given back.
    if (!closed_) {
      bindings_[conversation] = Binding{*worker, *session, key};
      return Lease{*worker, *session};
    }
  }
  ReleaseWarm(key, *worker);
  return Fail(std::string(kPoolClosedText));
}

std::optional<ACPConnectionPool::Lease> ACPConnectionPool::BindingFor(const std::string& conversation) {
  std::lock_guard lk(mu_);
  auto it = bindings_.find(conversation);
  if (it == bindings_.end()) return std::nullopt;
  // last_used is refreshed only when warm_ still holds this very process, so a binding to an
  // evicted worker does not extend a replacement's idle time.
  if (auto w = warm_.find(it->second.key); w != warm_.end() && w->second.proc == it->second.proc)
    w->second.last_used = Now();
  return Lease{it->second.proc, it->second.session};
}

void ACPConnectionPool::ReleaseConversation(const CallContext& ctx, const std::string& conversation) {
  std::optional<Binding> b;
  {
    std::lock_guard lk(mu_);
    if (auto it = bindings_.find(conversation); it != bindings_.end()) {
      b = it->second;
      bindings_.erase(it);
    }
  }
  if (!b) return;
  // Unlike the stale-binding path, this waits for the session/close reply, bounded by the caller's
  // deadline or by five seconds when it has none.
  if (!b->session.empty() && b->proc->Alive()) {
    (void)b->proc->Client()->Link()->Call(
        ctx.deadline ? ctx : CallContext::WithTimeout(std::chrono::seconds(5), ctx.stop), "session/close",
        nlohmann::json{{"sessionId", b->session}});
  }
  // The handler is cleared and the reference given back whether or not the close call ran or
  // succeeded.
  b->proc->Client()->HandleSessionRequests(b->session, nullptr);
  ReleaseWarm(b->key, b->proc);
}

ACPPoolSnapshot ACPConnectionPool::Snapshot() const {
  ACPPoolSnapshot snap;
  std::lock_guard lk(mu_);
  snap.Conversations = static_cast<int>(bindings_.size());
  for (const auto& [key, w] : warm_) snap.Warm.push_back({key.path, key.cwd, w.proc->Alive(), w.refs});
  // WarmProcesses counts warm_ entries, including dead ones the sweep has not reached yet.
  snap.WarmProcesses = static_cast<int>(snap.Warm.size());
  return snap;
}

// Decides under the lock and acts after it: closing, crash reports and restarts call into
// processes and callbacks.
void ACPConnectionPool::Sweep(std::stop_token stop) {
  std::vector<std::shared_ptr<ACPProcess>> idle;
  std::vector<DeadWorker> dead;
  {
    std::lock_guard lk(mu_);
    const auto now = Now();
    for (auto it = warm_.begin(); it != warm_.end();) {
      if (!it->second.proc->Alive()) {
        ACPBreaker& breaker = breakers_[it->first];
        // The breaker keeps the last target that had a path, so a restart can still use it when
        // this entry lacks one.
        if (!it->second.target.Path.empty()) breaker.target = it->second.target;
        // The dead worker counts as one unhealthy observation for its key; the breaker's answer
        // decides whether it is restarted now.
        const bool restart = OnUnhealthyLocked(it->first, now, kWorkerDeadText);
        // Their conversations get a new session on their next acquisition.
        std::erase_if(bindings_, [&](const auto& b) { return b.second.proc == it->second.proc; });
        dead.push_back(
            {it->first, it->second.proc, breaker.target.Path.empty() ? it->second.target : breaker.target, restart});
        it = warm_.erase(it);
      } else if (it->second.refs <= 0 && now - it->second.last_used >= options_.IdleTTL) {
        idle.push_back(it->second.proc);
        it = warm_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& proc : idle) CloseWorker(proc);
  for (auto& d : dead) {
    ReportCrash(d.restart_target, d.key.cwd, d.proc);
    // The restart uses the sweep's stop token and no deadline, so CloseAll's stop request can cut
    // it short; its result is ignored because Recycle records a failure on the breaker itself.
    if (d.restart) (void)Recycle(CallContext{stop, std::nullopt}, d.key, d.restart_target);
  }
}

void ACPConnectionPool::CloseAll() {
  std::vector<std::shared_ptr<ACPProcess>> all;
  {
    std::lock_guard lk(mu_);
    // A second call returns at once because closed_ is already set.
    if (closed_) return;
    closed_ = true;
  }
  // A sweep in progress ends first; the stop also cuts short a restart it runs.
  sweep_.request_stop();
  // The join is skipped when CloseAll runs on the sweep thread itself, which cannot join itself.
  if (sweep_.joinable() && sweep_.get_id() != std::this_thread::get_id()) sweep_.join();
  {
    std::unique_lock lk(mu_);
    // Starts in flight finish and find the pool closed; they close their own worker.
    cv_.wait(lk, [&] { return cold_.empty(); });
    for (auto& [key, w] : warm_) all.push_back(w.proc);
    warm_.clear();
    // A bound process is also gathered, in case warm_ no longer holds it.
    for (auto& [id, b] : bindings_) all.push_back(b.proc);
    bindings_.clear();
  }
  // A process can appear in both warm_ and bindings_; sorting and removing duplicates closes each
  // once, so OnWorkerClosed fires once per process.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (auto& proc : all) CloseWorker(proc);
}

}  // namespace kolu::agentchat::acp
