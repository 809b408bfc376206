// The display's scale from X. Kept apart: Xlib's macros (Status, Success, None) clash with the
// program's own names.
#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kolu::app {

float DisplayScale() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return 1;
  double dpi = 0;
  if (const char* resources = XResourceManagerString(dpy); resources != nullptr) {
    XrmInitialize();
    if (XrmDatabase db = XrmGetStringDatabase(resources); db != nullptr) {
      char* type = nullptr;
      XrmValue value{};
      if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) == True && value.addr != nullptr) {
        dpi = std::strtod(value.addr, nullptr);
      }
      XrmDestroyDatabase(db);
    }
  }
  if (dpi <= 0) {
    int screen = DefaultScreen(dpy);
    int mm = DisplayWidthMM(dpy, screen);
    if (mm > 0) dpi = DisplayWidth(dpy, screen) * 25.4 / mm;
  }
  XCloseDisplay(dpy);
  if (!std::isfinite(dpi) || dpi <= 0) return 1;
  // Quarter steps keep one logical pixel on whole device pixels at the common scales.
  double scale = std::round(dpi / 96.0 * 4) / 4;
  return scale < 1 ? 1.0f : static_cast<float>(std::min(scale, 4.0));
}

}  // namespace kolu::app
