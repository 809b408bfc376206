#include "procutil/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "procutil/child_env.h"

namespace kolu::procutil {
namespace {

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> PointerList(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The program's argument and environment arrays for exec, valid while this lives (it never moves:
// the arrays point into its strings).
class ExecStrings {
 public:
  explicit ExecStrings(const SpawnRequest& req) : env_(req.env.empty() ? ChildEnvironment() : req.env) {
    args_.reserve(req.args.size() + 1);
    args_.push_back(req.path);
    args_.insert(args_.end(), req.args.begin(), req.args.end());
    argv_ = PointerList(args_);
    envp_ = PointerList(env_);
  }
  ExecStrings(const ExecStrings&) = delete;
  ExecStrings& operator=(const ExecStrings&) = delete;
  char** Argv() { return argv_.data(); }
  char** Envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// A start that failed, naming the program and its folder; a missing program is kNotFound.
Error StartError(const SpawnRequest& req, int err) {
  std::string what = fmt::format("procutil: start {}", base::Quote(req.path));
  if (!req.dir.empty()) what += fmt::format(" in {}", base::Quote(req.dir));
  Error e = Error::Errno(std::move(what), err);
  if (err == ENOENT) e = e.WrapAs(e.Message(), std::string(base::kNotFound));
  return e;
}

void AddStdStream(posix_spawn_file_actions_t* actions, int fd, int target, int null_flags) {
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(actions, fd, target);
  } else {
    posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
  }
}

// In the child of fork only: async-signal-safe calls, then exec; the errno of a failure goes
// back through report (close-on-exec, so a successful exec closes it unwritten).
[[noreturn]] void ExecChild(const SpawnRequest& req, pid_t parent, char** argv, char** env, int report) {
  auto fail = [report](int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, req.parent_death_signal) != 0) fail(errno);
  // The parent may have ended before the signal was armed.
  if (::getppid() != parent) ::_exit(127);
  const int fds[3] = {req.stdin_fd, req.stdout_fd, req.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    int fd = fds[target];
    if (fd < 0) fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0) fail(errno);
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (::dup2(fd, target) < 0) {
      fail(errno);
    }
  }
  // Only the three standard streams (and the report) pass on.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
  if (!req.dir.empty() && ::chdir(req.dir.c_str()) != 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(argv[0], argv, env);
  fail(errno);
}

}  // namespace

kolu::Result<ProcessGroup> ProcessGroup::StartDyingWithParent(const SpawnRequest& req) {
  ExecStrings exec(req);
  auto failed = [&](int err) { return Fail(StartError(req, err)); };
  if (req.path.find('/') == std::string::npos) return failed(ENOENT);  // callers resolve the program
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failed(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return failed(e);
  }
  if (pid == 0) ExecChild(req, parent, exec.Argv(), exec.Envp(), report[1]);
  ::close(report[1]);
  // Also here, so the parent never signals a group the child has not made yet.
  ::setpgid(pid, pid);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failed(err);
  }
  return ProcessGroup(pid);
}

kolu::Result<ProcessGroup> ProcessGroup::Start(const SpawnRequest& req) {
  if (req.parent_death_signal != 0) return StartDyingWithParent(req);
  SpawnSetup setup;
  // Own process group; signals this program ignores (SIGPIPE among them) are
  // back to their defaults in the child; nothing blocked.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);

  AddStdStream(&setup.actions, req.stdin_fd, STDIN_FILENO, O_RDONLY);
  AddStdStream(&setup.actions, req.stdout_fd, STDOUT_FILENO, O_WRONLY);
  AddStdStream(&setup.actions, req.stderr_fd, STDERR_FILENO, O_WRONLY);
  // Only the three standard streams pass to the child, whatever this process
  // holds open (descriptors it inherited, ones other threads opened).
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!req.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, req.dir.c_str());

  ExecStrings exec(req);

  pid_t pid = -1;
  const bool search_path = req.path.find('/') == std::string::npos;
  const int rc = search_path
                     ? posix_spawnp(&pid, req.path.c_str(), &setup.actions, &setup.attr, exec.Argv(), exec.Envp())
                     : posix_spawn(&pid, req.path.c_str(), &setup.actions, &setup.attr, exec.Argv(), exec.Envp());
  if (rc != 0) return Fail(StartError(req, rc));
  return ProcessGroup(pid);
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ProcessGroup::~ProcessGroup() { Release(); }

void ProcessGroup::RequestGracefulStop() const {
  if (pid_ > 0) ::kill(-pid_, SIGTERM);
}

void ProcessGroup::ForceKillTree() const {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

kolu::Result<int> ProcessGroup::WaitExited() const {
  if (pid_ <= 0) return Fail("procutil: wait: no process");
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) {
      switch (info.si_code) {
        case CLD_EXITED:
          return info.si_status;
        case CLD_KILLED:
        case CLD_DUMPED:
          return 128 + info.si_status;
        default:
          return -1;
      }
    }
    if (errno == EINTR) continue;
    return FailErrno("procutil: wait", errno);
  }
}

void ProcessGroup::Release() {
  if (pid_ <= 0) return;
  // The unreaped child keeps the group id taken, so this cannot hit a stranger.
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace kolu::procutil
