#pragma once
// The desktop backend of the computer-use tools on an X11 display (XWayland
// included). It connects on first use, so making one costs nothing; without
// a display every operation fails with an "unavailable" message. It never
// drives the windows of its own process: a click, drag or scroll onto one,
// typing or a key while one has the keyboard, and focusing one are refused
// (listing and capturing them are not).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agentchat/computer/backend.h"

namespace kolu::agentchat::computer {

struct DesktopBackendOptions {
  std::string display;             // empty: $DISPLAY
  std::vector<uint32_t> own_pids;  // the processes whose windows are not driven; empty: this one
};

// Implements ComputerBackend and FastComputerBackend.
std::shared_ptr<ComputerBackend> NewDesktopBackend(DesktopBackendOptions options = {});

inline constexpr std::string_view kOwnWindowRefusal = "computer use: kolu's own window is not driven by the agent";

}  // namespace kolu::agentchat::computer
