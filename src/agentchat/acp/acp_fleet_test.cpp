/*
 * Tests worker discovery and the multi-worker orchestrator: runs without a pool that fail every
 * worker, the order in which status updates arrive, and runs over a real connection pool where
 * workers stream, are steered, are cancelled, crash or are stopped. FleetWatch records each
 * snapshot that OnUpdate delivers and wakes waiters, which then re-read the fleet's live Snapshot,
 * so tests block until a worker reaches a state instead of sleeping. The Fleet fixture builds a
 * pool that collects the pids of closed workers and approves every tool call. It runs each Run on
 * another thread, so the test thread can steer or cancel while the run blocks.
 */
#include "agentchat/acp/acp_fleet.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentchat/acp/acp_json.h"
#include "agentchat/acp/test_peers.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat::acp {
namespace {

using namespace std::chrono_literals;
using testpeers::SDKAgent;

TEST(DiscoverPreferredWorkers, OrdersTheFoundAgentsByPreference) {
  // The lookup resolves only four names and fails the rest, so the result holds just the found
  // ones, reordered by the discovery's preference rather than the lookup's order.
  auto found = DiscoverPreferredWorkers([](const std::string& name) -> Result<std::string> {
    if (name == "gemini" || name == "claude" || name == "grok" || name == "agy") return "/opt/bin/" + name;
    return Fail("missing");
  });
  std::vector<std::string> names;
  for (const auto& t : found) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"grok", "claude", "agy", "gemini"}));
  EXPECT_EQ(found[0].Path, "/opt/bin/grok");
  // With nothing found the result is an empty list rather than an error.
  EXPECT_TRUE(DiscoverPreferredWorkers([](const std::string&) -> Result<std::string> { return Fail("no"); }).empty());
}

// Every snapshot the fleet reported, with waits on what they show.
class FleetWatch {
 public:
  void Attach(MultiACPOrchestrator& fleet) {
    // Runs on whichever thread the fleet reports from; counters change under mu_, and waiters are
    // woken only after the lock is released.
    fleet.OnUpdate = [this](const MultiACPFleetSnapshot& snap) {
      {
        std::lock_guard lk(mu_);
        ++updates_;
        max_running_ = std::max(max_running_, snap.Running);
        // Keeps every status a worker was ever seen in, so a test can prove a worker passed
        // through pending and running even when it finished quickly.
        for (const auto& w : snap.Workers) seen_[w.ID].insert(w.Status);
      }
      cv_.notify_all();
    };
    fleet_ = &fleet;
  }
  // Waits until the fleet's current picture satisfies pred.
  bool WaitFor(const std::function<bool(const MultiACPFleetSnapshot&)>& pred) {
    std::unique_lock lk(mu_);
    // The predicate checks the fleet's live Snapshot, not the recorded ones, and is re-evaluated
    // on each update; the 30 s limit turns a stuck worker into a false return instead of a hang.
    return cv_.wait_for(lk, 30s, [&] { return pred(fleet_->Snapshot()); });
  }
  bool WaitRunningWith(const std::string& id, const std::string& output) {
    return WaitFor([&](const MultiACPFleetSnapshot& snap) {
      for (const auto& w : snap.Workers) {
        // Returns on the first matching ID; a worker not yet listed keeps the wait going.
        if (w.ID == id) return w.Status == kWorkerRunning && w.Output == output;
      }
      return false;
    });
  }
  int MaxRunning() {
    std::lock_guard lk(mu_);
    return max_running_;
  }
  int Updates() {
    std::lock_guard lk(mu_);
    return updates_;
  }
  std::set<std::string> Seen(const std::string& id) {
    std::lock_guard lk(mu_);
    return seen_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  MultiACPOrchestrator* fleet_ = nullptr;
  int updates_ = 0;
  int max_running_ = 0;
  std::map<std::string, std::set<std::string>> seen_;
};

// Null when the snapshot has no worker with that ID.
const MultiACPWorkerState* Worker(const MultiACPFleetSnapshot& snap, const std::string& id) {
  for (const auto& w : snap.Workers) {
    if (w.ID == id) return &w;
  }
  return nullptr;
}

TEST(MultiACPOrchestrator, ListsWorkersAndFailsThemWithoutAPool) {
  MultiACPOrchestrator fleet;
  FleetWatch watch;
  watch.Attach(fleet);
  // An empty spec list succeeds at once and sends no update at all.
  auto none = fleet.Run({}, {});
  EXPECT_TRUE(none.Result);
  EXPECT_TRUE(none.Snapshot.Workers.empty());
  EXPECT_EQ(watch.Updates(), 0);

  MultiACPWorkerSpec blank;
  blank.ID = "  ";
  MultiACPWorkerSpec x;
  x.ID = "x";
  x.Role = "reviewer";
  x.Target.Name = "claude";
  // Blank IDs are named by position, so the first and third specs become worker-1 and worker-3;
  // without a pool each worker still goes pending, running, failed, and the error counts 3 of 3.
  auto run = fleet.Run({}, {blank, x, blank});
  ASSERT_FALSE(run.Result);
  EXPECT_EQ(run.Result.error().Message(), "agentchat: 3 of 3 ACP worker(s) failed");
  ASSERT_EQ(run.Snapshot.Workers.size(), 3u);
  EXPECT_EQ(run.Snapshot.Workers[0].ID, "worker-1");
  EXPECT_EQ(run.Snapshot.Workers[1].ID, "x");
  EXPECT_EQ(run.Snapshot.Workers[1].TargetName, "claude");
  EXPECT_EQ(run.Snapshot.Workers[2].ID, "worker-3");
  EXPECT_EQ(run.Snapshot.Failed, 3);
  for (const auto& w : run.Snapshot.Workers) {
    EXPECT_EQ(w.Status, kWorkerFailed);
    EXPECT_EQ(w.Error, "agentchat: nil acp pool");
    EXPECT_FALSE(base::IsZero(w.FinishedAt));
    EXPECT_EQ(watch.Seen(w.ID), (std::set<std::string>{"pending", "running", "failed"}));
  }
  // The JSON form leaves out an empty branch and absent usage.
  auto doc = nlohmann::ordered_json(run.Snapshot.Workers[1]);
  EXPECT_EQ(doc["role"], "reviewer");
  EXPECT_FALSE(doc.contains("branch"));
  EXPECT_FALSE(doc.contains("usage"));
  EXPECT_EQ(doc["error"], "agentchat: nil acp pool");

  // A duplicate id stops the run before anything starts.
  MultiACPWorkerSpec a;
  a.ID = "a";
  MultiACPWorkerSpec b;
  b.ID = "b";
  // The duplicate is caught before any worker starts, and the fleet's picture keeps one entry per
  // distinct ID, both still pending.
  auto dup = fleet.Run({}, {a, b, a});
  ASSERT_FALSE(dup.Result);
  EXPECT_EQ(dup.Result.error().Message(), "agentchat: duplicate worker id \"a\"");
  auto snap = fleet.Snapshot();
  ASSERT_EQ(snap.Workers.size(), 2u);
  EXPECT_EQ(snap.Workers[0].Status, kWorkerPending);
  EXPECT_EQ(snap.Workers[1].Status, kWorkerPending);

  // Unknown, blank or unstarted workers cannot be cancelled; steering needs a live session, and
  // text that trims to empty is refused before the session is looked up.
  EXPECT_FALSE(fleet.CancelWorker("a"));
  EXPECT_FALSE(fleet.CancelWorker(" "));
  auto steer = fleet.SteerWorker({}, "a", "go");
  ASSERT_FALSE(steer);
  EXPECT_EQ(steer.error().Message(), "agentchat: worker \"a\" has no active ACP session");
  EXPECT_EQ(fleet.SteerWorker({}, "a", "  ").error().Message(), "agentchat: workerID and steer text are required");
}

// Workers that change at once report in the order their pictures were taken: the count of
// finished ones never goes back, and the last picture shows them all finished.
TEST(MultiACPOrchestrator, UpdatesArriveInTheOrderTheyWereTaken) {
  MultiACPOrchestrator fleet;
  std::mutex mu;
  std::vector<int> failed;
  fleet.OnUpdate = [&](const MultiACPFleetSnapshot& snap) {
    std::lock_guard lk(mu);
    failed.push_back(snap.Failed);
  };
  // 48 default specs give many workers failing at once, and 20 rounds make an out-of-order
  // delivery likely to show.
  std::vector<MultiACPWorkerSpec> specs(48);
  for (int round = 0; round < 20; ++round) {
    failed.clear();
    (void)fleet.Run({}, specs);  // no pool: every worker starts and fails at once
    ASSERT_FALSE(failed.empty());
    // A picture taken later counts at least as many failures, so any update delivered out of order
    // breaks the sort.
    EXPECT_TRUE(std::ranges::is_sorted(failed)) << "a finished worker came back in a later update";
    EXPECT_EQ(failed.back(), 48);
  }
}

// Approves every tool request once; w1's expected output carries the selection this produces.
class AllowAll : public ApprovalGate {
 public:
  Result<ApprovalDecision> DecideForToolWithOrigin(std::stop_token, const std::string&, const std::string&,
                                                   const std::string&, const std::string&, bool) override {
    return ApprovalDecision::kAllowOnce;
  }
};

// A fleet over a real pool; each worker gets a folder of its own, so its own agent process.
class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testpeers::Installed()) GTEST_SKIP() << "npm peers not installed";
    ACPPoolOptions options;
    // Collects the pid of every worker the pool closes, for the check in TearDown.
    options.OnWorkerClosed = [this](pid_t pid) {
      std::lock_guard lk(mu_);
      closed_.insert(pid);
    };
    fleet_.Pool = ACPConnectionPool::New(options);
    fleet_.Approvals = std::make_shared<AllowAll>();
    watch_.Attach(fleet_);
  }
  void TearDown() override {
    if (!fleet_.Pool) return;
    fleet_.Pool->CloseAll();
    std::lock_guard lk(mu_);
    // kill with a negative pid and signal 0 only probes the process group; a non-zero result means
    // the whole group is gone.
    for (pid_t pid : closed_) EXPECT_NE(::kill(-pid, 0), 0) << "left behind: " << pid;
  }
  MultiACPWorkerSpec Spec(const std::string& id, const std::string& prompt, ACPTarget target = SDKAgent({"--brisel"})) {
    MultiACPWorkerSpec s;
    s.ID = id;
    s.Role = "builder";
    s.Target = std::move(target);
    // Each spec gets its own temporary folder, kept alive in dirs_ until the fixture ends; the
    // unique_ptr keeps each folder in place as the vector grows.
    s.Cwd = dirs_.emplace_back(std::make_unique<testutil::TempDir>())->Path();
    s.Branch = "fleet/" + id;
    s.Prompt = prompt;
    return s;
  }
  std::future<MultiACPRunResult> Start(std::vector<MultiACPWorkerSpec> specs, std::stop_token stop = {}) {
    // Run blocks until every worker finishes, so it runs on its own thread while the test steers,
    // cancels or stops it; the specs are moved into the task.
    return std::async(std::launch::async, [this, specs = std::move(specs), stop] {
      return fleet_.Run(CallContext{stop, std::nullopt}, specs);
    });
  }

  MultiACPOrchestrator fleet_;
  FleetWatch watch_;
  std::vector<std::unique_ptr<testutil::TempDir>> dirs_;
  std::mutex mu_;
  std::set<pid_t> closed_;
};

TEST_F(Fleet, WorkersStreamTheirStatusAndOneIsSteeredAnotherCancelled) {
  // w1 finishes by itself, while w2 and w3 wait until they are steered or cancelled.
  auto run = Start({Spec("w1", "hi"), Spec("w2", "steer-me"), Spec("w3", "wait")});
  ASSERT_TRUE(watch_.WaitRunningWith("w2", "waiting"));
  ASSERT_TRUE(watch_.WaitRunningWith("w3", "waiting"));
  ASSERT_TRUE(watch_.WaitFor([](const MultiACPFleetSnapshot& s) { return s.Completed == 1; }));

  // One agent process per worker folder.
  EXPECT_EQ(fleet_.Pool->Snapshot().WarmProcesses, 3);

  // The ID is trimmed before lookup, and the steer text is trimmed before it reaches the agent, as
  // w2's output shows.
  ASSERT_TRUE(fleet_.SteerWorker({}, " w2 ", "  take the left branch "));
  EXPECT_TRUE(fleet_.CancelWorker("w3"));
  auto result = run.get();
  ASSERT_TRUE(result.Result) << result.Result.error().Message();
  const auto& snap = result.Snapshot;
  EXPECT_EQ(snap.Completed, 2);
  // A cancelled worker counts as cancelled, not failed, so the run still succeeds.
  EXPECT_EQ(snap.Cancelled, 1);
  EXPECT_EQ(snap.Running, 0);

  const auto* w1 = Worker(snap, "w1");
  ASSERT_TRUE(w1);
  EXPECT_EQ(w1->Status, kWorkerCompleted);
  EXPECT_EQ(w1->Output, "Hello you said: hi [selected:yes-once]");
  EXPECT_EQ(w1->Reasoning, "thinking it over");
  EXPECT_EQ(w1->Phase, "working");
  EXPECT_EQ(w1->Liveness, "active");
  EXPECT_TRUE(w1->ActiveTools.empty()) << "emptied when finished";
  EXPECT_EQ(w1->Usage, (providers::TokenUsage{12, 5, 0, 0, 17}));
  ASSERT_TRUE(w1->TurnSummary);
  EXPECT_EQ(w1->TurnSummary->FilesChangedCount, 2);
  EXPECT_EQ(w1->Branch, "fleet/w1");
  EXPECT_LE(w1->StartedAt, w1->FinishedAt);

  EXPECT_EQ(Worker(snap, "w2")->Output, "waiting steered: take the left branch");
  EXPECT_EQ(Worker(snap, "w2")->Status, kWorkerCompleted);
  EXPECT_EQ(Worker(snap, "w3")->Status, kWorkerCancelled);
  EXPECT_NE(Worker(snap, "w3")->Error, "");
  for (const std::string id : {"w1", "w2"}) {
    EXPECT_EQ(watch_.Seen(id), (std::set<std::string>{"pending", "running", "completed"})) << id;
  }

  // Finished workers can be neither steered nor cancelled; their bindings are released.
  EXPECT_EQ(fleet_.SteerWorker({}, "w2", "again").error().Message(),
            "agentchat: worker \"w2\" has no active ACP session");
  EXPECT_FALSE(fleet_.CancelWorker("w3"));
  EXPECT_EQ(fleet_.Pool->Snapshot().Conversations, 0);

  // JSON keys are camelCase and workers keep their spec order, so index 0 is w1 and index 2 is w3.
  auto doc = nlohmann::ordered_json(snap);
  EXPECT_EQ(doc["completed"], 2);
  EXPECT_EQ(doc["workers"][0]["turnSummary"]["filesChangedCount"], 2);
  EXPECT_TRUE(doc["workers"][0]["usage"].is_object());
  EXPECT_EQ(doc["workers"][2]["status"], "cancelled");
}

TEST_F(Fleet, CancelAllStopsTheRunningWorkersAndPendingOnesStillStart) {
  // A cap of 2 leaves the third worker pending while the first two wait.
  fleet_.MaxConcurrency = 2;
  auto run = Start({Spec("a", "wait"), Spec("b", "wait"), Spec("c", "wait")});
  ASSERT_TRUE(watch_.WaitFor([](const MultiACPFleetSnapshot& s) {
    int waiting = 0;
    for (const auto& w : s.Workers) waiting += w.Status == kWorkerRunning && w.Output == "waiting";
    return waiting == 2;
  }));
  const std::string pending = [&] {
    for (const auto& w : fleet_.Snapshot().Workers) {
      if (w.Status == kWorkerPending) return w.ID;
    }
    return std::string();
  }();
  ASSERT_FALSE(pending.empty());
  EXPECT_FALSE(fleet_.CancelWorker(pending)) << "a pending worker has nothing to cancel";

  // CancelAll stops only the running workers; the pending one then takes a freed slot and starts,
  // so it has to be cancelled on its own.
  fleet_.CancelAll();
  ASSERT_TRUE(watch_.WaitRunningWith(pending, "waiting"));
  EXPECT_TRUE(fleet_.CancelWorker(pending));
  auto result = run.get();
  ASSERT_TRUE(result.Result) << "cancelled workers do not fail the run";
  EXPECT_EQ(result.Snapshot.Cancelled, 3) << nlohmann::ordered_json(result.Snapshot).dump();
  // The peak of 2 running shows the cap held for the whole run.
  EXPECT_EQ(watch_.MaxRunning(), 2);
}

TEST_F(Fleet, AFailingWorkerFailsTheRunAndTheOthersCarryOn) {
  // Only the worker on the fault peer is expected to fail; the other must still complete.
  auto run = Start({Spec("ok", "hi"), Spec("crash", "go", testpeers::FaultAgent("exit"))});
  auto result = run.get();
  ASSERT_FALSE(result.Result);
  EXPECT_EQ(result.Result.error().Message(), "agentchat: 1 of 2 ACP worker(s) failed");
  EXPECT_EQ(Worker(result.Snapshot, "ok")->Status, kWorkerCompleted);
  const auto* crash = Worker(result.Snapshot, "crash");
  EXPECT_EQ(crash->Status, kWorkerFailed);
  // Output streamed before the crash is kept alongside the error.
  EXPECT_EQ(crash->Output, "partial");
  EXPECT_NE(crash->Error.find("fatal: agent crashed"), std::string::npos) << crash->Error;
}

TEST_F(Fleet, StoppingTheRunCancelsEveryWorker) {
  std::stop_source stop;
  auto run = Start({Spec("a", "wait"), Spec("b", "steer-me")}, stop.get_token());
  ASSERT_TRUE(watch_.WaitRunningWith("a", "waiting"));
  ASSERT_TRUE(watch_.WaitRunningWith("b", "waiting"));
  // Stopping the run's token cancels both workers, and cancellation alone does not fail the run.
  stop.request_stop();
  auto result = run.get();
  EXPECT_TRUE(result.Result);
  EXPECT_EQ(result.Snapshot.Cancelled, 2);
}

}  // namespace
}  // namespace kolu::agentchat::acp
