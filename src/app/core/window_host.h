#pragma once
// What the App needs from its main window. The desktop program gives it the
// SDL window (MainWindow); tests give it their own.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::ui::kit {
class Ui;
}

namespace kolu::app {

struct WindowEvents {
  std::function<void()> focused;
  std::function<void()> blurred;
  std::function<void()> maximized;
  std::function<void()> restored;
  // After each frame is on screen (UI thread).
  std::function<void()> presented;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Any thread: run fn on the UI thread, then redraw. False once the main
  // loop no longer accepts work (fn is dropped).
  virtual bool Post(std::function<void()> fn) = 0;
  // Any thread: redraw soon.
  virtual void Invalidate() = 0;
  // UI thread.
  virtual void SetEvents(WindowEvents events) = 0;
  virtual void SetBackground(std::string_view hex) = 0;
  // Restores a minimised window, shows it and gives it the focus.
  virtual void BringToFront() = 0;
  // Takes the window off the screen; BringToFront shows it again.
  virtual void Hide() {}
  virtual bool IsVisible() const { return true; }
  // UI thread: the caption buttons of a frameless window.
  virtual void Minimize() {}
  // Maximises or restores; answers whether the window is now maximised.
  virtual bool ToggleMaximize() { return false; }
  // Closes as the user would (the close handlers decide).
  virtual void RequestClose() {}
  // Any thread: the window's next frame as a PNG, handed to done on the UI
  // thread; done may never run when the loop ends first.
  virtual void CapturePNG(std::function<void(Result<std::string> png)> done) {
    if (done) done(Fail("window capture unavailable"));
  }
  // UI thread: the system clipboard's text (stage: terminal paste).
  virtual std::string ClipboardText() const { return {}; }
  // UI thread: the X11 PRIMARY selection (a terminal's selection; its middle-click paste).
  virtual void SetPrimarySelectionText(const std::string& text) { (void)text; }
  virtual std::string PrimarySelectionText() const { return {}; }
};

// The drawing context of one frame as the App's root view uses it.
class FrameContext {
 public:
  virtual ~FrameContext() = default;
  virtual void SetClipboardText(const std::string& text) = 0;
  // The toolkit this frame draws with; none where nothing is drawn (tests of the App alone).
  virtual ui::kit::Ui* ViewUi() { return nullptr; }
  // The window's width in logical pixels; 0 when unknown.
  virtual float LogicalWidth() const { return 0; }
};

}  // namespace kolu::app
