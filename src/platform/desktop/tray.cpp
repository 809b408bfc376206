/*
 * Publishes a tray icon over the StatusNotifierItem and dbusmenu protocols on the session bus.
 * Start opens a BusLoop and exports the item at /StatusNotifierItem and the menu at /MenuBar under
 * a service name unique to the instance. It subscribes to NameOwnerChanged and posts a
 * registration with the watcher to the loop. Every bus callback runs on the loop's thread and
 * reaches Impl through its userdata pointer. SetMenu posts its change to that thread, so menu and
 * revision are touched only there, while the atomic available lets Available be read from any
 * thread.
 */
#include "platform/desktop/tray.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "platform/desktop/bus_loop.h"

namespace kolu::desktop {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Reported to hosts as the menu's Version property.
constexpr uint32_t kDbusmenuVersion = 3;
// 5,000,000 microseconds, set as the connection's default call timeout. A watcher that never
// answers the registration ends in an error reply after 5 seconds.
constexpr uint64_t kRegisterTimeoutUsec = 5'000'000;

}  // namespace

// Holds the state shared by the tray's callbacks; its address is the userdata of every export,
// match and pending call.
struct Tray::Impl {
  TrayOptions opts;
  TrayHandlers handlers;
  // The well-known name the item owns and registers with the watcher.
  std::string service;
  std::unique_ptr<BusLoop> loop;
  // Written only on the loop's thread; read from any thread by Available.
  std::atomic<bool> available{false};
  // The loop's thread only.
  std::vector<TrayMenuItem> menu;
  // Raised by each ApplyMenu. AboutToShow and AboutToShowGroup compare it before and after
  // menu_opening to tell the host whether the layout changed.
  uint32_t revision = 1;
  // The vtables live here because sd-bus keeps pointers into them while the objects are exported.
  std::vector<sd_bus_vtable> item_vtable;
  std::vector<sd_bus_vtable> menu_vtable;
  sd_bus_slot* item_slot = nullptr;
  sd_bus_slot* menu_slot = nullptr;
  sd_bus_slot* owner_slot = nullptr;
  // The pending registration call, replaced by each new registration.
  sd_bus_slot* register_slot = nullptr;

  ~Impl() {
    // The loop's thread has ended (it drops the slots itself) before what is left goes.
    loop.reset();
    // The stop callback sets the slots it releases to null, and sd-bus unref accepts null, so a
    // slot already dropped there is not released twice.
    for (sd_bus_slot* slot : {register_slot, owner_slot, menu_slot, item_slot}) sd_bus_slot_unref(slot);
  }

  void SetAvailable(bool v) {
    // exchange returns the previous value, so the handler fires only on a change: false then true
    // fires once, and a second true fires nothing.
    if (available.exchange(v) != v && handlers.availability) handlers.availability(v);
  }

  // --- registration with the watcher ---
  static int OnRegistered(sd_bus_message* m, void* data, sd_bus_error*) {
    // The slot stays until the next registration: sd-bus still uses it after this returns.
    auto* self = static_cast<Impl*>(data);
    // A method error, including a timeout, marks the item unavailable; any normal reply marks it
    // available.
    self->SetAvailable(!sd_bus_message_is_method_error(m, nullptr));
    return 0;
  }
  void Register() {
    sd_bus* bus = loop->Bus();
    // Dropping the previous slot cancels a registration still waiting, so at most one is pending.
    register_slot = sd_bus_slot_unref(register_slot);
    if (sd_bus_call_method_async(bus, &register_slot, kWatcherName, kWatcherPath, kWatcherName,
                                 "RegisterStatusNotifierItem", OnRegistered, this, "s", service.c_str()) < 0) {
      // If the call cannot even be queued, the item stays unavailable until the watcher's name
      // next changes owner.
      SetAvailable(false);
    }
  }
  static int OnOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // The match receives every NameOwnerChanged on the bus, but only the watcher's name is acted
    // on.
    if (std::strcmp(name, kWatcherName) != 0) return 0;
    // A non-empty new owner means a watcher appeared or was replaced, so the item registers again.
    // An empty one means the watcher left.
    if (new_owner != nullptr && *new_owner != '\0') {
      self->Register();
    } else {
      self->SetAvailable(false);
    }
    return 0;
  }

  // --- the item ---
  static int GetString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* data,
                       sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    std::string_view p = property;
    const char* value = "";
    // Id gives opts.id, and Category and Status give fixed values. Every other string property
    // routed here, such as Title or IconName, gives "".
    if (p == "Category") value = "ApplicationStatus";
    if (p == "Id") value = self->opts.id.c_str();
    if (p == "Status") value = "Active";
    return sd_bus_message_append_basic(reply, 's', value);
  }
  static int AppendPixmaps(sd_bus_message* reply, const std::vector<TrayPixmap>& pixmaps) {
    // Each pixmap is written as width, height and raw bytes. r carries the first error; after it,
    // no further containers are opened or closed, and r is returned.
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const auto& px : pixmaps) {
      if (r < 0) break;
      r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", px.width, px.height);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', px.argb.data(), px.argb.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  static int GetIcon(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* data,
                     sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    static const std::vector<TrayPixmap> kNone;
    // Only IconPixmap gets the configured icon; the overlay and attention pixmaps are always empty
    // arrays.
    return AppendPixmaps(reply, std::string_view(property) == "IconPixmap" ? self->opts.icon : kNone);
  }
  static int GetToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                        sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    // The tooltip is an icon name, pixmaps, a title and a description: empty name, no pixmaps,
    // opts.tooltip as the title, and an empty description.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append_basic(reply, 's', "");
    if (r >= 0) r = AppendPixmaps(reply, {});
    if (r >= 0) r = sd_bus_message_append(reply, "ss", self->opts.tooltip.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  static int GetWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }
  static int GetItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    // Reports false, so a host can call Activate as well as show the menu.
    return sd_bus_message_append(reply, "b", 0);
  }
  static int GetMenuPath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }
  static int Activate(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    // The reply is sent only after the handler returns, so a slow handler delays the host's call.
    if (self->handlers.activate) self->handlers.activate();
    return sd_bus_reply_method_return(m, "");
  }
  static int ContextMenu(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    if (self->handlers.menu_opening) self->handlers.menu_opening();
    return sd_bus_reply_method_return(m, "");
  }
  // SecondaryActivate and Scroll are accepted and do nothing.
  static int Ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // --- the menu ---
  static int AppendProp(sd_bus_message* m, const char* key, char type, const void* value) {
    // A one-character signature for the variant: type 'b' gives "b".
    char sig[2] = {type, 0};
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', key);
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', sig);
    // value points at the data: a C string for 's', or an int for 'b', since sd-bus takes booleans
    // as int.
    if (r >= 0) r = sd_bus_message_append_basic(m, type, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }
  static int AppendItemProps(sd_bus_message* m, const TrayMenuItem& item) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    int yes = 1;
    // A separator carries only type and visible; other items carry label, enabled and visible,
    // with enabled and visible always true.
    if (item.separator) {
      if (r >= 0) r = AppendProp(m, "type", 's', "separator");
    } else {
      if (r >= 0) r = AppendProp(m, "label", 's', item.label.c_str());
      if (r >= 0) r = AppendProp(m, "enabled", 'b', &yes);
    }
    if (r >= 0) r = AppendProp(m, "visible", 'b', &yes);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }
  // Linear search by id; with duplicate ids, the first match wins.
  const TrayMenuItem* Find(int32_t id) const {
    for (const auto& it : menu)
      if (it.id == id) return &it;
    return nullptr;
  }
  // Builds the reply itself and sends it, returning r. Parent 0 gives the root, marked
  // children-display "submenu", with one childless node per menu item. Any other known parent
  // gives that item alone. An unknown parent is an InvalidArgs error.
  static int GetLayout(sd_bus_message* m, void* data, sd_bus_error* err) {
    auto* self = static_cast<Impl*>(data);
    int32_t parent = 0;
    int32_t depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    const TrayMenuItem* item = parent == 0 ? nullptr : self->Find(parent);
    if (parent != 0 && item == nullptr) {
      sd_bus_message_unref(reply);
      // sd_bus_error_set returns a negative errno, and sd-bus turns the set error into the error
      // reply.
      return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    }
    r = sd_bus_message_append(reply, "u", self->revision);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(reply, "i", parent);
    if (parent == 0) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
      if (r >= 0) r = AppendProp(reply, "children-display", 's', "submenu");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
      for (const auto& child : self->menu) {
        // Depth 0 asks for the root without children, which leaves the array empty. -1 or any
        // positive depth lists every item, since none has children of its own.
        if (r < 0 || depth == 0) break;
        r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
        if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
        if (r >= 0) r = sd_bus_message_append(reply, "i", child.id);
        if (r >= 0) r = AppendItemProps(reply, child);
        if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
    } else {
      if (r >= 0) r = AppendItemProps(reply, *item);
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // A null bus sends the reply on the connection the message belongs to.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int GetGroupProperties(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    std::vector<int32_t> ids;
    const void* raw = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &raw, &size);
    if (r < 0) return r;
    const auto* p = static_cast<const int32_t*>(raw);
    // size counts bytes, so three ids arrive as 12 bytes.
    ids.assign(p, p + size / sizeof(int32_t));
    // An empty id list means every menu item.
    if (ids.empty())
      for (const auto& it : self->menu) ids.push_back(it.id);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t id : ids) {
      const TrayMenuItem* item = self->Find(id);
      // Unknown ids are skipped silently; once r turns negative, the remaining ids are skipped
      // too.
      if (item == nullptr || r < 0) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = AppendItemProps(reply, *item);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int GetProperty(sd_bus_message* m, void* data, sd_bus_error* err) {
    auto* self = static_cast<Impl*>(data);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    const TrayMenuItem* item = self->Find(id);
    if (item == nullptr) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    std::string_view n = name;
    // Answers only properties the item has: label and enabled for non-separators, type for
    // separators, and visible for all. Any other name is InvalidArgs.
    if (n == "label" && !item->separator) return sd_bus_reply_method_return(m, "v", "s", item->label.c_str());
    if (n == "type" && item->separator) return sd_bus_reply_method_return(m, "v", "s", "separator");
    if (n == "visible" || (n == "enabled" && !item->separator)) return sd_bus_reply_method_return(m, "v", "b", 1);
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such property");
  }
  void Clicked(int32_t id, std::string_view event) {
    const TrayMenuItem* item = Find(id);
    // Only "clicked" on an existing non-separator item reaches the handler; other events and
    // unknown ids are dropped.
    if (event != "clicked" || item == nullptr || item->separator) return;
    if (handlers.clicked) handlers.clicked(id);
  }
  static int Event(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    int32_t id = 0;
    const char* event = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    // The reply goes out before the click handler runs, so the host is not held up by it. The
    // event name is copied into a string first.
    std::string ev = event;
    r = sd_bus_reply_method_return(m, "");
    self->Clicked(id, ev);
    return r;
  }
  static int EventGroup(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    std::vector<std::pair<int32_t, std::string>> events;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* event = nullptr;
      if (sd_bus_message_read(m, "is", &id, &event) < 0) break;
      events.emplace_back(id, event);
      // Each entry's data variant and timestamp are skipped.
      sd_bus_message_skip(m, "vu");
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    // Replies with an empty list of failed ids, then dispatches the collected events in the order
    // received.
    r = sd_bus_reply_method_return(m, "ai", 0);
    for (const auto& [id, ev] : events) self->Clicked(id, ev);
    return r;
  }
  static int AboutToShow(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    int32_t id = 0;
    (void)sd_bus_message_read(m, "i", &id);
    uint32_t before = self->revision;
    // Only the root triggers menu_opening. The reply says whether the revision changed while the
    // handler ran.
    if (id == 0 && self->handlers.menu_opening) self->handlers.menu_opening();
    return sd_bus_reply_method_return(m, "b", self->revision != before ? 1 : 0);
  }
  static int AboutToShowGroup(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    uint32_t before = self->revision;
    if (self->handlers.menu_opening) self->handlers.menu_opening();
    // After a change, the reply lists one id needing update (0) and an empty error list; otherwise
    // it sends two empty arrays.
    if (self->revision != before) return sd_bus_reply_method_return(m, "aiai", 1, 0, 0);
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }
  static int GetVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", kDbusmenuVersion);
  }
  static int GetMenuString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    // TextDirection is "ltr", and Status, the only other property using this getter, is "normal".
    return sd_bus_message_append(reply, "s", std::string_view(property) == "TextDirection" ? "ltr" : "normal");
  }
  static int GetThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  void ApplyMenu(std::vector<TrayMenuItem> items) {
    menu = std::move(items);
    // Raising the revision and sending LayoutUpdated for parent 0 tells hosts to fetch the whole
    // layout again.
    ++revision;
    sd_bus_emit_signal(loop->Bus(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
  }

  int Export() {
    constexpr auto kConst = SD_BUS_VTABLE_PROPERTY_CONST;
    constexpr auto kOpen = SD_BUS_VTABLE_UNPRIVILEGED;
    // All string properties share GetString, which gives "" for names it does not handle; the
    // three pixmap properties share GetIcon.
    item_vtable = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", GetString, 0, kConst),
        SD_BUS_PROPERTY("Id", "s", GetString, 0, kConst),
        SD_BUS_PROPERTY("Title", "s", GetString, 0, kConst),
        SD_BUS_PROPERTY("Status", "s", GetString, 0, kConst),
        SD_BUS_PROPERTY("WindowId", "i", GetWindowId, 0, kConst),
        SD_BUS_PROPERTY("IconName", "s", GetString, 0, kConst),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", GetIcon, 0, kConst),
        SD_BUS_PROPERTY("OverlayIconName", "s", GetString, 0, kConst),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", GetIcon, 0, kConst),
        SD_BUS_PROPERTY("AttentionIconName", "s", GetString, 0, kConst),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", GetIcon, 0, kConst),
        SD_BUS_PROPERTY("AttentionMovieName", "s", GetString, 0, kConst),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", GetToolTip, 0, kConst),
        SD_BUS_PROPERTY("ItemIsMenu", "b", GetItemIsMenu, 0, kConst),
        SD_BUS_PROPERTY("Menu", "o", GetMenuPath, 0, kConst),
        SD_BUS_METHOD("Activate", "ii", "", Activate, kOpen),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", Ignore, kOpen),
        SD_BUS_METHOD("ContextMenu", "ii", "", ContextMenu, kOpen),
        SD_BUS_METHOD("Scroll", "is", "", Ignore, kOpen),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END,
    };
    menu_vtable = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", GetVersion, 0, kConst),
        SD_BUS_PROPERTY("TextDirection", "s", GetMenuString, 0, kConst),
        SD_BUS_PROPERTY("Status", "s", GetMenuString, 0, kConst),
        SD_BUS_PROPERTY("IconThemePath", "as", GetThemePath, 0, kConst),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", GetLayout, kOpen),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", GetGroupProperties, kOpen),
        SD_BUS_METHOD("GetProperty", "is", "v", GetProperty, kOpen),
        SD_BUS_METHOD("Event", "isvu", "", Event, kOpen),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", EventGroup, kOpen),
        SD_BUS_METHOD("AboutToShow", "i", "b", AboutToShow, kOpen),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", AboutToShowGroup, kOpen),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = loop->Bus();
    // Each step runs only if the previous one succeeded, and the first negative result is
    // returned. Slots created before a failure are released by ~Impl.
    int r = sd_bus_add_object_vtable(bus, &item_slot, kItemPath, kItemInterface, item_vtable.data(), this);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, &menu_slot, kMenuPath, kMenuInterface, menu_vtable.data(), this);
    // With flags 0, the request fails if another connection already owns the name.
    if (r >= 0) r = sd_bus_request_name(bus, service.c_str(), 0);
    // Installs the owner-change match asynchronously and keeps its slot in owner_slot.
    if (r >= 0)
      r = sd_bus_match_signal_async(bus, &owner_slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameOwnerChanged", OnOwnerChanged, nullptr, this);
    return r;
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Tray>> Tray::Start(TrayOptions options, TrayHandlers handlers, std::vector<TrayMenuItem> menu) {
  auto loop = BusLoop::Open(BusKind::kSession, options.bus_address);
  if (!loop) return std::unexpected(loop.error());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->handlers = std::move(handlers);
  impl->menu = std::move(menu);
  impl->loop = std::move(*loop);
  static std::atomic<int> instances{0};
  // For example, the second tray in process 4321 is named "org.kde.StatusNotifierItem-4321-2"; the
  // counter keeps names apart within one process.
  impl->service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++instances);
  // Sets the default timeout for every method call on this connection, including the registration.
  sd_bus_set_method_call_timeout(impl->loop->Bus(), kRegisterTimeoutUsec);
  // A negative errno from Export becomes the error text.
  if (int r = impl->Export(); r < 0) {
    return Fail(std::string("desktop: tray item: ") + std::strerror(-r), base::kUnavailable);
  }
  Impl* raw = impl.get();
  // The stop callback releases every slot and the service name on the loop's thread. It leaves the
  // slot fields null for ~Impl, and bus is captured by value.
  impl->loop->Start([raw, bus = impl->loop->Bus()] {
    raw->register_slot = sd_bus_slot_unref(raw->register_slot);
    raw->owner_slot = sd_bus_slot_unref(raw->owner_slot);
    raw->menu_slot = sd_bus_slot_unref(raw->menu_slot);
    raw->item_slot = sd_bus_slot_unref(raw->item_slot);
    (void)sd_bus_release_name(bus, raw->service.c_str());
  });
  // The registration is posted, so the call and its reply callback both run on the loop's thread.
  impl->loop->Post([raw] { raw->Register(); });
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::~Tray() = default;

void Tray::SetMenu(std::vector<TrayMenuItem> menu) {
  Impl* raw = impl_.get();
  // The menu is moved into the task; until the task runs, hosts still see the old menu.
  impl_->loop->Post([raw, menu = std::move(menu)]() mutable { raw->ApplyMenu(std::move(menu)); });
}

// False right after Start, until the watcher's reply to the registration arrives.
bool Tray::Available() const { return impl_->available.load(); }

const std::string& Tray::ServiceName() const { return impl_->service; }

}  // namespace kolu::desktop
