#include "app/terminals/terminal_busy.h"

#include "procutil/lineage.h"

namespace kolu::app {

bool ShellRunsProgram(pid_t shell_pid) {
  if (shell_pid <= 0) return false;
  auto stat = procutil::ReadProcStat(shell_pid);
  if (!stat) return false;
  // The shell leads its own group (forkpty made it a session leader).
  return stat->tpgid > 0 && stat->tpgid != shell_pid;
}

}  // namespace kolu::app
