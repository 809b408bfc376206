/*
 * Joins a program and its arguments into one shell command line: each part goes through
 * base::ShellWord, and one blank separates the parts.
 */
#include "app/debug/terminal_command.h"

#include <string_view>

#include "base/text.h"

namespace kolu::app {
namespace {

void Append(std::string& line, std::string_view part) {
  if (!line.empty()) line += ' ';
  line += base::ShellWord(part);
}

}  // namespace

std::string RunDebugTerminalCommand(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  Append(line, program);
  for (const auto& a : args) Append(line, a);
  return line;
}

}  // namespace kolu::app
