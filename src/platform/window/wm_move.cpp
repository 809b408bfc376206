#include "platform/window/wm_move.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kolu::window {
namespace {

constexpr long kMoveResizeMove = 8;     // _NET_WM_MOVERESIZE_MOVE
constexpr long kSourceApplication = 1;  // a normal application asks

// Whether the running window manager lists _NET_WM_MOVERESIZE in _NET_SUPPORTED.
bool Supported(Display* dpy, Window root, Atom wanted) {
  Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A bounded read: 4096 atoms is far more than any window manager lists.
  if (XGetWindowProperty(dpy, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return false;
  }
  bool found = false;
  if (type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  XFree(data);
  return found;
}

}  // namespace

bool StartWindowManagerMove(SDL_Window* window, int root_x, int root_y) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  Display* dpy = info.info.x11.display;
  const Window win = info.info.x11.window;
  const Window root = DefaultRootWindow(dpy);
  const Atom move = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
  if (!Supported(dpy, root, move)) return false;

  XUngrabPointer(dpy, CurrentTime);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = move;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = root_x;
  ev.xclient.data.l[1] = root_y;
  ev.xclient.data.l[2] = kMoveResizeMove;
  ev.xclient.data.l[3] = Button1;
  ev.xclient.data.l[4] = kSourceApplication;
  XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);

  // The release goes to the window manager's grab: without one of its own SDL would take the
  // button as still held and drop the next press.
  int x = 0, y = 0;
  SDL_GetWindowPosition(window, &x, &y);
  XEvent up{};
  up.xbutton.type = ButtonRelease;
  up.xbutton.display = dpy;
  up.xbutton.window = win;
  up.xbutton.root = root;
  up.xbutton.x = root_x - x;
  up.xbutton.y = root_y - y;
  up.xbutton.x_root = root_x;
  up.xbutton.y_root = root_y;
  up.xbutton.state = Button1Mask;
  up.xbutton.button = Button1;
  up.xbutton.same_screen = True;
  XPutBackEvent(dpy, &up);
  XFlush(dpy);
  return true;
}

bool PointerOnRoot(SDL_Window* window, int* root_x, int* root_y) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  Display* dpy = info.info.x11.display;
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned mask = 0;
  return XQueryPointer(dpy, info.info.x11.window, &root, &child, root_x, root_y, &wx, &wy, &mask) == True;
}

}  // namespace kolu::window
