#include "syssetup/integrations.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/look_path.h"
#include "base/text.h"
#include "procutil/run.h"
#include "syssetup/userpath.h"

namespace kolu::syssetup {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxDesktopFile = 256 * 1024;
constexpr auto kToolTimeout = std::chrono::seconds(20);

std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return {};
  return v;
}

std::string ReadSmall(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxDesktopFile);
  return text ? *text : std::string();
}

Status WriteText(const std::string& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Fail(fmt::format("syssetup: create {}: {}", fs::path(path).parent_path().string(), ec.message()));
  return atomicfile::WriteFile(path, text, 0644);
}

Status RemoveFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Fail(fmt::format("syssetup: remove {}: {}", path, ec.message()));
  return {};
}

// A value of a desktop entry's [Desktop Entry] group ("" when absent).
std::string EntryValue(std::string_view text, std::string_view key) {
  bool in_main = false;
  for (std::string_view line : base::SplitLines(text)) {
    line = base::TrimSpace(line);
    if (!line.empty() && line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main || !line.starts_with(key)) continue;
    std::string_view rest = base::TrimSpace(line.substr(key.size()));
    if (rest.empty() || rest.front() != '=') continue;
    return std::string(base::TrimSpace(rest.substr(1)));
  }
  return {};
}

void RunTool(const IntegrationEnv& env, std::vector<std::string> argv) {
  if (env.run_tool) {
    env.run_tool(argv);
    return;
  }
  if (!base::LookPath(argv.front())) return;
  procutil::Options opts;
  opts.Path = argv.front();
  opts.Args.assign(argv.begin() + 1, argv.end());
  opts.Timeout = kToolTimeout;
  opts.MaxOutputBytes = 64 * 1024;
  (void)procutil::Run({}, opts);
}

// The desktop database and the user's MIME database after a change.
void RefreshDatabases(const IntegrationEnv& env, bool mime) {
  RunTool(env, {"update-desktop-database", env.dirs.Applications()});
  if (mime) RunTool(env, {"update-mime-database", env.dirs.MimeRoot()});
}

// The default handler: xdg-mime writes it where the desktop reads it; without
// xdg-mime the same line goes into mimeapps.list here.
Status SetDefault(const IntegrationEnv& env, std::string_view mime, std::string_view desktop_file) {
  if (env.run_tool || base::LookPath("xdg-mime")) {
    RunTool(env, {"xdg-mime", "default", std::string(desktop_file), std::string(mime)});
    return {};
  }
  std::string path = env.dirs.MimeAppsList();
  std::string text = RemoveOwnDefaults(ReadSmall(path));
  std::string line = fmt::format("{}={}\n", mime, desktop_file);
  size_t at = text.find("[Default Applications]");
  if (at == std::string::npos) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "[Default Applications]\n" + line;
  } else {
    size_t eol = text.find('\n', at);
    text.insert(eol == std::string::npos ? text.size() : eol + 1, line);
  }
  return WriteText(path, text);
}

// Every default naming kolu's entries leaves the user's mimeapps lists.
Status ClearDefaults(const IntegrationEnv& env) {
  for (const std::string& path : {env.dirs.MimeAppsList(), env.dirs.Applications() + "/mimeapps.list"}) {
    std::string text = ReadSmall(path);
    if (text.empty()) continue;
    std::string cleaned = RemoveOwnDefaults(text);
    if (cleaned == text) continue;
    if (auto st = WriteText(path, cleaned); !st) return st;
  }
  return {};
}

// A quoted argument of an Exec value: reserved characters need the quotes,
// and inside them '"', '`', '$' and '\' are escaped.
bool NeedsQuotes(std::string_view s) {
  for (char c : s)
    if (std::string_view(" \t\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return true;
  return s.empty();
}

// The escapes of a desktop entry's string value (Exec's own quoting comes first).
std::string EscapeString(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::string AppEntry(const std::string& exe) {
  std::string mime;
  for (const auto& t : OpenWithMimeTypes()) mime += t + ";";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=kolu\n"
      "Comment=Workbench for software work with AI coding agents\n"
      "Exec={}\n"
      "Terminal=false\n"
      "Categories=Development;IDE;\n"
      "MimeType={}\n"
      "StartupWMClass=kolu\n",
      DesktopExec(exe, "%F"), mime);
}

std::string UrlEntry(const std::string& exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=kolu\n"
      "Comment=Opens kolu:// links in kolu\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType={};\n",
      DesktopExec(exe, "%u"), kUrlMimeType);
}

std::string AutostartEntry(const std::string& exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=kolu\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      DesktopExec(exe, ""));
}

std::string MimePackageXML() {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      "  <mime-type type=\"{}\">\n"
      "    <comment>kolu Workspace</comment>\n"
      "    <glob pattern=\"*.kolu\"/>\n"
      "  </mime-type>\n"
      "</mime-info>\n",
      kWorkspaceMimeType);
}

bool EntryHoldsMime(const std::string& path, std::string_view mime) {
  std::string types = EntryValue(ReadSmall(path), "MimeType");
  for (size_t i = 0; i < types.size();) {
    size_t j = types.find(';', i);
    if (j == std::string::npos) j = types.size();
    if (std::string_view(types).substr(i, j - i) == mime) return true;
    i = j + 1;
  }
  return false;
}

Status InstallUrlScheme(const std::string& exe, const IntegrationEnv& env) {
  if (auto st = WriteText(env.dirs.Applications() + "/" + std::string(kUrlDesktopFile), UrlEntry(exe)); !st) return st;
  RefreshDatabases(env, false);
  return SetDefault(env, kUrlMimeType, kUrlDesktopFile);
}

Status InstallFileAssoc(const std::string& exe, const IntegrationEnv& env) {
  if (auto st = WriteText(env.dirs.MimePackage(), MimePackageXML()); !st) return st;
  if (auto st = WriteText(env.dirs.Applications() + "/" + std::string(kAppDesktopFile), AppEntry(exe)); !st) return st;
  RefreshDatabases(env, true);
  // Only the workspace type is ours to claim; code files just list kolu under "Open with".
  return SetDefault(env, kWorkspaceMimeType, kAppDesktopFile);
}

Status ToggleAutostart(const std::string& exe, const IntegrationEnv& env) {
  if (HasAutostart(env.dirs)) return RemoveFile(env.dirs.Autostart());
  return WriteText(env.dirs.Autostart(), AutostartEntry(exe));
}

}  // namespace

Result<std::string> OwnExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("syssetup: own executable: " + ec.message());
  return p.string();
}

Result<UserDirs> CurrentUserDirs() {
  UserDirs d;
  d.home = AbsoluteEnv("HOME");
  if (d.home.empty()) return Fail("syssetup: $HOME is not defined", base::kNotFound);
  d.data_home = AbsoluteEnv("XDG_DATA_HOME");
  if (d.data_home.empty()) d.data_home = d.home + "/.local/share";
  d.config_home = AbsoluteEnv("XDG_CONFIG_HOME");
  if (d.config_home.empty()) d.config_home = d.home + "/.config";
  return d;
}

Result<IntegrationEnv> CurrentIntegrationEnv() {
  auto dirs = CurrentUserDirs();
  if (!dirs) return std::unexpected(dirs.error());
  IntegrationEnv env;
  env.dirs = std::move(*dirs);
  return env;
}

Result<std::string> ResolveExecutable(std::string_view exe) {
  std::string_view trimmed = base::TrimSpace(exe);
  if (trimmed.empty()) return OwnExecutable();
  if (HasControlChars(trimmed) || trimmed.front() != '/')
    return Fail(fmt::format("syssetup: invalid executable path {}", base::Quote(exe)), base::kInvalidArgument);
  return std::string(trimmed);
}

std::string DesktopExec(std::string_view exe, std::string_view args) {
  std::string cmd;
  if (NeedsQuotes(exe)) {
    cmd += '"';
    for (char c : exe) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') cmd += '\\';
      cmd += c;
    }
    cmd += '"';
  } else {
    cmd = exe;
  }
  // A "%" of the path would read as a field code.
  std::string escaped;
  for (char c : cmd) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  std::string out = EscapeString(escaped);
  if (!args.empty()) out += " " + std::string(args);
  return out;
}

const std::vector<std::string>& OpenWithMimeTypes() {
  static const std::vector<std::string> kTypes = {std::string(kWorkspaceMimeType),
                                                  "text/x-go",
                                                  "application/x-typescript",
                                                  "text/x-typescript",
                                                  "application/javascript",
                                                  "text/javascript",
                                                  "text/x-python",
                                                  "text/x-python3",
                                                  "text/rust",
                                                  "application/json",
                                                  "application/toml",
                                                  "application/x-yaml",
                                                  "text/markdown",
                                                  "text/plain",
                                                  "text/html",
                                                  "text/css"};
  return kTypes;
}

std::string RemoveOwnDefaults(std::string_view mimeapps) {
  std::string out;
  std::vector<std::string_view> lines = base::SplitLines(mimeapps);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view line : lines) {
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && !base::TrimSpace(line).starts_with("[")) {
      std::string_view key = base::TrimSpace(line.substr(0, eq));
      std::string kept;
      std::string_view values = line.substr(eq + 1);
      for (size_t i = 0; i < values.size();) {
        size_t j = values.find(';', i);
        if (j == std::string_view::npos) j = values.size();
        std::string_view v = base::TrimSpace(values.substr(i, j - i));
        if (!v.empty() && v != kAppDesktopFile && v != kUrlDesktopFile) kept += std::string(v) + ";";
        i = j + 1;
      }
      if (kept.empty()) continue;
      // A single value keeps the form it had (no ";" added to "a.desktop").
      if (values.find(';') == std::string_view::npos && !kept.empty()) kept.pop_back();
      out += std::string(key) + "=" + kept + "\n";
      continue;
    }
    out += std::string(line) + "\n";
  }
  return out;
}

bool HasUrlScheme(const UserDirs& dirs) {
  return EntryHoldsMime(dirs.Applications() + "/" + std::string(kUrlDesktopFile), kUrlMimeType);
}

bool HasFileAssociation(const UserDirs& dirs) {
  std::error_code ec;
  return fs::is_regular_file(dirs.MimePackage(), ec) &&
         EntryHoldsMime(dirs.Applications() + "/" + std::string(kAppDesktopFile), kWorkspaceMimeType);
}

bool HasAutostart(const UserDirs& dirs) {
  std::string text = ReadSmall(dirs.Autostart());
  if (base::IsBlank(EntryValue(text, "Exec"))) return false;
  return EntryValue(text, "Hidden") != "true";
}

bool IsDirInUserPath(std::string_view dir, const std::string& process_path) {
  std::string want;
  if (!NormalizePathEntry(dir, want)) return false;
  auto on = [&](std::string_view entry) {
    std::string have;
    return NormalizePathEntry(entry, have) && have == want;
  };
  for (size_t i = 0; i <= process_path.size();) {
    size_t j = process_path.find(':', i);
    if (j == std::string::npos) j = process_path.size();
    if (on(std::string_view(process_path).substr(i, j - i))) return true;
    i = j + 1;
  }
  // A folder added by kvt setup reaches PATH only with the next login shell.
  auto profile = ProfilePath();
  if (!profile) return false;
  for (const auto& entry : ReadUserPathEntries(ReadSmall(*profile)))
    if (on(entry)) return true;
  return false;
}

Status ApplyAction(std::string_view id, std::string_view exe, const IntegrationEnv& env) {
  auto resolved = ResolveExecutable(exe);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& path = *resolved;
  if (id == kActionCliPath) return AddDirToUserPath(fs::path(path).parent_path().string());
  if (id == kActionUrlScheme) return InstallUrlScheme(path, env);
  if (id == kActionFileAssoc) return InstallFileAssoc(path, env);
  if (id == kActionAutostart) return ToggleAutostart(path, env);
  if (id == kActionContextMenu || id == kActionWebView)
    return Fail(fmt::format("syssetup: {} is not available on linux", id), kNotApplicable);
  return Fail(fmt::format("syssetup: unknown action {}", base::Quote(id)), base::kInvalidArgument);
}

Status UndoAction(std::string_view id, std::string_view exe, const IntegrationEnv& env) {
  if (id == kActionCliPath) {
    auto resolved = ResolveExecutable(exe);
    if (!resolved) return std::unexpected(resolved.error());
    return RemoveDirFromUserPath(fs::path(*resolved).parent_path().string());
  }
  if (id == kActionUrlScheme) {
    if (auto st = RemoveFile(env.dirs.Applications() + "/" + std::string(kUrlDesktopFile)); !st) return st;
    if (auto st = ClearDefaults(env); !st) return st;
    RefreshDatabases(env, false);
    return {};
  }
  if (id == kActionFileAssoc) {
    if (auto st = RemoveFile(env.dirs.Applications() + "/" + std::string(kAppDesktopFile)); !st) return st;
    if (auto st = RemoveFile(env.dirs.MimePackage()); !st) return st;
    if (auto st = ClearDefaults(env); !st) return st;
    RefreshDatabases(env, true);
    return {};
  }
  if (id == kActionAutostart) return RemoveFile(env.dirs.Autostart());
  if (id == kActionContextMenu || id == kActionWebView)
    return Fail(fmt::format("syssetup: {} is not available on linux", id), kNotApplicable);
  return Fail(fmt::format("syssetup: unknown action {}", base::Quote(id)), base::kInvalidArgument);
}

}  // namespace kolu::syssetup
