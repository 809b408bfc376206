// The colour-scheme watcher against a real private session bus (dbus-daemon) and a small
// portal written here with sd-bus, exporting the Settings interface's Read, ReadOne and
// SettingChanged.
#include "platform/desktop/color_scheme.h"
#include "platform/desktop/bus_service.h"
#include "platform/desktop/testing/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kolu::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Upper bound on every wait for a watcher callback.
constexpr auto kDeadline = 10s;

using testing::PrivateBus;

// The portal side: owns org.freedesktop.portal.Desktop and answers for one value.
class FakePortal {
 public:
  // scheme is the value every read answers with; has_read_one false plays a portal that knows only
  // Read.
  FakePortal(const std::string& address, uint32_t scheme, bool has_read_one)
      : scheme_(scheme), has_read_one_(has_read_one) {
    // Written by the destructor to end Loop; wake_ is created in its member initializer instead.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    // Each later step runs only if every earlier one succeeded, so Ok reports the whole setup.
    ok_ = sd_bus_start(bus_) >= 0;
    // The table is a member because sd_bus_add_object_vtable is handed its address and it must
    // outlive the bus.
    vtable_[0] = SD_BUS_VTABLE_START(0);
    vtable_[1] = SD_BUS_METHOD("Read", "ss", "v", &FakePortal::Read, SD_BUS_VTABLE_UNPRIVILEGED);
    vtable_[2] = SD_BUS_METHOD("ReadOne", "ss", "v", &FakePortal::ReadOne, SD_BUS_VTABLE_UNPRIVILEGED);
    vtable_[3] = SD_BUS_SIGNAL("SettingChanged", "ssv", 0);
    vtable_[4] = SD_BUS_VTABLE_END;
    ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                          "org.freedesktop.portal.Settings", vtable_, this) >= 0;
    ok_ = ok_ && sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) >= 0;
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakePortal() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    ::close(stop_);
  }
  bool Ok() const { return ok_; }
  int Reads() const { return reads_.load(); }

  // Emits SettingChanged on the service's own thread.
  void Change(const char* ns, const char* key, uint32_t value) {
    std::lock_guard lock(mu_);
    pending_.push_back({ns, key, value});
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  struct Signal {
    std::string ns, key;
    uint32_t value;
  };

  // Read answers with the variant nested twice and ReadOne with it nested once; an unknown
  // namespace or key gets a NotFound error.
  static int Reply(sd_bus_message* m, FakePortal* self, bool nested) {
    const char* ns = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return -EINVAL;
    // Counted only after both strings parse, so a ReadOne refused for lack of support is not
    // counted: an older portal ends with Reads() at 1.
    self->reads_++;
    if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.portal.Error.NotFound", "no such setting");
    }
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    if (nested)
      sd_bus_message_append(reply, "v", "v", "u", self->scheme_);
    else
      sd_bus_message_append(reply, "v", "u", self->scheme_);
    int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int Read(sd_bus_message* m, void* data, sd_bus_error*) {
    return Reply(m, static_cast<FakePortal*>(data), true);
  }
  static int ReadOne(sd_bus_message* m, void* data, sd_bus_error* err) {
    auto* self = static_cast<FakePortal*>(data);
    if (!self->has_read_one_) {
      sd_bus_error_set(err, SD_BUS_ERROR_UNKNOWN_METHOD, "no ReadOne in this version");
      // With err set, sd-bus answers with that UnknownMethod error, which makes the watcher retry
      // through Read.
      return -EBADR;
    }
    return Reply(m, self, false);
  }

  void Loop() {
    for (;;) {
      // Drains every message ready now before anything is emitted.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      std::vector<Signal> todo;
      {
        std::lock_guard lock(mu_);
        // Swapping under the lock leaves Change free to queue more while this batch is emitted.
        todo.swap(pending_);
      }
      for (const Signal& s : todo) {
        sd_bus_emit_signal(bus_, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                           "ssv", s.ns.c_str(), s.key.c_str(), "u", s.value);
      }
      // Sends the queued signals and replies before the thread blocks in poll.
      sd_bus_flush(bus_);
      pollfd fds[3] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stop_, POLLIN, 0},
                       {wake_, POLLIN, 0}};
      ::poll(fds, 3, -1);
      // A stop ends the loop even if a wake arrived in the same poll.
      if (fds[1].revents & POLLIN) return;
      if (fds[2].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
  }

  uint32_t scheme_;
  bool has_read_one_;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  int stop_ = -1;
  int wake_ = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<int> reads_{0};
  std::mutex mu_;
  std::vector<Signal> pending_;
  sd_bus_vtable vtable_[5];
  std::thread thread_;
};

// Collects the watcher's change callbacks.
struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ColorScheme> seen;
  ColorSchemeWatcher::ChangeHandler Handler() {
    return [this](ColorScheme s) {
      std::lock_guard lock(mu);
      seen.push_back(s);
      cv.notify_all();
    };
  }
  // True once at least n callbacks have arrived, false after kDeadline.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return seen.size() >= n; });
  }
};

// Turns both fallbacks off so every value must come from the bus.
ColorSchemeOptions BusOnly(const std::string& address) {
  ColorSchemeOptions o;
  o.bus_address = address;
  o.use_gsettings = false;
  o.use_gtk_theme = false;
  return o;
}

TEST(ColorSchemeWatcher, FollowsThePortalAnswerAndItsChangeSignal) {
  PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  // Portal value 2 is light; ReadOne is supported.
  FakePortal portal(bus.Address(), 2, true);
  ASSERT_TRUE(portal.Ok());
  Changes changes;
  auto w = ColorSchemeWatcher::Start(BusOnly(bus.Address()), changes.Handler());
  // The first answer counts as a change from the initial no preference, so one callback arrives.
  ASSERT_TRUE(changes.WaitFor(1));
  EXPECT_EQ(w->Current(), ColorScheme::kLight);
  EXPECT_EQ(w->Source(), SchemeSource::kPortal);
  EXPECT_FALSE(w->PrefersDark());
  // Other settings are not ours; the colour scheme is.
  portal.Change("org.gnome.desktop.interface", "color-scheme", 1);
  portal.Change("org.freedesktop.appearance", "accent-color", 1);
  portal.Change("org.freedesktop.appearance", "color-scheme", 1);
  // Signals go out in the order queued, on one thread; value 1 from the third is the dark expected
  // here.
  ASSERT_TRUE(changes.WaitFor(2));
  EXPECT_EQ(w->Current(), ColorScheme::kDark);
  {
    std::lock_guard lock(changes.mu);
    EXPECT_EQ(changes.seen, (std::vector<ColorScheme>{ColorScheme::kLight, ColorScheme::kDark}));
  }
  EXPECT_TRUE(w->PrefersDark());
}

TEST(ColorSchemeWatcher, AnOlderPortalIsReadThroughRead) {
  PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty());
  // No ReadOne: the watcher's first call gets UnknownMethod and the value 1 arrives through Read.
  FakePortal portal(bus.Address(), 1, false);
  ASSERT_TRUE(portal.Ok());
  Changes changes;
  auto w = ColorSchemeWatcher::Start(BusOnly(bus.Address()), changes.Handler());
  ASSERT_TRUE(changes.WaitFor(1));
  EXPECT_EQ(w->Current(), ColorScheme::kDark);
  EXPECT_EQ(w->Source(), SchemeSource::kPortal);
  EXPECT_EQ(portal.Reads(), 1);
}

TEST(ColorSchemeWatcher, NoBusOrNoPortalFallsBackToGtkTheme) {
  PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty());
  // Connect fails on this address; on the real bus the ReadOne call fails because nothing owns the
  // portal's name.
  const std::string nowhere = "unix:path=/nonexistent/kolu-test-bus";
  ::setenv("GTK_THEME", "Adwaita:light", 1);
  for (const std::string& address : {nowhere, bus.Address()}) {
    SCOPED_TRACE(address);
    Changes changes;
    ColorSchemeOptions o = BusOnly(address);
    o.use_gtk_theme = true;
    auto w = ColorSchemeWatcher::Start(o, changes.Handler());
    ASSERT_TRUE(changes.WaitFor(1));
    EXPECT_EQ(w->Current(), ColorScheme::kLight);
    EXPECT_EQ(w->Source(), SchemeSource::kGtkTheme);
  }
  ::unsetenv("GTK_THEME");
  // Nothing at all: no preference, the dark default, and a prompt stop.
  auto w = ColorSchemeWatcher::Start(BusOnly(nowhere), nullptr);
  EXPECT_EQ(w->Current(), ColorScheme::kNoPreference);
  EXPECT_TRUE(w->PrefersDark());
}

TEST(ColorSchemeParsing, GsettingsAndGtkTheme) {
  struct Case {
    std::string_view text;
    ColorScheme gsettings, gtk;
  };
  const Case cases[] = {
      {"'prefer-dark'\n", ColorScheme::kDark, ColorScheme::kDark},
      {"'prefer-light'\n", ColorScheme::kLight, ColorScheme::kLight},
      {"'default'\n", ColorScheme::kNoPreference, ColorScheme::kLight},
      {"Adwaita:dark", ColorScheme::kNoPreference, ColorScheme::kDark},
      {"", ColorScheme::kNoPreference, ColorScheme::kNoPreference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseGsettingsScheme(c.text), c.gsettings);
    EXPECT_EQ(SchemeFromGtkTheme(c.text), c.gtk);
  }
}

// The settings window's notification probe asks the same private bus.
TEST(SessionService, OwnedNamesAnswerOthersAndNoBusDoNot) {
  PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty());
  // No connection owns the name yet.
  EXPECT_FALSE(SessionServiceReachable("org.freedesktop.Notifications", bus.Address()));
  sd_bus* owner = nullptr;
  ASSERT_GE(sd_bus_new(&owner), 0);
  sd_bus_set_address(owner, bus.Address().c_str());
  sd_bus_set_bus_client(owner, 1);
  ASSERT_GE(sd_bus_start(owner), 0);
  // Once this connection owns the name the probe must see it; another name stays absent.
  ASSERT_GE(sd_bus_request_name(owner, "org.freedesktop.Notifications", 0), 0);
  EXPECT_TRUE(SessionServiceReachable("org.freedesktop.Notifications", bus.Address()));
  EXPECT_FALSE(SessionServiceReachable("org.example.Absent", bus.Address()));
  sd_bus_flush_close_unref(owner);
  // An address with no bus behind it answers false as well.
  EXPECT_FALSE(SessionServiceReachable("org.freedesktop.Notifications", "unix:path=/nonexistent/kolu-bus"));
}

}  // namespace
}  // namespace kolu::desktop
