#pragma once
// A fleet of external agents working one task at once: each worker is one
// ACP turn in a session of its own, started under a concurrency limit, with
// a live, countable picture of every worker handed to a hook after each
// change. Single workers can be steered or cancelled while they run.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/acp/acp_pool.h"
#include "agentchat/acp/acp_provider.h"
#include "base/timefmt.h"

namespace kolu::agentchat::acp {

// The agent programs found, in the order they are preferred as workers.
std::vector<ACPTarget> DiscoverPreferredWorkers(const LookPathFn& look_path = {});

struct MultiACPWorkerSpec {
  std::string ID;  // blank: "worker-<position>"
  std::string Role;
  ACPTarget Target;
  std::string Cwd;  // the worker's session folder; workers of one folder share an agent process
  std::string Branch;
  std::string Prompt;
  std::string Model;
  std::string Effort;
  std::string PermissionMode;               // blank: "default"
  std::chrono::nanoseconds IdleTimeout{0};  // 0 or less: 90 s
  std::optional<context::ComboRouterConfig> ComboRouter;
  ACPMeta PromptMeta;
};

inline constexpr std::string_view kWorkerPending = "pending";
inline constexpr std::string_view kWorkerRunning = "running";
inline constexpr std::string_view kWorkerCompleted = "completed";
inline constexpr std::string_view kWorkerFailed = "failed";
inline constexpr std::string_view kWorkerCancelled = "cancelled";

struct MultiACPWorkerState {
  std::string ID;
  std::string Role;
  std::string TargetName;
  std::string Branch;
  std::string Cwd;
  std::string Status;  // one of the kWorker* texts
  std::string Phase;
  std::string Liveness;
  std::vector<std::string> ActiveTools;  // emptied when the worker finishes
  std::string Output;
  std::string Reasoning;
  providers::TokenUsage Usage;
  std::optional<BriselTurnSummary> TurnSummary;
  base::Time StartedAt = base::kZeroTime;
  base::Time FinishedAt = base::kZeroTime;
  std::string Error;
};

struct MultiACPFleetSnapshot {
  std::vector<MultiACPWorkerState> Workers;  // in the order of the latest run's specs
  int Running = 0;
  int Completed = 0;
  int Failed = 0;
  int Cancelled = 0;
};

struct MultiACPRunResult {
  MultiACPFleetSnapshot Snapshot;
  Status Result;  // fails when a worker failed; cancelled workers do not count
};

class MultiACPOrchestrator {
 public:
  // What NewProvider makes for a worker: the provider, and the client and
  // session to steer and cancel it through (both optional).
  struct WorkerProvider {
    std::shared_ptr<providers::StreamProvider> Provider;
    std::shared_ptr<ACPClient> Client;
    std::string SessionID;
  };
  using ProgressFn = std::function<void(const BriselProgress&)>;
  using SummaryFn = std::function<void(const BriselTurnSummary&)>;
  using NewProviderFn =
      std::function<Result<WorkerProvider>(std::stop_token, const MultiACPWorkerSpec&, ProgressFn, SummaryFn)>;

  std::shared_ptr<ACPConnectionPool> Pool;  // gives each worker a process and a session
  int MaxConcurrency = 0;                   // 0 or less, or more than the workers: all at once
  std::shared_ptr<ApprovalGate> Approvals;  // for the agents' permission requests
  // After every change, from whichever thread made it, one call at a time and in the order the
  // snapshots were taken, so the last one delivered is the newest. It must not call back into
  // the orchestrator.
  std::function<void(const MultiACPFleetSnapshot&)> OnUpdate;
  NewProviderFn NewProvider;  // when set, replaces the pool for every worker

  // Runs every spec and returns when all have finished.
  MultiACPRunResult Run(const CallContext& ctx, const std::vector<MultiACPWorkerSpec>& specs);
  MultiACPFleetSnapshot Snapshot() const;
  // Cancels one running worker; false for a blank, unknown, pending or finished one.
  bool CancelWorker(const std::string& worker_id);
  // Cancels every running worker; pending ones still start when a place frees up.
  void CancelAll();
  // An operator message into a running worker's turn.
  Status SteerWorker(const CallContext& ctx, const std::string& worker_id, const std::string& text);

 private:
  struct RunState;
  struct ActiveSession {
    std::shared_ptr<ACPClient> client;
    std::string session;
  };

  void RunOne(RunState& run, const MultiACPWorkerSpec& spec);
  Result<WorkerProvider> MakeProvider(const MultiACPWorkerSpec& spec, std::stop_token stop,
                                      std::optional<std::chrono::steady_clock::time_point> deadline,
                                      ProgressFn progress, SummaryFn summary, bool* pooled);
  void FinishWorker(const std::string& id, std::string_view status, const std::optional<Error>& err);
  // Changes the worker's state under the lock, then reports.
  void Update(const std::string& id, const std::function<void(MultiACPWorkerState&)>& change);
  MultiACPFleetSnapshot SnapshotLocked() const;
  void EmitUpdate();

  mutable std::mutex mu_;
  std::mutex emit_mu_;  // held from taking a snapshot to handing it to OnUpdate
  std::vector<std::string> order_;
  std::map<std::string, MultiACPWorkerState> states_;
  std::map<std::string, std::function<void()>> cancels_;
  std::map<std::string, ActiveSession> sessions_;
};

}  // namespace kolu::agentchat::acp
