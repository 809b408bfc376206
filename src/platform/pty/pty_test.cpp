/*
 * Drives real shell children through Pty to check output and exit reporting, spawn errors, session
 * and terminal setup, input and resizing, hangup, killing of the whole process group by Close, and
 * LookPath. Recorder turns the callbacks, which run on the I/O thread, into state the test thread
 * waits on with deadlines. Each test starts sh -c through Shell with a fixed PATH and TERM.
 */
#include "platform/pty/pty.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>

namespace kolu::pty {
namespace {

using namespace std::chrono_literals;

// Collects a child's output and exit code; waits on them with a deadline.
class Recorder {
 public:
  // Both callbacks capture this, so the Recorder must outlive the Pty; each test declares it
  // first, so the Pty and its Close go before it.
  Callbacks GetCallbacks() {
    return {[this](std::string_view b) {
              std::lock_guard l(mu_);
              out_.append(b);
              cv_.notify_all();
            },
            [this](int code) {
              std::lock_guard l(mu_);
              code_ = code;
              // Counts calls, so a second on_exit would show as 2 in Exits().
              ++exits_;
              cv_.notify_all();
            }};
  }
  bool WaitOutput(std::string_view needle, std::chrono::milliseconds d = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return out_.find(needle) != std::string::npos; });
  }
  // nullopt when no exit arrives within d; with 0ms it only checks whether the exit has already
  // been reported.
  std::optional<int> WaitExit(std::chrono::milliseconds d = 5s) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, d, [&] { return exits_ > 0; })) return std::nullopt;
    return code_;
  }
  int Exits() {
    std::lock_guard l(mu_);
    return exits_;
  }
  std::string Out() {
    std::lock_guard l(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  int code_ = 0;
  int exits_ = 0;
};

SpawnOptions Shell(std::string script) {
  SpawnOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  // The complete environment for the child: nothing from the test process passes through.
  o.env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
  return o;
}

TEST(Pty, ReportsOutputAndExitCodeOnce) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"echo hello; exit 3", 3}, {"echo hello; kill -TERM $$", 128 + SIGTERM}, {"echo hello", 0}};
  for (const auto& c : cases) {
    Recorder rec;
    auto p = Pty::Spawn(Shell(c.script), rec.GetCallbacks());
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(rec.WaitOutput("hello")) << c.script;
    EXPECT_EQ(rec.WaitExit(), c.code) << c.script;
    (*p)->Close();
    // No callback runs after Close, so exactly one exit report remains.
    EXPECT_EQ(rec.Exits(), 1);
  }
}

TEST(Pty, SpawnErrorsAreReported) {
  Recorder rec;
  // A name without a slash fails in LookPath before any fork, with kNotFound; the bad folder fails
  // in the child's chdir and surfaces its errno; empty argv fails at once.
  auto missing = Pty::Spawn(SpawnOptions{{"no-such-program-kolu"}, "", {"PATH=/usr/bin"}, 80, 24}, rec.GetCallbacks());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
  auto bad_dir = Shell("true");
  bad_dir.dir = "/no/such/folder/kolu";
  auto r = Pty::Spawn(bad_dir, rec.GetCallbacks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().SysErrno(), ENOENT);
  EXPECT_FALSE(Pty::Spawn(SpawnOptions{}, rec.GetCallbacks()));
}

TEST(Pty, RunsInWorkingDirWithGivenEnvironmentAndControllingTerminal) {
  Recorder rec;
  // Field 6 of /proc/PID/stat is the session id; equal to the shell's pid, it shows the shell
  // leads its own session.
  auto o = Shell("echo \"dir=$(pwd) v=$KOLU_X sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$ tty=$(tty)\"");
  o.dir = "/tmp";
  o.env.push_back("KOLU_X=42");
  auto p = Pty::Spawn(o, rec.GetCallbacks());
  ASSERT_TRUE(p);
  ASSERT_TRUE(rec.WaitExit());
  std::string out = rec.Out();
  EXPECT_NE(out.find("dir=/tmp v=42"), std::string::npos) << out;
  std::string pid = std::to_string((*p)->Pid());
  EXPECT_NE(out.find("sid=" + pid + " pid=" + pid), std::string::npos) << out;  // own session
  EXPECT_NE(out.find("tty=/dev/pts/"), std::string::npos) << out;
}

TEST(Pty, InputIsDeliveredAndResizeReachesTheChild) {
  Recorder rec;
  // stty -echo keeps typed input out of the output; the second read holds the shell until after
  // Resize, so stty size prints rows then columns: 40 132.
  auto o = Shell("stty -echo; read line; echo \"got:$line\"; read go; stty size");
  o.cols = 80;
  o.rows = 24;
  auto p = Pty::Spawn(o, rec.GetCallbacks());
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Write("abc\n"));
  EXPECT_TRUE(rec.WaitOutput("got:abc"));
  ASSERT_TRUE((*p)->Resize(132, 40));
  EXPECT_FALSE((*p)->Resize(0, 40));
  ASSERT_TRUE((*p)->Write("\n"));
  EXPECT_TRUE(rec.WaitOutput("40 132")) << rec.Out();
  EXPECT_EQ(rec.WaitExit(), 0);
  // The child has been reaped, so Write refuses input.
  EXPECT_FALSE((*p)->Write("late"));
}

TEST(Pty, CloseKillsTheWholeProcessGroup) {
  Recorder rec;
  // The background job ignores SIGHUP, so only the kill of the group ends it.
  auto p = Pty::Spawn(Shell("trap '' HUP; sleep 300 & echo bg=$!; wait"), rec.GetCallbacks());
  ASSERT_TRUE(p);
  // Waits for the first full line so the bg= pid is complete before it is parsed.
  ASSERT_TRUE(rec.WaitOutput("\n"));
  std::string out = rec.Out();
  auto at = out.find("bg=");
  ASSERT_NE(at, std::string::npos);
  pid_t bg = std::stoi(out.substr(at + 3));
  // A pidfd becomes readable when that process ends (it is not our child).
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, bg, 0));
  ASSERT_GE(fd, 0);
  (*p)->Close();
  // SIGKILL ends the shell before Close requests the stop, so the thread still reports the exit,
  // and Close's join means it already has.
  EXPECT_TRUE(rec.WaitExit(0ms));
  pollfd pfd{fd, POLLIN, 0};
  // Readable within 5 s shows the background sleep, which ignored SIGHUP, died from the kill of
  // the group.
  EXPECT_EQ(::poll(&pfd, 1, 5000), 1);
  ::close(fd);
}

TEST(Pty, HangupReachesTheGroupWithoutWaiting) {
  Recorder rec;
  auto p =
      Pty::Spawn(Shell("trap 'echo got-hup; exit 3' HUP; echo ready; while :; do sleep 1; done"), rec.GetCallbacks());
  ASSERT_TRUE(p);
  ASSERT_TRUE(rec.WaitOutput("ready"));
  (*p)->Hangup();
  (*p)->Hangup();  // once is enough; the second does nothing
  // The trap turns SIGHUP into exit 3, a normal exit code rather than 128 + SIGHUP.
  EXPECT_EQ(rec.WaitExit(), std::optional<int>(3));
  EXPECT_TRUE(rec.WaitOutput("got-hup"));
}

TEST(Pty, CloseKillsAtTheGivenDeadline) {
  Recorder rec;
  auto p = Pty::Spawn(Shell("trap '' HUP; echo ready; while :; do sleep 1; done"), rec.GetCallbacks());
  ASSERT_TRUE(p);
  ASSERT_TRUE(rec.WaitOutput("ready"));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, (*p)->Pid(), 0));
  ASSERT_GE(fd, 0);
  // A deadline already passed: the kill comes at once, and the child is
  // reaped by the time Close returns.
  (*p)->Close(std::chrono::steady_clock::now());
  pollfd pfd{fd, POLLIN, 0};
  // Zero timeout: the child must be gone when Close returns.
  EXPECT_EQ(::poll(&pfd, 1, 0), 1);
  ::close(fd);
  EXPECT_FALSE((*p)->Write("late"));
}

TEST(Pty, LookPathSearchesTheGivenPath) {
  // The nonexistent entry is skipped and /bin supplies sh; a slash in the name skips the search
  // even with an empty PATH.
  EXPECT_EQ(LookPath("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(LookPath("sh", "/nonexistent"), "");
  EXPECT_EQ(LookPath("/x/y", ""), "/x/y");
}

}  // namespace
}  // namespace kolu::pty
