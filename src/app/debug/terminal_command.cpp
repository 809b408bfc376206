#include "app/debug/terminal_command.h"

#include <string_view>

#include "base/text.h"

namespace kolu::app {
namespace {

bool ShellSafe(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

void Append(std::string& line, std::string_view part) {
  if (!line.empty()) line += ' ';
  line += ShellSafe(part) ? std::string(part) : base::ShellQuote(part);
}

}  // namespace

std::string RunDebugTerminalCommand(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  Append(line, program);
  for (const auto& a : args) Append(line, a);
  return line;
}

}  // namespace kolu::app
