#pragma once
// Identifiers of workspaces, panes, surfaces and split nodes.

#include <string>
#include <string_view>

namespace kolu::workspace {

// prefix + "-" + 32 lower-case hex digits of 16 secure random bytes (the 32
// digits alone for an empty prefix). Should the random source fail, the bytes
// come from the clock in nanoseconds and a process-wide counter instead.
std::string NewID(std::string_view prefix);

}  // namespace kolu::workspace
