#include "platform/desktop/bus_service.h"

#include <systemd/sd-bus.h>

namespace kolu::desktop {
namespace {

constexpr uint64_t kServiceTimeoutUsec = 2'000'000;

sd_bus* OpenSessionBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) return sd_bus_open_user(&bus) < 0 ? nullptr : bus;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

bool HasOwner(sd_bus* bus, const std::string& name) {
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int owned = 0;
  const bool ok = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &err, &reply, "s", name.c_str()) >= 0 &&
                  sd_bus_message_read(reply, "b", &owned) >= 0;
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
  sd_bus* bus = OpenSessionBus(bus_address);
  if (bus == nullptr) return false;
  sd_bus_set_method_call_timeout(bus, kServiceTimeoutUsec);
  const bool reachable = HasOwner(bus, name) || Activatable(bus, name);
  sd_bus_flush_close_unref(bus);
  return reachable;
}

}  // namespace kolu::desktop
