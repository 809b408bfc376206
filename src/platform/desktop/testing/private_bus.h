#pragma once
// A bus of a test's own: dbus-daemon on a socket in a temporary folder,
// configured as a session bus or as a stand-in for the system bus.

#include <string>

namespace kolu::desktop::testing {

class PrivateBus {
 public:
  explicit PrivateBus(bool system = false);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // Empty when dbus-daemon could not start.
  const std::string& Address() const { return address_; }

 private:
  std::string dir_;
  int pid_ = -1;
  std::string address_;
};

}  // namespace kolu::desktop::testing
