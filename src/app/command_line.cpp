#include "app/command_line.h"

#include "base/text.h"

namespace kolu::app {

CommandLine ScanCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  for (const auto& arg : args) {
    // Returns a fresh record at once: anything gathered before is discarded and later arguments
    // are never read.
    if (arg == "--daemon") return CommandLine{.daemon = true};
    if (arg == "--post-update") {
      out.post_update = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    if (arg == "--version") {
      out.version = true;
      continue;
    }
    if (arg.empty()) continue;
    if (arg.front() == '-') {
      // Only the first unknown option is kept; later ones are skipped.
      if (out.unknown.empty()) out.unknown = arg;
      continue;
    }
    std::string lower = base::ToLowerASCII(arg);
    if (lower.size() >= 7 && lower.starts_with("kolu://")) {
      out.links.push_back(arg);
    } else {
      out.paths.push_back(arg);
    }
  }
  return out;
}

std::string Usage() {
  return "usage: kolu [options] [folder | file | kolu://link]...\n"
         "\n"
         "Opens the workbench on each folder or file given, or hands them to the kolu already\n"
         "running for the same data folder (KOLU_DATA_DIR, else ~/.config/kolu).\n"
         "\n"
         "options:\n"
         "  -h, --help     print this help and exit\n"
         "  --version      print the version and exit\n";
}

}  // namespace kolu::app
