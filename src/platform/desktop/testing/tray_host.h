#pragma once
// The other side of the tray for tests: an org.kde.StatusNotifierWatcher
// that records the items registering with it, and a host's calls into an
// item and its dbusmenu (what a panel does on a click or a right click).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

#include <systemd/sd-bus.h>

namespace kolu::desktop {
class BusLoop;
}

namespace kolu::desktop::testing {

struct MenuEntry {
  int id = 0;
  std::string label;  // "-" for a separator
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

class TrayHost {
 public:
  // Owns the watcher's name on the bus at address; nullptr when it cannot.
  static std::unique_ptr<TrayHost> Start(const std::string& address);
  ~TrayHost();

  std::vector<std::string> Items() const;
  // The first item registered since start, within the deadline; empty on time-out.
  std::string WaitForItem(std::chrono::milliseconds deadline);

  // Calls from the calling thread into the item service.
  Result<std::string> StringProperty(const std::string& item, const char* property);
  Result<int> IconWidth(const std::string& item);
  Status Activate(const std::string& item);
  // AboutToShow of the root, then its layout.
  Result<std::vector<MenuEntry>> OpenMenu(const std::string& item);
  Status Click(const std::string& item, int id);

 private:
  TrayHost() = default;
  static int OnRegister(sd_bus_message* m, void* data, sd_bus_error* err);
  sd_bus* Client();

  std::string address_;
  std::unique_ptr<BusLoop> loop_;
  sd_bus_slot* slot_ = nullptr;
  sd_bus* client_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;  // (mu_)
};

}  // namespace kolu::desktop::testing
