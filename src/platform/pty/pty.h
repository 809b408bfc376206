#pragma once
// A child process on its own pseudo-terminal. The child runs in a new session
// (its own process group, the pty as controlling terminal); one I/O thread
// delivers its output, writes queued input without blocking callers, and
// reports the exit code once the child has ended and its output is drained.
// Destroying the object hangs up and, if needed, kills the process group.

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::pty {

struct SpawnOptions {
  std::vector<std::string> argv;  // program first; looked up on the PATH of env
  std::string dir;                // working folder; empty keeps ours
  std::vector<std::string> env;   // complete environment, "NAME=value"
  int cols = 80;
  int rows = 24;
};

struct Callbacks {
  // Output bytes, in order, from the I/O thread.
  std::function<void(std::string_view)> on_output;
  // Called once from the I/O thread after the last output: the exit code, or
  // 128 + signal number for a child killed by a signal.
  std::function<void(int exit_code)> on_exit;
};

// How long a hung-up child gets to end before it is killed, and how long a
// killed one is waited for before it is left to a reaper thread.
inline constexpr std::chrono::milliseconds kHangupGrace{500};
inline constexpr std::chrono::milliseconds kKillWait{500};

// The exit status as a shell reports it.
int ExitCodeFromStatus(int wait_status);

class Pty {
 public:
  // Starts the child and the I/O thread. Fails when the program cannot be
  // started (the exec error is reported, not a silent exit code 127).
  static Result<std::unique_ptr<Pty>> Spawn(const SpawnOptions& options, Callbacks callbacks);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Queues input; never blocks on a child that does not read.
  Status Write(std::string_view bytes);
  Status Resize(int cols, int rows);
  pid_t Pid() const;
  // Sends SIGHUP to the child's group, once, without waiting.
  void Hangup();
  // Hangs up the child's group, kills it when it outlives hangup_deadline,
  // reaps it and stops the I/O thread. A child that does not end within
  // kKillWait of the kill is left to the I/O thread, which reaps it on its
  // own: Close never waits longer. No callback runs after it returns. Safe
  // to call twice; the destructor calls it. Called from one of the
  // callbacks, it returns at once: no callback follows, and the I/O thread
  // kills and reaps the child on its way out.
  void Close();
  void Close(std::chrono::steady_clock::time_point hangup_deadline);

 private:
  struct State;
  explicit Pty(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Finds a program as execvp would, but on the given PATH value.
std::string LookPath(std::string_view program, std::string_view path_value);

}  // namespace kolu::pty
