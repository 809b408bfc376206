#pragma once
// A watch over the start-up: when Done is not called within the budget,
// on_overrun runs (on the watch's own thread), so a start that hangs on
// something outside the program is reported instead of holding the
// single-instance lock for good.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kolu::app {

inline constexpr std::chrono::seconds kStartupBudget{60};

class StartupBudget {
 public:
  StartupBudget(std::chrono::milliseconds budget, std::function<void(std::chrono::milliseconds)> on_overrun);
  ~StartupBudget();  // as Done
  StartupBudget(const StartupBudget&) = delete;
  StartupBudget& operator=(const StartupBudget&) = delete;

  // The start-up finished: the watch ends without calling on_overrun.
  void Done();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  std::jthread watch_;
};

}  // namespace kolu::app
