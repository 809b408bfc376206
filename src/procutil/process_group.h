#pragma once
// A child process that leads its own process group, so that the child and
// everything it starts can be stopped and killed together.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolu::procutil {

struct SpawnRequest {
  std::string path;               // full path, or a bare name looked up on PATH
  std::vector<std::string> args;  // after the program name
  std::string dir;                // empty = current folder
  std::vector<std::string> env;   // empty = this process's, less its secrets (ChildEnvironment)
  int stdin_fd = -1;              // -1 = the null device
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Non-zero: the child gets this signal when the thread that started it ends (the kernel's
  // parent-death signal follows the starting thread, so start from a thread that lives as long
  // as this program wants the child), also when this program is killed outright. Such a child
  // is started with fork and exec rather than posix_spawn, which cannot set it.
  int parent_death_signal = 0;
};

class ProcessGroup {
 public:
  // Starts the child in a new process group with default signal handling and
  // an empty signal mask. A missing program fails with base::kNotFound.
  static kolu::Result<ProcessGroup> Start(const SpawnRequest& req);

  ProcessGroup(ProcessGroup&& other) noexcept;
  ProcessGroup& operator=(ProcessGroup&&) = delete;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  // Kills whatever is left of the group and reaps the child.
  ~ProcessGroup();

  pid_t Pid() const { return pid_; }

  // SIGTERM to the whole group: the child and its descendants may end themselves.
  void RequestGracefulStop() const;
  // SIGKILL to the whole group.
  void ForceKillTree() const;

  // Blocks until the child has exited, without reaping it, so its process
  // group id cannot be reused while the group is still being killed.
  // Returns the exit code as Result::ExitCode describes it.
  kolu::Result<int> WaitExited() const;

  // Kills every process still in the group and reaps the child.
  void Release();

 private:
  explicit ProcessGroup(pid_t pid) : pid_(pid) {}
  static kolu::Result<ProcessGroup> StartDyingWithParent(const SpawnRequest& req);
  pid_t pid_ = -1;
};

}  // namespace kolu::procutil
