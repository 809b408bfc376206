#pragma once
// Sorting the desktop program's command line.

#include <string>
#include <vector>

namespace kolu::app {

struct CommandLine {
  bool daemon = false;                  // "--daemon": nothing else counts
  bool post_update = false;             // first start after an update
  bool help = false;                    // "--help", "-h": usage, nothing started
  bool version = false;                 // "--version"
  std::string unknown = {};             // the first option not known here
  std::vector<std::string> links = {};  // "kolu://..." deep links, as typed
  std::vector<std::string> paths = {};  // everything else that is not an option
};

// args without the program's own name.
CommandLine ScanCommandLine(const std::vector<std::string>& args);

// What "kolu --help" prints.
std::string Usage();

}  // namespace kolu::app
