#pragma once
// Folders a workspace must never be rooted in, and the folder the first
// workspace opens when nothing else is given.

#include <string>
#include <string_view>
#include <vector>

namespace kolu::app {

// True for a blank folder, the program's own folder (or one inside it) and the
// system's folders ("/", "/usr" and below, "/etc", "/proc", ...).
bool IsInstallOrSystemDir(std::string_view folder);

// The working folder unless IsInstallOrSystemDir, else the home folder under
// the same rule, else "".
std::string SafeDefaultWorkspaceDir();

// Every folder of this program's own, which no file method, agent tool or
// tool server may read or write, whatever the workspace: the data folder,
// the folder of the key that protects saved secrets ($XDG_DATA_HOME/kolu),
// the cache with its logs ($XDG_CACHE_HOME/kolu, LOCALAPPDATA/kolu), the
// runtime folder of its sockets ($XDG_RUNTIME_DIR) and its own /proc entry.
std::vector<std::string> OwnFolders(std::string_view data_dir);

}  // namespace kolu::app
