#pragma once
// The seven computer-use tools over a desktop backend: each turns its
// argument object into backend calls and the answer into the tool's result
// object ({"ok": true, ...} or {"ok": false, "error": code, "message": ...}).

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "agentchat/computer/backend.h"

namespace kolu::agentchat::computer {

// A tool result is cut at 65,536 bytes, and a cut Base64 text is no image:
// a larger screenshot is encoded again, smaller, to stay below this.
inline constexpr size_t kMaxImageBase64 = 60000;

bool IsComputerTool(std::string_view name);
// The five that drive the desktop (all but listing windows and taking screenshots).
bool IsComputerInputTool(std::string_view name);

nlohmann::json RunComputerTool(ComputerBackend& backend, std::string_view name, const nlohmann::json& args);

}  // namespace kolu::agentchat::computer
