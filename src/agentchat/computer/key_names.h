#pragma once
// The key names the computer-use key tool takes ("enter", "ctrl", "f5", "a",
// ...) and the X keysym each one presses.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kolu::agentchat::computer {

// Trimmed and lower-cased, looked up in the table; else a single digit or
// letter (either case presses the same key). None for every other name.
std::optional<uint32_t> KeysymForName(std::string_view name);

}  // namespace kolu::agentchat::computer
