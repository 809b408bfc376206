#pragma once
// Agent processes kept running between turns: one worker per (agent program,
// workspace folder), shared by the conversations of that pair, each with its
// own ACP session. Idle and dead workers are closed by a sweep; a crashed
// worker is reported once and restarted in place behind a per-key circuit
// breaker, so an agent that keeps dying is not restarted in a loop. A
// health check probes every worker and restarts the hung ones the same way.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentchat/acp/acp_health.h"
#include "agentchat/acp/acp_process.h"

namespace kolu::agentchat::acp {

inline constexpr std::string_view kPoolClosedText = "agentchat: acp pool is closed";

using StartWorkerFn =
    std::function<Result<std::shared_ptr<ACPProcess>>(const CallContext&, const ACPTarget&, const std::string& cwd)>;

struct ACPPoolOptions {
  std::chrono::nanoseconds IdleTTL = std::chrono::minutes(10);
  // The breaker governs only the pool's own restarts: an acquisition always
  // starts a worker, whatever its key's breaker says.
  int FailN = 5;  // failures within FailWindow that open the breaker
  std::chrono::nanoseconds FailWindow = std::chrono::seconds(60);
  std::chrono::nanoseconds Cooldown = std::chrono::seconds(30);
  std::chrono::nanoseconds ProbeTimeout = std::chrono::seconds(2);  // one health probe
  StartWorkerFn Start;                                              // empty: start the program and run the handshake
  // The clock of idle times and the breakers; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
  // Called once for each worker found dead while the pool held it.
  std::function<void(const ACPTarget&, const std::string& cwd, int exit_code)> OnCrash;
  // Called after the pool closed a worker (idle, dead, released or shut down).
  std::function<void(pid_t)> OnWorkerClosed;
};

struct ACPPoolEntry {
  std::string TargetPath;
  std::string Cwd;
  bool Alive = false;
  int Bound = 0;
};

struct ACPPoolSnapshot {
  int WarmProcesses = 0;
  int Conversations = 0;
  std::vector<ACPPoolEntry> Warm;
};

class ACPConnectionPool {
 public:
  static std::unique_ptr<ACPConnectionPool> New(ACPPoolOptions options = {});
  // Closes every worker with its process group.
  ~ACPConnectionPool();
  ACPConnectionPool(const ACPConnectionPool&) = delete;
  ACPConnectionPool& operator=(const ACPConnectionPool&) = delete;

  struct Lease {
    std::shared_ptr<ACPProcess> Process;
    std::string SessionID;
  };
  // The worker and session of a conversation. A live binding is reused only
  // for the same agent program and the same folder; otherwise it is released
  // and a new one made.
  Result<Lease> AcquireForConversation(const CallContext& ctx, const std::string& conversation, const std::string& cwd,
                                       const ACPTarget& target);
  void ReleaseConversation(const CallContext& ctx, const std::string& conversation);
  // The conversation's worker and session as bound now, dead or alive;
  // nothing is started. The worker counts as just used.
  std::optional<Lease> BindingFor(const std::string& conversation);
  ACPPoolSnapshot Snapshot() const;
  // Closes idle workers past their idle period and dead ones, restarting a
  // dead one when its breaker allows; the sweep runs this.
  void ReapIdle() { Sweep({}); }
  void CloseAll();

  // Probes every warm worker with the health request, evicts the ones that
  // fail, restarts them (and the absent workers of open breakers) when their
  // breaker allows. One row per worker, sorted by path, then folder; probes
  // and restarts run one after another, outside the lock.
  std::vector<ACPWorkerHealth> HealthCheck(const CallContext& ctx);
  void SetHealthPolicy(const ACPHealthPolicy& policy);
  // The breaker state of a key ("closed" when it has none).
  std::string CircuitState(const std::string& path, const std::string& cwd) const;

 private:
  struct Key {
    std::string path, cwd;
    auto operator<=>(const Key&) const = default;
  };
  struct Warm {
    std::shared_ptr<ACPProcess> proc;
    std::chrono::steady_clock::time_point last_used;
    int refs = 0;
    ACPTarget target;
  };
  struct ColdStart {
    bool done = false;
    std::optional<Error> err;
  };
  struct Binding {
    std::shared_ptr<ACPProcess> proc;
    std::string session;
    Key key;
  };
  struct DeadWorker {
    Key key;
    std::shared_ptr<ACPProcess> proc;
    ACPTarget restart_target;
    bool restart = false;
  };

  explicit ACPConnectionPool(ACPPoolOptions options);
  Result<std::shared_ptr<ACPProcess>> AcquireWarm(const CallContext& ctx, const Key& key, const ACPTarget& target);
  void ReleaseWarm(const Key& key, const std::shared_ptr<ACPProcess>& proc);
  void CloseWorker(const std::shared_ptr<ACPProcess>& proc);
  // With mu_ held: takes a dead warm worker out and returns what to report.
  std::optional<std::pair<ACPTarget, std::shared_ptr<ACPProcess>>> TakeDeadLocked(const Key& key);
  void ReportCrash(const ACPTarget& target, const std::string& cwd, const std::shared_ptr<ACPProcess>& proc);
  void Sweep(std::stop_token stop);
  std::chrono::steady_clock::time_point Now() const;

  // Health (acp_pool_health.cpp).
  // With mu_ held: one unhealthy observation of the key; true to restart now.
  bool OnUnhealthyLocked(const Key& key, std::chrono::steady_clock::time_point now, std::string_view message);
  // Starts a replacement worker for the key and stores it idle in the pool.
  Result<void> Recycle(const CallContext& ctx, const Key& key, const ACPTarget& target);
  void NoteRecycleFailure(const Key& key, const Error& err);
  // Takes the worker and its bindings out of the pool and closes it; answers
  // the conversations that lost their binding.
  std::vector<std::string> EvictWorker(const Key& key, const std::shared_ptr<ACPProcess>& proc);

  ACPPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Warm> warm_;
  std::map<Key, std::shared_ptr<ColdStart>> cold_;
  std::map<std::string, Binding> bindings_;
  std::map<Key, ACPBreaker> breakers_;  // never removed
  ACPBreaker::Policy breaker_policy_;
  std::chrono::nanoseconds probe_timeout_;
  bool closed_ = false;
  std::jthread sweep_;
};

}  // namespace kolu::agentchat::acp
