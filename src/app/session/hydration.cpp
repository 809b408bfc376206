/*
 * Launches one crash-catching task per load, with the countdown and sink shared among them. The
 * task whose end brings the countdown to zero launches the after-all step as a task of its own
 * named "warmboot.save". With no loads, that step is launched at once.
 */
#include "app/session/hydration.h"

#include <atomic>
#include <memory>

#include "perf/gosafe.h"

namespace kolu::app {

void RunHydration(perf::Executor& executor, std::vector<HydrationTask> tasks, HydrationSink sink,
                  std::function<void()> after_all) {
  auto finish = [ex = &executor, after_all = std::move(after_all)] {
    perf::GoSafe(*ex, "warmboot.save", nullptr, after_all);
  };
  if (tasks.empty()) {
    finish();
    return;
  }
  // fetch_sub gives the value before it subtracts, so only the last load to end sees 1; for
  // example, with three loads the third to end drops the count from 1 to 0 and calls finish.
  auto left = std::make_shared<std::atomic<size_t>>(tasks.size());
  auto shared_sink = std::make_shared<HydrationSink>(std::move(sink));
  for (auto& task : tasks) {
    perf::GoSafe(executor, task.name, nullptr, [load = std::move(task.load), left, finish, shared_sink] {
      // Counted on the way out, also when the load throws.
      struct Ended {
        std::shared_ptr<std::atomic<size_t>> left;
        std::function<void()> finish;
        ~Ended() {
          if (left->fetch_sub(1) == 1) finish();
        }
      } ended{left, finish};
      std::function<void()> then = load ? load() : nullptr;
      if (then && shared_sink->post_ui) shared_sink->post_ui(std::move(then));
      if (shared_sink->invalidate) shared_sink->invalidate();
    });
  }
}

}  // namespace kolu::app
