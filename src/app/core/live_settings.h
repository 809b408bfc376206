#pragma once
// The settings the workbench runs with now (UI thread): the store's last
// value, changed only through the store, and the dark flag resolved from it.

#include <functional>

#include "base/error.h"
#include "config/settings.h"
#include "config/store.h"

namespace kolu::app {

class LiveSettings {
 public:
  explicit LiveSettings(config::Store& store) : store_(store), current_(store.Get()) {}
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  const config::Settings& Get() const { return current_; }
  // Writes a change through the store, then runs with what it holds.
  Status Update(const std::function<void(config::Settings&)>& change) {
    Status st = store_.Update(change);
    current_ = store_.Get();
    return st;
  }
  // A record the store holds now (the settings window stored it).
  void Set(config::Settings settings) { current_ = std::move(settings); }

  // The resolved dark flag (from the appearance setting).
  bool Dark() const { return dark_; }
  void SetDark(bool dark) { dark_ = dark; }

 private:
  config::Store& store_;
  config::Settings current_;
  bool dark_ = true;
};

}  // namespace kolu::app
