#include "perf/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "perf/test_support.h"

namespace kolu::perf {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A monotonic clock the test moves by hand.
struct ManualSteady {
  std::atomic<int64_t> nanos{1'000'000'000};
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos.load())); };
  }
  void Advance(std::chrono::duration<double, std::milli> ms) {
    nanos += static_cast<int64_t>(std::llround(ms.count() * 1e6));
  }
};

using testing::ReadFile;

class LaunchTest : public ::testing::Test {
 protected:
  std::unique_ptr<LaunchPerformance> Timer(std::string log_path = {}) {
    // An empty path would read KVT_DEBUG_LOG, which SetUp clears.
    return std::make_unique<LaunchPerformance>(LaunchOptions{std::move(log_path), clock_.Fn()});
  }
  void SetUp() override { ::unsetenv("KVT_DEBUG_LOG"); }
  ManualSteady clock_;
  TempDir dir_;
};

TEST_F(LaunchTest, TheFirstMarkStartsTheClockAndRepeatsKeepTheFirstTime) {
  const std::string log = dir_ / "launch.log";
  auto timer = Timer(log);
  clock_.Advance(500ms);
  timer->Mark("app:constructed");  // before Begin: it becomes the start
  clock_.Advance(1234.6ms);
  timer->Begin();
  clock_.Advance(10ms);
  timer->Begin();
  timer->Close();
  EXPECT_EQ(timer->Snapshot(), (std::vector<PhaseRecord>{{"app:constructed", 0}, {"begin", 1234.6}}));
  EXPECT_EQ(ReadFile(log), "[kolu.launch] phase=app:constructed +0ms\n[kolu.launch] phase=begin +1235ms\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(::umask(022)));

  timer->Mark("after-close");  // recorded, never logged
  timer->Close();              // a second close returns at once
  EXPECT_EQ(timer->Snapshot().size(), 3u);
  EXPECT_EQ(ReadFile(log).find("after-close"), std::string::npos);
}

TEST_F(LaunchTest, LogPathComesFromTheEnvironmentOnlyWhenNoneIsGiven) {
  ::setenv("KVT_DEBUG_LOG", ("  " + (dir_ / "env.log") + "\t").c_str(), 1);
  EXPECT_EQ(NewLaunchPerformance("")->LogPath(), dir_ / "env.log");
  EXPECT_EQ(NewLaunchPerformance(" explicit ")->LogPath(), " explicit ");
  ::setenv("KVT_DEBUG_LOG", "   ", 1);
  auto timer = NewLaunchPerformance("");
  EXPECT_EQ(timer->LogPath(), "");
  timer->Begin();
  timer->Close();  // no writer: returns at once
  ::unsetenv("KVT_DEBUG_LOG");
}

// The writer is held on a FIFO that nobody reads yet, so marks pile up in its
// queue: every phase is recorded, only the queued lines are written.
TEST_F(LaunchTest, AStalledWriterDropsLinesBeyondTheQueueButKeepsEveryPhase) {
  const std::string fifo = dir_ / "stalled.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto timer = Timer(fifo);
  for (int i = 0; i < 300; ++i) timer->Mark("phase-" + std::to_string(i));
  EXPECT_EQ(timer->Snapshot().size(), 300u);

  // Opening the read end lets the writer's open go through; holding it
  // read-write keeps the pipe from signalling end-of-file between lines.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  timer->Close();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const auto lines = std::count(text.begin(), text.end(), '\n');
  // The writer may have taken the first line off the queue before it stalled.
  EXPECT_GE(lines, static_cast<long>(kLaunchLogQueue));
  EXPECT_LE(lines, static_cast<long>(kLaunchLogQueue) + 1);
  EXPECT_EQ(text.rfind("[kolu.launch] phase=phase-0 +0ms\n", 0), 0u);
  EXPECT_EQ(text.find("phase-299"), std::string::npos);
}

TEST_F(LaunchTest, AnUnwritableLogLosesLinesSilently) {
  auto timer = Timer(dir_ / "missing-folder/launch.log");
  timer->Begin();
  timer->Close();
  EXPECT_EQ(timer->Snapshot().size(), 1u);
}

TEST_F(LaunchTest, DeltasAndTheSlowestPhase) {
  auto timer = Timer();
  EXPECT_TRUE(timer->PhaseDeltas().empty());
  EXPECT_FALSE(timer->SlowestPhase().has_value());
  timer->Begin();
  clock_.Advance(40ms);
  timer->Mark("a");
  clock_.Advance(60ms);
  timer->Mark("b");
  clock_.Advance(60ms);
  timer->Mark("c");
  EXPECT_EQ(timer->PhaseDeltas(),
            (std::vector<PhaseDelta>{{"begin", 0, 0}, {"a", 40, 40}, {"b", 100, 60}, {"c", 160, 60}}));
  EXPECT_EQ(timer->SlowestPhase()->Phase, "b");  // equal deltas: the earlier wins
}

TEST_F(LaunchTest, FirstPaintBudget) {
  struct Case {
    const char* name;
    double paint_at;  // < 0: never marked
    double budget;
    bool within;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c :
       {Case{"exactly at", 250, 250, true}, Case{"just over", 250.1, 250, false}, Case{"never painted", -1, 250, false},
        Case{"negative budget", 10, -1, false}, Case{"not a number", 10, nan, false}}) {
    SCOPED_TRACE(c.name);
    ManualSteady local;
    LaunchPerformance timer(LaunchOptions{"", local.Fn()});
    timer.Begin();
    if (c.paint_at >= 0) {
      local.Advance(std::chrono::duration<double, std::milli>(c.paint_at));
      timer.Mark("first_paint");
    }
    EXPECT_EQ(timer.IsWithinFirstPaintBudget(c.budget), c.within);
  }
  auto timer = Timer();
  timer->Begin();
  clock_.Advance(5ms);
  timer->Mark("other");
  EXPECT_TRUE(timer->IsWithinFirstPaintBudget(5, "other"));
  EXPECT_FALSE(timer->IsWithinFirstPaintBudget(4.9, "other"));
}

// The default budgets measure from phases the application marks, so a normal
// start can pass all three.
TEST_F(LaunchTest, DefaultBudgetsOverTheApplicationsMarks) {
  auto timer = Timer();
  timer->Begin();
  clock_.Advance(30ms);
  timer->Mark("app:constructed");
  clock_.Advance(50ms);
  timer->Mark("session.decode.done");  // 80 ms after begin
  clock_.Advance(100ms);
  timer->Mark("agentChat.load.done");  // 100 ms after session decode
  clock_.Advance(100ms);
  timer->Mark("first_paint");  // 280 ms
  EXPECT_EQ(timer->EvaluateBudgets(), (std::vector<BudgetCheckResult>{
                                          {"first_paint", 280, 250, -30, false},
                                          {"session.decode.done", 80, 120, 40, true},
                                          {"agentChat.load.done", 100, 150, 50, true},
                                      }));
}

TEST_F(LaunchTest, BudgetsThatCannotBeMeasured) {
  auto timer = Timer();
  timer->Begin();
  clock_.Advance(20ms);
  timer->Mark("done");
  clock_.Advance(20ms);
  timer->Mark("late-start");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<PerformanceBudget> budgets = {
      {"done", "", 20},            // measured from the first mark
      {"done", "late-start", 10},  // start after the phase: 0 ms
      {"done", "never", 10},       // start phase never marked
      {"never", "", 10},           // phase never marked
      {"done", "", nan},           // invalid ceiling
  };
  auto results = timer->EvaluateBudgets(budgets);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0], (BudgetCheckResult{"done", 20, 20, 0, true}));
  EXPECT_EQ(results[1], (BudgetCheckResult{"done", 0, 10, 10, true}));
  EXPECT_EQ(results[2], (BudgetCheckResult{"done", 0, 10, 0, false}));
  EXPECT_EQ(results[3], (BudgetCheckResult{"never", 0, 10, 0, false}));
  EXPECT_FALSE(results[4].Passed);
  EXPECT_EQ(results[4].ActualMS, 0);
  EXPECT_TRUE(timer->EvaluateBudgets(std::span<const PerformanceBudget>{}).empty());
}

}  // namespace
}  // namespace kolu::perf
