#pragma once
// What a workspace name may hold: it is shown in the sidebar, the title bar
// and every list, so nothing that breaks a line or reorders the text around
// it (control characters, bidirectional embeddings, overrides and isolates).

#include <cstddef>
#include <string>
#include <string_view>

namespace kolu::workspace {

inline constexpr size_t kMaxNameRunes = 256;

// Why name cannot be a workspace's name; empty when it can.
std::string BadName(std::string_view name);

// The name without the characters BadName refuses (bytes that are not UTF-8
// kept as they are): for titles made from folder names and older records.
std::string StripNameControls(std::string_view name);

}  // namespace kolu::workspace
