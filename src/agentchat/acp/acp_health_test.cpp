/*
 * Tests the breaker against a table of timed events, and the pool's on-demand health check against
 * real agent peers. PoolHealth gives the pool a hand-moved clock, so cooldowns pass without
 * waiting. It lowers the failure threshold to 2 and counts crash callbacks. It records each
 * acquired worker's pid so that TearDown can check the process group is gone after CloseAll.
 */
#include "agentchat/acp/acp_health.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agentchat/acp/acp_pool.h"
#include "agentchat/acp/test_peers.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat::acp {
namespace {

using namespace std::chrono_literals;
using testpeers::SDKAgent;
using testpeers::Within;
using TimePoint = ACPBreaker::TimePoint;

TEST(ACPBreaker, OpensAtTheThresholdAndLetsOneAttemptThroughAfterTheCooldown) {
  enum Event { kUnhealthy, kRestartFailed, kHealthy };
  struct Step {
    Event event;
    std::chrono::seconds at;
    bool restart;  // the answer to an unhealthy observation
    std::string state;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Each step feeds one event at an offset from t0, then checks the restart answer (unhealthy
  // steps only) and the state after it; in the third case deaths and failed restarts alternate, so
  // the unhealthy step at 4 s is the fifth failure and opens.
  const std::vector<Case> cases = {
      {"four deaths restart, the fifth opens",
       {{kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 10s, true, "closed"},
        {kUnhealthy, 20s, true, "closed"},
        {kUnhealthy, 30s, true, "closed"},
        {kUnhealthy, 40s, false, "open"}}},
      {"failures further apart than the window never open",
       {{kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 61s, true, "closed"},
        {kUnhealthy, 122s, true, "closed"},
        {kUnhealthy, 183s, true, "closed"},
        {kUnhealthy, 244s, true, "closed"},
        {kUnhealthy, 305s, true, "closed"}}},
      {"failed restarts count toward the same five",
       {{kUnhealthy, 0s, true, "closed"},
        {kRestartFailed, 1s, false, "closed"},
        {kUnhealthy, 2s, true, "closed"},
        {kRestartFailed, 3s, false, "closed"},
        {kUnhealthy, 4s, false, "open"}}},
      {"cooldown: still open at 29 s, half open at 30 s, a failed retry opens again",
       {{kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, false, "open"},
        {kUnhealthy, 29s, false, "open"},
        {kUnhealthy, 30s, true, "half_open"},
        {kRestartFailed, 31s, false, "open"},
        {kUnhealthy, 60s, false, "open"},
        {kUnhealthy, 61s, true, "half_open"}}},
      {"half open and unhealthy again opens with no restart",
       {{kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, false, "open"},
        {kUnhealthy, 45s, true, "half_open"},
        {kUnhealthy, 46s, false, "open"}}},
      {"a healthy probe closes and forgets the failures",
       {{kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, true, "closed"},
        {kUnhealthy, 0s, false, "open"},
        {kHealthy, 1s, false, "closed"},
        {kUnhealthy, 2s, true, "closed"},
        {kUnhealthy, 2s, true, "closed"},
        {kUnhealthy, 2s, true, "closed"},
        {kUnhealthy, 2s, true, "closed"},
        {kUnhealthy, 2s, false, "open"}}},
  };
  // In the fourth case the failed retry at 31 s reopens, so 60 s is only 29 s into the new
  // cooldown and 61 s goes half open again.
  const ACPBreaker::Policy policy;  // 5 in 60 s, 30 s cooldown
  // Starting 1000 h past the clock's zero keeps now minus the 60 s window from falling before it.
  const TimePoint t0 = TimePoint() + 1000h;
  for (const auto& c : cases) {
    ACPBreaker breaker;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const TimePoint now = t0 + s.at;
      if (s.event == kUnhealthy) {
        EXPECT_EQ(breaker.OnUnhealthy(policy, now, "agentchat: acp worker dead"), s.restart) << c.name << " step " << i;
      } else if (s.event == kRestartFailed) {
        breaker.OnRestartFailed(policy, now, "start failed");
      } else {
        breaker.OnHealthy();
      }
      EXPECT_EQ(breaker.StateText(), s.state) << c.name << " step " << i;
    }
  }
}

TEST(ACPBreaker, RecordsTheLastErrorAndClearsItWhenHealthy) {
  ACPBreaker breaker;
  const ACPBreaker::Policy policy;
  const TimePoint now = TimePoint() + 1h;
  breaker.OnUnhealthy(policy, now, "agentchat: acp worker dead");
  // An empty message keeps the earlier error.
  breaker.OnUnhealthy(policy, now, "");
  EXPECT_EQ(breaker.LastError(), "agentchat: acp worker dead");
  breaker.OnRestartFailed(policy, now, "spawn failed");
  EXPECT_EQ(breaker.LastError(), "spawn failed");
  // Two unhealthy observations and the failed restart make three failures.
  EXPECT_EQ(breaker.Failures(), 3u);
  breaker.target = {"a", "/bin/a", {}};
  breaker.OnHealthy();
  EXPECT_EQ(breaker.LastError(), "");
  EXPECT_EQ(breaker.Failures(), 0u);
  // The target survives OnHealthy, so a key that has left the pool can still be restarted.
  EXPECT_EQ(breaker.target.Path, "/bin/a");

  // A threshold of 0 never opens; a window of 0 counts every failure ever.
  ACPBreaker never;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(never.OnUnhealthy({0, 60s, 30s}, now + std::chrono::hours(i), "x"));
  ACPBreaker forever;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(forever.OnUnhealthy({3, 0s, 30s}, now + std::chrono::hours(i), "x"));
  // With window 0 nothing is pruned, so the third failure, hours after the first, still reaches 3
  // and opens.
  EXPECT_FALSE(forever.OnUnhealthy({3, 0s, 30s}, now + 5h, "x"));
}

// A clock the test moves by hand.
struct ManualClock {
  std::mutex mu;
  TimePoint now = std::chrono::steady_clock::now();
  TimePoint Get() {
    std::lock_guard lk(mu);
    return now;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu);
    now += d;
  }
};

class PoolHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testpeers::Installed()) GTEST_SKIP() << "npm peers not installed";
    ACPPoolOptions options;
    // The pool's Now reads this clock, so Advance moves the pool past a cooldown without waiting.
    options.Now = [this] { return clock_.Get(); };
    options.OnCrash = [this](const ACPTarget&, const std::string&, int) { ++crashes_; };
    // Two failures open a key's breaker, so a second death already opens it.
    options.FailN = 2;
    pool_ = ACPConnectionPool::New(options);
  }
  void TearDown() override {
    if (!pool_) return;
    pool_->CloseAll();
    for (pid_t pid : pids_) EXPECT_NE(::kill(-pid, 0), 0) << "left behind: " << pid;
  }
  // The conversation's worker, its pid remembered for the leak check.
  std::shared_ptr<ACPProcess> Acquire(const std::string& conversation, const ACPTarget& target,
                                      std::string* session = nullptr) {
    auto lease = pool_->AcquireForConversation(Within(), conversation, dir_.Path(), target);
    EXPECT_TRUE(lease) << lease.error().Message();
    if (!lease) return nullptr;
    if (session) *session = lease->SessionID;
    // Remembered so that TearDown can check the worker's group is gone.
    pids_.push_back(lease->Process->Pid());
    return lease->Process;
  }
  // The warm worker of the key, handed out to a throwaway conversation.
  std::shared_ptr<ACPProcess> Warm(const ACPTarget& target) {
    // The same folder and target give the same key, so the probe conversation lands on that key's
    // warm worker; releasing it leaves the worker idle.
    auto proc = Acquire("probe", target);
    pool_->ReleaseConversation(Within(), "probe");
    return proc;
  }
  static void Kill(const std::shared_ptr<ACPProcess>& proc) {
    ASSERT_TRUE(proc);
    ASSERT_EQ(::kill(proc->Pid(), SIGKILL), 0);
    // Waits for the exit, so the pool's next check sees a dead process.
    ASSERT_TRUE(proc->WaitExited(10s));
  }

  testutil::TempDir dir_;
  ManualClock clock_;
  std::atomic<int> crashes_{0};
  std::unique_ptr<ACPConnectionPool> pool_;
  std::vector<pid_t> pids_;
};

TEST_F(PoolHealth, AnAnsweringWorkerIsHealthyAndKeepsItsBinding) {
  std::string session;
  Acquire("tab", SDKAgent(), &session);
  auto rows = pool_->HealthCheck({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TargetPath, "node");
  EXPECT_EQ(rows[0].Cwd, dir_.Path());
  EXPECT_TRUE(rows[0].Alive);
  EXPECT_FALSE(rows[0].Hung);
  EXPECT_TRUE(rows[0].Healthy);
  EXPECT_FALSE(rows[0].Evicted);
  EXPECT_EQ(rows[0].Circuit, "closed");
  EXPECT_EQ(rows[0].Bound, 1);
  EXPECT_EQ(rows[0].LastError, "");
  // The binding survives a healthy probe.
  std::string again;
  Acquire("tab", SDKAgent(), &again);
  // The same session ID shows the probe kept the binding.
  EXPECT_EQ(again, session);
}

TEST_F(PoolHealth, AHungWorkerIsEvictedAndRestartedInPlace) {
  const ACPTarget hung = SDKAgent({"--hang-health"});
  std::string session;
  const pid_t first = Acquire("tab", hung, &session)->Pid();
  // Fields of 0 keep the pool's values, so only the probe timeout drops to 300 ms and the
  // threshold stays at 2.
  pool_->SetHealthPolicy({0, 0s, 0s, 300ms});

  const auto started = std::chrono::steady_clock::now();
  auto rows = pool_->HealthCheck({});
  // The probe's timeout bounds the check even though the worker never answers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_TRUE(row.Alive);
  EXPECT_TRUE(row.Hung);
  EXPECT_FALSE(row.Healthy);
  EXPECT_TRUE(row.Evicted);
  EXPECT_TRUE(row.Recycled);
  // One failure under a threshold of 2 leaves the breaker closed.
  EXPECT_EQ(row.Circuit, "closed");
  EXPECT_EQ(row.LastError, "context deadline exceeded");
  EXPECT_EQ(row.Bound, 1);
  EXPECT_EQ(row.Conversations, std::vector<std::string>{"tab"});
  EXPECT_NE(::kill(-first, 0), 0) << "the hung worker's group is gone";

  // The replacement stands idle for its key; the conversation gets a new session on it.
  auto snap = pool_->Snapshot();
  ASSERT_EQ(snap.WarmProcesses, 1);
  EXPECT_EQ(snap.Warm[0].Bound, 0);
  EXPECT_EQ(snap.Conversations, 0);
  std::string fresh;
  const pid_t second = Acquire("tab", hung, &fresh)->Pid();
  EXPECT_NE(second, first);
  // Still one warm process: the replacement is reused, not joined by another.
  EXPECT_EQ(pool_->Snapshot().WarmProcesses, 1);
}

TEST_F(PoolHealth, ADeadWorkerIsReportedAndRestartedUntilItsBreakerOpens) {
  const ACPTarget agent = SDKAgent();
  auto first = Acquire("tab", agent);
  Kill(first);

  auto rows = pool_->HealthCheck({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].Alive);
  EXPECT_FALSE(rows[0].Hung);
  EXPECT_TRUE(rows[0].Evicted);
  EXPECT_TRUE(rows[0].Recycled);
  // The first death is one failure: evicted, restarted, still closed.
  EXPECT_EQ(rows[0].LastError, "agentchat: acp worker dead");
  EXPECT_EQ(rows[0].Circuit, "closed");

  // The second death within the window opens the breaker (threshold 2): no restart.
  auto second = Warm(agent);
  EXPECT_NE(second, first);
  Kill(second);
  pool_->ReapIdle();
  // Across both deaths the crash callback has fired once.
  EXPECT_EQ(crashes_.load(), 1);
  EXPECT_EQ(pool_->Snapshot().WarmProcesses, 0);
  EXPECT_EQ(pool_->CircuitState("node", dir_.Path()), "open");

  // While open, the check reports the key without a worker and starts nothing.
  rows = pool_->HealthCheck({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Circuit, "open");
  EXPECT_FALSE(rows[0].Evicted);
  EXPECT_FALSE(rows[0].Recycled);
  EXPECT_EQ(rows[0].LastError, "agentchat: acp worker absent");
  EXPECT_EQ(pool_->Snapshot().WarmProcesses, 0);

  // After the cooldown one attempt goes through from the breaker's recorded target.
  clock_.Advance(30s);
  rows = pool_->HealthCheck({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Evicted);
  EXPECT_TRUE(rows[0].Recycled);
  EXPECT_EQ(rows[0].Circuit, "half_open");
  auto snap = pool_->Snapshot();
  ASSERT_EQ(snap.WarmProcesses, 1);
  EXPECT_TRUE(snap.Warm[0].Alive);
  // Takes the restarted worker, so its pid joins the leak check.
  Warm(agent);

  // Answering the next probe closes the breaker.
  rows = pool_->HealthCheck({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Healthy);
  EXPECT_EQ(rows[0].Circuit, "closed");
}

TEST_F(PoolHealth, ARestartThatCannotStartIsCountedByTheBreaker) {
  // A worker whose program is gone when it is restarted: the start fails.
  testutil::TempDir bin;
  // A shell wrapper that execs node with the agent script; unlinking it after the first start
  // makes the restart fail.
  const std::string program = bin.Write("agent", "#!/bin/sh\nexec node " + SDKAgent().Args[0] + "\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const ACPTarget target{"agent", program, {}};
  auto proc = Acquire("tab", target);
  ASSERT_EQ(::unlink(program.c_str()), 0);
  Kill(proc);
  auto rows = pool_->HealthCheck({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Evicted);
  EXPECT_FALSE(rows[0].Recycled);
  EXPECT_NE(rows[0].LastError, "agentchat: acp worker dead") << "the restart's error replaces it";
  // The death and the failed restart make two failures: open.
  EXPECT_EQ(rows[0].Circuit, "open");
  EXPECT_EQ(pool_->Snapshot().WarmProcesses, 0);
}

TEST_F(PoolHealth, AClosedPoolProbesNothing) {
  Acquire("tab", SDKAgent());
  pool_->CloseAll();
  // After CloseAll the check returns no rows, even for the key the pool held.
  EXPECT_TRUE(pool_->HealthCheck({}).empty());
}

}  // namespace
}  // namespace kolu::agentchat::acp
