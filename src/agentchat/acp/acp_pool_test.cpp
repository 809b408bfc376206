/*
 * Tests the connection pool against real agent peers, skipped when they are unavailable, and with
 * an injected Start. ClosedWorkers records the pids OnWorkerClosed reports and counts OnCrash
 * calls, so tests wait on closing instead of sleeping. GroupGone checks that a worker's process
 * group is gone once the pool is destroyed. The cases cover sharing a worker per agent and folder,
 * idle reaping, crash reporting with in-place restart, replacing a worker whose link died, and
 * start failures that the breaker does not hold back.
 */
#include "agentchat/acp/acp_pool.h"
#include "agentchat/acp/acp_provider.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "agentchat/acp/test_peers.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat::acp {
namespace {

using namespace std::chrono_literals;
using testpeers::SDKAgent;
using testpeers::Within;

// Worker pids the pool closed, to wait on without sleeping.
struct ClosedWorkers {
  std::mutex mu;
  std::condition_variable cv;
  // A multiset, so a pid reported more than once would be kept each time.
  std::multiset<pid_t> pids;
  std::atomic<int> crashes{0};
  void Add(pid_t pid) {
    {
      std::lock_guard lk(mu);
      pids.insert(pid);
    }
    cv.notify_all();
  }
  // Waits at most 15 seconds and returns false if the pid was never reported closed.
  bool WaitFor(pid_t pid) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 15s, [&] { return pids.contains(pid); });
  }
};

// Both callbacks capture closed by reference, so it must outlive the pool.
ACPPoolOptions Watched(ClosedWorkers& closed) {
  ACPPoolOptions o;
  o.OnWorkerClosed = [&closed](pid_t pid) { closed.Add(pid); };
  o.OnCrash = [&closed](const ACPTarget&, const std::string&, int) { ++closed.crashes; };
  return o;
}

// kill with a negated pid and signal 0 tests the whole process group without signalling it; a
// failure means no process of that group is left.
bool GroupGone(pid_t pid) { return ::kill(-pid, 0) != 0; }

providers::ChatRequest ChatWith(const std::string& text) {
  providers::ChatRequest req;
  req.Messages.push_back({"user", text, false, {}, {}, ""});
  return req;
}

TEST(ACPConnectionPool, BindingsShareAWorkerPerAgentAndFolderOnly) {
  REQUIRE_PEERS();
  testutil::TempDir a, b;
  ClosedWorkers closed;
  std::vector<pid_t> pids;
  {
    auto pool = ACPConnectionPool::New(Watched(closed));
    auto one = pool->AcquireForConversation(Within(), "tab-1", a.Path(), SDKAgent());
    ASSERT_TRUE(one) << one.error().Message();
    auto two = pool->AcquireForConversation(Within(), "tab-2", a.Path(), SDKAgent());
    ASSERT_TRUE(two) << two.error().Message();
    // Same agent and folder: one shared process but a separate session per conversation.
    EXPECT_EQ(one->Process, two->Process);
    EXPECT_NE(one->SessionID, two->SessionID);

    auto again = pool->AcquireForConversation(Within(), "tab-1", a.Path(), SDKAgent());
    ASSERT_TRUE(again);
    // Asking again for the same conversation and key returns its existing session.
    EXPECT_EQ(again->SessionID, one->SessionID);
    // The binding as it stands, without starting anything.
    auto bound = pool->BindingFor("tab-1");
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->Process, one->Process);
    EXPECT_EQ(bound->SessionID, one->SessionID);
    EXPECT_FALSE(pool->BindingFor("tab-3"));

    // The same conversation asked for another folder gets a worker of that folder.
    auto moved = pool->AcquireForConversation(Within(), "tab-1", b.Path(), SDKAgent());
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_NE(moved->Process, one->Process);
    EXPECT_EQ(moved->Process->Cwd(), b.Path());
    pids = {one->Process->Pid(), moved->Process->Pid()};

    auto snap = pool->Snapshot();
    EXPECT_EQ(snap.WarmProcesses, 2);
    EXPECT_EQ(snap.Conversations, 2);
    pool->ReleaseConversation(Within(), "tab-2");
    EXPECT_FALSE(pool->BindingFor("tab-2"));
    pool->ReleaseConversation(Within(), "tab-1");
  }
  // The pool's destructor ran CloseAll, so both workers' process groups must be gone.
  for (pid_t pid : pids) EXPECT_TRUE(GroupGone(pid)) << pid;
}

TEST(ACPConnectionPool, IdleWorkersAreReapedAndNoneIsLeftBehind) {
  REQUIRE_PEERS();
  testutil::TempDir dir;
  ClosedWorkers closed;
  auto options = Watched(closed);
  // A 100ms TTL gives the minimum one-second sweep period, so the released worker closes about a
  // second later, well within WaitFor's 15 seconds.
  options.IdleTTL = 100ms;
  pid_t pid = -1;
  {
    auto pool = ACPConnectionPool::New(options);
    auto lease = pool->AcquireForConversation(Within(), "tab", dir.Path(), SDKAgent());
    ASSERT_TRUE(lease) << lease.error().Message();
    pid = lease->Process->Pid();
    lease->Process.reset();
    pool->ReleaseConversation(Within(), "tab");
    ASSERT_TRUE(closed.WaitFor(pid));  // by the sweep
    EXPECT_EQ(pool->Snapshot().WarmProcesses, 0);
  }
  EXPECT_TRUE(GroupGone(pid));
}

TEST(ACPConnectionPool, ACrashedWorkerIsReportedOnceAndRestartedInPlaceBySweep) {
  REQUIRE_PEERS();
  testutil::TempDir dir;
  ClosedWorkers closed;
  auto pool = ACPConnectionPool::New(Watched(closed));
  auto lease = pool->AcquireForConversation(Within(), "tab", dir.Path(), SDKAgent());
  ASSERT_TRUE(lease) << lease.error().Message();
  const pid_t first = lease->Process->Pid();
  // SIGKILL kills the worker outside the pool's knowledge; WaitExited makes sure it reads as dead
  // before the sweep runs.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(lease->Process->WaitExited(10s));
  // The first pass finds the worker dead, reports it, drops its binding and restarts it in place;
  // the second finds the replacement alive and recently used and keeps it, so the crash is
  // reported only once.
  pool->ReapIdle();
  pool->ReapIdle();
  // The replacement waits idle for its key; the crashed one's binding is gone.
  auto snap = pool->Snapshot();
  ASSERT_EQ(snap.WarmProcesses, 1);
  EXPECT_TRUE(snap.Warm[0].Alive);
  EXPECT_EQ(snap.Warm[0].Bound, 0);
  EXPECT_EQ(snap.Conversations, 0);
  // A single crash leaves the key's breaker closed.
  EXPECT_EQ(pool->CircuitState("node", dir.Path()), "closed");
  auto again = pool->AcquireForConversation(Within(), "tab", dir.Path(), SDKAgent());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(again->Process->Pid(), first);
  EXPECT_NE(again->SessionID, "");
  // The idle replacement is claimed rather than another one started, so there is still one warm
  // process.
  EXPECT_EQ(pool->Snapshot().WarmProcesses, 1);
  EXPECT_EQ(closed.crashes.load(), 1);
  const pid_t second = again->Process->Pid();
  lease->Process.reset();
  again->Process.reset();
  pool.reset();
  EXPECT_TRUE(GroupGone(first));
  EXPECT_TRUE(GroupGone(second));
}

// A worker whose link died (a line past the limit) is dead though its
// process lives on: the pool closes it and starts another.
TEST(ACPConnectionPool, AWorkerWhoseLinkDiedIsReplaced) {
  REQUIRE_PEERS();
  testutil::TempDir dir;
  ClosedWorkers closed;
  auto pool = ACPConnectionPool::New(Watched(closed));
  auto lease = pool->AcquireForConversation(Within(), "tab", dir.Path(), testpeers::FaultAgent("huge"));
  ASSERT_TRUE(lease) << lease.error().Message();
  const pid_t first = lease->Process->Pid();
  ACPProvider provider;
  provider.Process = lease->Process;
  provider.SessionID = lease->SessionID;
  auto st = provider.Stream({}, ChatWith("go"), {});
  // Streaming fails because the oversized line killed the link.
  ASSERT_FALSE(st);
  EXPECT_FALSE(lease->Process->Alive());
  // Signal 0 only tests that the pid exists.
  EXPECT_EQ(::kill(first, 0), 0);  // the process itself still runs
  provider.Process.reset();
  lease->Process.reset();
  pool->ReapIdle();
  EXPECT_TRUE(closed.WaitFor(first));
  EXPECT_EQ(closed.crashes.load(), 1);
  auto again = pool->AcquireForConversation(Within(), "tab", dir.Path(), testpeers::FaultAgent("huge"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(again->Process->Pid(), first);
  EXPECT_TRUE(again->Process->Alive());
  again->Process.reset();
  pool.reset();
  EXPECT_TRUE(GroupGone(first));
}

TEST(ACPConnectionPool, AStartFailureReachesEveryCallerAndIsNotHeldAgainstTheNextTurn) {
  std::atomic<int> starts{0};
  ACPPoolOptions options;
  // FailN of 2 is below the three attempts, yet every attempt still reaches Start, as the count of
  // 3 confirms.
  options.FailN = 2;
  options.Start = [&](const CallContext&, const ACPTarget&, const std::string&) -> Result<std::shared_ptr<ACPProcess>> {
    ++starts;
    return Fail("agentchat: agent would not start");
  };
  auto pool = ACPConnectionPool::New(options);
  ACPTarget target{"broken", "/nonexistent/agent", {}};
  // The breaker governs only the pool's own restarts: a user's turn always tries.
  for (int i = 0; i < 3; ++i) {
    auto r = pool->AcquireForConversation(Within(), "tab", "/tmp", target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "agentchat: agent would not start");
  }
  EXPECT_EQ(starts.load(), 3);
  // Failed starts leave nothing warm behind.
  EXPECT_EQ(pool->Snapshot().WarmProcesses, 0);
}

}  // namespace
}  // namespace kolu::agentchat::acp
