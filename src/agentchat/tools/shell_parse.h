#pragma once
// Reading a shell command line the way /bin/sh would, far enough to know
// every program it starts: each simple command of a list, pipeline,
// subshell, command substitution and brace group, after quote removal, with
// the commands that wrappers (env, sudo, timeout, xargs, find -exec, eval,
// sh -c, script -c, unshare, watch, chroot, git's "!" aliases ...) run in
// their turn.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat {

struct ShellCommands {
  // argv of every command that would run (leading NAME=value words left
  // out), wrappers and the commands they run both listed.
  std::vector<std::vector<std::string>> commands;
  // Every word after quote removal: arguments, assignments, redirection targets.
  std::vector<std::string> words;
  // An interpreter was given its program on the command line (python -c,
  // perl -e, awk, node -e): what that program runs is not known.
  bool inline_code = false;
};

// An error (with its reason) for a line that cannot be read with certainty:
// unbalanced quotes or parentheses, a program name made by an expansion or a
// pattern, constructs this reader does not follow (case, functions keyword,
// here-documents that expand commands, a shell reading its commands from
// standard input).
std::expected<ShellCommands, std::string> ParseShellCommands(std::string_view line);

// The last "/"-separated element of a program path.
std::string_view ProgramBaseName(std::string_view program);

}  // namespace kolu::agentchat
