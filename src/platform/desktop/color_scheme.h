#pragma once
// The desktop's light/dark preference: the XDG desktop portal's
// org.freedesktop.appearance color-scheme over the session bus (read once,
// then followed through its SettingChanged signal), else gsettings'
// org.gnome.desktop.interface color-scheme, else GTK_THEME. The bus runs on
// one thread of its own; no bus or no portal is a normal case.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kolu::desktop {

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
enum class ColorScheme { kNoPreference = 0, kDark = 1, kLight = 2 };

// Where the current value came from.
enum class SchemeSource { kNone, kPortal, kGsettings, kGtkTheme };

struct ColorSchemeOptions {
  // Bus to ask; empty: the user's session bus.
  std::string bus_address;
  // Consulted when the portal does not answer; false leaves them out (tests).
  bool use_gsettings = true;
  bool use_gtk_theme = true;
};

// gsettings' "'prefer-dark'" / "'prefer-light'" / "'default'" (quoted, with a line break).
ColorScheme ParseGsettingsScheme(std::string_view output);
// GTK_THEME "Adwaita:dark" → dark, another non-empty theme → light, empty → no preference.
ColorScheme SchemeFromGtkTheme(std::string_view theme);

class ColorSchemeWatcher {
 public:
  using ChangeHandler = std::function<void(ColorScheme)>;

  // Starts following the preference. on_change runs on the watcher's thread
  // whenever the current value changes (the portal's first answer included).
  static std::unique_ptr<ColorSchemeWatcher> Start(ColorSchemeOptions options, ChangeHandler on_change);
  ~ColorSchemeWatcher();  // stops the thread
  ColorSchemeWatcher(const ColorSchemeWatcher&) = delete;
  ColorSchemeWatcher& operator=(const ColorSchemeWatcher&) = delete;

  ColorScheme Current() const;
  SchemeSource Source() const;
  // Dark unless the desktop prefers light: a desktop that says nothing keeps the dark default.
  bool PrefersDark() const { return Current() != ColorScheme::kLight; }

  struct Impl;

 private:
  explicit ColorSchemeWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::desktop
