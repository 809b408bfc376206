#pragma once
// The App's main window over the platform window: the WindowHost the App
// sees, the close handlers the program entry installs, and the view host
// that draws the App's root view with the toolkit.

#include <functional>
#include <memory>
#include <vector>

#include "app/core/redraw_timer.h"
#include "app/core/window_host.h"
#include "platform/window/window.h"
#include "ui/kit/types.h"

union SDL_Event;

namespace kolu::ui::kit {
class FontSystem;
class SDLOutputApplier;
class ThemeIcons;
class Ui;
}  // namespace kolu::ui::kit

namespace kolu::app {

class App;

class MainWindow : public WindowHost {
 public:
  explicit MainWindow(window::Window& window) : window_(window) {}

  bool Post(std::function<void()> fn) override { return window_.Post(std::move(fn)); }
  void Invalidate() override { window_.Invalidate(); }
  void SetEvents(WindowEvents events) override;
  void SetBackground(std::string_view hex) override { window_.SetBackground(hex); }
  void BringToFront() override;
  void Hide() override { window_.Hide(); }
  bool IsVisible() const override { return window_.IsVisible(); }
  void Minimize() override { window_.Minimize(); }
  bool ToggleMaximize() override;
  void RequestClose() override { window_.RequestClose(); }
  void CapturePNG(std::function<void(Result<std::string> png)> done) override;
  std::string ClipboardText() const override { return window_.ClipboardText(); }  // stage: terminal paste
  void SetPrimarySelectionText(const std::string& text) override { window_.SetPrimarySelectionText(text); }
  std::string PrimarySelectionText() const override { return window_.PrimarySelectionText(); }

  // UI thread. close_requested answers whether the window may close now.
  void SetCloseHandlers(std::function<bool()> close_requested, std::function<void()> closed);
  window::Window& GetWindow() { return window_; }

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
  explicit PlatformFrame(window::Frame& frame, ui::kit::Ui* ui = nullptr, float width = 0)
      : frame_(frame), ui_(ui), width_(width) {}
  void SetClipboardText(const std::string& text) override { frame_.SetClipboardText(text); }
  ui::kit::Ui* ViewUi() override { return ui_; }
  float LogicalWidth() const override { return width_; }

 private:
  window::Frame& frame_;
  ui::kit::Ui* ui_;
  float width_;
};

// Logical pixels per device pixel for the display: Xft.dpi when the X resources set it, else
// the screen's own DPI; 96 DPI is 1. Never below 1.
float DisplayScale();

// Draws the App's root view with the toolkit: collects the window's input, runs one toolkit
// frame around the App's View in logical pixels, scales the drawing to the display, applies cursor
// and text input, and wakes the window again when the view asks for a later frame.
class ViewHost {
 public:
  ViewHost(window::Window& window, ui::kit::FontSystem& fonts, float scale);
  ~ViewHost();
  ViewHost(const ViewHost&) = delete;
  ViewHost& operator=(const ViewHost&) = delete;

  // UI thread: every event from the system, before ImGui sees it.
  void OnEvent(const SDL_Event& event);
  // UI thread: one frame of the root view.
  void Draw(window::Frame& frame, App& app);
  // The frameless window's hit test: resize borders, and the title bar's drag lanes.
  window::HitArea HitTest(int x, int y) const;

 private:
  window::Window& window_;
  float scale_;
  std::unique_ptr<ui::kit::ThemeIcons> icons_;
  std::unique_ptr<ui::kit::Ui> ui_;
  std::unique_ptr<ui::kit::SDLOutputApplier> output_;
  std::vector<ui::kit::InputEvent> events_;
  float width_ = 0, height_ = 0;  // logical, of the last frame
  OneShotTimer wake_;
};

}  // namespace kolu::app
