// The explorer in the workbench: its State and view state, the git letters it shows, and the
// handlers that make open tabs follow its renames and deletes. Owned by the App; UI thread
// apart from the git load's task.
#pragma once

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "explorer/state.h"
#include "ui/explorer/view.h"

namespace kolu::app {

struct ExplorerWire {
  ~ExplorerWire();
  kolu::explorer::State state;
  ui::explorer::ViewState view;
  std::vector<std::function<void()>> unsubs;
  // The git load: one at a time; a request while it runs asks for one more.
  std::mutex gitMu;
  bool gitBusy = false;
  bool gitAgain = false;
  std::string gitRoot;
};

}  // namespace kolu::app
