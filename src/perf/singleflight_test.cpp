/*
 * Exercises Group from several threads at once. RunConcurrently makes one thread the leader, waits
 * until its function is running, then starts the other callers and waits until Waiting counts them
 * all before letting the function finish, so every caller joins the same run. The tests cover
 * shared values, shared errors, rethrown exceptions, sequential reruns, independent keys, an empty
 * function and a leader thread ended by pthread_exit.
 */
#include "perf/singleflight.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "perf/test_support.h"

namespace kolu::perf {
namespace {

using testing::WaitUntil;

struct Joined {
  std::vector<Group<std::string, int>::Outcome> outcomes;
  int runs = 0;
};

// Starts `callers` concurrent Do calls for one key whose function blocks until
// all the others have joined; returns what each caller got.
Joined RunConcurrently(int callers, std::function<Result<int>()> body) {
  Group<std::string, int> group;
  std::atomic<int> runs{0};
  std::latch release(1);
  std::vector<Group<std::string, int>::Outcome> outcomes(callers);
  std::vector<std::jthread> threads;
  auto fn = [&]() -> Result<int> {
    ++runs;
    release.wait();
    return body();
  };
  threads.emplace_back([&] { outcomes[0] = group.Do("k", fn); });
  // Waiting for the first run makes thread 0 the leader and registers the key before the others
  // start, so they become waiters rather than leaders.
  EXPECT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  for (int i = 1; i < callers; ++i) threads.emplace_back([&, i] { outcomes[i] = group.Do("k", fn); });
  // Without this wait a late caller could arrive after the run ended and start a second run,
  // making runs 2.
  EXPECT_TRUE(WaitUntil([&] { return group.Waiting("k") == callers - 1; }));
  release.count_down();
  // Clearing the jthreads joins them, so every outcome is written before it is moved out.
  threads.clear();
  return {std::move(outcomes), runs.load()};
}

TEST(Group, ConcurrentCallersShareOneRun) {
  Joined got = RunConcurrently(10, [] { return Result<int>(42); });
  EXPECT_EQ(got.runs, 1);
  for (const auto& outcome : got.outcomes) {
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(*outcome.result, 42);
    EXPECT_TRUE(outcome.shared);  // the leader too: others joined
  }
}

TEST(Group, AnErrorGoesToEveryCaller) {
  Joined got = RunConcurrently(4, [] { return Result<int>(Fail("boom")); });
  EXPECT_EQ(got.runs, 1);
  for (const auto& outcome : got.outcomes) {
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().Message(), "boom");
  }
}

TEST(Group, AnExceptionIsRethrownInEveryCallerAndTheKeyIsFreedAfter) {
  Group<std::string, int> group;
  std::atomic<int> runs{0};
  std::latch release(1);
  auto crashing = [&]() -> Result<int> {
    ++runs;
    release.wait();
    // The throw happens after release, while all five callers are waiting on this one run.
    throw std::runtime_error("index out of range");
  };
  constexpr int kCallers = 5;
  std::atomic<int> caught{0};
  std::vector<std::jthread> threads;
  auto call = [&] {
    try {
      group.Do("k", crashing);
    } catch (const std::runtime_error& e) {
      // Only the original message counts, so each of the five must receive the leader's exception.
      if (std::string(e.what()) == "index out of range") ++caught;
    }
  };
  threads.emplace_back(call);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  for (int i = 1; i < kCallers; ++i) threads.emplace_back(call);
  ASSERT_TRUE(WaitUntil([&] { return group.Waiting("k") == kCallers - 1; }));
  release.count_down();
  threads.clear();
  EXPECT_EQ(caught.load(), kCallers);
  EXPECT_EQ(runs.load(), 1);

  // The crashed run's completion erased the key, so this call leads a fresh run, and shared is
  // false because nobody joined it.
  auto again = group.Do("k", [] { return Result<int>(7); });
  EXPECT_EQ(*again.result, 7);
  EXPECT_FALSE(again.shared);
}

TEST(Group, SequentialCallsRunAgainAndAreNotShared) {
  Group<std::string, int> group;
  int runs = 0;
  // Results 1 then 2 show that nothing is cached once a run ends.
  auto fn = [&]() -> Result<int> { return ++runs; };
  auto first = group.Do("k", fn);
  auto second = group.Do("k", fn);
  EXPECT_EQ(*first.result, 1);
  EXPECT_EQ(*second.result, 2);
  EXPECT_FALSE(first.shared);
  EXPECT_FALSE(second.shared);
  EXPECT_EQ(group.Waiting("k"), 0);
}

TEST(Group, DifferentKeysRunInParallel) {
  Group<std::string, int> group;
  std::latch both_running(2);
  auto fn = [&]() -> Result<int> {
    both_running.arrive_and_wait();  // deadlocks if the runs were serialised
    return 1;
  };
  // Both jthreads join at the end of the scope; the test passes by not hanging.
  std::jthread a([&] { group.Do("a", fn); });
  std::jthread b([&] { group.Do("b", fn); });
}

TEST(Group, EmptyFunctionIsAnError) {
  Group<std::string, int> group;
  // The braces make an empty std::function, so Do fails before touching the lock or the map.
  auto outcome = group.Do("k", {});
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().Message(), "perf: nil singleflight function");
  EXPECT_FALSE(outcome.shared);
}

// A leader whose thread is ended from inside the function still releases the
// key and wakes its waiters with an error.
TEST(Group, ThreadExitInsideTheFunctionCompletesTheCall) {
  Group<std::string, int> group;
  std::latch release(1);
  std::atomic<bool> started{false};
  // pthread_create takes a plain function pointer, so the captureless lambda reaches the test's
  // objects through this struct.
  struct Args {
    Group<std::string, int>* group;
    std::latch* release;
    std::atomic<bool>* started;
  } args{&group, &release, &started};
  pthread_t leader;
  ASSERT_EQ(pthread_create(
                &leader, nullptr,
                [](void* p) -> void* {
                  auto* a = static_cast<Args*>(p);
                  a->group->Do("k", [a]() -> Result<int> {
                    *a->started = true;
                    a->release->wait();
                    // The forced unwind passes through Lead's rethrowing catch; Completion's
                    // destructor then stores the thread-exit error, erases the key and releases
                    // the waiter.
                    pthread_exit(nullptr);
                  });
                  return nullptr;
                },
                &args),
            0);
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  Group<std::string, int>::Outcome waiter_got;
  std::jthread waiter([&] { waiter_got = group.Do("k", [] { return Result<int>(1); }); });
  // The waiter must have joined before release, or it might lead its own run and return 1.
  ASSERT_TRUE(WaitUntil([&] { return group.Waiting("k") == 1; }));
  release.count_down();
  waiter.join();
  pthread_join(leader, nullptr);
  ASSERT_FALSE(waiter_got.result.has_value());
  // Only the prefix is checked; it covers the thread-exit error message stored by Completion.
  EXPECT_TRUE(waiter_got.result.error().Message().starts_with("perf: singleflight function called"));
  EXPECT_TRUE(waiter_got.shared);
  // The key is free again after the aborted run, so a new call runs and returns 2.
  EXPECT_EQ(*group.Do("k", [] { return Result<int>(2); }).result, 2);
}

}  // namespace
}  // namespace kolu::perf
