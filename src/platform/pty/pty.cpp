/*
 * Starts a program on a fresh pseudo-terminal and gives each child one background thread that
 * moves bytes between the master side and the owner's callbacks. Spawn resolves the program on the
 * PATH found in the given environment, opens and sizes the terminal, and forks. A close-on-exec
 * pipe carries any failure between fork and exec back to the parent. Only then does Spawn build
 * the shared State and start the thread. Write only appends to State's pending_input under mu and
 * signals the eventfd; Loop on the I/O thread polls the eventfd, the master and a pidfd, flushes
 * input, drains output and reaps the child. Close hangs up the group, escalates to SIGKILL after a
 * deadline, and then joins or detaches the thread.
 */
#include "platform/pty/pty.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace kolu::pty {
namespace {

// Each read from the master takes at most this many bytes, so a single on_output call never
// carries more than 64 KiB; the buffer sits on the I/O thread's stack in Drain.
constexpr size_t kReadChunk = 64 * 1024;
// Input waiting for a child that does not read is bounded.
constexpr size_t kMaxPendingInput = 64 * 1024 * 1024;

// Owns one file descriptor.
using Fd = base::UniqueFd;

// True only for a regular file the caller may execute; a missing path or an executable directory
// is rejected, so LookPath moves on to the next entry.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Writes the whole buffer, retrying after EINTR; any other error or a zero-byte write stops
// quietly and drops the rest.
void WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

// Shell convention: exit(3) gives 3, death by SIGTERM gives 128 + SIGTERM; a status that is
// neither exited nor signalled gives -1.
int ExitCodeFromStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Returns the first dir/program in path_value that is an executable regular file. A program
// containing a slash is returned unchanged and unchecked; an empty program or no match gives an
// empty string.
std::string LookPath(std::string_view program, std::string_view path_value) {
  if (program.empty()) return {};
  if (program.find('/') != std::string_view::npos) return std::string(program);
  size_t start = 0;
  // <= rather than < so an entry after a final colon is still tried: for "/bin::" the loop tries
  // /bin, then ".", then "." again (start 7 ends it), and an empty path_value searches ".".
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string dir(path_value.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(program);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

// Shared by the Pty and its I/O thread; the thread's lambda holds its own shared_ptr, so the state
// outlives a detached thread. mu guards pending_input, exited, closed and hung_up, while pid and
// the descriptors are set once in Spawn before the thread starts.
struct Pty::State {
  Callbacks callbacks;
  pid_t pid = -1;
  Fd master;
  Fd wake;   // eventfd: new input queued or stop requested
  Fd pidfd;  // readable once the child has ended

  std::mutex mu;
  std::condition_variable exited_cv;
  // Bytes accepted by Write but not yet taken by the master; FlushInput erases from the front as
  // writes succeed.
  std::string pending_input;
  // Set only by Reap; from then on Write refuses input, Hangup does nothing and Close's waits end.
  bool exited = false;
  // Makes Close run once and makes Write fail afterwards.
  bool closed = false;
  // Keeps Hangup from signalling the group more than once.
  bool hung_up = false;
  std::jthread io;

  // Adds 1 to the eventfd counter so a blocked poll in Loop returns; several wakes before Loop
  // reads simply add up, and Loop's single read resets the counter.
  void Wake() {
    uint64_t one = 1;
    WriteAll(wake.get(), &one, sizeof one);
  }

  // Reads whatever the master holds now; false once it reports end of data.
  // Stops early when a callback closed the Pty.
  bool Drain(const std::stop_token& stop) {
    char buf[kReadChunk];
    for (;;) {
      // Checked before every read, so once a callback closed the Pty no further on_output call is
      // made.
      if (stop.stop_requested()) return true;
      ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n > 0) {
        if (callbacks.on_output) callbacks.on_output(std::string_view(buf, static_cast<size_t>(n)));
        // A program that never stops writing keeps this loop from the poll
        // below: typed keys (Ctrl+C among them) are written from here too.
        if (HasPendingInput()) FlushInput();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Master empty for now (it is non-blocking): Loop polls again. A read of 0 or EIO falls
      // through to false, and Loop stops polling the master.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;  // EIO: every slave side is closed
    }
  }

  bool HasPendingInput() {
    std::lock_guard lock(mu);
    return !pending_input.empty();
  }

  // Writes as much queued input as the non-blocking master accepts, holding mu throughout; e.g. 10
  // queued bytes of which write takes 4 leaves 6, which the loop tries at once. EAGAIN keeps the
  // rest for the next POLLOUT, any other error drops the whole queue.
  void FlushInput() {
    std::lock_guard lock(mu);
    while (!pending_input.empty()) {
      ssize_t n = ::write(master.get(), pending_input.data(), pending_input.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) pending_input.clear();
        return;
      }
      pending_input.erase(0, static_cast<size_t>(n));
    }
  }

  // Blocks until the child ends, then marks it exited, drops unsent input and wakes any Close
  // waiting on exited_cv. A failed waitpid gives code -1. on_exit runs after mu is released, so
  // the callback may call Write or Close.
  void Reap(bool report) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    int code = r == pid ? ExitCodeFromStatus(status) : -1;
    {
      std::lock_guard lock(mu);
      exited = true;
      pending_input.clear();
    }
    exited_cv.notify_all();
    if (report && callbacks.on_exit) callbacks.on_exit(code);
  }

  // Runs on the I/O thread until the child is reaped or a stop is requested; a stop from Close or
  // from a callback leads to the kill-and-reap path at the end.
  void Loop(std::stop_token stop) {
    bool master_open = true;
    while (!stop.stop_requested()) {
      bool want_write;
      {
        std::lock_guard lock(mu);
        want_write = !pending_input.empty();
      }
      // POLLOUT is asked for only while input is queued, since a master that can take input would
      // otherwise end every poll at once; an fd of -1 is ignored by poll, which is how a finished
      // master or a missing pidfd drop out.
      pollfd fds[3] = {{wake.get(), POLLIN, 0},
                       {master_open ? master.get() : -1, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                       {pidfd.Valid() ? pidfd.get() : -1, POLLIN, 0}};
      // No timeout: only a wake, terminal activity or the child's end returns; an error other than
      // EINTR leaves the loop for the kill-and-reap path below.
      int r = ::poll(fds, 3, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The read only resets the counter; the queue itself is re-read under mu on the next pass.
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake.get(), &v, sizeof v);
      }
      if (master_open && (fds[1].revents & POLLOUT)) FlushInput();
      if (master_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        // Once the master reports end of data it is no longer polled, but the child may still be
        // running.
        if (!Drain(stop)) master_open = false;
      }
      if (stop.stop_requested()) break;
      // With a pidfd only its readiness counts, so a child that closed its terminal but keeps
      // running is not reaped yet; without one, the master's end of data stands in for the child's
      // end.
      bool child_gone = pidfd.Valid() ? (fds[2].revents & POLLIN) != 0 : !master_open;
      if (child_gone) {
        // Output written just before exit may still sit in the master; reading it now keeps
        // on_exit after the last on_output.
        if (master_open) Drain(stop);
        // The leader is a zombie until reaped, so its group number is still
        // ours: hang up whatever it left running, as a closing terminal does.
        ::kill(-pid, SIGHUP);
        // No report once a stop was requested, i.e. Close has already taken over.
        Reap(!stop.stop_requested());
        return;
      }
    }
    // Closed from one of our own callbacks, or the child outlived Close's
    // wait: nobody waits for it, so end it here, and report nothing to
    // owners that are gone.
    bool done;
    {
      // When Reap already ran, no kill is sent to a pid that is no longer ours.
      std::lock_guard lock(mu);
      done = exited;
    }
    if (!done) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      Reap(false);
    }
  }
};

Pty::Pty(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Every destruction goes through Close, so the child is hung up and reaped, or left to the thread,
// before state_ is released.
Pty::~Pty() { Close(); }

pid_t Pty::Pid() const { return state_->pid; }

// Fails before forking for an empty argv or a program not found; after the fork only the child's
// setup or exec failure is reported, with the child's errno.
Result<std::unique_ptr<Pty>> Pty::Spawn(const SpawnOptions& options, Callbacks callbacks) {
  if (options.argv.empty()) return Fail("pty: no program given", std::string(base::kInvalidArgument));
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : options.env) {
    // Each PATH= entry overrides the one before, so the last in env wins; with none the fixed
    // default above is used.
    if (e.starts_with("PATH=")) path_value = e.substr(5);
  }
  std::string program = LookPath(options.argv[0], path_value);
  if (program.empty()) {
    return Fail(fmt::format("pty: program not found: {}", options.argv[0]), std::string(base::kNotFound));
  }

  // O_NOCTTY keeps the master from becoming our controlling terminal; O_CLOEXEC keeps it out of
  // the child's exec.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.Valid()) return FailErrno("pty: open pseudo-terminal", errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return FailErrno("pty: unlock pseudo-terminal", errno);
  }
  char slave_name[128];
  if (::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) {
    return FailErrno("pty: name pseudo-terminal", errno);
  }
  // Opened in the parent so the size and termios settings below are in place before the child
  // runs.
  Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.Valid()) return FailErrno("pty: open terminal side", errno);
  winsize ws{};
  // Sizes below 1 become 1, e.g. cols 0 gives a 1-column terminal.
  ws.ws_col = static_cast<unsigned short>(std::max(1, options.cols));
  ws.ws_row = static_cast<unsigned short>(std::max(1, options.rows));
  ::ioctl(master.get(), TIOCSWINSZ, &ws);
  termios tio{};
  if (::tcgetattr(slave.get(), &tio) == 0) {
    // IUTF8 lets the line discipline erase a whole UTF-8 sequence on backspace.
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave.get(), TCSANOW, &tio);
  }

  // A successful exec closes the child's write end with nothing written; a failure writes {stage,
  // errno} before _exit.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return FailErrno("pty: pipe", errno);
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  // Everything the child touches is built before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Null keeps the parent's working folder.
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) return FailErrno("pty: fork", errno);
  if (pid == 0) {
    // Stage 1 is terminal setup, 2 chdir, 3 execve; the parent reads the stage and errno, and exit
    // status 127 goes unused.
    auto fail = [&](int stage) {
      int payload[2] = {stage, errno};
      WriteAll(err_write.get(), payload, sizeof payload);
      ::_exit(127);
    };
    ::setsid();
    // After setsid the child leads a new session without a terminal, so TIOCSCTTY makes the slave
    // its controlling terminal.
    if (::ioctl(slave.get(), TIOCSCTTY, 0) != 0) fail(1);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(slave.get(), fd) < 0) fail(1);
    }
    // Descriptors other threads opened without O_CLOEXEC must not leak in.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // The child inherits the forking thread's signal mask and any ignored signals, both of which
    // survive exec; resetting them gives the program a terminal's usual signals.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
      ::signal(sig, SIG_DFL);
    }
    if (dir && ::chdir(dir) != 0) fail(2);
    ::execve(program.c_str(), argv.data(), envp.data());
    fail(3);
  }

  // The parent's copies must close: the read below sees end of file only once the child's copy
  // closes at exec, and the master reports end of data only when every slave descriptor is gone.
  err_write.Reset();
  slave.Reset();
  int payload[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(err_read.get(), payload, sizeof payload);
  } while (n < 0 && errno == EINTR);
  // Bytes mean the child failed before exec: it is reaped here, and e.g. a missing folder returns
  // stage 2 with ENOENT as "pty: change to working folder <dir>".
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const char* what = payload[0] == 2   ? "pty: change to working folder"
                       : payload[0] == 3 ? "pty: start program"
                                         : "pty: attach terminal";
    return FailErrno(fmt::format("{} {}", what, payload[0] == 2 ? options.dir : options.argv[0]), payload[1]);
  }

  // From here Drain and FlushInput stop on EAGAIN instead of blocking the I/O thread.
  int flags = ::fcntl(master.get(), F_GETFL);
  ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);

  auto state = std::make_shared<State>();
  state->callbacks = std::move(callbacks);
  state->pid = pid;
  state->master = std::move(master);
  state->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // If pidfd_open fails the Fd is invalid and Loop falls back to the master's end of data.
  state->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The thread shares the state, so a Close from inside a callback (which
  // cannot join the thread) leaves it valid until the thread is done.
  state->io = std::jthread([state](std::stop_token st) { state->Loop(st); });
  return std::unique_ptr<Pty>(new Pty(std::move(state)));
}

// Never writes to the master itself: it appends under mu and wakes the thread. Refuses input once
// closed or exited, and refuses the whole write when the queue would pass kMaxPendingInput, e.g.
// 10 bytes short of the limit with an 11-byte write.
Status Pty::Write(std::string_view bytes) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Fail("pty: closed");
    if (state_->exited) return Fail("pty: process exited");
    if (state_->pending_input.size() + bytes.size() > kMaxPendingInput) {
      return Fail("pty: input queue full", std::string(base::kTooLarge));
    }
    state_->pending_input.append(bytes);
  }
  state_->Wake();
  return {};
}

Status Pty::Resize(int cols, int rows) {
  // Unlike Spawn, which clamps to 1, a non-positive size is an error here.
  if (cols <= 0 || rows <= 0) return Fail("pty: invalid size", std::string(base::kInvalidArgument));
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(state_->master.get(), TIOCSWINSZ, &ws) != 0) return FailErrno("pty: resize", errno);
  return {};
}

// Runs under mu so a concurrent Reap cannot mark the child exited between the check and the kills;
// after the reap the pid may belong to another process, so nothing is sent.
void Pty::Hangup() {
  if (!state_) return;
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.exited || s.hung_up) return;
  s.hung_up = true;
  ::kill(-s.pid, SIGHUP);
  ::kill(s.pid, SIGHUP);
}

// The default deadline is kHangupGrace from now.
void Pty::Close() { Close(std::chrono::steady_clock::now() + kHangupGrace); }

void Pty::Close(std::chrono::steady_clock::time_point hangup_deadline) {
  if (!state_) return;
  State& s = *state_;
  // On the I/O thread, a join would wait on itself, so Close only marks closed, asks for a stop
  // and detaches; Loop then kills and reaps the child without reporting.
  if (s.io.get_id() == std::this_thread::get_id()) {
    {
      std::lock_guard lock(s.mu);
      if (s.closed) return;
      s.closed = true;
    }
    s.io.request_stop();
    s.io.detach();
    return;
  }
  {
    std::lock_guard lock(s.mu);
    // A second Close returns here, and Write fails from now on.
    if (s.closed) return;
    s.closed = true;
  }
  Hangup();
  bool ended;
  {
    std::unique_lock lock(s.mu);
    // A child that ends on SIGHUP within the grace ends the wait early; one that ignores it is
    // killed at the deadline and waited for up to kKillWait more.
    ended = s.exited_cv.wait_until(lock, hangup_deadline, [&] { return s.exited; });
    if (!ended) {
      ::kill(-s.pid, SIGKILL);
      ::kill(s.pid, SIGKILL);
      ended = s.exited_cv.wait_for(lock, kKillWait, [&] { return s.exited; });
    }
  }
  // The stop comes before the wake, so the loop sees it as soon as poll returns.
  s.io.request_stop();
  s.Wake();
  if (!s.io.joinable()) return;
  // Joined only after the reap, so no callback can run once Close returns.
  if (ended) {
    s.io.join();
  } else {
    // Unkillable for now (stuck in the kernel): the thread reaps it whenever
    // it ends, and reports nothing.
    s.io.detach();
  }
}

}  // namespace kolu::pty
