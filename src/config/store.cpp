/*
 * Owns one Settings record and the path of its file, guarded by a shared_mutex. Get copies under a
 * shared lock and normalises the copy. Update, Reset and ImportJSON take the exclusive lock, then
 * normalise where needed and write the file atomically. Load and ImportJSON decode through
 * DecodeSettings, which strips the kBOM prefix, requires a leading brace, bounds nesting depth,
 * merges over Defaults() and normalises. The file also keeps a process-wide cache of the system
 * dark preference, with an injectable probe and clock, and applies a project's overlay file to a
 * settings copy.
 */
#include "config/store.h"

#include "datadir/datadir.h"

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "config/settings_json.h"

namespace kolu::config {
namespace {

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string Join(std::string_view a, std::string_view b) {
  return (std::filesystem::path(std::string(a)) / std::string(b)).string();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Only the too-large error is rewritten with a message. Other errors, including a missing file,
// pass through unchanged, and NewStore relies on that to recognise ENOENT.
Result<std::string> ReadSettingsFile(const std::string& path) {
  auto data = base::ReadRegularFile(path, kMaxConfigBytes);
  if (!data && data.error().Is(base::kTooLarge)) {
    return Fail(fmt::format("config file {} exceeds {} bytes", base::Quote(path), kMaxConfigBytes),
                std::string(base::kTooLarge));
  }
  return data;
}

// Removes at most one kBOM prefix.
std::string_view DropBOM(std::string_view bytes) {
  if (bytes.substr(0, kBOM.size()) == kBOM) bytes.remove_prefix(kBOM.size());
  return bytes;
}

// Checks only the first character after trimming. An empty text, "[1]" or a scalar is rejected as
// kInvalidArgument before any parse is attempted.
Result<std::string_view> JSONObjectPayload(std::string_view bytes) {
  std::string_view trimmed = base::TrimSpace(DropBOM(bytes));
  if (trimmed.empty() || trimmed.front() != '{') {
    return Fail("config payload must be a JSON object", std::string(base::kInvalidArgument));
  }
  return trimmed;
}

// ---- the process-wide system dark-mode cache ----

bool ProbeDesktopDark() {
  // Without a desktop setting we can read here, dark is the answer.
  std::string theme = base::ToLowerASCII(base::TrimSpace(Env("GTK_THEME")));
  // Without GTK_THEME the answer is dark. Otherwise any value whose lowercase form contains "dark"
  // counts, so "Adwaita:dark" gives true.
  if (theme.empty()) return true;
  return theme.find("dark") != std::string::npos;
}

// generation increases at each probe start and each reset. A finished probe uses it to tell
// whether its result is still the newest.
struct DarkCache {
  std::mutex mu;
  bool value = false;
  bool cached = false;
  std::chrono::steady_clock::time_point probed_at;
  uint64_t generation = 0;
  DarkProbe probe;
  DarkClock clock;
};

DarkCache& Dark() {
  static DarkCache cache;
  return cache;
}

bool CachedSystemPrefersDark(bool force) {
  using namespace std::chrono_literals;
  DarkCache& c = Dark();
  std::unique_lock lock(c.mu);
  auto now = c.clock ? c.clock() : std::chrono::steady_clock::now();
  if (!force && c.cached) {
    auto elapsed = now - c.probed_at;
    // A result stays fresh for under 10 seconds. A negative elapsed time, from an injected clock
    // stepping back, forces a new probe.
    if (elapsed >= 0s && elapsed < 10s) return c.value;
  }
  uint64_t mine = ++c.generation;
  DarkProbe probe = c.probe ? c.probe : DarkProbe(ProbeDesktopDark);
  // The probe runs unlocked, so a slow probe does not block other callers or the setters.
  lock.unlock();
  bool result = probe();
  lock.lock();
  if (c.generation == mine) {
    c.value = result;
    c.cached = true;
    c.probed_at = c.clock ? c.clock() : std::chrono::steady_clock::now();
    return result;
  }
  // When another probe or a reset has started meanwhile, this result is discarded. The call
  // returns the cached value, or false if nothing is cached, as happens after
  // ResetSystemDarkCache.
  return c.cached ? c.value : false;
}

}  // namespace

struct Store::Impl {
  std::string path;
  mutable std::shared_mutex mu;
  Settings settings;

  // The caller must hold mu. The file is written with mode 0600.
  Status SaveLocked() const { return atomicfile::WriteFile(path, EncodeSettings(settings), 0600); }
};

Store::Store(std::string path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->settings = Defaults();
  NormalizeSettings(impl_->settings);
}

Store::~Store() = default;

const std::string& Store::Path() const { return impl_->path; }

// Normalisation runs on the copy after the lock is released.
Settings Store::Get() const {
  Settings copy;
  {
    std::shared_lock lock(impl_->mu);
    copy = impl_->settings;
  }
  NormalizeSettings(copy);
  return copy;
}

// An empty function returns success without writing. change runs under the exclusive lock, so
// calling the Store from inside it would deadlock on the non-recursive shared_mutex. The changed
// record stays in memory even when saving fails.
Status Store::Update(const std::function<void(Settings&)>& change) {
  if (!change) return {};
  std::unique_lock lock(impl_->mu);
  change(impl_->settings);
  NormalizeSettings(impl_->settings);
  return impl_->SaveLocked();
}

Status Store::Reset() {
  std::unique_lock lock(impl_->mu);
  impl_->settings = Defaults();
  NormalizeSettings(impl_->settings);
  return impl_->SaveLocked();
}

// On a read or decode error the current settings stay as they are. An empty file gives the
// defaults in memory and is not rewritten.
Status Store::Load() {
  auto data = ReadSettingsFile(impl_->path);
  if (!data) return std::unexpected(data.error());
  // A file with nothing in it (a crash between create and write, `touch`) is read as a
  // missing one: the defaults.
  if (base::TrimSpace(DropBOM(*data)).empty()) {
    std::unique_lock lock(impl_->mu);
    impl_->settings = Defaults();
    NormalizeSettings(impl_->settings);
    return {};
  }
  auto decoded = DecodeSettings(*data);
  if (!decoded) return std::unexpected(decoded.error().Wrap("settings file " + base::Quote(impl_->path)));
  std::unique_lock lock(impl_->mu);
  impl_->settings = std::move(*decoded);
  return {};
}

Result<std::string> Store::ExportJSON() const {
  std::shared_lock lock(impl_->mu);
  return EncodeSettings(impl_->settings);
}

// The size limit is checked before decoding. A decode error leaves both memory and file untouched.
Status Store::ImportJSON(std::string_view bytes) {
  if (bytes.size() > kMaxConfigBytes) {
    return Fail(fmt::format("config payload exceeds {} bytes", kMaxConfigBytes), std::string(base::kTooLarge));
  }
  auto decoded = DecodeSettings(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  std::unique_lock lock(impl_->mu);
  impl_->settings = std::move(*decoded);
  return impl_->SaveLocked();
}

// An empty folder means AppDataDir(). A missing settings file is accepted and leaves the defaults,
// and the file is created only on the first save.
Result<std::unique_ptr<Store>> NewStore(std::string_view folder_in) {
  std::string folder(folder_in);
  if (folder.empty()) {
    auto dir = AppDataDir();
    if (!dir) return std::unexpected(dir.error());
    folder = *dir;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return FailErrno("mkdir " + folder, ec.value());
  if (!std::filesystem::is_directory(folder, ec)) return FailErrno("mkdir " + folder, ENOTDIR);
  std::unique_ptr<Store> store(new Store(Join(folder, kSettingsFile)));
  if (auto st = store->Load(); !st && st.error().SysErrno() != ENOENT) return std::unexpected(st.error());
  return store;
}

std::string EncodeSettings(const Settings& s) {
  nlohmann::ordered_json j = s;
  return base::EncodeJSON(j, {.indent = 2});
}

Result<Settings> DecodeSettings(std::string_view bytes) {
  auto payload = JSONObjectPayload(bytes);
  if (!payload) return std::unexpected(payload.error());
  Settings s = Defaults();
  // Depth is measured before parsing, so an overly nested text is refused before the parser
  // recurses into it.
  if (base::JSONNestingDepth(*payload, base::kMaxJSONDepth) > base::kMaxJSONDepth) {
    return Fail("settings: nesting deeper than " + std::to_string(base::kMaxJSONDepth) + " levels",
                std::string(base::kCorrupt));
  }
  try {
    MergeFromJSON(nlohmann::json::parse(*payload), s);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what(), std::string(base::kCorrupt));
  }
  NormalizeSettings(s);
  return s;
}

// Any failure (blank root, unreadable file, depth, or a parse or type error) returns the unchanged
// copy. A blank model is ignored. A tabSize outside 1..16 is ignored rather than clamped, so 0
// leaves the current size instead of becoming 4.
Settings ApplyProjectOverlay(std::string_view root, const Settings& settings) {
  Settings out = settings;
  std::string_view trimmed = base::TrimSpace(root);
  if (trimmed.empty()) return out;
  auto data = ReadSettingsFile(Join(Join(trimmed, ".kolu"), kSettingsFile));
  if (!data) return out;
  ProjectOverlay overlay;
  if (base::JSONNestingDepth(DropBOM(*data), base::kMaxJSONDepth) > base::kMaxJSONDepth) return out;
  try {
    MergeFromJSON(nlohmann::json::parse(DropBOM(*data)), overlay);
  } catch (const nlohmann::json::exception&) {
    return out;
  }
  if (overlay.DefaultModel) {
    std::string_view model = base::TrimSpace(*overlay.DefaultModel);
    if (!model.empty()) out.Agent.DefaultModel = std::string(model);
  }
  if (overlay.FormatOnSave) out.Editor.FormatOnSave = *overlay.FormatOnSave;
  if (overlay.PreKeepLintEnabled) out.Agent.PreKeepLintEnabled = *overlay.PreKeepLintEnabled;
  if (overlay.TabSize && *overlay.TabSize >= 1 && *overlay.TabSize <= 16) out.Editor.TabSize = *overlay.TabSize;
  if (overlay.InsertSpaces) out.Editor.InsertSpaces = *overlay.InsertSpaces;
  return out;
}

std::string SanitizeTag(std::string_view tag) {
  std::string out = datadir::SanitizeTagChars(tag);
  // Falls back to "dev" when no character survives.
  return out.empty() ? "dev" : out;
}

Result<std::string> AppDataDir() { return datadir::AppDataDir(); }

bool ResolveDark(std::string_view appearance) {
  std::string a = base::ToLowerASCII(base::TrimSpace(appearance));
  if (a == "dark") return true;
  if (a == "light") return false;
  // Any appearance other than "dark" or "light", such as "system", goes to the cached system
  // probe.
  return CachedSystemPrefersDark(false);
}

bool RefreshSystemDark() { return CachedSystemPrefersDark(true); }

void SetSystemDarkProbe(DarkProbe probe) {
  std::lock_guard lock(Dark().mu);
  Dark().probe = std::move(probe);
}

void SetSystemDarkClock(DarkClock clock) {
  std::lock_guard lock(Dark().mu);
  Dark().clock = std::move(clock);
}

// Bumping generation also discards the result of any probe still running.
void ResetSystemDarkCache() {
  std::lock_guard lock(Dark().mu);
  Dark().cached = false;
  ++Dark().generation;
}

}  // namespace kolu::config
