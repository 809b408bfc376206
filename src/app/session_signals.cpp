/*
 * Turns SIGINT and SIGTERM into calls on an ordinary thread by way of a pipe. Install creates a
 * non-blocking pipe and an eventfd, publishes the pipe's write end in g_signal_pipe for the
 * handler, and installs OnSessionSignal. Watch polls the read end and the eventfd and passes each
 * byte read to the callback. The destructor restores the default actions, writes to the eventfd to
 * end the watcher, joins it, and then closes all three descriptors.
 */
#include "app/session_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace kolu::app {
namespace {

// The write end of the pipe: signal handlers can reach nothing else.
std::atomic<int> g_signal_pipe{-1};

extern "C" void OnSessionSignal(int signo) {
  // errno is saved and restored because write can change it underneath the code the signal
  // interrupted.
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SessionSignals>> SessionSignals::Install() {
  // A non-negative g_signal_pipe means an earlier instance is still installed.
  if (g_signal_pipe.load() >= 0) return Fail("app: session signals already installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return FailErrno("app: signal pipe", errno);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return FailErrno("app: eventfd", err);
  }
  std::unique_ptr<SessionSignals> s(new SessionSignals());
  s->read_fd_ = fds[0];
  s->stop_fd_ = stop;
  g_signal_pipe.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSessionSignal;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART, most system calls that the signal interrupts resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return s;
}

SessionSignals::~SessionSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  // The write end is cleared before it is closed, so a handler that reads g_signal_pipe afterwards
  // finds -1 and writes nothing.
  int w = g_signal_pipe.exchange(-1);
  if (w >= 0) ::close(w);
  ::close(read_fd_);
  ::close(stop_fd_);
}

void SessionSignals::Watch(std::function<void(int signo)> on_signal) {
  watcher_ = std::jthread([this, on_signal = std::move(on_signal)] {
    for (;;) {
      pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // A write to the eventfd, or a poll error other than EINTR, ends the watcher.
      if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
      unsigned char buf[16];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        if (on_signal) on_signal(buf[i]);
      }
    }
  });
}

}  // namespace kolu::app
