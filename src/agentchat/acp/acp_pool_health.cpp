// The pool's health side: probes, evictions, in-place restarts and the
// breakers that bound them.

#include <algorithm>
#include <set>
#include <tuple>

#include "agentchat/acp/acp_pool.h"

namespace kolu::agentchat::acp {
namespace {

using Clock = std::chrono::steady_clock;

// alive false means the process or its link is gone; hung means alive but unable to answer,
// including having no client. err is set on every failure and triggers eviction.
struct ProbeResult {
  bool alive = false;
  bool hung = false;
  std::optional<Error> err;
};

ProbeResult ProbeWorker(const CallContext& ctx, ACPProcess* proc, std::chrono::nanoseconds timeout) {
  if (proc == nullptr || !proc->Alive()) return {false, false, Error(std::string(kWorkerDeadText))};
  if (proc->Client() == nullptr) return {true, true, Error(std::string(kWorkerNoClientText))};
  CallContext bounded = ctx;
  const auto limit = Clock::now() + timeout;
  // The probe deadline is the earlier of the caller's deadline and now plus the timeout: with a 2s
  // timeout and a caller deadline 10s away, the probe gets 2s.
  if (!bounded.deadline || *bounded.deadline > limit) bounded.deadline = limit;
  // The reply's content is not examined: answering at all is the sign of life.
  auto reply = proc->Client()->Health(bounded);
  if (!reply) return {true, true, reply.error()};
  return {true, false, std::nullopt};
}

}  // namespace

bool ACPConnectionPool::OnUnhealthyLocked(const Key& key, Clock::time_point now, std::string_view message) {
  // The key's breaker is created on first use, and breakers_ never drops entries, so every key
  // once reported keeps its breaker.
  return breakers_[key].OnUnhealthy(breaker_policy_, now, message);
}

void ACPConnectionPool::NoteRecycleFailure(const Key& key, const Error& err) {
  // Takes mu_ itself, so callers must not already hold it.
  std::lock_guard lk(mu_);
  breakers_[key].OnRestartFailed(breaker_policy_, Now(), err.Message());
}

// Starts outside the lock and stores under it. A start error, a null process or one already dead
// counts as a failed restart on the key's breaker.
Status ACPConnectionPool::Recycle(const CallContext& ctx, const Key& key, const ACPTarget& target) {
  ACPTarget start_target{target.Name, target.Path.empty() ? key.path : target.Path, target.Args};
  auto started = options_.Start(ctx, start_target, key.cwd);
  if (!started || !*started || !(*started)->Alive()) {
    // A successful result that is null or dead gets the fixed dead-after-restart error; only a
    // non-null process is closed.
    Error err = started ? Error(std::string(kRecycledDeadText)) : started.error();
    if (started && *started) CloseWorker(*started);
    NoteRecycleFailure(key, err);
    return Fail(err);
  }
  std::shared_ptr<ACPProcess> proc = *started;
  // refused holds the reason the new worker cannot be stored; the worker is then closed after the
  // lock is released.
  std::optional<Error> refused;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      refused = Error(std::string(kPoolClosedText));
    } else if (auto it = warm_.find(key); (it != warm_.end() && it->second.proc->Alive()) || cold_.contains(key)) {
      // An acquisition was faster: its worker stays, ours goes.
      refused = Error(std::string(kWorkerAlreadyRunningText));
    } else {
      // Idle until a conversation claims it; unclaimed, the sweep closes it after the idle period.
      warm_[key] = Warm{proc, Now(), 0, start_target};
    }
  }
  if (refused) {
    CloseWorker(proc);
    return Fail(*refused);
  }
  return {};
}

std::vector<std::string> ACPConnectionPool::EvictWorker(const Key& key, const std::shared_ptr<ACPProcess>& proc) {
  std::vector<std::string> lost;
  {
    std::lock_guard lk(mu_);
    // The warm entry is removed only if it still holds this process, so a replacement already
    // stored for the key is left alone.
    if (auto it = warm_.find(key); it != warm_.end() && it->second.proc == proc) warm_.erase(it);
    if (proc) {
      // Every binding to this process is removed, and its conversation id is returned for the
      // report.
      for (auto it = bindings_.begin(); it != bindings_.end();) {
        if (it->second.proc == proc) {
          lost.push_back(it->first);
          it = bindings_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Closing the process ends the sessions of the removed bindings.
  if (proc) CloseWorker(proc);
  return lost;
}

std::vector<ACPWorkerHealth> ACPConnectionPool::HealthCheck(const CallContext& ctx) {
  struct Probe {
    Key key;
    std::shared_ptr<ACPProcess> proc;
    ACPTarget target;
    int refs = 0;
  };
  std::vector<Probe> probes;
  Clock::time_point now;
  std::chrono::nanoseconds timeout;
  {
    // warm_ is copied under the lock and each worker probed one after another without it, so a
    // slow probe does not block acquisitions; now is taken once for every breaker observation of
    // this run.
    std::lock_guard lk(mu_);
    if (closed_) return {};
    now = Now();
    timeout = probe_timeout_;
    for (const auto& [key, w] : warm_) probes.push_back({key, w.proc, w.target, w.refs});
  }

  std::vector<ACPWorkerHealth> rows;
  std::set<Key> probed;
  for (const auto& p : probes) {
    probed.insert(p.key);
    ACPWorkerHealth row;
    row.TargetPath = p.key.path;
    row.Cwd = p.key.cwd;
    row.Bound = p.refs;
    if (p.proc) row.Session = p.proc->SessionID();
    ProbeResult probe = ProbeWorker(ctx, p.proc.get(), timeout);
    row.Alive = probe.alive;
    row.Hung = probe.hung;
    row.Healthy = !probe.err;
    if (probe.err) {
      row.LastError = probe.err->Message();
      // A failed probe evicts the worker and its bindings at once, and the lost conversations are
      // listed in the row.
      row.Conversations = EvictWorker(p.key, p.proc);
      row.Evicted = true;
      ACPTarget restart_target = p.target;
      bool restart = false;
      {
        std::lock_guard lk(mu_);
        ACPBreaker& breaker = breakers_[p.key];
        // A target with a path refreshes the breaker's remembered one; otherwise the remembered
        // target is used for the restart.
        if (!p.target.Path.empty()) {
          breaker.target = p.target;
        } else if (!breaker.target.Path.empty()) {
          restart_target = breaker.target;
        }
        restart = OnUnhealthyLocked(p.key, now, row.LastError);
        row.Circuit = std::string(breaker.StateText());
      }
      if (restart) {
        auto recycled = Recycle(ctx, p.key, restart_target);
        row.Recycled = recycled.has_value();
        if (!recycled) row.LastError = recycled.error().Message();
        // Recycle may change the breaker's state, so it is read again after the restart attempt.
        row.Circuit = CircuitState(p.key.path, p.key.cwd);
      }
    } else {
      std::lock_guard lk(mu_);
      // A healthy probe only updates a breaker that already exists; none is created for a key that
      // has never been unhealthy.
      if (auto it = breakers_.find(p.key); it != breakers_.end()) {
        it->second.OnHealthy();
        row.Circuit = std::string(it->second.StateText());
      }
    }
    rows.push_back(std::move(row));
  }

  // Keys whose worker is gone while their breaker holds restarts back.
  std::vector<Key> absent;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, breaker] : breakers_) {
      // A key whose breaker is not closed and that had no warm worker this run gets its own row
      // and another unhealthy observation, so its restart is retried once the breaker allows.
      if (!probed.contains(key) && breaker.GetState() != ACPBreaker::State::kClosed) absent.push_back(key);
    }
  }
  for (const auto& key : absent) {
    ACPWorkerHealth row;
    row.TargetPath = key.path;
    row.Cwd = key.cwd;
    row.LastError = std::string(kWorkerAbsentText);
    ACPTarget restart_target;
    bool restart = false;
    {
      std::lock_guard lk(mu_);
      ACPBreaker& breaker = breakers_[key];
      restart_target = breaker.target;
      restart = OnUnhealthyLocked(key, now, kWorkerAbsentText);
      row.Circuit = std::string(breaker.StateText());
      if (!breaker.LastError().empty()) row.LastError = breaker.LastError();
    }
    if (restart) {
      // With no remembered target, the restart runs the key's path with no name and no arguments.
      if (restart_target.Path.empty()) restart_target = ACPTarget{"", key.path, {}};
      auto recycled = Recycle(ctx, key, restart_target);
      row.Recycled = recycled.has_value();
      row.Evicted = true;
      if (!recycled) row.LastError = recycled.error().Message();
      row.Circuit = CircuitState(key.path, key.cwd);
    }
    rows.push_back(std::move(row));
  }

  // Rows are sorted by path and then folder, whatever order the probes ran in.
  std::sort(rows.begin(), rows.end(), [](const ACPWorkerHealth& a, const ACPWorkerHealth& b) {
    return std::tie(a.TargetPath, a.Cwd) < std::tie(b.TargetPath, b.Cwd);
  });
  return rows;
}

void ACPConnectionPool::SetHealthPolicy(const ACPHealthPolicy& policy) {
  std::lock_guard lk(mu_);
  // Only positive values change the policy; a zero or negative field keeps the current setting.
  if (policy.FailureThreshold > 0) breaker_policy_.fail_n = policy.FailureThreshold;
  if (policy.FailureWindow > std::chrono::nanoseconds::zero()) breaker_policy_.fail_window = policy.FailureWindow;
  if (policy.Cooldown > std::chrono::nanoseconds::zero()) breaker_policy_.cooldown = policy.Cooldown;
  if (policy.ProbeTimeout > std::chrono::nanoseconds::zero()) probe_timeout_ = policy.ProbeTimeout;
}

std::string ACPConnectionPool::CircuitState(const std::string& path, const std::string& cwd) const {
  std::lock_guard lk(mu_);
  // A key with no breaker reports "closed", and unlike OnUnhealthyLocked this lookup creates none.
  auto it = breakers_.find(Key{path, cwd});
  return it == breakers_.end() ? std::string("closed") : std::string(it->second.StateText());
}

}  // namespace kolu::agentchat::acp
