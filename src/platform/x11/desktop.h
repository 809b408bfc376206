#pragma once
// The X11 desktop for programs that look at and drive other programs' windows:
// the client windows (EWMH when a window manager runs, the root's mapped
// children otherwise), monitors (RandR), activation, pixels of the screen
// (MIT-SHM, else GetImage) or of one window (Composite, else the screen under
// it), and input through XTEST, typing characters the keyboard lacks by
// mapping them on a spare key code for as long as the object lives.
//
// One xcb connection per object; errors come back per request, so nothing
// process-wide is installed. Calls are serialised by the object's own lock.
// A Wayland session without XWayland has no X display: Open fails with
// base::kUnavailable.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolu::x11 {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct ClientWindow {
  uint32_t id = 0;
  uint32_t pid = 0;  // _NET_WM_PID, 0 when the client does not say
  std::string title;
  Rect bounds;  // outer rectangle, window-manager frame included
  Rect client;  // the client's own area
};

struct Monitor {
  uint32_t id = 0;  // the RandR monitor's name atom; 0 for the whole-screen fallback
  Rect bounds;
  Rect work;  // zeros when the desktop reports no work area
  bool primary = false;
};

// Pixels as B, G, R, x bytes, rows packed, top row first.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgrx;
  std::string source;  // "xshm", "getimage" or "composite"
};

inline constexpr int kButtonLeft = 1;
inline constexpr int kButtonMiddle = 2;
inline constexpr int kButtonRight = 3;

class Desktop {
 public:
  // display: empty for $DISPLAY.
  static Result<std::unique_ptr<Desktop>> Open(const std::string& display = "");
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  Rect Screen() const;
  // Bottom-most first as the window manager lists them; untitled windows left out.
  Result<std::vector<ClientWindow>> Windows();
  Result<ClientWindow> Window(uint32_t id);
  Result<std::vector<Monitor>> Monitors();
  // Xft.dpi of the desktop's resources, else 96.
  unsigned Dpi();

  // Raises and focuses the window, de-iconifying it, and waits until the
  // desktop reports it active.
  Status Activate(uint32_t id, std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  // The process owning the top-level window at a point / holding the keyboard focus; 0 when unknown.
  uint32_t PidAt(int x, int y);
  uint32_t FocusedPid();
  // The client window holding the keyboard focus and its process; zeros when unknown.
  struct Focus {
    uint32_t window = 0;
    uint32_t pid = 0;
  };
  Focus FocusedClient();

  Result<Frame> CaptureScreen();
  // The window's own pixels, covered parts included where Composite is there.
  Result<Frame> CaptureWindow(uint32_t id, Rect* origin);

  Status MovePointer(int x, int y);
  Status Button(int button, bool down);
  // Keysyms pressed together in order and released in reverse order.
  Status Chord(const std::vector<uint32_t>& keysyms);
  // Each keysym pressed and released in turn (Shift added where the keyboard needs it).
  Status Type(const std::vector<uint32_t>& keysyms);
  // Waits until the server has taken every request sent so far.
  Status Sync();

 private:
  struct Impl;
  explicit Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The keysym X gives a Unicode character (Latin-1 as itself, others 0x1000000 + code point);
// line feed, tab and backspace as their keys; 0 for other control characters.
uint32_t KeysymForCodePoint(char32_t cp);

}  // namespace kolu::x11
