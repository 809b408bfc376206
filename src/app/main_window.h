#pragma once
// The App's main window over the platform window: the WindowHost the App
// sees, plus the close handlers the program entry installs.

#include <functional>

#include "app/window_host.h"
#include "platform/window/window.h"

namespace kolu::app {

class MainWindow : public WindowHost {
 public:
  explicit MainWindow(window::Window& window) : window_(window) {}

  bool Post(std::function<void()> fn) override { return window_.Post(std::move(fn)); }
  void Invalidate() override { window_.Invalidate(); }
  void SetEvents(WindowEvents events) override;
  void SetBackground(std::string_view hex) override { window_.SetBackground(hex); }
  void BringToFront() override;

  // UI thread. close_requested answers whether the window may close now.
  void SetCloseHandlers(std::function<bool()> close_requested, std::function<void()> closed);
  window::Window& window() { return window_; }

 private:
  void Apply();

  window::Window& window_;
  WindowEvents events_;
  std::function<bool()> close_requested_;
  std::function<void()> closed_;
};

// The platform frame as the App's drawing context.
class PlatformFrame : public FrameContext {
 public:
  explicit PlatformFrame(window::Frame& frame) : frame_(frame) {}
  void SetClipboardText(const std::string& text) override { frame_.SetClipboardText(text); }

 private:
  window::Frame& frame_;
};

}  // namespace kolu::app
