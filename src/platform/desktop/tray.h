#pragma once
// The program's icon in the desktop's tray: a StatusNotifierItem with its
// menu (com.canonical.dbusmenu) on the session bus, registered with the
// tray host's org.kde.StatusNotifierWatcher. Without a watcher there is no
// tray: Available() stays false, and it turns true when a watcher appears
// later (and false again when it goes).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolu::desktop {

struct TrayMenuItem {
  int32_t id = 0;  // above 0; the root of the menu is 0
  std::string label;
  bool separator = false;
};

// One icon size: ARGB32 pixels in network byte order, as the item sends them.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

struct TrayOptions {
  std::string bus_address;  // empty: the user's session bus
  std::string id;           // the item's Id
  std::string tooltip;
  std::vector<TrayPixmap> icon;
};

// Called on the tray's own thread.
struct TrayHandlers {
  std::function<void()> activate;           // left click
  std::function<void()> menu_opening;       // right click, before the host reads the menu
  std::function<void(int32_t id)> clicked;  // a menu entry
  std::function<void(bool available)> availability;
};

class Tray {
 public:
  // Fails only without a session bus; the watcher may come later.
  static Result<std::unique_ptr<Tray>> Start(TrayOptions options, TrayHandlers handlers,
                                             std::vector<TrayMenuItem> menu);
  // Removes the item from the bus.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Any thread: the menu's new entries (applied at once from a handler).
  void SetMenu(std::vector<TrayMenuItem> menu);
  // A watcher has accepted the item.
  bool Available() const;
  // The bus name the item is registered under.
  const std::string& ServiceName() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::desktop
