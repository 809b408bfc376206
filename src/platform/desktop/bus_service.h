#pragma once
// Whether a service answers on the user's session bus: a name that has an
// owner now, or one the bus starts on the first call. Blocks for at most a
// few seconds; call it off the UI thread.

#include <string>
#include <string_view>

namespace kolu::desktop {

// False when there is no session bus or the name is neither owned nor activatable.
bool SessionServiceReachable(std::string_view name, const std::string& bus_address = "");

}  // namespace kolu::desktop
