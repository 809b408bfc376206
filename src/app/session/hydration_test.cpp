/*
 * Checks that the after-all step runs once and after every load, including one that throws and one
 * held back until RunHydration has returned, and that it still runs with no loads.
 */
#include "app/session/hydration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "perf/gosafe.h"

namespace kolu::app {
namespace {

TEST(HydrationTest, TheSaveWaitsForEveryLoadACrashedOneToo) {
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<HydrationTask> tasks;
  // Blocks until release is set after RunHydration has returned, so the save must wait for this
  // load.
  tasks.push_back({"slow", [&]() -> std::function<void()> {
                     released.wait();
                     note("slow");
                     return [&] { note("slow.ui"); };
                   }});
  // The throw skips the post and the redraw, but the task's guard still counts the load as ended.
  tasks.push_back({"crash", []() -> std::function<void()> { throw std::runtime_error("boom"); }});
  tasks.push_back({"quiet", [&]() -> std::function<void()> {
                     note("quiet");
                     return nullptr;
                   }});
  std::vector<std::function<void()>> posted;
  std::atomic<int> redraws{0};
  std::atomic<int> saves{0};
  {
    perf::TaskGroup group;
    RunHydration(group, std::move(tasks),
                 {.post_ui =
                      [&](std::function<void()> fn) {
                        std::lock_guard lock(mu);
                        posted.push_back(std::move(fn));
                      },
                  .invalidate = [&] { ++redraws; }},
                 [&] {
                   ++saves;
                   note("save");
                 });
    release.set_value();
    group.Wait();
  }
  EXPECT_EQ(saves.load(), 1);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "save") << "the save ran before a load ended";
  // Only what a load hands back reaches the UI thread; every ended load asks for a redraw.
  ASSERT_EQ(posted.size(), 1u);
  // The test stands in for the UI thread and runs the posted step itself.
  posted[0]();
  EXPECT_EQ(order.back(), "slow.ui");
  EXPECT_EQ(redraws.load(), 2);
}

TEST(HydrationTest, NoLoadsStillSaves) {
  std::atomic<int> saves{0};
  perf::TaskGroup group;
  RunHydration(group, {}, {}, [&] { ++saves; });
  group.Wait();
  EXPECT_EQ(saves.load(), 1);
}

}  // namespace
}  // namespace kolu::app
