#pragma once
// Agent processes kept running between turns: one worker per (agent program,
// workspace folder), shared by the conversations of that pair, each with its
// own ACP session. Idle and dead workers are closed by a sweep; a crashed
// worker is reported once and restarted on the next use, behind a circuit
// breaker that refuses starts after repeated failures.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentchat/acp/acp_process.h"

namespace kolu::agentchat::acp {

inline constexpr std::string_view kPoolClosedText = "agentchat: acp pool is closed";
inline constexpr std::string_view kBreakerOpen = "breaker_open";

using StartWorkerFn =
    std::function<Result<std::shared_ptr<ACPProcess>>(const CallContext&, const ACPTarget&, const std::string& cwd)>;

struct ACPPoolOptions {
  std::chrono::nanoseconds IdleTTL = std::chrono::minutes(10);
  int FailN = 5;  // failures within FailWindow that open the breaker
  std::chrono::nanoseconds FailWindow = std::chrono::seconds(60);
  std::chrono::nanoseconds Cooldown = std::chrono::seconds(30);
  StartWorkerFn Start;  // empty: start the program and run the handshake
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
  ACPPoolSnapshot Snapshot() const;
  // Closes idle workers past their idle period and dead ones; the sweep runs this.
  void ReapIdle();
  void CloseAll();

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
  struct Breaker {
    std::vector<std::chrono::steady_clock::time_point> failures;
    std::chrono::steady_clock::time_point open_until{};
  };

  explicit ACPConnectionPool(ACPPoolOptions options);
  Result<std::shared_ptr<ACPProcess>> AcquireWarm(const CallContext& ctx, const Key& key, const ACPTarget& target);
  void ReleaseWarm(const Key& key, const std::shared_ptr<ACPProcess>& proc);
  void CloseWorker(const std::shared_ptr<ACPProcess>& proc);
  // With mu_ held: records a failure; true when the breaker is now open.
  void RecordFailureLocked(const Key& key, std::chrono::steady_clock::time_point now);
  // With mu_ held: takes a dead warm worker out and returns what to report.
  std::optional<std::pair<ACPTarget, std::shared_ptr<ACPProcess>>> TakeDeadLocked(const Key& key);
  void ReportCrash(const ACPTarget& target, const std::string& cwd, const std::shared_ptr<ACPProcess>& proc);

  ACPPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Warm> warm_;
  std::map<Key, std::shared_ptr<ColdStart>> cold_;
  std::map<std::string, Binding> bindings_;
  std::map<Key, Breaker> breakers_;
  bool closed_ = false;
  std::jthread sweep_;
};

}  // namespace kolu::agentchat::acp
