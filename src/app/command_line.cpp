#include "app/command_line.h"

#include "base/text.h"

namespace kolu::app {

CommandLine ScanCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  for (const auto& arg : args) {
    if (arg == "--daemon") return CommandLine{.daemon = true};
    if (arg == "--post-update") {
      out.post_update = true;
      continue;
    }
    if (arg.empty() || arg.front() == '-') continue;
    std::string lower = base::ToLowerASCII(arg);
    if (lower.size() >= 7 && lower.starts_with("kolu://")) {
      out.links.push_back(arg);
    } else {
      out.paths.push_back(arg);
    }
  }
  return out;
}

}  // namespace kolu::app
