#include "agentchat/computer/x11_selection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"

namespace kolu::agentchat::computer {
namespace {

// More than one property can carry would need INCR transfers: such a text is typed instead.
constexpr size_t kMaxOffer = 256 * 1024;

xcb_atom_t Intern(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
  if (r == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

xcb_window_t OwnerOf(xcb_connection_t* c, xcb_atom_t selection) {
  xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  if (r == nullptr) return XCB_NONE;
  const xcb_window_t w = r->owner;
  std::free(r);
  return w;
}

// The text in Latin-1 when every character has a byte there.
bool ToLatin1(std::string_view utf8, std::string& out) {
  for (size_t i = 0; i < utf8.size();) {
    size_t len = 1;
    const char32_t cp = base::DecodeUTF8(utf8, i, len);
    if (cp > 0xFF) return false;
    out += static_cast<char>(cp);
    i += len;
  }
  return true;
}

}  // namespace

struct SelectionOffer::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t win = XCB_NONE;
  std::string text;
  xcb_atom_t clipboard = XCB_ATOM_NONE, targets = XCB_ATOM_NONE, utf8 = XCB_ATOM_NONE, text_atom = XCB_ATOM_NONE,
             mime_utf8 = XCB_ATOM_NONE, mime_plain = XCB_ATOM_NONE;
  base::UniqueFd wake;
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;  // (mu)
  std::jthread thread;

  ~Impl() {
    if (thread.joinable()) {
      thread.request_stop();
      const uint64_t one = 1;
      (void)::write(wake.get(), &one, sizeof one);
      thread.join();
    }
    if (c == nullptr) return;
    // Let go of what is still ours: nothing answers for it once this object is gone.
    for (xcb_atom_t sel : {clipboard, static_cast<xcb_atom_t>(XCB_ATOM_PRIMARY)})
      if (sel != XCB_ATOM_NONE && OwnerOf(c, sel) == win) xcb_set_selection_owner(c, XCB_NONE, sel, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_disconnect(c);
  }

  void Answer(const xcb_selection_request_event_t& r) {
    // Clients of before ICCCM name no property: the target is used.
    xcb_atom_t property = r.property == XCB_ATOM_NONE ? r.target : r.property;
    bool gave_text = false;
    if (r.target == targets) {
      const xcb_atom_t list[] = {targets, utf8, text_atom, mime_utf8, mime_plain, XCB_ATOM_STRING};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(std::size(list)), list);
    } else if (r.target == utf8 || r.target == text_atom || r.target == mime_utf8 || r.target == mime_plain) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, r.target == text_atom ? utf8 : r.target, 8,
                          static_cast<uint32_t>(text.size()), text.data());
      gave_text = true;
    } else if (std::string latin; r.target == XCB_ATOM_STRING && ToLatin1(text, latin)) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_STRING, 8,
                          static_cast<uint32_t>(latin.size()), latin.data());
      gave_text = true;
    } else {
      property = XCB_ATOM_NONE;  // refused
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = property;
    xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
    if (gave_text) {
      {
        std::lock_guard lock(mu);
        taken = true;
      }
      cv.notify_all();
    }
  }

  void Serve(std::stop_token stop) {
    const int fd = xcb_get_file_descriptor(c);
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (xcb_connection_has_error(c) != 0) return;
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST)
          Answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
        std::free(ev);
      }
    }
  }
};

SelectionOffer::SelectionOffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SelectionOffer::~SelectionOffer() = default;

Result<std::unique_ptr<SelectionOffer>> SelectionOffer::Start(const std::string& display, std::string text) {
  if (text.size() > kMaxOffer) return Fail("computer use: text too large for the clipboard");
  auto impl = std::make_unique<Impl>();
  impl->c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (xcb_connection_has_error(impl->c) != 0) {
    xcb_disconnect(impl->c);
    impl->c = nullptr;
    return Fail("computer use: no X display for the clipboard", base::kUnavailable);
  }
  xcb_connection_t* c = impl->c;
  if (text.size() + 64 > static_cast<size_t>(xcb_get_maximum_request_length(c)) * 4)
    return Fail("computer use: text too large for the clipboard");
  impl->text = std::move(text);
  impl->wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake.Valid()) return Fail("computer use: eventfd failed");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  impl->win = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, impl->win, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  impl->clipboard = Intern(c, "CLIPBOARD");
  impl->targets = Intern(c, "TARGETS");
  impl->utf8 = Intern(c, "UTF8_STRING");
  impl->text_atom = Intern(c, "TEXT");
  impl->mime_utf8 = Intern(c, "text/plain;charset=utf-8");
  impl->mime_plain = Intern(c, "text/plain");
  for (xcb_atom_t sel : {impl->clipboard, static_cast<xcb_atom_t>(XCB_ATOM_PRIMARY)}) {
    xcb_set_selection_owner(c, impl->win, sel, XCB_CURRENT_TIME);
    if (OwnerOf(c, sel) != impl->win) return Fail("computer use: the clipboard cannot be taken");
  }
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw](std::stop_token stop) { raw->Serve(stop); });
  return std::unique_ptr<SelectionOffer>(new SelectionOffer(std::move(impl)));
}

bool SelectionOffer::WaitTaken(std::chrono::milliseconds deadline) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->taken; });
}

}  // namespace kolu::agentchat::computer
