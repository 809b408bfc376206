#pragma once
// One D-Bus connection served on a thread of its own: sd-bus is not
// thread-safe, so everything that touches the connection runs on that
// thread, and other threads hand work to it with Post.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

struct sd_bus;

namespace kolu::desktop {

// CLOCK_MONOTONIC in microseconds, the clock of sd-bus time-outs.
uint64_t MonotonicUsec();

// Sleeps until the bus has something to process, its next time-out, or wake_fd turns readable
// (reported through woken). False when polling failed.
bool WaitForBus(sd_bus* bus, int wake_fd, bool* woken);

enum class BusKind { kSession, kSystem };

struct BusClose {
  void operator()(sd_bus* bus) const;  // flushes, closes and drops the connection
};
using BusConnection = std::unique_ptr<sd_bus, BusClose>;

// Connects to the bus (address empty: the user's session bus or the system bus, as sd-bus finds
// them, DBUS_*_BUS_ADDRESS included).
Result<BusConnection> ConnectBus(BusKind kind, const std::string& address);

class BusLoop {
 public:
  // Connects to the bus (address empty: the user's session bus or the
  // system bus, as sd-bus finds them, DBUS_*_BUS_ADDRESS included).
  static Result<std::unique_ptr<BusLoop>> Open(BusKind kind, const std::string& address);
  // Stops the thread, then closes the connection (its names and objects go with it).
  ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // The connection: on the loop's thread, or before Start.
  sd_bus* Bus() const;
  // Starts serving; on_stop runs on the loop's thread before it ends.
  void Start(std::function<void()> on_stop = {});
  // Any thread: fn runs on the loop's thread (at once when called there).
  void Post(std::function<void()> fn);
  bool OnLoopThread() const;

  struct Impl;

 private:
  explicit BusLoop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::desktop
