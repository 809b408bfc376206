#include "app/startup_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace kolu::app {
namespace {

using namespace std::chrono_literals;

TEST(StartupBudget, ReportsAStartThatOverrunsAndNothingForOneThatFinishes) {
  std::promise<std::chrono::milliseconds> reported;
  StartupBudget slow(20ms, [&](std::chrono::milliseconds budget) { reported.set_value(budget); });
  auto got = reported.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), 20ms);

  std::atomic<int> calls{0};
  {
    StartupBudget quick(1h, [&](std::chrono::milliseconds) { ++calls; });
    quick.Done();  // returns at once: the watch does not sit out its hour
  }
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace kolu::app
