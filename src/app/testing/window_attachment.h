// A test window attached to an App for one scope: detached again at its end, also when an
// assertion returns early, so the App's background threads never reach a window that is gone.
#pragma once

#include "app/app.h"
#include "app/core/window_host.h"

namespace kolu::app::testing {

class WindowAttachment {
 public:
  WindowAttachment(App& app, WindowHost& window) : app_(app) { app_.AttachWindow(&window); }
  ~WindowAttachment() { app_.AttachWindow(nullptr); }
  WindowAttachment(const WindowAttachment&) = delete;
  WindowAttachment& operator=(const WindowAttachment&) = delete;

 private:
  App& app_;
};

}  // namespace kolu::app::testing
