#pragma once
// One identity per file however it was named: relative or absolute, through a symbolic link,
// with redundant separators, or not existing yet. Stateless; any thread.

#include <string>
#include <string_view>
#include <utility>

namespace kolu::app {

// The absolute path with every link of its existing part resolved and the missing rest kept;
// empty for a blank path. Compared byte for byte.
std::string CanonicalPath(std::string_view path);

// Whether path is dir itself or lies inside it, and the rest of path below dir.
std::pair<std::string, bool> PathUnderDir(std::string_view path, std::string_view dir);

}  // namespace kolu::app
