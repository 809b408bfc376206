#pragma once
// A child program with pipes on its standard input, output and error, leading
// its own process group: ending it ends everything it started. An exit
// watcher tells when it has gone; its error output is drained (and handed to
// an optional callback) so the child never blocks on a full pipe.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat::acp {

struct PipedChildOptions {
  std::string command;  // full path or a bare name looked up on PATH
  std::vector<std::string> args;
  std::string dir;
  // Full environment as name=value; empty inherits this process's.
  std::vector<std::string> env;
  // Receives error output as it comes, on the drain thread.
  std::function<void(std::string_view)> on_stderr;
};

class PipedChild {
 public:
  static Result<std::unique_ptr<PipedChild>> Start(const PipedChildOptions& opts);
  // Kills the whole group, reaps the child and joins its threads.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t Pid() const;
  int StdinFd() const;
  int StdoutFd() const;
  void CloseStdin();
  bool Alive() const;
  // True once the child has exited within the wait.
  bool WaitExited(std::chrono::nanoseconds timeout) const;
  // The exit code (128 + signal) once exited; -1 before.
  int ExitCode() const;
  void Terminate() const;  // SIGTERM to the group
  void Kill() const;       // SIGKILL to the group

 private:
  struct Impl;
  explicit PipedChild(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::agentchat::acp
