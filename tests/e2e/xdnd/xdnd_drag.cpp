// Drags files onto whatever window lies under a point of the screen, the way a file manager
// does (xdotool cannot): it owns XdndSelection offering "text/uri-list", finds the XdndAware
// window under the point, sends XdndEnter and XdndPosition, drops on XdndStatus, serves the
// target's SelectionRequest and waits for XdndFinished.
//
//   kolu_xdnd_drag X Y FILE...     (root coordinates)
//
// Exit 0 once the target finished the drop and accepted it; 1 with the reason on stderr.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The whole drag, from the start of Run, must finish within this time; Next exits through Die once
// it passes.
constexpr auto kDeadline = std::chrono::seconds(20);
// The highest protocol version spoken here; FindTarget caps the target's advertised version to it.
constexpr long kOurVersion = 5;

int last_x_error = 0;
// Records the last X error code instead of letting Xlib's default handler end the program; main
// reports the code but still exits 0.
int RecordError(Display*, XErrorEvent* e) {
  last_x_error = e->error_code;
  return 0;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

std::string FileURI(const std::string& path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "xdnd_drag: %s\n", why.c_str());
  std::exit(1);
}

class Drag {
 public:
  // Interns all twelve atoms in one request, in the same order as names, and creates an unmapped
  // 1×1 source window that receives PropertyNotify, which ServerTime relies on.
  Drag(Display* d, int x, int y, std::string uri_list) : d_(d), x_(x), y_(y), uris_(std::move(uri_list)) {
    root_ = DefaultRootWindow(d_);
    const char* names[] = {"XdndAware",      "XdndEnter",     "XdndPosition", "XdndStatus",
                           "XdndDrop",       "XdndLeave",     "XdndFinished", "XdndSelection",
                           "XdndActionCopy", "text/uri-list", "TARGETS",      "KOLU_XDND_TIME"};
    Atom atoms[std::size(names)];
    XInternAtoms(d_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
    aware_ = atoms[0], enter_ = atoms[1], position_ = atoms[2], status_ = atoms[3], drop_ = atoms[4];
    leave_ = atoms[5], finished_ = atoms[6], selection_ = atoms[7], copy_ = atoms[8], uri_type_ = atoms[9];
    targets_ = atoms[10], stamp_prop_ = atoms[11];
    source_ = XCreateSimpleWindow(d_, root_, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, source_, PropertyChangeMask);
  }
  ~Drag() { XDestroyWindow(d_, source_); }

  void Run() {
    until_ = Clock::now() + kDeadline;
    // A real server timestamp, rather than CurrentTime, is used to take the selection and is
    // carried in XdndPosition and XdndDrop.
    time_ = ServerTime();
    XSetSelectionOwner(d_, selection_, source_, time_);
    // Ownership is checked explicitly, because XSetSelectionOwner can fail without reporting an
    // error.
    if (XGetSelectionOwner(d_, selection_) != source_) Die("cannot own XdndSelection");
    FindTarget();
    std::printf("target 0x%lx version %ld\n", target_, version_);

    // The version goes into the top byte of l[1], so version 5 gives 0x05000000, and l[2] holds
    // the single offered type.
    Send(enter_, {static_cast<long>(source_), version_ << 24, static_cast<long>(uri_type_), 0, 0});
    // l[2] packs x into the high 16 bits and y into the low 16; for example, (100, 200) gives
    // 0x006400C8.
    Send(position_, {static_cast<long>(source_), 0, (static_cast<long>(x_) << 16) | y_, static_cast<long>(time_),
                     static_cast<long>(copy_)});
    XEvent ev;
    for (;;) {
      // Other events are skipped until XdndStatus arrives from the target.
      Next(ev);
      if (IsMessage(ev, status_)) break;
    }
    // Bit 0 of l[1] in XdndStatus says whether the target accepts; on refusal, XdndLeave lets the
    // target drop its drag state before exit.
    if ((ev.xclient.data.l[1] & 1) == 0) {
      Send(leave_, {static_cast<long>(source_), 0, 0, 0, 0});
      XFlush(d_);
      Die("the target refused the drag");
    }
    std::printf("status accepted\n");
    Send(drop_, {static_cast<long>(source_), 0, static_cast<long>(time_), 0, 0});
    for (;;) {
      Next(ev);
      if (IsMessage(ev, finished_)) break;
    }
    // Before version 5 Finished says nothing more; from 5 on bit 0 of l[1] is the acceptance.
    const bool accepted = version_ < 5 || (ev.xclient.data.l[1] & 1) != 0;
    std::printf("finished %s served %d\n", accepted ? "accepted" : "refused", served_);
    // Success needs both an accepting XdndFinished and at least one uri-list served to the target.
    if (!accepted || served_ == 0) Die("the drop did not complete");
  }

 private:
  // A server timestamp: the time of a property change on our own window.
  Time ServerTime() {
    // Appending zero bytes leaves the property unchanged, but the server still sends a
    // PropertyNotify carrying its current time.
    XChangeProperty(d_, source_, stamp_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    for (;;) {
      Next(ev);
      if (ev.type == PropertyNotify && ev.xproperty.window == source_ && ev.xproperty.atom == stamp_prop_)
        return ev.xproperty.time;
    }
  }

  // The first window with XdndAware on the path from the root down to the point.
  void FindTarget() {
    Window w = root_;
    // Descends through the child under the point at each level, for at most 32 levels, and stops
    // where no child lies under the point.
    for (int depth = 0; depth < 32; ++depth) {
      int tx = 0, ty = 0;
      Window child = None;
      if (!XTranslateCoordinates(d_, root_, w, x_, y_, &tx, &ty, &child) || child == None) break;
      w = child;
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, w, aware_, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
              Success &&
          data != nullptr && n == 1 && format == 32) {
        // Only a single 32-bit item counts; Xlib returns format-32 data as unsigned longs. A
        // target advertising 4 yields 4, while one advertising 6 is capped to 5.
        version_ = std::min(kOurVersion, static_cast<long>(*reinterpret_cast<unsigned long*>(data)));
        XFree(data);
        target_ = w;
        return;
      }
      if (data != nullptr) XFree(data);
    }
    Die("no XdndAware window under the point");
  }

  // Sends a 32-bit client message with an empty event mask, so it goes to the target window's
  // owner; each call here passes five values, filling l[0] to l[4].
  void Send(Atom type, std::initializer_list<long> l) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.display = d_;
    ev.xclient.window = target_;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    std::copy(l.begin(), l.end(), ev.xclient.data.l);
    XSendEvent(d_, target_, False, NoEventMask, &ev);
    XFlush(d_);
  }

  // Requires l[0] to name the target, so messages from other windows are ignored.
  bool IsMessage(const XEvent& ev, Atom type) const {
    return ev.type == ClientMessage && ev.xclient.message_type == type &&
           static_cast<Window>(ev.xclient.data.l[0]) == target_;
  }

  // The next event, answering selection requests on the way; dies at the deadline.
  void Next(XEvent& ev) {
    // Queued events are handled first. Selection requests are served here, so the target can fetch
    // the data while Run waits for XdndFinished. Then the connection is polled for the remaining
    // milliseconds.
    for (;;) {
      while (XPending(d_) > 0) {
        XNextEvent(d_, &ev);
        if (ev.type == SelectionRequest) {
          Serve(ev.xselectionrequest);
          continue;
        }
        return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now()).count();
      if (left <= 0) Die("timed out waiting for the target");
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      // The poll result is not examined; the loop rechecks XPending and the deadline on every
      // pass.
      poll(&p, 1, static_cast<int>(left));
    }
  }

  void Serve(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d_;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    // A request with no property falls back to using the target atom as the property.
    const Atom property = req.property == None ? req.target : req.property;
    // Requests for any other selection or target get a None property, which refuses them.
    reply.xselection.property = None;
    if (req.selection == selection_ && req.target == targets_) {
      const Atom offered[] = {targets_, uri_type_};
      XChangeProperty(d_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.xselection.property = property;
    } else if (req.selection == selection_ && req.target == uri_type_) {
      XChangeProperty(d_, req.requestor, property, uri_type_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uris_.data()), static_cast<int>(uris_.size()));
      reply.xselection.property = property;
      ++served_;
      std::printf("served text/uri-list\n");
    }
    XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  Display* d_;
  int x_, y_;
  std::string uris_;
  Window root_ = None, source_ = None, target_ = None;
  long version_ = kOurVersion;
  Time time_ = CurrentTime;
  Clock::time_point until_;
  int served_ = 0;
  Atom aware_, enter_, position_, status_, drop_, leave_, finished_, selection_, copy_, uri_type_, targets_,
      stamp_prop_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Die("usage: kolu_xdnd_drag X Y FILE...");
  const int x = std::atoi(argv[1]);
  const int y = std::atoi(argv[2]);
  std::string uris;
  for (int i = 3; i < argc; ++i) uris += FileURI(argv[i]) + "\r\n";
  XSetErrorHandler(RecordError);
  std::unique_ptr<Display, DisplayCloser> d(XOpenDisplay(nullptr));
  if (!d) Die("cannot open the display");
  // Line buffering makes each progress line reach a pipe as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  {
    Drag drag(d.get(), x, y, std::move(uris));
    drag.Run();
  }
  // A recorded X error is reported, but the exit status stays 0.
  if (last_x_error != 0) std::fprintf(stderr, "xdnd_drag: an X error %d came up on the way\n", last_x_error);
  return 0;
}
