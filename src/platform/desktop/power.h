#pragma once
// The machine's power state through logind on the system bus: suspend and
// resume from the PrepareForSleep signal (a "delay" inhibitor lock gives
// the program time to save before the machine sleeps), and keep-awake
// requests as "block" inhibitor locks on "sleep:idle", released when the
// request ends. No system bus or no logind is a normal case: nothing is
// reported and every request is a no-op.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace kolu::desktop {

struct PowerOptions {
  std::string bus_address;  // empty: the system bus
  std::string who = "kolu";
};

// Called on the power monitor's own thread.
struct PowerHandlers {
  // The machine is about to sleep; it waits (up to logind's delay limit) until this returns.
  std::function<void()> suspending;
  std::function<void()> resumed;
};

class PowerMonitor {
 public:
  // Fails only without a system bus.
  static Result<std::unique_ptr<PowerMonitor>> Start(PowerOptions options, PowerHandlers handlers);
  // Releases every lock still held.
  ~PowerMonitor();
  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;

  // Any thread: keeps the machine from sleeping or idling until the returned
  // function is called (once; later calls do nothing).
  std::function<void()> KeepAwake(const std::string& why);
  // Keep-awake locks held now (taken by logind, not yet released).
  int HeldLocks() const;

  struct Impl;

 private:
  explicit PowerMonitor(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kolu::desktop
