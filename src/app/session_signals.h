#pragma once
// SIGINT and SIGTERM end the desktop session in an orderly way. The signal
// handler only writes the signal number to a pipe; a watcher thread reads it
// and calls the handler given to Watch, outside signal context. (A pipe, not
// a blocked mask and signalfd: child processes inherit the mask but not the
// handler.)

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace kolu::app {

class SessionSignals {
 public:
  // Installs the handlers for SIGINT and SIGTERM; one per process.
  static Result<std::unique_ptr<SessionSignals>> Install();
  ~SessionSignals();  // stops watching and restores the default actions
  SessionSignals(const SessionSignals&) = delete;
  SessionSignals& operator=(const SessionSignals&) = delete;

  // on_signal runs on the watcher thread, once per signal received.
  void Watch(std::function<void(int signo)> on_signal);

 private:
  SessionSignals() = default;
  int read_fd_ = -1;
  int stop_fd_ = -1;
  std::jthread watcher_;
};

}  // namespace kolu::app
