#pragma once
// The desktop backend of the computer-use tools on an X11 display (XWayland
// included). It connects on first use, so making one costs nothing; without
// a display every operation fails with an "unavailable" message. It never
// drives the windows of its own process: a click, drag or scroll onto one and
// focusing one are refused (listing and capturing them are not). Typing or a
// key while one has the keyboard (the user clicked kolu's approval card) first
// gives the focus back to the other program's window it saw focused last, and
// is refused when it knows none. Long CJK or multi-line text is pasted through
// the X selections with Shift+Insert.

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
// Typing or a key while kolu's window has the keyboard and no other window is known to give it back to.
inline constexpr std::string_view kOwnFocusRefusal =
    "computer use: kolu's own window has the keyboard focus and no other window is known to return it to; "
    "focus the target first (kolu_computer_windows with focus_window)";

}  // namespace kolu::agentchat::computer
