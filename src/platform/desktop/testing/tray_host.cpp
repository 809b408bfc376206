/*
 * Plays the panel side of the tray for tests. Start opens a session-bus loop, exports a minimal
 * StatusNotifierWatcher at /StatusNotifierWatcher and takes its name. OnRegister runs on the
 * loop's thread, appends each registered service to items_ and wakes WaitForItem. The query
 * methods use a second, lazily opened client connection on the caller's thread, so blocking calls
 * into an item do not run on the loop's thread. OpenMenu reads the item's Menu property, calls
 * AboutToShow and GetLayout, and collects each top-level child's id and label.
 */
#include "platform/desktop/testing/tray_host.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <vector>

#include "platform/desktop/bus_loop.h"

namespace kolu::desktop::testing {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

// Prefers the bus error's message. When there is none, the negative return code is turned into
// system error text: for example, r = -ETIMEDOUT gives strerror(ETIMEDOUT).
Error BusError(const char* what, const sd_bus_error& e, int r) {
  return Error(std::string(what) + ": " + (e.message != nullptr ? e.message : std::strerror(-r)));
}

// Constant property getters: an empty item list ("as" with count 0), a host that is always
// registered, and protocol version 0.
int Registered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 0);
}
int HostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}
int Protocol(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}
// Accepts any host and replies with an empty message.
int RegisterHost(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// The vtable must outlive the export, so it sits in a function-local static built on the first
// call. on_register is only read on that first call.
std::vector<sd_bus_vtable>& WatcherVtable(sd_bus_message_handler_t on_register) {
  static std::vector<sd_bus_vtable> v;
  if (v.empty()) {
    v = {SD_BUS_VTABLE_START(0),
         SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, SD_BUS_VTABLE_UNPRIVILEGED),
         SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", RegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
         SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", Registered, 0, 0),
         SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", HostRegistered, 0, 0),
         SD_BUS_PROPERTY("ProtocolVersion", "i", Protocol, 0, 0),
         SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
         SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
         SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
         SD_BUS_VTABLE_END};
  }
  return v;
}

// Reads one (ia{sv}av) node's id and label (or "-" for a separator).
int ReadNode(sd_bus_message* m, MenuEntry& out) {
  // r is 0 when the next element is not such a struct, and the caller treats that as a failure
  // too.
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r <= 0) return r;
  if ((r = sd_bus_message_read(m, "i", &out.id)) < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
  // Walks each dict entry. Only string-typed "label" and "type" values are read; every other value
  // is skipped, so the read position stays aligned.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* contents = nullptr;
    char type = 0;
    sd_bus_message_peek_type(m, &type, &contents);
    std::string k = key;
    if ((k == "label" || k == "type") && std::strcmp(contents, "s") == 0) {
      const char* v = nullptr;
      sd_bus_message_read(m, "v", "s", &v);
      if (k == "label") out.label = v;
      // A separator sets the label to "-"; if a "label" entry comes after "type", that later entry
      // wins.
      if (k == "type" && std::strcmp(v, "separator") == 0) out.label = "-";
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  // The node's children are skipped, so nested submenus are never read.
  if ((r = sd_bus_message_skip(m, "av")) < 0) return r;
  // Returns 1 on success, so the caller can tell a read node from the 0 of a missing one.
  return sd_bus_message_exit_container(m) < 0 ? -1 : 1;
}

}  // namespace

std::unique_ptr<TrayHost> TrayHost::Start(const std::string& address) {
  auto loop = BusLoop::Open(BusKind::kSession, address);
  if (!loop) return nullptr;
  std::unique_ptr<TrayHost> host(new TrayHost());
  host->address_ = address;
  host->loop_ = std::move(*loop);
  sd_bus* bus = host->loop_->Bus();
  // This host is passed as userdata, which gives OnRegister access to items_ and cv_.
  if (sd_bus_add_object_vtable(bus, &host->slot_, "/StatusNotifierWatcher", kWatcher,
                               WatcherVtable(&TrayHost::OnRegister).data(), host.get()) < 0 ||
      sd_bus_request_name(bus, kWatcher, 0) < 0) {
    return nullptr;
  }
  TrayHost* raw = host.get();
  // The callback handed to Start releases the watcher's slot on the loop's own thread.
  host->loop_->Start([raw] { raw->slot_ = sd_bus_slot_unref(raw->slot_); });
  return host;
}

TrayHost::~TrayHost() {
  // The loop is stopped before the separate client connection is flushed and closed.
  loop_.reset();
  sd_bus_flush_close_unref(client_);
}

int TrayHost::OnRegister(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* self = static_cast<TrayHost*>(data);
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  // An item may give its object path instead: then the sender is its service.
  std::string name = service[0] == '/' ? sd_bus_message_get_sender(m) : service;
  {
    std::lock_guard lock(self->mu_);
    self->items_.push_back(name);
  }
  // The lock is released before notifying, so a woken waiter can take mu_ at once.
  self->cv_.notify_all();
  return sd_bus_reply_method_return(m, "");
}

std::vector<std::string> TrayHost::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::string TrayHost::WaitForItem(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // An item registered before the call counts at once, because the predicate is checked before
  // waiting. The predicate also guards against spurious wake-ups.
  if (!cv_.wait_for(lock, deadline, [this] { return !items_.empty(); })) return {};
  return items_.front();
}

sd_bus* TrayHost::Client() {
  // The client is created on first use and reused by every query method. A failed connect returns
  // nullptr and is tried again on the next call.
  if (client_ == nullptr) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // A connection to an explicit address needs the client flag and a start. On failure the
    // half-made connection is released here.
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return nullptr;
    }
    client_ = bus;
  }
  return client_;
}

Result<std::string> TrayHost::StringProperty(const std::string& item, const char* property) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  // sd-bus hands the value back as a malloc'd string, which is copied and then freed below.
  int r = sd_bus_get_property_string(Client(), item.c_str(), kItemPath, kItem, property, &e, &value);
  if (r < 0) {
    Error err = BusError(property, e, r);
    sd_bus_error_free(&e);
    return std::unexpected(err);
  }
  std::string out = value;
  free(value);
  return out;
}

Result<int> TrayHost::IconWidth(const std::string& item) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Only the first pixmap's width is read. An empty array leaves the width at 0, and that is
  // returned as a success.
  int r = sd_bus_get_property(Client(), item.c_str(), kItemPath, kItem, "IconPixmap", &e, &reply, "a(iiay)");
  if (r < 0) {
    Error err = BusError("IconPixmap", e, r);
    sd_bus_error_free(&e);
    return std::unexpected(err);
  }
  int width = 0;
  int height = 0;
  if (sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0 &&
      sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
    sd_bus_message_read(reply, "ii", &width, &height);
  }
  sd_bus_message_unref(reply);
  return width;
}

Status TrayHost::Activate(const std::string& item) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(Client(), item.c_str(), kItemPath, kItem, "Activate", &e, nullptr, "ii", 0, 0);
  if (r < 0) {
    Error err = BusError("Activate", e, r);
    sd_bus_error_free(&e);
    return std::unexpected(err);
  }
  return {};
}

Result<std::vector<MenuEntry>> TrayHost::OpenMenu(const std::string& item) {
  sd_bus* bus = Client();
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* prop = nullptr;
  int r = sd_bus_get_property(bus, item.c_str(), kItemPath, kItem, "Menu", &e, &prop, "o");
  const char* menu_path = nullptr;
  // sd_bus_get_property leaves the reply positioned at the value, so it is read directly as "o".
  if (r >= 0) r = sd_bus_message_read(prop, "o", &menu_path);
  if (r < 0) {
    Error err = BusError("Menu", e, r);
    sd_bus_error_free(&e);
    sd_bus_message_unref(prop);
    return std::unexpected(err);
  }
  // The path is copied before the message that owns menu_path is released.
  std::string path = menu_path;
  sd_bus_message_unref(prop);
  // AboutToShow on id 0 lets the item rebuild its menu before the layout is fetched. GetLayout
  // then asks for parent 0, depth -1 for all levels, and an empty property-name list.
  r = sd_bus_call_method(bus, item.c_str(), path.c_str(), kMenu, "AboutToShow", &e, nullptr, "i", 0);
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call_method(bus, item.c_str(), path.c_str(), kMenu, "GetLayout", &e, &reply, "iias", 0, -1, 0);
  if (r < 0) {
    Error err = BusError("GetLayout", e, r);
    sd_bus_error_free(&e);
    return std::unexpected(err);
  }
  std::vector<MenuEntry> entries;
  uint32_t revision = 0;
  // The layout reply is a revision, then the root node: an id, its properties, and its children as
  // variants, each holding a node.
  sd_bus_message_read(reply, "u", &revision);
  bool ok = sd_bus_message_enter_container(reply, 'r', "ia{sv}av") > 0;
  int32_t root = -1;
  ok = ok && sd_bus_message_read(reply, "i", &root) >= 0 && sd_bus_message_skip(reply, "a{sv}") >= 0 &&
       sd_bus_message_enter_container(reply, 'a', "v") > 0;
  while (ok && sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
    MenuEntry entry;
    if (ReadNode(reply, entry) <= 0) {
      ok = false;
      break;
    }
    entries.push_back(entry);
    sd_bus_message_exit_container(reply);
  }
  sd_bus_message_unref(reply);
  // Both a root id other than 0 and a child that cannot be read count as malformed.
  if (!ok || root != 0) return Fail("GetLayout: malformed layout");
  return entries;
}

Status TrayHost::Click(const std::string& item, int id) {
  sd_bus* bus = Client();
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // Sends a "clicked" event with an empty string as data and timestamp 0 to the fixed path
  // /MenuBar, not to the path from the Menu property.
  int r = sd_bus_call_method(bus, item.c_str(), "/MenuBar", kMenu, "Event", &e, nullptr, "isvu", id, "clicked", "s", "",
                             0u);
  if (r < 0) {
    Error err = BusError("Event", e, r);
    sd_bus_error_free(&e);
    return std::unexpected(err);
  }
  return {};
}

}  // namespace kolu::desktop::testing
