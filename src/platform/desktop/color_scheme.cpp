/*
 * Follows the desktop's light/dark preference on a thread of its own. Start fills an Impl, opens
 * an eventfd for stopping and runs Run on a jthread. Run connects to the bus, subscribes to
 * SettingChanged, asks ReadOne asynchronously, then pumps sd_bus_process until it is stopped or
 * the bus fails. Replies and signals go through ReadSchemeVariant and FromPortal into Set, which
 * stores value and source under mu and calls on_change only when the value differs. With no bus, a
 * failed call or a portal saying "no preference", Fallback tries gsettings and then GTK_THEME. The
 * destructor requests stop, writes the eventfd to wake the wait, and joins.
 */
#include "platform/desktop/color_scheme.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/desktop/bus_loop.h"
#include "procutil/run.h"

namespace kolu::desktop {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
// In microseconds: each portal call waits up to five seconds for its answer.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;
constexpr auto kGsettingsTimeout = std::chrono::seconds(2);
// Bounds the unwrapping: v(u) and v(v(u)) need two and three passes, and anything nested deeper
// than four levels is treated as unreadable.
constexpr int kMaxVariantDepth = 4;

// Only 1 and 2 carry a preference; 0 and any other number fall to no preference.
ColorScheme FromPortalValue(uint32_t v) {
  if (v == 1) return ColorScheme::kDark;
  if (v == 2) return ColorScheme::kLight;
  return ColorScheme::kNoPreference;
}

// The scheme inside a reply: ReadOne gives v(u), the older Read gives v(v(u)).
bool ReadSchemeVariant(sd_bus_message* m, uint32_t* out) {
  // Each pass either reads the uint32, steps into one more variant, or gives up; v(v(u)) enters
  // twice and reads on the third pass.
  for (int depth = 0; depth < kMaxVariantDepth; ++depth) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
    if (type == SD_BUS_TYPE_UINT32) return sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT32, out) > 0;
    // Any other type, such as a string, or a failed enter ends the read as unreadable.
    if (type != SD_BUS_TYPE_VARIANT || sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) <= 0) {
      return false;
    }
  }
  return false;
}

}  // namespace

ColorScheme ParseGsettingsScheme(std::string_view output) {
  // Trimming and lowercasing first makes "'Prefer-Dark'\n" match; the single quotes that gsettings
  // prints stay part of the comparison.
  std::string v = base::ToLowerASCII(base::TrimSpace(output));
  if (v == "'prefer-dark'") return ColorScheme::kDark;
  if (v == "'prefer-light'") return ColorScheme::kLight;
  return ColorScheme::kNoPreference;
}

ColorScheme SchemeFromGtkTheme(std::string_view theme) {
  std::string t = base::ToLowerASCII(base::TrimSpace(theme));
  if (t.empty()) return ColorScheme::kNoPreference;
  // Any non-empty theme without "dark" in it counts as light: "Adwaita:dark" gives dark, "Adwaita"
  // gives light.
  return t.find("dark") != std::string::npos ? ColorScheme::kDark : ColorScheme::kLight;
}

struct ColorSchemeWatcher::Impl {
  ColorSchemeOptions opts;
  ChangeHandler on_change;
  // Mutable so that the const Current and Source can lock it.
  mutable std::mutex mu;
  ColorScheme current = ColorScheme::kNoPreference;
  SchemeSource source = SchemeSource::kNone;
  base::UniqueFd stop_fd;
  // Copied from Run's token so that Fallback can hand it to procutil::Run and a stop can cut a
  // gsettings call short.
  std::stop_token stop;
  // Set once the ReadOne-to-Read retry has been made, so an error from Read goes to Fallback
  // instead of retrying again.
  bool tried_read = false;
  std::jthread thread;

  void Set(ColorScheme value, SchemeSource from) {
    bool changed = false;
    {
      std::lock_guard lock(mu);
      changed = value != current;
      current = value;
      source = from;
    }
    // The handler runs after the lock is released, so a handler that calls Current or Source does
    // not block on mu.
    if (changed && on_change) on_change(value);
  }

  // What the desktop says without the portal; false when it says nothing.
  bool Fallback() {
    if (opts.use_gsettings) {
      procutil::Options run;
      run.Path = "gsettings";
      run.Args = {"get", "org.gnome.desktop.interface", "color-scheme"};
      run.Timeout = kGsettingsTimeout;
      run.MaxOutputBytes = 256;
      procutil::Outcome got = procutil::Run(stop, run);
      // Only a run that completed with exit code 0 is parsed; "'default'" parses to no preference
      // and falls through to GTK_THEME.
      if (got.status && got.result.ExitCode == 0) {
        ColorScheme v = ParseGsettingsScheme(got.result.Stdout);
        if (v != ColorScheme::kNoPreference) {
          Set(v, SchemeSource::kGsettings);
          return true;
        }
      }
    }
    if (opts.use_gtk_theme) {
      const char* theme = std::getenv("GTK_THEME");
      // An unset GTK_THEME is read as empty, which gives no preference.
      ColorScheme v = SchemeFromGtkTheme(theme != nullptr ? theme : "");
      if (v != ColorScheme::kNoPreference) {
        Set(v, SchemeSource::kGtkTheme);
        return true;
      }
    }
    return false;
  }

  void FromPortal(uint32_t value) {
    ColorScheme v = FromPortalValue(value);
    // "No preference" leaves the word to the desktop's other settings.
    if (v == ColorScheme::kNoPreference && Fallback()) return;
    Set(v, SchemeSource::kPortal);
  }

  static int OnReply(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    if (sd_bus_message_is_method_error(m, nullptr)) {
      const sd_bus_error* err = sd_bus_message_get_error(m);
      // Portals before ReadOne only have Read.
      if (!self->tried_read && err != nullptr && sd_bus_error_has_name(err, SD_BUS_ERROR_UNKNOWN_METHOD)) {
        self->tried_read = true;
        sd_bus* bus = sd_bus_message_get_bus(m);
        // The retry uses the same callback; Read's v(v(u)) answer is unwrapped by the same
        // ReadSchemeVariant.
        if (sd_bus_call_method_async(bus, nullptr, kPortalName, kPortalPath, kSettingsInterface, "Read", OnReply, self,
                                     "ss", kAppearance, kColorSchemeKey) >= 0) {
          return 0;
        }
      }
      // Any other error, or a retry that could not be sent, goes to the desktop's other settings.
      self->Fallback();
      return 0;
    }
    uint32_t v = 0;
    if (ReadSchemeVariant(m, &v))
      self->FromPortal(v);
    else
      self->Fallback();
    return 0;
  }

  static int OnSettingChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<Impl*>(data);
    const char* ns = nullptr;
    const char* key = nullptr;
    // The signal body is (ssv): namespace, key, then the value's variant; every other setting is
    // ignored.
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return 0;
    if (std::strcmp(ns, kAppearance) != 0 || std::strcmp(key, kColorSchemeKey) != 0) return 0;
    uint32_t v = 0;
    if (ReadSchemeVariant(m, &v)) self->FromPortal(v);
    return 0;
  }

  sd_bus* Connect() {
    sd_bus* bus = nullptr;
    if (opts.bus_address.empty()) {
      if (sd_bus_open_user(&bus) < 0) return nullptr;
      return bus;
    }
    if (sd_bus_new(&bus) < 0) return nullptr;
    // A custom address has to be marked as a bus client before sd_bus_start; on any failure the
    // half-built connection is released.
    if (sd_bus_set_address(bus, opts.bus_address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return nullptr;
    }
    return bus;
  }

  void Run(std::stop_token st) {
    stop = st;
    sd_bus* bus = Connect();
    if (bus == nullptr) {
      Fallback();
      return;
    }
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    sd_bus_slot* match = nullptr;
    // If either the subscription or the ReadOne call cannot be queued, the loop is never entered
    // and Fallback runs once.
    bool ok = sd_bus_match_signal_async(bus, &match, kPortalName, kPortalPath, kSettingsInterface, "SettingChanged",
                                        OnSettingChanged, nullptr, this) >= 0 &&
              sd_bus_call_method_async(bus, nullptr, kPortalName, kPortalPath, kSettingsInterface, "ReadOne", OnReply,
                                       this, "ss", kAppearance, kColorSchemeKey) >= 0;
    if (!ok) Fallback();
    while (ok && !st.stop_requested()) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;  // the bus went away: keep the last value
      // r > 0 means a message was handled and more may be queued, so processing repeats before any
      // wait.
      if (r > 0) continue;
      bool stopped = false;
      // A failed wait, or a wake through stop_fd, ends the loop.
      if (!WaitForBus(bus, stop_fd.get(), &stopped) || stopped) break;
    }
    sd_bus_slot_unref(match);
    sd_bus_flush_close_unref(bus);
  }
};

ColorSchemeWatcher::ColorSchemeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ColorSchemeWatcher> ColorSchemeWatcher::Start(ColorSchemeOptions options, ChangeHandler on_change) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->on_change = std::move(on_change);
  // Written by the destructor to wake the waiting thread; a failed eventfd is left invalid, and
  // the destructor checks for that.
  impl->stop_fd = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Impl* raw = impl.get();
  // The thread starts only after opts, on_change and stop_fd are filled in, and it holds a raw
  // pointer that stays valid because the destructor joins before impl_ goes.
  impl->thread = std::jthread([raw](std::stop_token st) { raw->Run(st); });
  return std::unique_ptr<ColorSchemeWatcher>(new ColorSchemeWatcher(std::move(impl)));
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
  // request_stop alone does not wake a thread blocked waiting on the bus; the eventfd write does.
  impl_->thread.request_stop();
  uint64_t one = 1;
  if (impl_->stop_fd.Valid()) (void)!::write(impl_->stop_fd.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

ColorScheme ColorSchemeWatcher::Current() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current;
}

SchemeSource ColorSchemeWatcher::Source() const {
  std::lock_guard lock(impl_->mu);
  return impl_->source;
}

}  // namespace kolu::desktop
