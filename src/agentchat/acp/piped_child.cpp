#include "agentchat/acp/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "base/unique_fd.h"
#include "procutil/process_group.h"

namespace kolu::agentchat::acp {
namespace {

Result<std::pair<base::UniqueFd, base::UniqueFd>> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return FailErrno("agentchat: pipe", errno);
  return std::pair{base::UniqueFd(p[0]), base::UniqueFd(p[1])};
}

}  // namespace

struct PipedChild::Impl {
  std::optional<procutil::ProcessGroup> group;
  base::UniqueFd in_w, out_r, err_r;
  base::UniqueFd wake_r, wake_w;
  std::function<void(std::string_view)> on_stderr;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool exited = false;
  int exit_code = -1;

  std::jthread watcher;
  std::jthread drain;

  void DrainLoop() {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{err_r.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(err_r.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (on_stderr) {
        try {
          on_stderr(std::string_view(buf, static_cast<size_t>(n)));
        } catch (...) {
        }
      }
    }
  }
};

PipedChild::PipedChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PipedChild>> PipedChild::Start(const PipedChildOptions& opts) {
  if (base::TrimSpace(opts.command).empty()) {
    return Fail("procutil: executable path required", base::kInvalidArgument);
  }
  auto impl = std::make_unique<Impl>();
  auto in = MakePipe();
  if (!in) return Fail(in.error());
  auto out = MakePipe();
  if (!out) return Fail(out.error());
  auto err = MakePipe();
  if (!err) return Fail(err.error());
  auto wake = MakePipe();
  if (!wake) return Fail(wake.error());

  procutil::SpawnRequest req;
  req.path = std::string(base::TrimSpace(opts.command));
  req.args = opts.args;
  req.dir = opts.dir;
  req.env = opts.env;
  req.stdin_fd = in->first.get();
  req.stdout_fd = out->second.get();
  req.stderr_fd = err->second.get();
  auto group = procutil::ProcessGroup::Start(req);
  if (!group) return Fail(group.error());

  impl->group.emplace(std::move(*group));
  impl->in_w = std::move(in->second);
  impl->out_r = std::move(out->first);
  impl->err_r = std::move(err->first);
  impl->wake_r = std::move(wake->first);
  impl->wake_w = std::move(wake->second);
  impl->on_stderr = opts.on_stderr;
  // The child's ends close here with the pipes' other halves going out of scope.
  Impl* raw = impl.get();
  impl->watcher = std::jthread([raw] {
    auto code = raw->group->WaitExited();
    {
      std::lock_guard lk(raw->mu);
      raw->exited = true;
      raw->exit_code = code ? *code : -1;
    }
    raw->cv.notify_all();
  });
  impl->drain = std::jthread([raw] { raw->DrainLoop(); });
  return std::unique_ptr<PipedChild>(new PipedChild(std::move(impl)));
}

PipedChild::~PipedChild() {
  impl_->group->ForceKillTree();
  if (impl_->watcher.joinable()) impl_->watcher.join();
  // Error output may still be held open by a process that left the group.
  char b = 1;
  (void)!::write(impl_->wake_w.get(), &b, 1);
  if (impl_->drain.joinable()) impl_->drain.join();
  impl_->group->Release();
}

pid_t PipedChild::Pid() const { return impl_->group->Pid(); }
int PipedChild::StdinFd() const { return impl_->in_w.get(); }
int PipedChild::StdoutFd() const { return impl_->out_r.get(); }
void PipedChild::CloseStdin() {
  // The descriptor number stays valid (a writer racing the close reaches the
  // null device, never a reused descriptor) while the child sees the end.
  if (!impl_->in_w.Valid()) return;
  base::UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd.Valid() || ::dup3(null_fd.get(), impl_->in_w.get(), O_CLOEXEC) < 0) impl_->in_w.Reset();
}

bool PipedChild::Alive() const {
  std::lock_guard lk(impl_->mu);
  return !impl_->exited;
}

bool PipedChild::WaitExited(std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->exited; });
}

int PipedChild::ExitCode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->exit_code;
}

void PipedChild::Terminate() const { impl_->group->RequestGracefulStop(); }
void PipedChild::Kill() const { impl_->group->ForceKillTree(); }

}  // namespace kolu::agentchat::acp
