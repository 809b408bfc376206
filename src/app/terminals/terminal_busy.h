// Whether a terminal's shell is running a program: the pseudo-terminal's foreground process
// group is no longer the shell's own.
#pragma once

#include <sys/types.h>

namespace kolu::app {

// True when the shell with that pid is alive and something else holds its terminal's
// foreground; false for pid 0, a gone process or an idle shell.
bool ShellRunsProgram(pid_t shell_pid);

}  // namespace kolu::app
