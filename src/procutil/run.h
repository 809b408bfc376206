#pragma once
// Runs an external program to completion without leaving anything behind:
// the child and everything it starts share a process group that is ended as
// a whole, a time-out or a stop request ends the run with a grace period,
// output is capped per stream and decoded as console text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::procutil {

class ProcessGroupRegistry;

struct Options {
  // A full path, or a bare name looked up on this process's PATH.
  std::string Path;
  std::vector<std::string> Args;
  // Working folder; empty = this process's current folder.
  std::string Dir;
  // name=value entries; with at least one entry the child gets exactly this
  // list, otherwise it inherits this process's environment.
  std::vector<std::string> Env;
  // Bytes fed to standard input; absent = the null device.
  std::optional<std::string> Stdin;
  // Limit of the whole run; zero or negative = none.
  std::chrono::nanoseconds Timeout{0};
  // How long the output may take to end after the first stop; zero or negative = 2 s.
  std::chrono::nanoseconds GracePeriod{0};
  // Cap on the bytes kept per stream; zero or negative = no cap.
  int64_t MaxOutputBytes = 0;
  // With a cap: keep head and tail around a marker instead of only the head.
  bool KeepTail = false;
  // Called with "stdout" or "stderr" and the raw bytes of every read, on the
  // runner's reader thread (never the caller's), before any cap applies. An
  // exception thrown here is swallowed.
  std::function<void(std::string_view stream, std::string_view chunk)> OnChunk;
  // When set, the child's process group is filed here from its start until
  // everything left in it has been killed. Must outlive the run.
  ProcessGroupRegistry* Groups = nullptr;
  // Called with the child's process id (its group id too) once it has started, on the caller's
  // thread, before any output is read.
  std::function<void(int pid)> OnStart;
};

struct Result {
  // 0 for a clean exit; the exit status; 128 + the signal number when a
  // signal ended the child; -1 when it cannot be told.
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  // The run was stopped, by the time-out or by the stop token.
  bool TimedOut = false;
  // Either stream lost bytes to the cap.
  bool Truncated = false;
};

// What Run gives back: the result, and an error only for a failure to run,
// a cancellation (with the output captured so far) or a failed wait. A
// non-zero exit code is not an error.
struct Outcome {
  Result result;
  Status status;
};

// A run ended through its stop token fails with the code base::kCanceled
// and still carries the output captured so far.
// Blocks until the child has ended and both output streams are closed (or a
// stop gave up on a stream still held open outside the process group). A
// default stop token never cancels. A run with neither a time-out nor a stop
// token waits as long as the output stays open.
Outcome Run(std::stop_token stop, const Options& opts);

}  // namespace kolu::procutil
