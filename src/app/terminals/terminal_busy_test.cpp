#include "app/terminals/terminal_busy.h"

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kolu::app {
namespace {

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
