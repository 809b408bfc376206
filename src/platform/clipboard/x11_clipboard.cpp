/*
 * Reads the X CLIPBOARD selection through a private xcb connection and an unmapped requestor
 * window. Reader::New connects, creates the window and interns the atoms, which every later read
 * on the Reader shares. Targets and Read both go through Impl::Transfer: it asks the owner to
 * convert the selection into the requestor's property, waits for SelectionNotify with WaitFor,
 * then reads the property with TakeProperty, following INCR chunks when the owner sends them.
 * Every wait is bounded by a per-answer deadline clipped to a per-read deadline. Every property
 * read is bounded by the remaining byte budget.
 */
#include "platform/clipboard/x11_clipboard.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kolu::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// xcb hands replies, events and errors to the caller as malloc'd memory, so they are released with
// free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// Owners may list many targets; more than this is not a clipboard we read.
constexpr size_t kMaxTargets = 1024;

// The top bit of response_type marks an event forwarded with SendEvent, which is how owners
// deliver SelectionNotify; masking it lets such events match the plain type codes.
uint8_t EventType(const xcb_generic_event_t* ev) { return ev->response_type & 0x7f; }

}  // namespace

struct Reader::Impl {
  struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };

  ReaderOptions opts;
  std::unique_ptr<xcb_connection_t, ConnectionCloser> conn;
  xcb_window_t window = XCB_NONE;  // the requestor; goes before the connection closes
  xcb_atom_t clipboard = XCB_NONE, targets = XCB_NONE, incr = XCB_NONE, property = XCB_NONE;

  ~Impl() {
    if (conn && window != XCB_NONE) {
      xcb_destroy_window(conn.get(), window);
      xcb_flush(conn.get());
    }
  }

  xcb_connection_t* C() const { return conn.get(); }

  // A broken connection only makes replies come back null and polls find nothing; this turns that
  // state into kUnavailable instead of a timeout or a missing answer.
  Status Broken() const {
    if (xcb_connection_has_error(C()) != 0) return Fail("clipboard: the X connection broke", base::kUnavailable);
    return {};
  }

  // The next event that pred accepts, arriving before `until`; every other event is dropped.
  template <class Pred>
  Result<XcbPtr<xcb_generic_event_t>> WaitFor(Clock::time_point until, std::string_view what, Pred pred) {
    // Flushes first so the request just queued, a ConvertSelection or the delete that asks for the
    // next chunk, reaches the server before the wait.
    xcb_flush(C());
    for (;;) {
      // Events xcb has already read into its queue do not make the socket readable again, so the
      // queue is drained before every poll; otherwise an answer that arrived with an earlier event
      // could sit unseen until the deadline.
      while (xcb_generic_event_t* raw = xcb_poll_for_event(C())) {
        XcbPtr<xcb_generic_event_t> ev(raw);
        if (pred(ev.get())) return ev;
      }
      if (auto st = Broken(); !st) return std::unexpected(st.error());
      const auto now = Clock::now();
      if (now >= until) return Fail(fmt::format("clipboard: no answer from the owner for {}", what), base::kTimeout);
      // Rounded up so a 0.4 ms remainder polls for 1 ms instead of spinning at 0; the 60 s cap
      // keeps the int conversion in range.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd p{xcb_get_file_descriptor(C()), POLLIN, 0};
      // EINTR and a poll that timed out both loop back to the queue and the deadline check.
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000))) < 0 && errno != EINTR)
        return FailErrno("clipboard: poll", errno);
    }
  }

  // With only_if_exists set, the server answers XCB_NONE for a name nobody interned instead of
  // creating it, which Read relies on. The error is freed unread because a null reply alone
  // decides failure.
  Result<xcb_atom_t> Intern(std::string_view name, bool only_if_exists) {
    xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(C(), only_if_exists ? 1 : 0, static_cast<uint16_t>(name.size()), name.data());
    xcb_generic_error_t* err = nullptr;
    XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(C(), cookie, &err));
    std::free(err);
    if (!reply) return Fail(fmt::format("clipboard: cannot intern {}", name), base::kUnavailable);
    return reply->atom;
  }

  // The requestor's property, deleted as it is read; more than `limit` bytes is too large.
  Result<XcbPtr<xcb_get_property_reply_t>> TakeProperty(size_t limit) {
    // Asks for one 32-bit unit more than limit covers, so an oversized value always shows, as
    // bytes_after or as a length over limit: limit 1024 gives 257 units (1028 bytes), so 1024
    // bytes pass and 1025 fail.
    const uint32_t units = static_cast<uint32_t>(std::min<size_t>(limit / 4 + 1, UINT32_MAX));
    // The delete flag removes the property only when it was returned whole; during INCR that
    // deletion is what tells the owner to send the next piece.
    xcb_get_property_cookie_t cookie = xcb_get_property(C(), 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, units);
    xcb_generic_error_t* err = nullptr;
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(C(), cookie, &err));
    std::free(err);
    if (!reply) return Fail("clipboard: cannot read the transferred property", base::kUnavailable);
    if (reply->bytes_after > 0 || static_cast<size_t>(xcb_get_property_value_length(reply.get())) > limit) {
      xcb_delete_property(C(), window, property);  // the server keeps what was not read in full
      xcb_flush(C());
      return Fail(fmt::format("clipboard: the content is larger than {} bytes", opts.max_bytes), base::kTooLarge);
    }
    return reply;
  }

  // A view into the reply's buffer, valid only while the reply lives.
  static std::string_view Value(const xcb_get_property_reply_t* r) {
    return {static_cast<const char*>(xcb_get_property_value(r)), static_cast<size_t>(xcb_get_property_value_length(r))};
  }

  // Asked before each conversion so an empty clipboard fails at once with kNoOwner instead of
  // waiting out a deadline for a SelectionNotify nobody sends.
  Status RequireOwner() {
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(C(), xcb_get_selection_owner(C(), clipboard), nullptr));
    if (!owner) return Fail("clipboard: cannot ask for the owner", base::kUnavailable);
    if (owner->owner == XCB_NONE) return Fail("clipboard: nobody holds the clipboard", kNoOwner);
    return {};
  }

  // The owner's content for the target atom, following an INCR transfer.
  Result<std::string> Transfer(xcb_atom_t target, std::string_view name) {
    const auto start = Clock::now();
    const auto total_until = start + opts.total_timeout;
    // Each answer gets reply_timeout, but never past the read's overall deadline: with 1000 ms and
    // 10000 ms, a chunk awaited 9.5 s into the read gets only 0.5 s.
    const auto next_until = [&] { return std::min(Clock::now() + opts.reply_timeout, total_until); };

    if (auto st = RequireOwner(); !st) return std::unexpected(st.error());
    // Clears any leftover value so a stale property cannot be taken for this answer.
    xcb_delete_property(C(), window, property);
    xcb_convert_selection(C(), window, clipboard, target, property, XCB_CURRENT_TIME);
    auto notify = WaitFor(next_until(), name, [&](const xcb_generic_event_t* ev) {
      if (EventType(ev) != XCB_SELECTION_NOTIFY) return false;
      const auto* sn = reinterpret_cast<const xcb_selection_notify_event_t*>(ev);
      // Notifications for other windows, selections or targets fall through and are dropped by
      // WaitFor.
      return sn->requestor == window && sn->selection == clipboard && sn->target == target;
    });
    if (!notify) return std::unexpected(notify.error());
    // An owner that refuses the conversion answers with property None.
    if (reinterpret_cast<const xcb_selection_notify_event_t*>(notify->get())->property == XCB_NONE)
      return Fail(fmt::format("clipboard: the owner has no {}", name), kNotOffered);

    auto first = TakeProperty(opts.max_bytes);
    if (!first) return std::unexpected(first.error());
    // A value of any type other than INCR is the whole content.
    if ((*first)->type != incr) return std::string(Value(first->get()));

    // INCR: the value is a lower bound of the size; deleting it (done by the read) asks for
    // the first chunk, each chunk read asks for the next, and an empty chunk ends it.
    if (std::string_view bound = Value(first->get()); bound.size() >= 4) {
      uint32_t at_least = 0;
      // Copied rather than cast, since the reply bytes need not be aligned for uint32_t; an
      // announced size over the cap fails before any chunk is fetched.
      std::memcpy(&at_least, bound.data(), 4);
      if (at_least > opts.max_bytes)
        return Fail(fmt::format("clipboard: the content is larger than {} bytes", opts.max_bytes), base::kTooLarge);
    }
    std::string out;
    for (;;) {
      auto ev = WaitFor(next_until(), name, [&](const xcb_generic_event_t* e) {
        if (EventType(e) != XCB_PROPERTY_NOTIFY) return false;
        const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        // Only NEW_VALUE counts: this reader's own deletions also raise PropertyNotify, with state
        // DELETE, and must not be taken for a chunk.
        return pn->window == window && pn->atom == property && pn->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!ev) return std::unexpected(ev.error());
      // The limit is what is left of the budget, so out never passes max_bytes and the subtraction
      // cannot wrap: with a 1 MiB cap and 900 KiB held, a 200 KiB chunk fails with kTooLarge.
      auto chunk = TakeProperty(opts.max_bytes - out.size());
      if (!chunk) return std::unexpected(chunk.error());
      std::string_view bytes = Value(chunk->get());
      if (bytes.empty()) return out;
      out.append(bytes);
    }
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::New(ReaderOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  int screen_number = 0;
  // An empty display passes null so xcb_connect uses $DISPLAY; screen_number receives the screen
  // the display string names.
  impl->conn.reset(xcb_connect(impl->opts.display.empty() ? nullptr : impl->opts.display.c_str(), &screen_number));
  if (xcb_connection_has_error(impl->C()) != 0)
    return Fail("clipboard: cannot connect to the X server", base::kUnavailable);

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->C()));
  // Walks the root list to that screen; rem reaching 0 means the display named a screen the server
  // does not have.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || it.data == nullptr) return Fail("clipboard: the X server has no such screen", base::kUnavailable);

  // An unmapped input-only window receives the transfers; it hears its own property changes
  // for INCR.
  const xcb_window_t window = xcb_generate_id(impl->C());
  // Property changes are the only events selected, needed for INCR; SelectionNotify is delivered
  // regardless of the event mask.
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_void_cookie_t made =
      xcb_create_window_checked(impl->C(), XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0,
                                XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  // The checked variant returns the error here instead of as an event that WaitFor would drop.
  if (XcbPtr<xcb_generic_error_t> err(xcb_request_check(impl->C(), made)); err)
    return Fail("clipboard: cannot create the requestor window", base::kUnavailable);
  // Stored only once creation succeeded, so ~Impl never destroys a window id that was not created.
  impl->window = window;

  const std::array<std::pair<xcb_atom_t*, std::string_view>, 4> atoms = {{{&impl->clipboard, "CLIPBOARD"},
                                                                          {&impl->targets, "TARGETS"},
                                                                          {&impl->incr, "INCR"},
                                                                          {&impl->property, "KOLU_CLIPBOARD"}}};
  // Interned with creation allowed, so each gets a real atom; on the first failure the Impl is
  // dropped, destroying the window and closing the connection.
  for (const auto& [slot, name] : atoms) {
    auto atom = impl->Intern(name, false);
    if (!atom) return std::unexpected(atom.error());
    *slot = *atom;
  }
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

Result<std::vector<std::string>> Reader::Targets() {
  Impl& m = *impl_;
  auto bytes = m.Transfer(m.targets, "TARGETS");
  if (!bytes) return std::unexpected(bytes.error());
  // TARGETS is a list of 32-bit atoms: 10 bytes give 2 atoms and the trailing 2 bytes are ignored;
  // longer lists are cut to kMaxTargets.
  const size_t count = std::min(bytes->size() / 4, kMaxTargets);
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  cookies.reserve(count);
  // All name requests go out before any reply is awaited, so the lookups cost one round trip
  // instead of one per atom.
  for (size_t i = 0; i < count; ++i) {
    uint32_t atom = 0;
    std::memcpy(&atom, bytes->data() + i * 4, 4);
    cookies.push_back(xcb_get_atom_name(m.C(), atom));
  }
  std::vector<std::string> names;
  for (xcb_get_atom_name_cookie_t cookie : cookies) {
    xcb_generic_error_t* err = nullptr;
    XcbPtr<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(m.C(), cookie, &err));
    std::free(err);
    if (!reply) continue;  // an atom the owner made up
    names.emplace_back(xcb_get_atom_name_name(reply.get()),
                       static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
  }
  // Null replies skipped above may also come from a broken connection; this check tells that apart
  // from atoms without names.
  if (auto st = m.Broken(); !st) return std::unexpected(st.error());
  return names;
}

Result<std::string> Reader::Read(std::string_view target) {
  Impl& m = *impl_;
  // An atom nobody interned cannot be offered; asking only for existing ones leaves the
  // server's atom table alone.
  if (auto st = m.RequireOwner(); !st) return std::unexpected(st.error());
  // Owner is checked first, so an empty clipboard gives kNoOwner even for a target name the server
  // has never seen.
  auto atom = m.Intern(target, true);
  if (!atom) return std::unexpected(atom.error());
  if (*atom == XCB_NONE) return Fail(fmt::format("clipboard: the owner has no {}", target), kNotOffered);
  return m.Transfer(*atom, target);
}

// "text/plain" is matched by prefix so parameters such as ";charset=utf-8" still count; other text
// types such as text/html do not.
bool OffersText(const std::vector<std::string>& targets) {
  return std::ranges::any_of(targets, [](std::string_view t) {
    return t == "UTF8_STRING" || t == "STRING" || t == "TEXT" || t.starts_with("text/plain");
  });
}

}  // namespace kolu::clipboard
