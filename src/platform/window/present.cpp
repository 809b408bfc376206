/*
 * Copies chosen rectangles of the GL back buffer to an X11 window through
 * GLX_MESA_copy_sub_buffer. The constructor checks that the window is X11, that a GLX context is
 * current and that GLX lists the extension. Only then does it keep the copy function, display and
 * drawable; Present does nothing without them. Present flips each rectangle from top-left
 * coordinates to GL's bottom-left origin before copying.
 */
#include "platform/window/present.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <cstring>
#include <string_view>

namespace kolu::window {
namespace {

// Matches whole space-separated names, so a name that is only the prefix of a listed one is not
// found.
bool HasExtension(std::string_view list, std::string_view name) {
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

SubBufferPresenter::SubBufferPresenter(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  // An absent or non-X11 window returns with copy_ null, leaving Available() false.
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  // Asked of GLX itself: SDL may drive the context through EGL, where the extension is not ours.
  using QueryFn = const char* (*)(Display*, int);
  auto query = reinterpret_cast<QueryFn>(SDL_GL_GetProcAddress("glXQueryExtensionsString"));
  auto current = reinterpret_cast<void* (*)()>(SDL_GL_GetProcAddress("glXGetCurrentContext"));
  if (query == nullptr || current == nullptr || current() == nullptr) return;
  Display* dpy = info.info.x11.display;
  const char* list = query(dpy, DefaultScreen(dpy));
  if (list == nullptr || !HasExtension(list, "GLX_MESA_copy_sub_buffer")) return;
  copy_ = reinterpret_cast<CopyFn>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
  display_ = dpy;
  drawable_ = info.info.x11.window;
}

void SubBufferPresenter::Present(const std::vector<DamageRect>& rects, int height) const {
  if (copy_ == nullptr) return;
  for (const DamageRect& r : rects) {
    if (r.Empty()) continue;
    // y counts from the bottom: in a window 480 high, rect {0,100,64,164} is copied from y = 316.
    copy_(display_, drawable_, r.x0, height - r.y1, r.x1 - r.x0, r.y1 - r.y0);
  }
}

}  // namespace kolu::window
