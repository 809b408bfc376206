/*
 * Tests the crash guard and TaskGroup. Bodies run either on a TaskGroup through GoSafe or inline
 * through RunGuarded. Crashes reach a Reports handler that copies them under a lock, and each test
 * reads the copies only after every task has finished.
 */
#include "perf/gosafe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kolu::perf {
namespace {

struct Reports {
  std::mutex mu;
  std::vector<Crash> crashes;
  // The handler runs on task threads, so reports are stored under the mutex.
  CrashHandler Handler() {
    return [this](const Crash& crash) {
      std::lock_guard lock(mu);
      crashes.push_back(crash);
    };
  }
};

// at(3) on a two-element vector throws std::out_of_range; noinline keeps this function's own frame
// in the throw-time stack.
[[gnu::noinline]] void FailingStep(const std::vector<int>& v) { (void)v.at(3); }

TEST(GoSafe, ACrashIsReportedOnceWithNameMessageAndStack) {
  Reports reports;
  {
    TaskGroup tasks;
    GoSafe(tasks, "explorer.reload", reports.Handler(), [] { FailingStep({1, 2}); });
  }
  ASSERT_EQ(reports.crashes.size(), 1u);
  const Crash& crash = reports.crashes[0];
  EXPECT_EQ(crash.name, "explorer.reload");
  EXPECT_NE(crash.message.find("vector"), std::string::npos) << crash.message;
  // The stack is the one at the throw: it names the failing function, even a
  // file-local one, not only the guard that caught it.
  EXPECT_NE(crash.stack.find("FailingStep"), std::string::npos) << crash.stack;
  EXPECT_THROW(std::rethrow_exception(crash.value), std::out_of_range);
}

[[gnu::noinline]] void ThrowsAndRecovers() {
  try {
    throw std::runtime_error("handled");
  } catch (const std::runtime_error&) {
  }
}

[[gnu::noinline]] void FailsAfterCleanup() {
  try {
    throw std::logic_error("escapes");
  } catch (...) {
    // This throw and catch happen between the first throw and its rethrow, so the stack check
    // below can tell the two exceptions apart.
    ThrowsAndRecovers();  // a throw handled on the way out is not the one reported
    throw;
  }
}

TEST(GoSafe, TheReportedStackIsTheEscapingExceptionsOwn) {
  Reports reports;
  // RunGuarded runs on this thread, so the report exists as soon as it returns.
  RunGuarded("cleanup", reports.Handler(), [] { FailsAfterCleanup(); });
  ASSERT_EQ(reports.crashes.size(), 1u);
  const std::string& stack = reports.crashes[0].stack;
  EXPECT_NE(stack.find("FailsAfterCleanup"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("ThrowsAndRecovers"), std::string::npos) << stack;
}

TEST(GoSafe, NormalBodiesNeverReachTheHandlerAndEmptyBodiesStartNothing) {
  Reports reports;
  std::atomic<int> ran{0};
  TaskGroup tasks;
  GoSafe(tasks, "", reports.Handler(), [&] { ++ran; });
  // An empty body is never posted, so only one task runs.
  GoSafe(tasks, "nothing", reports.Handler(), {});
  tasks.Wait();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(reports.crashes.empty());
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(GoSafe, CrashesWithoutHandlerOrInsideTheHandlerAreContained) {
  std::atomic<int> after{0};
  TaskGroup tasks;
  GoSafe(tasks, "quiet", nullptr, [] { throw 42; });
  GoSafe(
      tasks, "bad handler", [](const Crash&) { throw std::logic_error("handler"); },
      [] { throw std::runtime_error("body"); });
  tasks.Wait();
  GoSafe(tasks, "after", nullptr, [&] { ++after; });
  tasks.Wait();
  EXPECT_EQ(after.load(), 1);  // the process and the group go on
}

TEST(GoSafe, NonStandardExceptionsAreNamedUnknown) {
  Reports reports;
  RunGuarded("inline", reports.Handler(), [] { throw 7; });
  ASSERT_EQ(reports.crashes.size(), 1u);
  EXPECT_EQ(reports.crashes[0].message, "unknown exception");
}

TEST(TaskGroup, WaitCoversTasksRunningConcurrently) {
  TaskGroup tasks;
  constexpr int kTasks = 8;
  std::latch all_started(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    tasks.Post([&] {
      // The latch opens only when all eight tasks have arrived, so tasks run one after another
      // would block here forever.
      all_started.arrive_and_wait();  // every task is on its own thread at once
      ++finished;
    });
  }
  tasks.Wait();
  EXPECT_EQ(finished.load(), kTasks);
  // Finished threads are reaped by later posts.
  for (int i = 0; i < 100; ++i) tasks.Post([] {});
  tasks.Wait();
  EXPECT_EQ(tasks.Running(), 0u);
}

}  // namespace
}  // namespace kolu::perf
