#pragma once
// The settings store (one "settings.json" in the data folder), the data
// folder itself, the project overlay and the light/dark decision.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/settings.h"

namespace kolu::config {

// Cap for the settings file, the project overlay and imported documents.
inline constexpr size_t kMaxConfigBytes = 4 * 1024 * 1024;

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const;
  // A normalised deep copy.
  Settings Get() const;
  // Changes the stored record under the lock, normalises and saves. The
  // change stays in memory when saving fails; the save error is returned.
  // change must not call the store.
  Status Update(const std::function<void(Settings&)>& change);
  Status Reset();
  // Rereads the file; never writes it. A missing file is the open error
  // (sys_errno() == ENOENT); NewStore treats it as "keep the defaults".
  Status Load();
  Result<std::string> ExportJSON() const;
  Status ImportJSON(std::string_view bytes);

 private:
  friend Result<std::unique_ptr<Store>> NewStore(std::string_view folder);
  explicit Store(std::string path);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// folder empty → AppDataDir(). Creates the folder; loads the file if any.
Result<std::unique_ptr<Store>> NewStore(std::string_view folder);

// The settings document as the file holds it: two-space indent, no trailing newline.
std::string EncodeSettings(const Settings& s);
// BOM and blanks stripped; must begin with "{"; merged over Defaults and normalised.
Result<Settings> DecodeSettings(std::string_view bytes);

// A copy of settings with root/.kolu/settings.json applied; any failure
// leaves the copy unchanged.
Settings ApplyProjectOverlay(std::string_view root, const Settings& settings);

// KOLU_DATA_DIR (trimmed) when set; else $XDG_CONFIG_HOME or ~/.config, plus
// "kolu", plus "dev/<tag>" when KOLU_TAG or KVT_TAG is set.
Result<std::string> AppDataDir();
// Every character other than ASCII letters, digits, "-", "_" becomes "_"; empty → "dev".
std::string SanitizeTag(std::string_view tag);

// "dark" → true, "light" → false, anything else → the system preference
// (cached for 10 s).
bool ResolveDark(std::string_view appearance);
// Probes the system preference now, ignoring the cache; returns it.
bool RefreshSystemDark();

// Test hooks for the process-wide dark-mode cache. An empty function restores
// the default (GTK_THEME's ":dark" suffix, else dark / the steady clock).
using DarkProbe = std::function<bool()>;
using DarkClock = std::function<std::chrono::steady_clock::time_point()>;
void SetSystemDarkProbe(DarkProbe probe);
void SetSystemDarkClock(DarkClock clock);
// Forgets the cached value.
void ResetSystemDarkCache();

}  // namespace kolu::config
