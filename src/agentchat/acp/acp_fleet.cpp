/*
 * Runs several ACP turns at once under a concurrency limit and keeps a per-worker state that hooks
 * and callers can read. Run registers every spec as pending under mu_, then starts one thread per
 * spec; each thread waits for a free place in RunState and then calls RunOne, which gets a
 * provider (the NewProvider hook or a pool lease), streams one prompt and records the outcome.
 * Every state change goes through Update, which releases mu_ before EmitUpdate hands a fresh
 * snapshot to OnUpdate under emit_mu_. The caller's stop and the deadline timer share one stop
 * source in RunState, and each worker's own stop is linked to it. While a worker runs, its entries
 * in cancels_ and sessions_ let CancelWorker and SteerWorker reach it.
 */
#include "agentchat/acp/acp_fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/text.h"

namespace kolu::agentchat::acp {
namespace {

using Clock = std::chrono::steady_clock;

// Lower ranks are preferred. The name is lowercased before lookup, so case does not matter, and a
// name not in the table gets 99, after all listed ones.
int PreferenceRank(const std::string& name) {
  static const std::map<std::string, int> kRanks = {
      {"brisel-v1", 0}, {"grok", 1}, {"brisel", 2}, {"claude", 3}, {"agy", 4}, {"opencode", 5}, {"gemini", 6},
  };
  auto it = kRanks.find(base::ToLowerASCII(name));
  return it == kRanks.end() ? 99 : it->second;
}

// The codes kCanceled and kTimeout let RunOne tell a cancel from a run deadline with Is.
Error Canceled() { return Error("context canceled", base::kCanceled); }
Error DeadlineExceeded() { return Error("context deadline exceeded", base::kTimeout); }

// The cancel handle of one running worker; CancelWorker may call it after the
// worker has finished, so it owns what it touches.
struct WorkerControl {
  std::stop_source stop;
  std::atomic<bool> cancelled{false};
};

}  // namespace

std::vector<ACPTarget> DiscoverPreferredWorkers(const LookPathFn& look_path) {
  auto found = DiscoverACP(look_path);
  // A stable sort keeps discovery order among equal ranks, so two unranked agents stay in the
  // order DiscoverACP returned them.
  std::stable_sort(found.begin(), found.end(), [](const ACPTarget& a, const ACPTarget& b) {
    return PreferenceRank(a.Name) < PreferenceRank(b.Name);
  });
  return found;
}

// The run's context: ended by the caller's stop or by its deadline, and the
// places of the concurrency limit.
struct MultiACPOrchestrator::RunState {
  // One stop source for the whole run: both the caller's stop and the timer request it, and
  // waiting workers wake on it.
  std::stop_source stop;
  std::optional<Clock::time_point> deadline;
  // These flags record which cause ended the run, since the stop source alone does not say.
  std::atomic<bool> caller_stopped{false};
  std::atomic<bool> deadline_hit{false};
  std::mutex mu;
  std::condition_variable_any cv;
  // Unused places under the limit, guarded by mu; Run sets it before any worker starts.
  int free = 0;

  // The run context's error once it has ended.
  std::optional<Error> Ended() const {
    // The caller's stop is checked first, so when both causes happened the error is the cancel.
    if (caller_stopped) return Canceled();
    if (deadline_hit) return DeadlineExceeded();
    return std::nullopt;
  }
};

// The caller must hold mu_. Workers are copied in order_, and ids without a state are skipped.
MultiACPFleetSnapshot MultiACPOrchestrator::SnapshotLocked() const {
  MultiACPFleetSnapshot snap;
  for (const auto& id : order_) {
    auto it = states_.find(id);
    if (it == states_.end()) continue;
    snap.Workers.push_back(it->second);
    const std::string& s = it->second.Status;
    if (s == kWorkerRunning) ++snap.Running;
    if (s == kWorkerCompleted) ++snap.Completed;
    if (s == kWorkerFailed) ++snap.Failed;
    if (s == kWorkerCancelled) ++snap.Cancelled;
  }
  return snap;
}

MultiACPFleetSnapshot MultiACPOrchestrator::Snapshot() const {
  std::lock_guard lk(mu_);
  return SnapshotLocked();
}

void MultiACPOrchestrator::EmitUpdate() {
  // Two workers' reports must not pass each other between the snapshot and the call: a
  // stale picture delivered last would stay on screen until the next change.
  std::lock_guard emit(emit_mu_);
  // Snapshot takes mu_ while emit_mu_ is held; Update releases mu_ before calling here, so the two
  // locks are only ever taken in this order.
  if (OnUpdate) OnUpdate(Snapshot());
}

// For an unknown id the change is dropped and no update is sent.
void MultiACPOrchestrator::Update(const std::string& id, const std::function<void(MultiACPWorkerState&)>& change) {
  {
    std::lock_guard lk(mu_);
    auto it = states_.find(id);
    if (it == states_.end()) return;
    change(it->second);
  }
  EmitUpdate();
}

void MultiACPOrchestrator::FinishWorker(const std::string& id, std::string_view status,
                                        const std::optional<Error>& err) {
  Update(id, [&](MultiACPWorkerState& s) {
    s.Status = std::string(status);
    s.FinishedAt = base::Now();
    s.ActiveTools.clear();
    // Error is set only when one is given, so completing does not overwrite an earlier message.
    if (err) s.Error = err->Message();
  });
}

MultiACPRunResult MultiACPOrchestrator::Run(const CallContext& ctx, const std::vector<MultiACPWorkerSpec>& specs) {
  // No specs: nothing is reported, and the previous run's order_ stays in place.
  if (specs.empty()) return {};
  std::vector<MultiACPWorkerSpec> listed;
  {
    std::lock_guard lk(mu_);
    // Only order_ is cleared; states_ keeps earlier runs' entries, but snapshots walk order_, so
    // just this run's workers appear and a reused id is overwritten.
    order_.clear();
    std::set<std::string> seen;
    for (size_t i = 0; i < specs.size(); ++i) {
      MultiACPWorkerSpec spec = specs[i];
      // A blank id takes the 1-based position: the third spec becomes "worker-3". Naming comes
      // before the duplicate check, so an explicit "worker-2" clashes with a blank second spec.
      if (base::TrimSpace(spec.ID).empty()) spec.ID = fmt::format("worker-{}", i + 1);
      if (!seen.insert(spec.ID).second) {
        // Returns before any worker starts and without an update; the snapshot holds only the
        // specs registered before the duplicate.
        return {SnapshotLocked(), Fail(fmt::format("agentchat: duplicate worker id {}", base::Quote(spec.ID)))};
      }
      order_.push_back(spec.ID);
      MultiACPWorkerState state;
      state.ID = spec.ID;
      state.Role = spec.Role;
      state.TargetName = spec.Target.Name;
      state.Branch = spec.Branch;
      state.Cwd = spec.Cwd;
      state.Status = std::string(kWorkerPending);
      states_[spec.ID] = std::move(state);
      listed.push_back(std::move(spec));
    }
  }
  // One update shows every worker as pending before any thread starts.
  EmitUpdate();

  RunState run;
  run.deadline = ctx.deadline;
  const int n = static_cast<int>(listed.size());
  // For example, 5 specs with MaxConcurrency 2 give 2 places, while 0 or 10 give 5.
  run.free = MaxConcurrency <= 0 || MaxConcurrency > n ? n : MaxConcurrency;
  // Registered on a stop already requested, the callback runs at once. caller_stopped is set
  // before the stop request, so woken workers read the right cause from Ended.
  std::stop_callback forward(ctx.stop, [&run] {
    run.caller_stopped = true;
    run.stop.request_stop();
  });
  std::jthread deadline_timer;
  if (run.deadline) {
    deadline_timer = std::jthread([&run](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is never true, so the wait ends only at the deadline or when the timer's own
      // token is stopped. The wait then returns false, and the stop_requested check tells the two
      // apart so that an early stop does not mark the deadline.
      if (cv.wait_until(lk, st, *run.deadline, [] { return false; }) || st.stop_requested()) return;
      run.deadline_hit = true;
      run.stop.request_stop();
    });
  }

  std::vector<std::jthread> tasks;
  tasks.reserve(listed.size());
  for (const auto& spec : listed) {
    // spec is copied into each thread; run stays valid by reference because every thread is joined
    // before Run returns.
    tasks.emplace_back([this, &run, spec] {
      bool placed = false;
      {
        std::unique_lock lk(run.mu);
        // The wait returns false when the run stops before a place frees up; the worker then ends
        // as cancelled with the run's error.
        placed = run.cv.wait(lk, run.stop.get_token(), [&] { return run.free > 0; });
        if (placed) --run.free;
      }
      if (!placed) {
        FinishWorker(spec.ID, kWorkerCancelled, run.Ended().value_or(Canceled()));
        return;
      }
      try {
        RunOne(run, spec);
      } catch (const std::exception& e) {
        FinishWorker(spec.ID, kWorkerFailed, Error(std::string("agentchat: acp worker crashed: ") + e.what()));
      }
      {
        std::lock_guard lk(run.mu);
        ++run.free;
      }
      // Gives the place back and wakes one waiting worker.
      run.cv.notify_one();
    });
  }
  for (auto& t : tasks) t.join();
  // Assigning an empty jthread stops and joins the timer, so it never outlives run.
  deadline_timer = {};

  MultiACPRunResult out{Snapshot(), {}};
  // Only failures fail the result: with 1 failed of 3 workers the message is "1 of 3 ACP worker(s)
  // failed", and cancellations alone leave it successful.
  if (out.Snapshot.Failed > 0) {
    out.Result =
        Fail(fmt::format("agentchat: {} of {} ACP worker(s) failed", out.Snapshot.Failed, out.Snapshot.Workers.size()));
  }
  return out;
}

Result<MultiACPOrchestrator::WorkerProvider> MultiACPOrchestrator::MakeProvider(
    const MultiACPWorkerSpec& spec, std::stop_token stop, std::optional<Clock::time_point> deadline,
    ProgressFn progress, SummaryFn summary, bool* pooled) {
  // The hook takes precedence over the pool and leaves pooled false, so RunOne releases nothing.
  if (NewProvider) return NewProvider(stop, spec, std::move(progress), std::move(summary));
  if (!Pool) return Fail("agentchat: nil acp pool");
  // The lease is keyed "fleet:<id>"; RunOne releases the same key.
  auto lease = Pool->AcquireForConversation(CallContext{stop, deadline}, "fleet:" + spec.ID, spec.Cwd, spec.Target);
  if (!lease) return Fail(lease.error());
  *pooled = true;
  auto provider = std::make_shared<ACPProvider>();
  provider->Process = lease->Process;
  provider->SessionID = lease->SessionID;
  provider->Cwd = spec.Cwd;
  provider->Model = spec.Model;
  provider->Effort = spec.Effort;
  const std::string_view mode = base::TrimSpace(spec.PermissionMode);
  provider->PermissionMode = mode.empty() ? std::string("default") : std::string(mode);
  provider->Approvals = Approvals;
  provider->IdleTimeout =
      spec.IdleTimeout > std::chrono::nanoseconds::zero() ? spec.IdleTimeout : std::chrono::seconds(90);
  provider->ComboRouter = spec.ComboRouter;
  provider->PromptMeta = spec.PromptMeta;
  provider->OnBriselProgress = std::move(progress);
  provider->OnTurnSummary = std::move(summary);
  // The client lives as long as its process.
  std::shared_ptr<ACPClient> client(lease->Process, lease->Process->Client());
  return WorkerProvider{std::move(provider), std::move(client), lease->SessionID};
}

void MultiACPOrchestrator::RunOne(RunState& run, const MultiACPWorkerSpec& spec) {
  const std::string id = spec.ID;
  auto control = std::make_shared<WorkerControl>();
  // The run's stop reaches this worker, while a cancel of this worker stops only its own control.
  std::stop_callback link(run.stop.get_token(), [control] { control->stop.request_stop(); });
  {
    std::lock_guard lk(mu_);
    // The entry captures the shared control, so calling it after the worker has finished still
    // touches live state.
    cancels_[id] = [control] {
      control->cancelled = true;
      control->stop.request_stop();
    };
    if (auto it = states_.find(id); it != states_.end()) {
      it->second.Status = std::string(kWorkerRunning);
      it->second.StartedAt = base::Now();
    }
  }
  EmitUpdate();
  // The worker context's error once it has ended: its own cancel, else the run's end.
  auto ended = [&]() -> std::optional<Error> {
    if (control->cancelled) return Canceled();
    return run.Ended();
  };

  // Only non-empty fields replace earlier ones, so a snapshot without a phase keeps the last
  // phase. Usage is replaced only when some count is positive, with cache writes set to 0 and the
  // total as input plus output.
  ProgressFn progress = [this, id](const BriselProgress& p) {
    Update(id, [&](MultiACPWorkerState& s) {
      if (!p.Phase.empty()) s.Phase = p.Phase;
      if (!p.Liveness.empty()) s.Liveness = p.Liveness;
      if (!p.ActiveTools.empty()) s.ActiveTools = p.ActiveTools;
      if (p.InputTokens > 0 || p.OutputTokens > 0 || p.CacheReadTokens > 0) {
        s.Usage = {p.InputTokens, p.OutputTokens, p.CacheReadTokens, 0,
                   providers::AddTokens(p.InputTokens, p.OutputTokens)};
      }
    });
  };
  SummaryFn summary = [this, id](const BriselTurnSummary& t) {
    Update(id, [&](MultiACPWorkerState& s) { s.TurnSummary = t; });
  };

  bool pooled = false;
  auto made = MakeProvider(spec, control->stop.get_token(), run.deadline, progress, summary, &pooled);
  if (!made || !made->Provider) {
    const Error err = made ? Error("agentchat: nil acp provider") : made.error();
    auto why = ended();
    // A provider that could not be made counts as cancelled only after a cancel; a deadline or any
    // other cause marks it failed.
    FinishWorker(id, why && why->Is(base::kCanceled) ? kWorkerCancelled : kWorkerFailed, err);
  } else {
    // A session is recorded only when the provider offers both a client and a session id;
    // otherwise SteerWorker reports not found for this worker.
    if (made->Client && !made->SessionID.empty()) {
      std::lock_guard lk(mu_);
      sessions_[id] = ActiveSession{made->Client, made->SessionID};
    }
    providers::ChatRequest request;
    request.Model = spec.Model;
    request.Messages.push_back(providers::ChatMessage{"user", spec.Prompt, false, {}, {}, ""});
    request.Effort = spec.Effort;
    // Deltas with no text, no reasoning and no usage are skipped, so they cause no update.
    auto streamed = made->Provider->Stream(control->stop.get_token(), request, [this, id](providers::StreamDelta d) {
      if (d.Text.empty() && d.Reasoning.empty() && !d.Usage) return;
      Update(id, [&](MultiACPWorkerState& s) {
        s.Output += d.Text;
        s.Reasoning += d.Reasoning;
        if (d.Usage) s.Usage = *d.Usage;
      });
    });
    if (auto why = ended(); streamed && why && why->Is(base::kCanceled)) {
      // The agent acknowledged the cancel with an ordinary reply ("cancelled" stop reason).
      FinishWorker(id, kWorkerCancelled, *why);
    } else if (streamed) {
      FinishWorker(id, kWorkerCompleted, std::nullopt);
    } else if (why && !why->Is(base::kCanceled)) {
      // Cut off by the run's deadline: that is a failure, not a cancellation.
      FinishWorker(id, kWorkerFailed, *why);
    } else {
      // Here why is empty or a cancel, since the deadline case is handled above; a stream error of
      // kind kCanceled also counts as cancelled.
      const bool cancelled = why || streamed.error().Is(base::kCanceled);
      FinishWorker(id, cancelled ? kWorkerCancelled : kWorkerFailed, streamed.error());
    }
  }

  // The release gets its own 5 s timeout because the worker's stop may already be requested.
  if (pooled) Pool->ReleaseConversation(CallContext::WithTimeout(std::chrono::seconds(5)), "fleet:" + id);
  {
    std::lock_guard lk(mu_);
    cancels_.erase(id);
    // Both entries go together, so CancelWorker and SteerWorker find nothing for a finished
    // worker.
    sessions_.erase(id);
  }
  // Anything still holding the worker's token sees it as ended.
  control->stop.request_stop();
}

bool MultiACPOrchestrator::CancelWorker(const std::string& worker_id) {
  if (base::TrimSpace(worker_id).empty()) return false;
  std::function<void()> cancel;
  std::optional<ActiveSession> session;
  {
    std::lock_guard lk(mu_);
    if (auto it = cancels_.find(worker_id); it != cancels_.end()) cancel = it->second;
    if (auto it = sessions_.find(worker_id); it != sessions_.end()) session = it->second;
  }
  // The agent hears of it at once; the provider's own forwarder sends a second one.
  if (session && session->client && !session->session.empty()) (void)session->client->CancelSession(session->session);
  // No cancel entry means the worker is pending, finished or unknown.
  if (!cancel) return false;
  cancel();
  return true;
}

void MultiACPOrchestrator::CancelAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    // Ids are copied under the lock and cancelled outside it, since CancelWorker takes mu_ itself.
    for (const auto& [id, cancel] : cancels_) ids.push_back(id);
  }
  for (const auto& id : ids) CancelWorker(id);
}

Status MultiACPOrchestrator::SteerWorker(const CallContext& ctx, const std::string& worker_id,
                                         const std::string& text) {
  const std::string id(base::TrimSpace(worker_id));
  // The trimmed text is what the agent receives.
  const std::string message(base::TrimSpace(text));
  if (id.empty() || message.empty()) {
    return Fail("agentchat: workerID and steer text are required", base::kInvalidArgument);
  }
  std::optional<ActiveSession> session;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) session = it->second;
  }
  if (!session || !session->client || session->session.empty()) {
    return Fail(fmt::format("agentchat: worker {} has no active ACP session", base::Quote(id)), base::kNotFound);
  }
  // Steer is called outside mu_, so a slow agent does not hold up state updates.
  return session->client->Steer(ctx, session->session, message);
}

}  // namespace kolu::agentchat::acp
