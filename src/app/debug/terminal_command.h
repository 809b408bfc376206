#pragma once
// The line typed into a terminal to run a launch configuration's program there.

#include <string>
#include <vector>

namespace kolu::app {

// The program and its arguments as one shell command line: a part made only of
// characters the shell leaves alone stays as it is, any other part is single-quoted,
// so no blank, quote, "$", backtick, ";" or newline in a launch file changes what runs.
std::string RunDebugTerminalCommand(const std::string& program, const std::vector<std::string>& args);

}  // namespace kolu::app
