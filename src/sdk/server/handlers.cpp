/*
 * Decides which method names own a handler slot and stores handlers in those slots. A name owns a
 * slot only when it is in wire::kMethods and is neither an alias nor listed as slotless. An alias
 * reaches its target's slot, so Set refuses an alias while Override on the alias finds the
 * target's handler.
 */
#include "sdk/server/handlers.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "sdk/wire/catalog.h"

namespace kolu::sdk::server {

namespace {

// Several aliases share one slot: the four debug.breakpoints.* names all reach
// "debug.breakpoints".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kAliases = {{
    {"ssh.hosts", "ssh.list"},
    {"search.content", "search.query"},
    {"debug.configs.list", "debug.configs"},
    {"debug.breakpoints.list", "debug.breakpoints"},
    {"debug.breakpoints.toggle", "debug.breakpoints"},
    {"debug.breakpoints.set", "debug.breakpoints"},
    {"debug.breakpoints.clear", "debug.breakpoints"},
}};

// Names here never get a slot: Set refuses them and Override returns nullptr for them.
constexpr std::array<std::string_view, 8> kSlotless = {"browser.snapshot", "browser.click",  "browser.fill",
                                                       "browser.console",  "browser.errors", "browser.wait",
                                                       "debug.restart",    "debug.status"};

bool IsAlias(std::string_view m) {
  return std::any_of(kAliases.begin(), kAliases.end(), [&](const auto& a) { return a.first == m; });
}

}  // namespace

bool Handlers::IsSlotName(std::string_view m) {
  if (std::find(wire::kMethods.begin(), wire::kMethods.end(), m) == wire::kMethods.end()) return false;
  if (IsAlias(m)) return false;
  return std::find(kSlotless.begin(), kSlotless.end(), m) == kSlotless.end();
}

std::string_view Handlers::SlotFor(std::string_view m) {
  for (const auto& [alias, slot] : kAliases)
    if (alias == m) return slot;
  // A name that is not an alias reaches its own slot only when it qualifies; otherwise the empty
  // view tells Override there is no slot.
  return IsSlotName(m) ? m : std::string_view();
}

bool Handlers::Set(std::string_view method, HandlerFunc handler) {
  if (!IsSlotName(method)) return false;
  // An empty handler clears the slot instead of storing an empty function.
  if (handler) {
    slots_[std::string(method)] = std::move(handler);
  } else {
    slots_.erase(std::string(method));
  }
  return true;
}

const HandlerFunc* Handlers::Override(std::string_view method) const {
  std::string_view slot = SlotFor(method);
  if (slot.empty()) return nullptr;
  // std::less<> on the map lets the string_view be looked up without building a std::string.
  auto it = slots_.find(slot);
  if (it == slots_.end() || !it->second) return nullptr;
  return &it->second;
}

}  // namespace kolu::sdk::server
