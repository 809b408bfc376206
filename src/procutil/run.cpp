#include "procutil/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unique_fd.h"
#include "procutil/decode.h"
#include "procutil/lineage.h"
#include "procutil/output_cap.h"
#include "procutil/process_group.h"

namespace kolu::procutil {

using base::UniqueFd;
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBufferBytes = 32768;
constexpr std::chrono::nanoseconds kDefaultGrace = std::chrono::seconds(2);
constexpr std::chrono::nanoseconds kKillWait = std::chrono::seconds(2);
// Longer limits count as none (and keep now + limit from overflowing).
constexpr std::chrono::nanoseconds kLongestLimit = std::chrono::hours(24 * 365 * 50);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

kolu::Result<Pipe> MakePipe(std::string_view which) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return FailErrno(fmt::format("procutil: {} pipe", which), errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the reader and exit-waiter threads report to the thread in Run.
struct Progress {
  std::mutex mu;
  std::condition_variable_any cv;
  bool outputs_closed = false;
  bool exited = false;
  bool Finished() const { return outputs_closed && exited; }

  void Mark(bool Progress::*flag) {
    {
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }
};

// Drains both output streams and feeds standard input, all with poll(2), on
// one thread of its own so OnChunk never runs on the caller's thread.
class StreamPump {
 public:
  // wake_fd stays owned by the caller; it becomes readable when the runner
  // gives up on the streams.
  StreamPump(const Options& opts, UniqueFd out, UniqueFd err, UniqueFd in, int wake_fd)
      : opts_(opts),
        out_(std::move(out)),
        err_(std::move(err)),
        in_(std::move(in)),
        wake_fd_(wake_fd),
        out_cap_(opts.MaxOutputBytes, opts.KeepTail),
        err_cap_(opts.MaxOutputBytes, opts.KeepTail) {}

  // Returns when both streams have ended or the wake descriptor fires.
  void Pump() {
    // A reader that went away must not kill this program through SIGPIPE.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

    std::array<char, kReadBufferBytes> buf;
    while (out_.Valid() || err_.Valid()) {
      std::array<pollfd, 4> fds{};
      nfds_t n = 0;
      auto add = [&](int fd, short events) {
        if (fd < 0) return -1;
        fds[n] = pollfd{fd, events, 0};
        return static_cast<int>(n++);
      };
      const int wake_at = add(wake_fd_, POLLIN);
      const int out_at = add(out_.get(), POLLIN);
      const int err_at = add(err_.get(), POLLIN);
      const int in_at = add(in_.get(), POLLOUT);
      if (::poll(fds.data(), n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[wake_at].revents != 0) break;  // the runner gave up on the streams
      if (out_at >= 0 && fds[out_at].revents != 0) ReadOnce(out_, "stdout", out_cap_, buf);
      if (err_at >= 0 && fds[err_at].revents != 0) ReadOnce(err_, "stderr", err_cap_, buf);
      if (in_at >= 0 && fds[in_at].revents != 0) WriteStdin();
    }
    out_.Reset();
    err_.Reset();
    in_.Reset();
  }

  OutputCap::Kept TakeStdout() { return out_cap_.Finish(); }
  OutputCap::Kept TakeStderr() { return err_cap_.Finish(); }

 private:
  void ReadOnce(UniqueFd& fd, std::string_view name, OutputCap& cap, std::array<char, kReadBufferBytes>& buf) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      fd.Reset();
      return;
    }
    const std::string_view chunk(buf.data(), static_cast<size_t>(got));
    if (opts_.OnChunk) {
      try {
        opts_.OnChunk(name, chunk);
      } catch (...) {
        // A failing callback must not stop the reading.
      }
    }
    cap.Add(chunk);
  }

  void WriteStdin() {
    const std::string& data = *opts_.Stdin;
    if (stdin_sent_ < data.size()) {
      const ssize_t put = ::write(in_.get(), data.data() + stdin_sent_, data.size() - stdin_sent_);
      if (put > 0) stdin_sent_ += static_cast<size_t>(put);
      if (put < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (put < 0) {
        if (errno == EPIPE) ConsumePendingSigpipe();
        in_.Reset();
        return;
      }
    }
    if (stdin_sent_ >= data.size()) in_.Reset();  // end of input for the child
  }

  static void ConsumePendingSigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }

  const Options& opts_;
  UniqueFd out_, err_, in_;
  int wake_fd_;
  OutputCap out_cap_, err_cap_;
  size_t stdin_sent_ = 0;
};

Error CanceledError() { return Error("procutil: run canceled", std::string(base::kCanceled)); }

}  // namespace

Outcome Run(std::stop_token stop, const Options& opts) {
  const std::string_view trimmed = base::TrimSpace(opts.Path);
  if (trimmed.empty() || opts.Path.find('\0') != std::string::npos) {
    return {Result{}, Fail("procutil: executable path required")};
  }
  if (stop.stop_requested()) return {Result{}, Fail(CanceledError())};

  auto out = MakePipe("stdout");
  if (!out) return {Result{}, Fail(out.error())};
  auto err = MakePipe("stderr");
  if (!err) return {Result{}, Fail(err.error())};
  std::optional<Pipe> in;
  if (opts.Stdin) {
    auto p = MakePipe("stdin");
    if (!p) return {Result{}, Fail(p.error())};
    // Only our end is non-blocking; the child's stays an ordinary pipe.
    ::fcntl(p->write.get(), F_SETFL, ::fcntl(p->write.get(), F_GETFL) | O_NONBLOCK);
    in = std::move(*p);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.Valid()) return {Result{}, FailErrno("procutil: eventfd", errno)};

  SpawnRequest req{opts.Path,        opts.Args,       opts.Dir, opts.Env, in ? in->read.get() : -1,
                   out->write.get(), err->write.get()};
  // Declared before the group so that it ends after the group's last kill.
  ProcessGroupRegistry::Registration registration;
  auto started = ProcessGroup::Start(req);
  if (!started) return {Result{}, Fail(started.error())};
  ProcessGroup& group = *started;
  if (opts.Groups) registration = opts.Groups->Register(group.Pid());
  if (opts.OnStart) opts.OnStart(group.Pid());
  // Only the child holds the write ends from here on, so end of file means it let go.
  out->write.Reset();
  err->write.Reset();
  if (in) in->read.Reset();

  Progress progress;
  StreamPump pump(opts, std::move(out->read), std::move(err->read), in ? std::move(in->write) : UniqueFd(), wake.get());
  kolu::Result<int> exit_code = -1;
  std::jthread pump_thread([&] {
    pump.Pump();
    progress.Mark(&Progress::outputs_closed);
  });
  std::jthread exit_waiter([&] {
    exit_code = group.WaitExited();
    progress.Mark(&Progress::exited);
  });

  bool stopped = false;
  bool canceled = false;
  {
    std::unique_lock lock(progress.mu);
    auto finished = [&] { return progress.Finished(); };
    if (opts.Timeout > std::chrono::nanoseconds::zero() && opts.Timeout < kLongestLimit) {
      progress.cv.wait_until(lock, stop, Clock::now() + opts.Timeout, finished);
    } else {
      progress.cv.wait(lock, stop, finished);
    }
    if (!progress.Finished()) {
      stopped = true;
      canceled = stop.stop_requested();
    }
  }
  if (stopped) {
    auto finished_within = [&](std::chrono::nanoseconds limit) {
      std::unique_lock lock(progress.mu);
      return progress.cv.wait_until(lock, Clock::now() + limit, [&] { return progress.Finished(); });
    };
    group.RequestGracefulStop();
    const auto grace =
        opts.GracePeriod > std::chrono::nanoseconds::zero() ? std::min(opts.GracePeriod, kLongestLimit) : kDefaultGrace;
    if (!finished_within(grace)) {
      group.ForceKillTree();
      if (!finished_within(kKillWait)) {
        // Something outside the group still holds the output open: stop reading.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(wake.get(), &one, sizeof one);
      }
    }
  }
  // The pump has returned or is about to; the child has exited or been killed.
  pump_thread.join();
  exit_waiter.join();
  group.Release();

  Result result;
  result.TimedOut = stopped;
  auto kept_out = pump.TakeStdout();
  auto kept_err = pump.TakeStderr();
  result.Stdout = DecodeConsoleOutput(kept_out.bytes);
  result.Stderr = DecodeConsoleOutput(kept_err.bytes);
  result.Truncated = kept_out.truncated || kept_err.truncated;
  result.ExitCode = exit_code.value_or(-1);
  if (canceled) return {std::move(result), Fail(CanceledError())};
  if (!exit_code) return {std::move(result), Fail(exit_code.error())};
  return {std::move(result), {}};
}

}  // namespace kolu::procutil
