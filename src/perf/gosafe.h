#pragma once
// Background tasks that cannot take the process down. GoSafe runs a named body
// on an executor; an exception escaping the body is caught at the task's edge,
// handed to the optional crash handler with the task's name, the message and a
// stack trace, and otherwise dropped. The task then counts as finished.

#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kolu::perf {

struct Crash {
  std::string name;          // the task's name, as given
  std::exception_ptr value;  // what was thrown
  std::string message;       // what() of a std::exception, else "unknown exception"
  std::string stack;         // where it was thrown, one frame per line, innermost first
};

using CrashHandler = std::function<void(const Crash&)>;

// Something that runs closures, possibly on other threads.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Post(std::function<void()> task) = 0;
};

// Runs each posted task on its own thread. Destruction (or Wait) waits for
// every task posted so far, so no task outlives its group. A task must not
// wait for its own group.
class TaskGroup final : public Executor {
 public:
  TaskGroup() = default;
  ~TaskGroup() override;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Post(std::function<void()> task) override;
  // Blocks until every task posted before or during the wait has finished.
  void Wait();
  // Tasks posted and not yet finished.
  size_t Running() const;

 private:
  struct Task {
    std::jthread thread;
    bool finished = false;
  };
  void ReapLocked(std::list<Task>& out);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::list<Task> tasks_;
  size_t running_ = 0;
};

// Runs body on the executor under the crash guard. An empty body starts
// nothing. Returns at once; the body may not have started yet.
void GoSafe(Executor& executor, std::string name, CrashHandler on_crash, std::function<void()> body);

// The guard alone, run on the calling thread: body's escaping exception is
// reported to on_crash (itself guarded) and swallowed.
void RunGuarded(std::string_view name, const CrashHandler& on_crash, const std::function<void()>& body);

// The text of an exception: what() for std::exception, else "unknown exception".
std::string CrashMessage(const std::exception_ptr& value);

// The calling thread's stack, one symbolised frame per line.
std::string CaptureStack();

}  // namespace kolu::perf
