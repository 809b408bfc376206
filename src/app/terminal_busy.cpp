#include "app/terminal_busy.h"

#include <charconv>
#include <string>

#include "base/file_read.h"

namespace kolu::app {

namespace {
constexpr size_t kStatCap = 4096;
}

long ForegroundGroupFromStat(std::string_view line) {
  // The command name in parentheses may hold spaces and ')': the fields follow the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return -1;
  std::string_view rest = line.substr(close + 1);
  // state ppid pgrp session tty_nr tpgid: the sixth field after the name.
  for (int field = 0; field < 6; ++field) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return -1;
    rest = rest.substr(start);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 5) {
      long out = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      if (ec != std::errc() || p != value.data() + value.size()) return -1;
      return out;
    }
    if (end == std::string_view::npos) return -1;
    rest = rest.substr(end);
  }
  return -1;
}

bool ShellRunsProgram(pid_t shell_pid) {
  if (shell_pid <= 0) return false;
  auto stat = base::ReadRegularFile("/proc/" + std::to_string(shell_pid) + "/stat", kStatCap);
  if (!stat) return false;
  long tpgid = ForegroundGroupFromStat(*stat);
  // The shell leads its own group (forkpty made it a session leader).
  return tpgid > 0 && tpgid != shell_pid;
}

}  // namespace kolu::app
