#include "app/terminal_busy.h"

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kolu::app {
namespace {

TEST(ForegroundGroupFromStat, ReadsTheFieldAfterTheLastParenthesis) {
  struct Case {
    std::string_view line;
    long want;
  };
  const Case cases[] = {
      {"4242 (bash) S 1 4242 4242 34816 4242 4194560 ...", 4242},
      {"77 (sleep) S 4242 77 4242 34816 77 0", 77},
      // A command name holding ") " must not shift the fields.
      {"9 (a) b) c) S 1 9 9 0 -1 0", -1},
      {"9 (x) S 1 9 9 0 123", 123},
      {"no parenthesis", -1},
      {"9 (x) S 1 9", -1},
      {"9 (x) S 1 9 9 0 12z 0", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ForegroundGroupFromStat(c.line), c.want) << c.line;
}

// Waits, without a fixed sleep, for the shell's terminal to reach the state.
bool WaitBusy(pid_t pid, bool want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (ShellRunsProgram(pid) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ShellRunsProgram, IdleShellThenForegroundProgramThenIdleAgain) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-i", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Drain the shell's output so it never blocks on a full pty.
  std::jthread drain([master](std::stop_token stop) {
    char buf[512];
    while (!stop.stop_requested() && read(master, buf, sizeof buf) > 0) {
    }
  });
  EXPECT_TRUE(WaitBusy(pid, false));
  const char run[] = "sleep 30\n";
  ASSERT_EQ(write(master, run, sizeof run - 1), static_cast<ssize_t>(sizeof run - 1));
  EXPECT_TRUE(WaitBusy(pid, true)) << "sleep in the foreground";
  const char intr = 3;  // Ctrl+C ends sleep, the shell takes the terminal back
  ASSERT_EQ(write(master, &intr, 1), 1);
  EXPECT_TRUE(WaitBusy(pid, false));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(ShellRunsProgram(pid));
  EXPECT_FALSE(ShellRunsProgram(0));
  drain.request_stop();
  close(master);
}

}  // namespace
}  // namespace kolu::app
