/*
 * Asks the bus daemon, over a fresh session-bus connection, whether a name is owned now or can be
 * activated on demand. Each call has a 2 s timeout, and the activatable list is fetched only when
 * the name has no owner. Any error counts as unreachable, and the connection closes when the
 * function returns.
 */
#include "platform/desktop/bus_service.h"

#include <systemd/sd-bus.h>

#include "platform/desktop/bus_loop.h"

namespace kolu::desktop {
namespace {

// 2 s, in the microseconds sd-bus timeouts use.
constexpr uint64_t kServiceTimeoutUsec = 2'000'000;

bool HasOwner(sd_bus* bus, const std::string& name) {
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int owned = 0;
  const bool ok = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &err, &reply, "s", name.c_str()) >= 0 &&
                  sd_bus_message_read(reply, "b", &owned) >= 0;
  // The reply is read only when the call succeeded; both cleanups run on every path, and
  // sd_bus_message_unref accepts null.
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  return ok && owned != 0;
}

bool Activatable(sd_bus* bus, const std::string& name) {
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  char** names = nullptr;
  bool found = false;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListActivatableNames", &err, &reply, "") >= 0 &&
      sd_bus_message_read_strv(reply, &names) >= 0 && names != nullptr) {
    // The string array belongs to the caller: each string and the array are freed, even after a
    // match.
    for (char** n = names; *n != nullptr; ++n) {
      if (name == *n) found = true;
      free(*n);
    }
    free(names);
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  return found;
}

}  // namespace

bool SessionServiceReachable(std::string_view name_in, const std::string& bus_address) {
  const std::string name(name_in);
  auto bus = ConnectBus(BusKind::kSession, bus_address);
  if (!bus) return false;
  sd_bus_set_method_call_timeout(bus->get(), kServiceTimeoutUsec);
  return HasOwner(bus->get(), name) || Activatable(bus->get(), name);
}

}  // namespace kolu::desktop
