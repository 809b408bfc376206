#include "agentchat/computer/x11_backend.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "agentchat/computer/frame.h"
#include "agentchat/computer/key_names.h"
#include "agentchat/computer/x11_selection.h"
#include "base/text.h"
#include "platform/x11/desktop.h"

namespace kolu::agentchat::computer {
namespace {

constexpr int kMaxCaptureSide = 16384;
// How long the focused program has to ask for pasted text.
constexpr auto kPasteTimeout = std::chrono::seconds(3);
// Shift+Insert pastes in terminals (PRIMARY) and in toolkit programs (CLIPBOARD) alike, where
// Ctrl+V would reach a terminal as a literal ^V.
constexpr uint32_t kShiftL = 0xffe1;
constexpr uint32_t kInsert = 0xff63;

Error Wrapped(const Error& e) { return e.Wrap("computer use"); }

int ButtonNumber(const std::string& name) {
  const std::string b = base::ToLowerASCII(base::TrimSpace(name));
  if (b == "right") return x11::kButtonRight;
  if (b == "middle") return x11::kButtonMiddle;
  return x11::kButtonLeft;
}

WindowRect ToRect(const x11::Rect& r) { return {r.x, r.y, r.width, r.height}; }

class X11Backend final : public ComputerBackend, public FastComputerBackend {
 public:
  explicit X11Backend(DesktopBackendOptions options) : options_(std::move(options)) {
    if (options_.own_pids.empty()) options_.own_pids.push_back(static_cast<uint32_t>(::getpid()));
  }

  Result<std::vector<DesktopWindow>> ListWindows() override {
    auto d = Connection();
    if (!d) return Fail(d.error());
    NoteFocus(**d);
    auto windows = (*d)->Windows();
    if (!windows) return Fail(Wrapped(windows.error()));
    std::vector<DesktopWindow> out;
    for (const auto& w : *windows) out.push_back({w.id, w.pid, w.title, ToRect(w.bounds)});
    return out;
  }

  Result<std::vector<MonitorInfo>> Monitors() override {
    auto d = Connection();
    if (!d) return Fail(d.error());
    auto monitors = (*d)->Monitors();
    if (!monitors) return Fail(Wrapped(monitors.error()));
    // X has one resource DPI for the whole screen, not one per monitor.
    const unsigned dpi = (*d)->Dpi();
    std::vector<MonitorInfo> out;
    for (const auto& m : *monitors)
      out.push_back({m.id, ToRect(m.bounds), ToRect(m.work), dpi, static_cast<double>(dpi) / 96.0, m.primary});
    return out;
  }

  Status FocusWindow(uint64_t handle) override {
    if (handle == 0) return Fail("computer use: focus requires a window handle");
    auto d = Connection();
    if (!d) return Fail(d.error());
    if (handle > std::numeric_limits<uint32_t>::max()) return Fail("computer use: window handle is not valid");
    auto w = (*d)->Window(static_cast<uint32_t>(handle));
    if (!w) return Fail("computer use: window handle is not valid");
    if (IsOwn(w->pid)) return Fail(std::string(kOwnWindowRefusal));
    if (auto s = (*d)->Activate(static_cast<uint32_t>(handle)); !s) return Fail(Wrapped(s.error()));
    NoteFocus(**d);
    return {};
  }

  Result<ComputerScreenshot> Screenshot(uint64_t handle) override {
    CaptureOptions o;
    o.Handle = handle;
    o.Format = "png";
    return CaptureWithOptions(o);
  }

  Result<ComputerScreenshot> CaptureWithOptions(const CaptureOptions& o) override {
    std::lock_guard lock(cap_mu_);
    const auto start = std::chrono::steady_clock::now();
    auto d = Connection();
    if (!d) return Fail(d.error());
    NoteFocus(**d);
    Result<x11::Frame> frame = Fail("computer use: no frame");
    x11::Rect origin;
    if (o.Handle == 0) {
      const x11::Rect s = (*d)->Screen();
      if (s.width <= 0 || s.height <= 0) return Fail("computer use: zero capture dimensions");
      if (s.width > kMaxCaptureSide || s.height > kMaxCaptureSide)
        return Fail("computer use: capture dimensions out of range");
      frame = (*d)->CaptureScreen();
      origin = s;
    } else {
      if (o.Handle > std::numeric_limits<uint32_t>::max()) return Fail("computer use: invalid target window bounds");
      frame = (*d)->CaptureWindow(static_cast<uint32_t>(o.Handle), &origin);
    }
    if (!frame) {
      if (frame.error().Is(base::kNotFound)) return Fail("computer use: invalid target window bounds");
      return Fail(Wrapped(frame.error()));
    }
    const RGBAImage image = ImageFromBGRA(frame->bgrx.data(), frame->bgrx.size(), frame->width, frame->height);
    const std::string format = base::IsBlank(o.Format) ? "jpeg" : o.Format;
    auto enc = EncodeDesktopFrame(&diff_, image, format, o.Quality, o.MaxWidth, o.SkipIfUnchanged);
    if (!enc) return Fail(enc.error());
    ComputerScreenshot out;
    out.Width = enc->Width;
    out.Height = enc->Height;
    out.MIME = enc->MIME;
    out.PNGBytes = std::move(enc->Data);
    out.Changed = enc->Changed;
    out.DiffRatio = enc->DiffRatio;
    out.ScaleX = enc->ScaleX;
    out.ScaleY = enc->ScaleY;
    out.CaptureMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    out.CaptureBackend = frame->source;
    out.OriginX = origin.x;
    out.OriginY = origin.y;
    return out;
  }

  Status MoveMouse(int x, int y) override {
    auto d = Connection();
    if (!d) return Fail(d.error());
    return Checked((*d)->MovePointer(x, y));
  }

  Status Click(int x, int y, const std::string& button, bool double_click) override {
    auto d = Connection();
    if (!d) return Fail(d.error());
    if (IsOwn((*d)->PidAt(x, y))) return Fail(std::string(kOwnWindowRefusal));
    if (auto s = (*d)->MovePointer(x, y); !s) return Fail(Wrapped(s.error()));
    const int b = ButtonNumber(button);
    for (int i = 0; i < (double_click ? 2 : 1); ++i) {
      if (auto s = (*d)->Button(b, true); !s) return Fail(Wrapped(s.error()));
      if (auto s = (*d)->Button(b, false); !s) return Fail(Wrapped(s.error()));
    }
    Status done = Checked((*d)->Sync());
    NoteFocus(**d);
    return done;
  }

  Status Drag(int x, int y, int x2, int y2, const std::string& button) override {
    auto d = Connection();
    if (!d) return Fail(d.error());
    if (IsOwn((*d)->PidAt(x, y)) || IsOwn((*d)->PidAt(x2, y2))) return Fail(std::string(kOwnWindowRefusal));
    const auto path = InterpolateDrag(x, y, x2, y2);
    if (path.empty()) return Fail("computer use: empty drag");
    const int b = ButtonNumber(button);
    if (auto s = (*d)->MovePointer(path[0].first, path[0].second); !s) return Fail(Wrapped(s.error()));
    if (auto s = (*d)->Button(b, true); !s) return Fail(Wrapped(s.error()));
    for (size_t i = 1; i < path.size(); ++i) {
      if (auto s = (*d)->MovePointer(path[i].first, path[i].second); !s) {
        (void)(*d)->Button(b, false);  // never leave the button held
        return Fail(Wrapped(s.error()));
      }
    }
    if (auto s = (*d)->Button(b, false); !s) return Fail(Wrapped(s.error()));
    return Checked((*d)->Sync());
  }

  Status Scroll(int x, int y, int delta_x, int delta_y) override {
    auto d = Connection();
    if (!d) return Fail(d.error());
    if ((delta_x != 0 || delta_y != 0) && IsOwn((*d)->PidAt(x, y))) return Fail(std::string(kOwnWindowRefusal));
    if (auto s = (*d)->MovePointer(x, y); !s) return Fail(Wrapped(s.error()));
    // Wheel buttons: 4 up (away from the user), 5 down, 6 left, 7 right; one click a notch.
    auto turn = [&](int notches, int positive, int negative) -> Status {
      const int b = notches > 0 ? positive : negative;
      for (long i = 0; i < std::min<long>(std::labs(notches), 1000); ++i) {
        if (auto s = (*d)->Button(b, true); !s) return s;
        if (auto s = (*d)->Button(b, false); !s) return s;
      }
      return {};
    };
    if (auto s = turn(delta_y, 4, 5); !s) return Fail(Wrapped(s.error()));
    if (auto s = turn(delta_x, 7, 6); !s) return Fail(Wrapped(s.error()));
    return Checked((*d)->Sync());
  }

  Status TypeText(const std::string& text) override {
    if (text.empty()) return {};
    auto d = Connection();
    if (!d) return Fail(d.error());
    if (auto s = FocusTarget(**d); !s) return s;
    if (ShouldPasteText(text)) {
      // Long text with line breaks or CJK goes through the selections: the program reads it
      // whole, where key by key it would be slow and an input method could take the characters.
      if (auto offer = SelectionOffer::Start(options_.display, text)) {
        if (auto s = (*d)->Chord({kShiftL, kInsert}); !s) return Fail(Wrapped(s.error()));
        if (!(*offer)->WaitTaken(kPasteTimeout))
          return Fail("computer use: the focused program did not take the pasted text (it pastes with Shift+Insert)");
        return {};
      }
    }
    std::vector<uint32_t> syms;
    for (size_t i = 0; i < text.size();) {
      size_t len = 1;
      const char32_t cp = base::DecodeUTF8(text, i, len);
      i += len;
      if (cp == '\r' && i < text.size() && text[i] == '\n') continue;  // CR LF is one line break
      if (const uint32_t sym = x11::KeysymForCodePoint(cp); sym != 0) syms.push_back(sym);
    }
    return Checked((*d)->Type(syms));
  }

  Status PressKey(const std::string& key, const std::vector<std::string>& modifiers) override {
    const auto sym = KeysymForName(key);
    if (!sym) return Fail("computer use: unsupported key " + key);
    std::vector<uint32_t> chord;
    for (const auto& m : modifiers)
      if (auto msym = KeysymForName(m)) chord.push_back(*msym);
    chord.push_back(*sym);
    auto d = Connection();
    if (!d) return Fail(d.error());
    if (auto s = FocusTarget(**d); !s) return s;
    return Checked((*d)->Chord(chord));
  }

 private:
  Result<x11::Desktop*> Connection() {
    std::lock_guard lock(conn_mu_);
    if (!desktop_) {
      auto d = x11::Desktop::Open(options_.display);
      if (!d) return Fail(Wrapped(d.error()));
      desktop_ = std::move(*d);
    }
    return desktop_.get();
  }
  // The window that had the keyboard last time this backend looked, when it was not one of
  // ours: typing goes back there when the user's click on kolu's approval card took the focus.
  void NoteFocus(x11::Desktop& d) {
    const x11::Desktop::Focus f = d.FocusedClient();
    if (f.window == 0 || IsOwn(f.pid)) return;
    std::lock_guard lock(target_mu_);
    target_ = f.window;
  }
  // Keys are only sent to another program's window: with kolu's own focused, the focus goes
  // back to the window noted last.
  Status FocusTarget(x11::Desktop& d) {
    if (!IsOwn(d.FocusedPid())) {
      NoteFocus(d);
      return {};
    }
    uint32_t target = 0;
    {
      std::lock_guard lock(target_mu_);
      target = target_;
    }
    if (target == 0) return Fail(std::string(kOwnFocusRefusal));
    auto w = d.Window(target);
    if (!w || IsOwn(w->pid)) return Fail(std::string(kOwnFocusRefusal));
    if (auto s = d.Activate(target); !s)
      return Fail("computer use: the focus could not go back to \"" + base::ToValidUTF8(w->title) +
                  "\" after the approval: " + s.error().Message());
    if (IsOwn(d.FocusedPid())) return Fail(std::string(kOwnFocusRefusal));
    return {};
  }
  bool IsOwn(uint32_t pid) const {
    return pid != 0 && std::find(options_.own_pids.begin(), options_.own_pids.end(), pid) != options_.own_pids.end();
  }
  static Status Checked(Status s) {
    if (!s) return Fail(Wrapped(s.error()));
    return {};
  }

  DesktopBackendOptions options_;
  std::mutex conn_mu_;
  std::unique_ptr<x11::Desktop> desktop_;  // made once, then only read
  std::mutex target_mu_;
  uint32_t target_ = 0;  // (target_mu_)
  std::mutex cap_mu_;    // one capture at a time: the change cache follows the frames in order
  FrameDiffCache diff_;
};

}  // namespace

std::shared_ptr<ComputerBackend> NewDesktopBackend(DesktopBackendOptions options) {
  return std::make_shared<X11Backend>(std::move(options));
}

}  // namespace kolu::agentchat::computer
