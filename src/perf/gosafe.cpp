#include "perf/gosafe.h"

#include <cxxabi.h>
#include <execinfo.h>

#include "perf/throw_trace.h"

namespace kolu::perf {

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::ReapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::Post(std::function<void()> task) {
  std::list<Task> done;  // joined after the lock is released
  std::lock_guard lock(mu_);
  ReapLocked(done);
  auto it = tasks_.emplace(tasks_.end());
  ++running_;
  it->thread = std::jthread([this, it, task = std::move(task)] {
    task();
    std::lock_guard inner(mu_);
    it->finished = true;
    if (--running_ == 0) idle_.notify_all();
  });
  // `done` is declared before `lock`, so it is destroyed (joined) after unlocking.
}

void TaskGroup::Wait() {
  std::list<Task> done;
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
  done.splice(done.end(), tasks_);
  lock.unlock();
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string CrashMessage(const std::exception_ptr& value) {
  if (!value) return "unknown exception";
  try {
    std::rethrow_exception(value);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string CaptureStack() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  return SymbolizeFrames(frames, count);
}

// See Group::Lead on the attribute: the forced-unwind catch confuses the sanitizer.
__attribute__((no_sanitize("undefined"))) void RunGuarded(std::string_view name, const CrashHandler& on_crash,
                                                          const std::function<void()>& body) {
  if (!body) return;
  ThrowTraceScope trace;
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended, not crashing
  } catch (...) {
    if (!on_crash) return;
    // The frames where it was thrown; without them, the ones from this edge outward.
    Crash crash{std::string(name), std::current_exception(), {}, {}};
    crash.stack = ThrowStack(crash.value);
    if (crash.stack.empty()) crash.stack = CaptureStack();
    crash.message = CrashMessage(crash.value);
    try {
      on_crash(crash);
    } catch (...) {
      // A failing crash handler is dropped as well.
    }
  }
}

void GoSafe(Executor& executor, std::string name, CrashHandler on_crash, std::function<void()> body) {
  if (!body) return;
  executor.Post([name = std::move(name), on_crash = std::move(on_crash), body = std::move(body)] {
    RunGuarded(name, on_crash, body);
  });
}

}  // namespace kolu::perf
