#pragma once
// The user-interface thread as every wiring area reaches it: work handed to the
// main window's thread, redraw requests coalesced by a timer, clipboard text
// written at the next frame, and the window's own flags. Any thread unless noted.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/redraw_timer.h"
#include "app/core/window_host.h"

namespace kolu::app {

// Redraw requests closer together than this make one frame.
inline constexpr auto kRedrawCoalesce = std::chrono::milliseconds(8);

class UiThread {
 public:
  explicit UiThread(bool headless) : headless_(headless) {}
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Runs fn on the UI thread; queued until a window is attached.
  void Post(std::function<void()>&& fn);
  // Runs fn on the UI thread, or at once in a headless program without a window.
  void RunOnUI(std::function<void()> fn);
  // Redraw soon (coalesced; at once in a headless program).
  void Invalidate();
  void QueueClipboard(const std::string& text);
  // UI thread: runs the queued work; writes queued clipboard text through ctx.
  void Drain(FrameContext* ctx);

  // UI thread: the window the queue hands its work to (nullptr detaches; once
  // that returns no thread uses the old window any more).
  void Attach(WindowHost* window);
  WindowHost* Window() const;
  bool HasWindow() const { return Window() != nullptr; }
  // Calls fn with the window while no thread can detach it; false without a
  // window. fn may only queue on the window (Post, CapturePNG), never wait for it.
  bool WithWindow(const std::function<void(WindowHost&)>& fn);

  // The shell projection is stale: the next frame projects again.
  void MarkDirty() { projection_dirty_.store(true); }
  bool TakeDirty() { return projection_dirty_.exchange(false); }

  // The main window is the active window (terminals count as hidden otherwise).
  bool WindowActive() const { return window_active_.load(); }
  void SetWindowActive(bool active) {
    window_active_.store(active);
    window_focused_.store(active);
  }
  // The system told us the window has the keyboard (active counts as true until told otherwise;
  // this only once told), for what should run only while the user types here: the cursor's blink.
  bool WindowFocused() const { return window_focused_.load(); }
  bool WindowMaximized() const { return window_maximized_.load(); }
  void SetWindowMaximized(bool maximized) { window_maximized_.store(maximized); }

 private:
  const bool headless_;
  // The window is called with mu_ held: its Post and Invalidate only queue and
  // never call back, so once Attach(nullptr) returns the old window is unused.
  mutable std::mutex mu_;
  WindowHost* win_ = nullptr;                 // (mu_)
  std::vector<std::function<void()>> queue_;  // (mu_)
  std::string clipboard_;                     // (mu_)
  std::atomic<bool> projection_dirty_{false};
  std::atomic<bool> invalidate_pending_{false};
  std::atomic<bool> window_active_{true};
  std::atomic<bool> window_focused_{false};
  std::atomic<bool> window_maximized_{false};
  // Last: its thread stops before the fields its call uses go.
  OneShotTimer redraw_timer_;
};

}  // namespace kolu::app
