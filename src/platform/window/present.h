#pragma once
// Putting only the changed rectangles of a frame on screen. A swap hands the whole back buffer
// to the X server (a software renderer copies every pixel of it, and the server copies them
// again); where the GLX_MESA_copy_sub_buffer extension is there, the changed rectangles alone
// are copied from the back buffer to the window.

#include <vector>

#include "platform/window/damage.h"

struct SDL_Window;

namespace kolu::window {

class SubBufferPresenter {
 public:
  // Finds the extension for the window's current GL context; Available() is false without it
  // (not an X11 window, or a driver without the extension).
  explicit SubBufferPresenter(SDL_Window* window);
  bool Available() const { return copy_ != nullptr; }
  // Copies the rectangles (top-left origin, in the window's height pixels) of the back buffer
  // to the window.
  void Present(const std::vector<DamageRect>& rects, int height) const;

 private:
  using CopyFn = void (*)(void* display, unsigned long drawable, int x, int y, int width, int height);
  CopyFn copy_ = nullptr;
  void* display_ = nullptr;
  unsigned long drawable_ = 0;
};

}  // namespace kolu::window
