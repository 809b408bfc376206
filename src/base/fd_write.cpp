/*
 * Writes a whole buffer to a descriptor with SIGPIPE blocked for the calling thread only, retrying
 * interrupted and partial writes, and restores the thread's earlier mask before returning.
 */
#include "base/fd_write.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace kolu::base {

Status WriteAllNoSigpipe(int fd, std::string_view buf, std::string_view what) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  Status st;
  while (!buf.empty()) {
    const ssize_t n = ::write(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before sigtimedwait, which may overwrite errno.
      const int err = errno;
      if (err == EPIPE) {
        // Take this thread's pending SIGPIPE before the mask is restored.
        timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      st = FailErrno(std::string(what), err);
      break;
    }
    // A short write advances the view, so the loop resumes from the first unwritten byte.
    buf.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return st;
}

}  // namespace kolu::base
