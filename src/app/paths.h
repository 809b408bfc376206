#pragma once
// Folders a workspace must never be rooted in, and the folder the first
// workspace opens when nothing else is given.

#include <string>
#include <string_view>

namespace kolu::app {

// True for a blank folder, the program's own folder (or one inside it) and the
// system's folders ("/", "/usr" and below, "/etc", "/proc", ...).
bool IsInstallOrSystemDir(std::string_view folder);

// The working folder unless IsInstallOrSystemDir, else the home folder under
// the same rule, else "".
std::string SafeDefaultWorkspaceDir();

}  // namespace kolu::app
