#pragma once
// The slow loads after the first frame: each on a task of its own through
// the crash-catching launcher, handing its result to the UI thread, and one
// last task ("warmboot.save") once every load has ended, a crashed one too.

#include <functional>
#include <string>
#include <vector>

namespace kolu::perf {
class Executor;
}

namespace kolu::app {

// load runs off the UI thread and may give back what then runs on the UI thread.
struct HydrationTask {
  std::string name;
  std::function<std::function<void()>()> load;
};

struct HydrationSink {
  std::function<void(std::function<void()>)> post_ui;
  std::function<void()> invalidate;
};

void RunHydration(perf::Executor& executor, std::vector<HydrationTask> tasks, HydrationSink sink,
                  std::function<void()> after_all);

}  // namespace kolu::app
