#include "platform/x11/desktop.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace kolu::x11 {
namespace {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

constexpr uint32_t kShiftL = 0xffe1;
constexpr uint32_t kNoSymbol = 0;
// A client re-reads the key map lazily, when it handles the next key after a
// MappingNotify: a spare key code is not given a new character sooner than
// this after it was last pressed, or the client could read the new one.
constexpr auto kSpareReuseGap = std::chrono::milliseconds(60);

Error XError(const std::string& what, const xcb_generic_error_t* e) {
  return Error("x11: " + what + " (X error " + std::to_string(e != nullptr ? e->error_code : 0) + ")");
}

}  // namespace

struct Desktop::Impl {
  std::mutex mu;
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t root = 0;
  bool shm = false;
  bool composite = false;
  bool randr15 = false;
  bool xtest = false;

  uint32_t shm_seg = 0;
  int shm_id = -1;
  uint8_t* shm_addr = nullptr;
  size_t shm_size = 0;

  std::map<std::string, xcb_atom_t> atoms;

  uint8_t min_kc = 8;
  uint8_t max_kc = 255;
  int per_code = 0;
  std::vector<xcb_keysym_t> keymap;  // per_code columns per key code from min_kc
  std::vector<uint8_t> spares;       // key codes with no symbol at all when first read
  std::map<uint8_t, uint32_t> spare_sym;
  std::map<uint8_t, std::chrono::steady_clock::time_point> spare_used;

  ~Impl() {
    if (c == nullptr) return;
    for (const auto& [code, sym] : spare_sym) {
      std::vector<xcb_keysym_t> none(static_cast<size_t>(std::max(per_code, 1)), kNoSymbol);
      xcb_change_keyboard_mapping(c, 1, code, static_cast<uint8_t>(none.size()), none.data());
    }
    if (shm_seg != 0) xcb_shm_detach(c, shm_seg);
    RoundTrip();
    if (shm_addr != nullptr) shmdt(shm_addr);
    xcb_disconnect(c);
  }
  void RoundTrip() {
    Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  xcb_atom_t Atom(const char* name) {
    auto it = atoms.find(name);
    if (it != atoms.end()) return it->second;
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    atoms[name] = a;
    return a;
  }

  void DrainEvents() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
  }

  // The property's bytes, or empty when it is absent or of another type.
  std::string Prop(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t* format = nullptr) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1u << 20), nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return {};
    if (format != nullptr) *format = r->format;
    const int len = xcb_get_property_value_length(r.get());
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<size_t>(len));
  }
  std::vector<uint32_t> Prop32(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    uint8_t format = 0;
    const std::string bytes = Prop(w, prop, type, &format);
    std::vector<uint32_t> out;
    if (format != 32 || bytes.size() < 4) return out;  // memcpy may not take an empty vector's null
    out.resize(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

  bool WindowManagerRuns() { return !Prop32(root, Atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW).empty(); }

  bool HasWMState(xcb_window_t w) { return !Prop(w, Atom("WM_STATE"), Atom("WM_STATE")).empty(); }

  // The client window of a top-level window (itself, or the child a window manager framed).
  xcb_window_t ClientOf(xcb_window_t w) {
    if (HasWMState(w)) return w;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (tree) {
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i)
        if (HasWMState(kids[i])) return kids[i];
    }
    return w;
  }

  // The child of the root that holds w, or 0.
  xcb_window_t TopLevelOf(xcb_window_t w) {
    for (int depth = 0; w != 0 && w != root && depth < 64; ++depth) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
      if (!tree) return 0;
      if (tree->parent == root) return w;
      w = tree->parent;
    }
    return 0;
  }

  uint32_t PidOf(xcb_window_t w) {
    auto pid = Prop32(w, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    return pid.empty() ? 0 : pid[0];
  }

  std::string TitleOf(xcb_window_t w) {
    std::string t = Prop(w, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"));
    if (t.empty()) t = Prop(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    while (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
  }

  std::optional<ClientWindow> Describe(xcb_window_t w) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!g) return std::nullopt;
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr));
    if (!t) return std::nullopt;
    ClientWindow out;
    out.id = w;
    out.pid = PidOf(w);
    out.title = TitleOf(w);
    out.client = {t->dst_x, t->dst_y, g->width, g->height};
    out.bounds = out.client;
    const auto ext = Prop32(w, Atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);  // left, right, top, bottom
    if (ext.size() == 4) {
      out.bounds.x -= static_cast<int>(ext[0]);
      out.bounds.y -= static_cast<int>(ext[2]);
      out.bounds.width += static_cast<int>(ext[0] + ext[1]);
      out.bounds.height += static_cast<int>(ext[2] + ext[3]);
    }
    return out;
  }

  // --- pixels ---

  const xcb_visualtype_t* Visual(xcb_visualid_t id) {
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == id) return v.data;
    return nullptr;
  }
  int BitsPerPixel(uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
      if (f.data->depth == depth) return f.data->bits_per_pixel;
    return 0;
  }

  // Server pixels of one image to BGRx.
  Result<Frame> Convert(const uint8_t* data, size_t len, int w, int h, uint8_t depth, xcb_visualid_t visual) {
    const int bpp = BitsPerPixel(depth);
    const xcb_visualtype_t* v = Visual(visual);
    if (bpp != 32 || v == nullptr) return Fail("x11: unsupported pixel format (depth " + std::to_string(depth) + ")");
    const size_t stride = static_cast<size_t>(w) * 4;
    if (len < stride * h) return Fail("x11: short image from the server");
    Frame f;
    f.width = w;
    f.height = h;
    f.bgrx.resize(stride * h);
    const bool lsb = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    if (lsb && v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff) {
      std::memcpy(f.bgrx.data(), data, stride * h);
      return f;
    }
    const auto shift = [](uint32_t mask) { return mask == 0 ? 0 : __builtin_ctz(mask); };
    const auto scale = [](uint32_t value, uint32_t mask, int sh) -> uint8_t {
      const uint32_t max = mask >> sh;
      return max == 0 ? 0 : static_cast<uint8_t>(((value & mask) >> sh) * 255 / max);
    };
    const int rs = shift(v->red_mask), gs = shift(v->green_mask), bs = shift(v->blue_mask);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
      const uint8_t* p = data + i * 4;
      const uint32_t px = lsb ? (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24)
                              : (static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
      uint8_t* d = f.bgrx.data() + i * 4;
      d[0] = scale(px, v->blue_mask, bs);
      d[1] = scale(px, v->green_mask, gs);
      d[2] = scale(px, v->red_mask, rs);
      d[3] = 255;
    }
    return f;
  }

  bool EnsureShm(size_t size) {
    if (shm_addr != nullptr && shm_size >= size) return true;
    if (shm_seg != 0) {
      xcb_shm_detach(c, shm_seg);
      shm_seg = 0;
    }
    if (shm_addr != nullptr) {
      RoundTrip();  // the server lets go of the segment before it is unmapped here
      shmdt(shm_addr);
      shm_addr = nullptr;
    }
    shm_id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_id < 0) return false;
    void* addr = shmat(shm_id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm_id, IPC_RMID, nullptr);
      return false;
    }
    shm_seg = xcb_generate_id(c);
    Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, shm_seg, shm_id, 0)));
    // Marked for removal at once: it goes when both sides detach, even after a crash.
    shmctl(shm_id, IPC_RMID, nullptr);
    if (err) {
      shmdt(addr);
      shm_seg = 0;
      return false;
    }
    shm_addr = static_cast<uint8_t*>(addr);
    shm_size = size;
    return true;
  }

  Result<Frame> GetImage(xcb_drawable_t d, int x, int y, int w, int h, xcb_visualid_t visual_hint) {
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
        &e));
    Reply<xcb_generic_error_t> err(e);
    if (!r) return Fail(XError("cannot read the image", e));
    auto f = Convert(xcb_get_image_data(r.get()), static_cast<size_t>(xcb_get_image_data_length(r.get())), w, h,
                     r->depth, r->visual != 0 ? r->visual : visual_hint);
    if (f) f->source = "getimage";
    return f;
  }

  Result<Frame> Screen() {
    const int w = screen->width_in_pixels;
    const int h = screen->height_in_pixels;
    if (shm && EnsureShm(static_cast<size_t>(w) * h * 4)) {
      xcb_generic_error_t* e = nullptr;
      Reply<xcb_shm_get_image_reply_t> r(
          xcb_shm_get_image_reply(c,
                                  xcb_shm_get_image(c, root, 0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                                                    ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg, 0),
                                  &e));
      Reply<xcb_generic_error_t> err(e);
      if (r) {
        auto f = Convert(shm_addr, shm_size, w, h, r->depth, r->visual != 0 ? r->visual : screen->root_visual);
        if (f) f->source = "xshm";
        return f;
      }
      shm = false;  // a remote server or a refused segment: GetImage from now on
    }
    return GetImage(root, 0, 0, w, h, screen->root_visual);
  }

  // --- keyboard ---

  void LoadKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(c);
    min_kc = setup->min_keycode;
    max_kc = setup->max_keycode;
    Reply<xcb_get_keyboard_mapping_reply_t> r(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, min_kc, static_cast<uint8_t>(max_kc - min_kc + 1)), nullptr));
    if (!r) return;
    per_code = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    keymap.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
    if (spares.empty()) {
      for (int code = max_kc; code >= min_kc; --code) {
        const size_t at = static_cast<size_t>(code - min_kc) * per_code;
        if (at + per_code > keymap.size()) continue;
        if (std::all_of(keymap.begin() + at, keymap.begin() + at + per_code, [](auto s) { return s == 0; }))
          spares.push_back(static_cast<uint8_t>(code));
      }
    }
  }

  // The key code and whether Shift is needed, from the first two columns.
  std::optional<std::pair<uint8_t, bool>> Find(uint32_t sym) {
    if (per_code <= 0) return std::nullopt;
    for (int col = 0; col < std::min(per_code, 2); ++col)
      for (size_t code = 0; code * per_code < keymap.size(); ++code)
        if (keymap[code * per_code + col] == sym) return std::pair{static_cast<uint8_t>(code + min_kc), col == 1};
    return std::nullopt;
  }

  // Gives a spare key code the keysym in both columns, avoiding the codes in busy.
  std::optional<uint8_t> MapSpare(uint32_t sym, const std::vector<uint8_t>& busy) {
    std::optional<uint8_t> pick;
    auto oldest = std::chrono::steady_clock::time_point::max();
    for (uint8_t code : spares) {
      if (std::find(busy.begin(), busy.end(), code) != busy.end()) continue;
      auto it = spare_used.find(code);
      const auto used = it == spare_used.end() ? std::chrono::steady_clock::time_point::min() : it->second;
      if (!pick || used < oldest) {
        pick = code;
        oldest = used;
      }
    }
    if (!pick) return std::nullopt;
    if (oldest != std::chrono::steady_clock::time_point::min()) {
      xcb_flush(c);
      std::this_thread::sleep_until(oldest + kSpareReuseGap);
    }
    std::vector<xcb_keysym_t> row(static_cast<size_t>(per_code), kNoSymbol);
    row[0] = sym;
    if (per_code > 1) row[1] = sym;
    xcb_change_keyboard_mapping(c, 1, *pick, static_cast<uint8_t>(per_code), row.data());
    std::copy(row.begin(), row.end(), keymap.begin() + static_cast<long>(*pick - min_kc) * per_code);
    spare_sym[*pick] = sym;
    return pick;
  }

  void Key(uint8_t code, bool down) {
    xcb_test_fake_input(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  Status SyncNow() {
    Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!r || xcb_connection_has_error(c)) return Fail("x11: the connection to the X server was lost");
    return {};
  }
};

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Desktop::~Desktop() = default;

Result<std::unique_ptr<Desktop>> Desktop::Open(const std::string& display) {
  const char* env_display = std::getenv("DISPLAY");
  const std::string name = !display.empty() ? display : (env_display != nullptr ? env_display : "");
  if (name.empty()) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0')
      return Fail("x11: unavailable: this Wayland session has no X display (XWayland is not running)",
                  base::kUnavailable);
    return Fail("x11: unavailable: no X display", base::kUnavailable);
  }
  int screen_num = 0;
  xcb_connection_t* c = xcb_connect(name.c_str(), &screen_num);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return Fail("x11: unavailable: cannot connect to the X display " + name, base::kUnavailable);
  }
  auto impl = std::make_unique<Impl>();
  impl->c = c;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  impl->screen = it.data;
  impl->root = it.data->root;

  const auto present = [c](xcb_extension_t* ext) {
    const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
    return r != nullptr && r->present;
  };
  impl->xtest = present(&xcb_test_id);
  if (present(&xcb_shm_id)) {
    Reply<xcb_shm_query_version_reply_t> r(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    impl->shm = r != nullptr;
  }
  if (present(&xcb_composite_id)) {
    Reply<xcb_composite_query_version_reply_t> r(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
    impl->composite = r && (r->major_version > 0 || r->minor_version >= 2);
  }
  if (present(&xcb_randr_id)) {
    Reply<xcb_randr_query_version_reply_t> r(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    impl->randr15 = r && (r->major_version > 1 || r->minor_version >= 5);
  }
  return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

Rect Desktop::Screen() const { return {0, 0, impl_->screen->width_in_pixels, impl_->screen->height_in_pixels}; }

Result<std::vector<ClientWindow>> Desktop::Windows() {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  d.DrainEvents();
  // The mapped children of the root in stacking order, each as the client it frames; then
  // what the window manager lists besides (iconified windows, other desktops). Windows a
  // window manager left unmanaged are still on screen and still listed.
  std::vector<xcb_window_t> ids;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(d.c, xcb_query_tree(d.c, d.root), nullptr));
  if (!tree) return Fail("x11: cannot list the root's windows");
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  for (int i = 0; i < n; ++i) cookies.push_back(xcb_get_window_attributes(d.c, kids[i]));
  for (int i = 0; i < n; ++i) {
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(d.c, cookies[i], nullptr));
    if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect) ids.push_back(d.ClientOf(kids[i]));
  }
  for (uint32_t w : d.Prop32(d.root, d.Atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW))
    if (std::find(ids.begin(), ids.end(), w) == ids.end()) ids.push_back(w);
  std::vector<ClientWindow> out;
  for (xcb_window_t w : ids) {
    auto info = d.Describe(w);
    if (info && !info->title.empty() && info->bounds.width > 0 && info->bounds.height > 0)
      out.push_back(std::move(*info));
  }
  return out;
}

Result<ClientWindow> Desktop::Window(uint32_t id) {
  std::lock_guard lock(impl_->mu);
  auto info = impl_->Describe(id);
  if (!info) return Fail("x11: window handle is not valid", base::kNotFound);
  return *info;
}

Result<std::vector<Monitor>> Desktop::Monitors() {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  std::vector<Monitor> out;
  if (d.randr15) {
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(d.c, xcb_randr_get_monitors(d.c, d.root, 1), nullptr));
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        Monitor m;
        m.id = it.data->name;
        m.bounds = {it.data->x, it.data->y, it.data->width, it.data->height};
        m.primary = it.data->primary != 0;
        if (m.bounds.width > 0 && m.bounds.height > 0) out.push_back(m);
      }
    }
  }
  // Without a primary output set, X treats the first monitor as the primary one.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; }))
    out.front().primary = true;
  if (out.empty()) {
    Monitor m;
    m.bounds = {0, 0, d.screen->width_in_pixels, d.screen->height_in_pixels};
    m.primary = true;
    out.push_back(m);
  }
  // The work area of the first desktop, cut to each monitor.
  const auto area = d.Prop32(d.root, d.Atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL);
  if (area.size() >= 4) {
    for (auto& m : out) {
      const int x0 = std::max(m.bounds.x, static_cast<int>(area[0]));
      const int y0 = std::max(m.bounds.y, static_cast<int>(area[1]));
      const int x1 = std::min(m.bounds.x + m.bounds.width, static_cast<int>(area[0] + area[2]));
      const int y1 = std::min(m.bounds.y + m.bounds.height, static_cast<int>(area[1] + area[3]));
      if (x1 > x0 && y1 > y0) m.work = {x0, y0, x1 - x0, y1 - y0};
    }
  }
  return out;
}

unsigned Desktop::Dpi() {
  std::lock_guard lock(impl_->mu);
  const std::string res = impl_->Prop(impl_->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING);
  for (size_t at = 0; at < res.size();) {
    size_t end = res.find('\n', at);
    if (end == std::string::npos) end = res.size();
    std::string_view line(res.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with("Xft.dpi:")) continue;
    line.remove_prefix(8);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const double dpi = std::atof(std::string(line).c_str());
    if (dpi >= 24 && dpi <= 1000) return static_cast<unsigned>(dpi + 0.5);
  }
  return 96;
}

Status Desktop::Activate(uint32_t id, std::chrono::milliseconds wait) {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  d.DrainEvents();
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(d.c, xcb_get_window_attributes(d.c, id), &e));
  Reply<xcb_generic_error_t> err(e);
  if (!attrs) return Fail("x11: window handle is not valid", base::kNotFound);

  const auto focused = [&] {
    Reply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(d.c, xcb_get_input_focus(d.c), nullptr));
    return f && (f->focus == id || d.TopLevelOf(f->focus) == d.TopLevelOf(id));
  };
  if (d.WindowManagerRuns()) {
    const xcb_atom_t active = d.Atom("_NET_ACTIVE_WINDOW");
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(d.c, d.root, XCB_CW_EVENT_MASK, &mask);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = id;
    ev.type = active;
    ev.data.data32[0] = 2;  // from a pager: window managers honour it over focus-stealing rules
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(d.c, 0, d.root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(d.c);
    const auto until = std::chrono::steady_clock::now() + wait;
    const int fd = xcb_get_file_descriptor(d.c);
    for (;;) {
      const auto now_active = d.Prop32(d.root, active, XCB_ATOM_WINDOW);
      if (!now_active.empty() && now_active[0] == id && focused()) return {};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // Woken by the next PropertyNotify (the active window, the focus) or at the deadline.
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
      d.DrainEvents();
    }
    return Fail("x11: the window manager did not activate the window");
  }
  if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) xcb_map_window(d.c, id);
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(d.c, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  Reply<xcb_generic_error_t> ferr(
      xcb_request_check(d.c, xcb_set_input_focus_checked(d.c, XCB_INPUT_FOCUS_POINTER_ROOT, id, XCB_CURRENT_TIME)));
  if (ferr) return Fail(XError("the window cannot take the focus", ferr.get()));
  if (!focused()) return Fail("x11: the window did not take the focus");
  return {};
}

uint32_t Desktop::PidAt(int x, int y) {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
      d.c, xcb_translate_coordinates(d.c, d.root, d.root, static_cast<int16_t>(x), static_cast<int16_t>(y)), nullptr));
  if (!t || t->child == XCB_NONE) return 0;
  const uint32_t pid = d.PidOf(d.ClientOf(t->child));
  return pid != 0 ? pid : d.PidOf(t->child);
}

uint32_t Desktop::FocusedPid() { return FocusedClient().pid; }

Desktop::Focus Desktop::FocusedClient() {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  Reply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(d.c, xcb_get_input_focus(d.c), nullptr));
  if (!f || f->focus == XCB_NONE) return {};
  xcb_window_t w = f->focus;
  if (w == XCB_INPUT_FOCUS_POINTER_ROOT || w == d.root) {
    // Keys go to the window under the pointer.
    Reply<xcb_query_pointer_reply_t> p(xcb_query_pointer_reply(d.c, xcb_query_pointer(d.c, d.root), nullptr));
    if (!p || p->child == XCB_NONE) return {};
    w = p->child;
  }
  const xcb_window_t top = d.TopLevelOf(w);
  if (top == 0) return {};
  const xcb_window_t client = d.ClientOf(top);
  const uint32_t pid = d.PidOf(client);
  return {client, pid != 0 ? pid : d.PidOf(w)};
}

Result<Frame> Desktop::CaptureScreen() {
  std::lock_guard lock(impl_->mu);
  return impl_->Screen();
}

Result<Frame> Desktop::CaptureWindow(uint32_t id, Rect* origin) {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  auto info = d.Describe(id);
  if (!info) return Fail("x11: window handle is not valid", base::kNotFound);
  const Rect r = info->client;
  if (r.width <= 0 || r.height <= 0) return Fail("x11: the window has no size");
  if (d.composite) {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(d.c, xcb_get_window_attributes(d.c, id), nullptr));
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(d.c, xcb_get_geometry(d.c, id), nullptr));
    if (attrs && g && attrs->map_state == XCB_MAP_STATE_VIEWABLE) {
      // Redirected for the moment of the read (a compositor may have done so already):
      // the server then keeps the window's pixels off screen, covered parts included.
      Reply<xcb_generic_error_t> rerr(
          xcb_request_check(d.c, xcb_composite_redirect_window_checked(d.c, id, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
      const xcb_pixmap_t pixmap = xcb_generate_id(d.c);
      Reply<xcb_generic_error_t> nerr(
          xcb_request_check(d.c, xcb_composite_name_window_pixmap_checked(d.c, id, pixmap)));
      Result<Frame> f = Fail("x11: no window pixmap");
      if (!nerr) {
        f = d.GetImage(pixmap, g->border_width, g->border_width, r.width, r.height, attrs->visual);
        xcb_free_pixmap(d.c, pixmap);
      }
      if (!rerr) xcb_composite_unredirect_window(d.c, id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      if (f) {
        f->source = "composite";
        if (origin != nullptr) *origin = r;
        return f;
      }
    }
  }
  // What the screen shows at the window's place, cut to the screen.
  const int sw = d.screen->width_in_pixels, sh = d.screen->height_in_pixels;
  const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
  const int x1 = std::min(sw, r.x + r.width), y1 = std::min(sh, r.y + r.height);
  if (x1 <= x0 || y1 <= y0) return Fail("x11: the window is off the screen");
  auto f = d.GetImage(d.root, x0, y0, x1 - x0, y1 - y0, d.screen->root_visual);
  if (f && origin != nullptr) *origin = {x0, y0, x1 - x0, y1 - y0};
  return f;
}

Status Desktop::MovePointer(int x, int y) {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  if (!d.xtest) return Fail("x11: the X server has no XTEST extension", base::kUnavailable);
  x = std::clamp(x, 0, d.screen->width_in_pixels - 1);
  y = std::clamp(y, 0, d.screen->height_in_pixels - 1);
  xcb_test_fake_input(d.c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, d.root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 0);
  xcb_flush(d.c);
  return {};
}

Status Desktop::Button(int button, bool down) {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  if (!d.xtest) return Fail("x11: the X server has no XTEST extension", base::kUnavailable);
  xcb_test_fake_input(d.c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(button), XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  xcb_flush(d.c);
  return {};
}

Status Desktop::Chord(const std::vector<uint32_t>& keysyms) {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  if (!d.xtest) return Fail("x11: the X server has no XTEST extension", base::kUnavailable);
  d.DrainEvents();
  d.LoadKeymap();
  std::vector<uint8_t> codes;
  for (uint32_t sym : keysyms) {
    auto found = d.Find(sym);
    std::optional<uint8_t> code = found ? std::optional(found->first) : d.MapSpare(sym, codes);
    if (!code) return Fail("x11: no key code is free for a key the keyboard lacks");
    codes.push_back(*code);
  }
  for (uint8_t code : codes) d.Key(code, true);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) d.Key(*it, false);
  const auto now = std::chrono::steady_clock::now();
  for (uint8_t code : codes)
    if (d.spare_sym.contains(code)) d.spare_used[code] = now;
  return d.SyncNow();
}

Status Desktop::Type(const std::vector<uint32_t>& keysyms) {
  std::lock_guard lock(impl_->mu);
  Impl& d = *impl_;
  if (!d.xtest) return Fail("x11: the X server has no XTEST extension", base::kUnavailable);
  d.DrainEvents();
  d.LoadKeymap();
  const auto shift = d.Find(kShiftL);
  // Spare codes pressed since the last mapping change: not given another character yet.
  std::vector<uint8_t> busy;
  for (uint32_t sym : keysyms) {
    auto found = d.Find(sym);
    if (!found) {
      auto code = d.MapSpare(sym, busy);
      if (!code) {
        busy.clear();  // every spare holds a character of this text: reuse the oldest after the gap
        code = d.MapSpare(sym, busy);
      }
      if (!code) return Fail("x11: no key code is free for a character the keyboard lacks");
      found = std::pair{*code, false};
    }
    const auto [code, with_shift] = *found;
    if (with_shift && shift) d.Key(shift->first, true);
    d.Key(code, true);
    d.Key(code, false);
    if (with_shift && shift) d.Key(shift->first, false);
    if (d.spare_sym.contains(code)) {
      d.spare_used[code] = std::chrono::steady_clock::now();
      if (std::find(busy.begin(), busy.end(), code) == busy.end()) busy.push_back(code);
    }
  }
  return d.SyncNow();
}

Status Desktop::Sync() {
  std::lock_guard lock(impl_->mu);
  return impl_->SyncNow();
}

uint32_t KeysymForCodePoint(char32_t cp) {
  switch (cp) {
    case '\n':
    case '\r':
      return 0xff0d;  // Return
    case '\t':
      return 0xff09;
    case '\b':
      return 0xff08;
    default:
      break;
  }
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  if (cp <= 0xff) return static_cast<uint32_t>(cp);
  if (cp > 0x10ffff) return 0;
  return 0x01000000u | static_cast<uint32_t>(cp);
}

}  // namespace kolu::x11
