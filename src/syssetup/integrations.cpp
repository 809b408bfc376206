#include "syssetup/integrations.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "base/look_path.h"
#include "base/text.h"
#include "procutil/run.h"
#include "syssetup/userpath.h"

namespace kolu::syssetup {
namespace {

namespace fs = std::filesystem;

// Size limit passed to every small-file read here; in ReadSmall a failed read gives an empty
// string.
constexpr size_t kMaxDesktopFile = 256 * 1024;
constexpr auto kToolTimeout = std::chrono::seconds(20);

// Returns the variable only when it is set and absolute, so a relative XDG_DATA_HOME is treated as
// unset.
std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return {};
  return v;
}

std::string ReadSmall(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxDesktopFile);
  return text ? *text : std::string();
}

// Parent folders are created first; the file is then written through atomicfile with mode 0644.
Status WriteText(const std::string& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Fail(fmt::format("syssetup: create {}: {}", fs::path(path).parent_path().string(), ec.message()));
  return atomicfile::WriteFile(path, text, 0644);
}

Status RemoveFile(const std::string& path) {
  std::error_code ec;
  // fs::remove with an error code reports no error for a path that is already gone, so removing
  // twice succeeds.
  fs::remove(path, ec);
  if (ec) return Fail(fmt::format("syssetup: remove {}: {}", path, ec.message()));
  return {};
}

// A value of a desktop entry's [Desktop Entry] group ("" when absent).
std::string EntryValue(std::string_view text, std::string_view key) {
  // Only keys inside the [Desktop Entry] group count. Any other header turns matching off until
  // that group appears again.
  bool in_main = false;
  for (std::string_view line : base::SplitLines(text)) {
    line = base::TrimSpace(line);
    if (!line.empty() && line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    // The key is matched as a prefix and must then be followed by "=" after optional spaces. So
    // "Exec" does not match "ExecFoo=x", and "Exec = /a %F" yields "/a %F". The first match wins.
    if (!in_main || !line.starts_with(key)) continue;
    std::string_view rest = base::TrimSpace(line.substr(key.size()));
    if (rest.empty() || rest.front() != '=') continue;
    return std::string(base::TrimSpace(rest.substr(1)));
  }
  return {};
}

std::string RunTool(const IntegrationEnv& env, std::vector<std::string> argv) {
  // An injected run_tool replaces every external call, including the PATH check, so tests never
  // start processes.
  if (env.run_tool) return env.run_tool(argv);
  if (!base::LookPath(argv.front())) return {};
  procutil::Options opts;
  opts.Path = argv.front();
  opts.Args.assign(argv.begin() + 1, argv.end());
  opts.Timeout = kToolTimeout;
  opts.MaxOutputBytes = 64 * 1024;
  auto out = procutil::Run({}, opts);
  // Only a zero exit gives output. A missing tool or a non-zero exit gives an empty string, which
  // callers treat as no answer.
  return out.result.ExitCode == 0 ? out.result.Stdout : std::string();
}

// The desktop database and the user's MIME database after a change.
void RefreshDatabases(const IntegrationEnv& env, bool mime) {
  // The MIME database is rebuilt only when the caller changed the MIME package.
  RunTool(env, {"update-desktop-database", env.dirs.Applications()});
  if (mime) RunTool(env, {"update-mime-database", env.dirs.MimeRoot()});
}

// The default handler: xdg-mime writes it where the desktop reads it; without
// xdg-mime the same line goes into mimeapps.list here.
Status SetDefault(const IntegrationEnv& env, std::string_view mime, std::string_view desktop_file) {
  // With xdg-mime, or an injected runner, the outcome is not checked and success is returned.
  if (env.run_tool || base::LookPath("xdg-mime")) {
    RunTool(env, {"xdg-mime", "default", std::string(desktop_file), std::string(mime)});
    return {};
  }
  std::string path = env.dirs.MimeAppsList();
  // kolu's own defaults are stripped before the new line goes in, so repeating the install never
  // leaves two kolu lines.
  std::string text = RemoveOwnDefaults(ReadSmall(path));
  std::string line = fmt::format("{}={}\n", mime, desktop_file);
  size_t at = text.find("[Default Applications]");
  if (at == std::string::npos) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "[Default Applications]\n" + line;
  } else {
    size_t eol = text.find('\n', at);
    // The line goes right after the first group header, e.g. "[Default Applications]\nx=a\n"
    // becomes "[Default Applications]\nmime=entry\nx=a\n". Without that group, the header and line
    // are appended at the end.
    text.insert(eol == std::string::npos ? text.size() : eol + 1, line);
  }
  return WriteText(path, text);
}

// Every default naming kolu's entries leaves the user's mimeapps lists.
Status ClearDefaults(const IntegrationEnv& env) {
  // Both lists are cleaned: the one in the config folder and the one in the applications folder.
  // An empty or unchanged file is not rewritten, and the first failed write stops the loop.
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
  // An empty string also needs quotes, so it stays one argument.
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

// Only the workspace type is listed here: a type in MimeType of an entry in
// the user's folder outranks the system's defaults wherever the user chose none.
std::string AppEntry(const std::string& exe) {
  // Exec passes the files through %F, so the launcher can hand over several at once.
  std::string mime = std::string(kWorkspaceMimeType) + ";";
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

// The entry is hidden (NoDisplay) and its only type is the URL scheme type; Exec takes one URL
// through %u.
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

// No field code is passed, so the program starts with no arguments at login.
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

// Declares the workspace type by the *.kolu file-name pattern; the MIME database tool compiles
// this package into the user's database.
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

// Splits the [Desktop Entry] MimeType value on ";" and compares each piece exactly. A missing or
// unreadable file has no MimeType and gives false.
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
  // The URL entry is written and the desktop database refreshed before the default is set to that
  // entry.
  if (auto st = WriteText(env.dirs.Applications() + "/" + std::string(kUrlDesktopFile), UrlEntry(exe)); !st) return st;
  RefreshDatabases(env, false);
  return SetDefault(env, kUrlMimeType, kUrlDesktopFile);
}

// The ids of one mimeapps.list value ("a.desktop;b.desktop;").
std::vector<std::string> SplitIds(std::string_view values) {
  std::vector<std::string> ids;
  // The loop runs up to size inclusive, so a last value without a trailing ";" is kept. Blanks are
  // dropped: "a.desktop; ;b.desktop" gives {a.desktop, b.desktop}.
  for (size_t i = 0; i <= values.size();) {
    size_t j = values.find(';', i);
    if (j == std::string_view::npos) j = values.size();
    std::string_view v = base::TrimSpace(values.substr(i, j - i));
    if (!v.empty()) ids.emplace_back(v);
    i = j + 1;
  }
  return ids;
}

std::string JoinIds(const std::vector<std::string>& ids) {
  std::string out;
  // Every id gets a trailing ";", which is the form rewritten values take.
  for (const auto& id : ids) out += id + ";";
  return out;
}

constexpr std::string_view kAddedGroup = "[Added Associations]";

// The "Added Associations" lines of a mimeapps.list, by type.
std::map<std::string, std::vector<std::string>> AddedLines(std::string_view text) {
  // Lines from every Added Associations group are merged by type, so a type listed twice collects
  // both lists. Comments and lines without "=" are skipped.
  std::map<std::string, std::vector<std::string>> out;
  bool in_group = false;
  for (std::string_view line : base::SplitLines(text)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && t.front() == '[') {
      in_group = t == kAddedGroup;
      continue;
    }
    size_t eq = t.find('=');
    if (!in_group || eq == std::string_view::npos || t.front() == '#') continue;
    auto& ids = out[std::string(base::TrimSpace(t.substr(0, eq)))];
    for (auto& id : SplitIds(t.substr(eq + 1))) ids.push_back(std::move(id));
  }
  return out;
}

// Whether a mimeapps.list still says anything (a key of any group).
bool HoldsEntries(std::string_view text) {
  // Headers and comments alone do not count, so a file left with only "[Added Associations]"
  // counts as empty.
  for (std::string_view line : base::SplitLines(text)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && t.front() != '#' && t.front() != '[' && t.find('=') != std::string_view::npos) return true;
  }
  return false;
}

// What the file association found before it first wrote, and what it added.
struct AssocRecord {
  // True when a record was read or has just been started. The other flags describe the state
  // before the first install.
  bool found = false;
  bool mimeapps = false;       // mimeapps.list existed
  bool added_group = false;    // it had an "Added Associations" group
  bool mime_database = false;  // the user's MIME database folder existed
  bool desktop_cache = false;  // the applications folder's mimeinfo.cache existed
  // Every id the installs added, by type, collected across repeated installs.
  Associations added;
};

AssocRecord ReadRecord(const UserDirs& dirs) {
  AssocRecord rec;
  auto text = base::ReadRegularFile(dirs.AssociationRecord(), kMaxDesktopFile);
  nlohmann::json j;
  // A missing, unparseable or non-object record reads as no record, with found left false.
  if (!text || !base::ParseJSONBounded(*text, j) || !j.is_object()) return rec;
  // A flag that is absent or not a boolean reads as false.
  auto flag = [&](const char* key) { return j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); };
  rec.found = true;
  rec.mimeapps = flag("mimeapps_list");
  rec.added_group = flag("added_group");
  rec.mime_database = flag("mime_database");
  rec.desktop_cache = flag("desktop_cache");
  if (j.contains("added") && j["added"].is_object()) {
    for (const auto& [type, ids] : j["added"].items()) {
      // Non-array values are skipped and non-string ids dropped, so a damaged entry loses only
      // itself.
      if (!ids.is_array()) continue;
      std::vector<std::string> list;
      for (const auto& id : ids)
        if (id.is_string()) list.push_back(id.get<std::string>());
      rec.added.emplace_back(type, std::move(list));
    }
  }
  return rec;
}

Status WriteRecord(const UserDirs& dirs, const AssocRecord& rec) {
  // ordered_json keeps the keys in the order they are written here.
  nlohmann::ordered_json j;
  j["mimeapps_list"] = rec.mimeapps;
  j["added_group"] = rec.added_group;
  j["mime_database"] = rec.mime_database;
  j["desktop_cache"] = rec.desktop_cache;
  nlohmann::ordered_json added = nlohmann::ordered_json::object();
  for (const auto& [type, ids] : rec.added) added[type] = ids;
  j["added"] = std::move(added);
  return WriteText(dirs.AssociationRecord(), j.dump(2) + "\n");
}

// These are the two entry names this code writes; any other id belongs to a different handler.
bool IsOwnEntry(std::string_view id) { return id == kAppDesktopFile || id == kUrlDesktopFile; }

// The program the desktop opens a type with now: GIO's answer (what file
// managers and "Open with" lists read), else xdg-mime's.
std::string CurrentDefault(const IntegrationEnv& env, const std::string& type) {
  // GIO is asked first. xdg-mime's first output line is used only when GIO names no .desktop
  // entry.
  std::string id = GioDefault(RunTool(env, {"gio", "mime", type}));
  if (id.empty()) {
    std::string out = RunTool(env, {"xdg-mime", "query", "default", type});
    auto lines = base::SplitLines(out);
    if (!lines.empty()) id = std::string(base::TrimSpace(lines.front()));
  }
  // kolu's own entries are reported as no default, so a reinstall never records kolu as the
  // previous handler.
  return IsOwnEntry(id) ? std::string() : id;
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Status InstallFileAssoc(const std::string& exe, const IntegrationEnv& env) {
  const UserDirs& d = env.dirs;
  AssocRecord rec = ReadRecord(d);
  std::string text = ReadSmall(d.MimeAppsList());
  // The before-state is taken only when no record exists, so a second install keeps the state from
  // before the first.
  if (!rec.found) {
    rec.found = true;
    rec.mimeapps = PathExists(d.MimeAppsList());
    rec.added_group = text.find(kAddedGroup) != std::string::npos;
    rec.mime_database = PathExists(d.MimeRoot());
    rec.desktop_cache = PathExists(d.Applications() + "/mimeinfo.cache");
  }
  // Readers of "Added Associations" take its first entry as the default where no
  // default is set, so a type without a line of its own names its current default
  // before kolu: the default stays what it was and kolu joins "Open with".
  auto lines = AddedLines(text);
  Associations add;
  // Example for one code type: text/plain with no Added line and a current default editor.desktop
  // gives ids {editor.desktop, kolu's entry}. Ids already on that type's line are removed, and a
  // type with nothing new is skipped.
  for (const auto& type : OpenWithMimeTypes()) {
    // The workspace type is skipped here; it is claimed as the default at the end instead.
    if (type == kWorkspaceMimeType) continue;
    const auto& have = lines[type];
    std::vector<std::string> ids;
    if (have.empty()) {
      if (std::string current = CurrentDefault(env, type); !current.empty()) ids.push_back(current);
    }
    ids.emplace_back(kAppDesktopFile);
    std::erase_if(ids, [&](const std::string& id) { return std::ranges::find(have, id) != have.end(); });
    if (ids.empty()) continue;
    // The record's list for a type is created on first use and only gains ids it lacks, so undo
    // later removes exactly what any install added.
    auto at = std::ranges::find_if(rec.added, [&](const auto& e) { return e.first == type; });
    if (at == rec.added.end()) at = rec.added.insert(rec.added.end(), {type, {}});
    for (const auto& id : ids)
      if (std::ranges::find(at->second, id) == at->second.end()) at->second.push_back(id);
    add.emplace_back(type, std::move(ids));
  }
  // The record comes first: an install stopped half-way can still be undone.
  if (auto st = WriteRecord(d, rec); !st) return st;
  if (auto st = WriteText(d.MimePackage(), MimePackageXML()); !st) return st;
  if (auto st = WriteText(d.Applications() + "/" + std::string(kAppDesktopFile), AppEntry(exe)); !st) return st;
  if (!add.empty()) {
    // mimeapps.list is rewritten only when some type gets new ids; AddAssociations works on the
    // text read above.
    if (auto st = WriteText(d.MimeAppsList(), AddAssociations(text, add)); !st) return st;
  }
  RefreshDatabases(env, true);
  // Only the workspace type is ours to claim.
  return SetDefault(env, kWorkspaceMimeType, kAppDesktopFile);
}

Status UndoFileAssoc(const IntegrationEnv& env) {
  const UserDirs& d = env.dirs;
  // Without a record (found false), only kolu's own entries are stripped, and the record-based
  // deletions below are all skipped.
  AssocRecord rec = ReadRecord(d);
  if (auto st = RemoveFile(d.Applications() + "/" + std::string(kAppDesktopFile)); !st) return st;
  if (auto st = RemoveFile(d.MimePackage()); !st) return st;
  std::string text = ReadSmall(d.MimeAppsList());
  if (!text.empty()) {
    std::string cleaned = text;
    // The recorded ids are taken back out. An Added Associations group left empty is dropped only
    // if it did not exist before the install.
    if (rec.found) cleaned = RemoveAssociations(cleaned, rec.added, !rec.added_group);
    cleaned = RemoveOwnDefaults(cleaned);
    // A mimeapps.list that the install created and that no longer holds any key is deleted instead
    // of being left empty.
    if (rec.found && !rec.mimeapps && !HoldsEntries(cleaned)) {
      if (auto st = RemoveFile(d.MimeAppsList()); !st) return st;
    } else if (cleaned != text) {
      if (auto st = WriteText(d.MimeAppsList(), cleaned); !st) return st;
    }
  }
  if (auto st = ClearDefaults(env); !st) return st;

  // The generated databases: rebuilt without kolu's entries, or gone when kolu made them.
  std::error_code ec;
  const std::string cache = d.Applications() + "/mimeinfo.cache";
  // The desktop cache is deleted only when the install created it and the URL handler is not
  // installed. Otherwise it is rebuilt, which drops kolu's entry from it.
  if (rec.found && !rec.desktop_cache && !HasUrlScheme(d)) {
    fs::remove(cache, ec);
  } else {
    RunTool(env, {"update-desktop-database", d.Applications()});
  }
  const std::string packages = d.MimeRoot() + "/packages";
  // The whole user MIME folder is removed only when the install created it and no package remains.
  // Otherwise an existing folder is rebuilt.
  if (rec.found && !rec.mime_database && (!PathExists(packages) || fs::is_empty(packages, ec))) {
    fs::remove_all(d.MimeRoot(), ec);
  } else if (PathExists(d.MimeRoot())) {
    RunTool(env, {"update-mime-database", d.MimeRoot()});
  }
  if (auto st = RemoveFile(d.AssociationRecord()); !st) return st;
  fs::remove(fs::path(d.AssociationRecord()).parent_path(), ec);  // only when empty
  return {};
}

Status ToggleAutostart(const std::string& exe, const IntegrationEnv& env) {
  // A present entry (Exec set and not hidden) is removed; otherwise one is written. This way the
  // same action switches autostart on and off.
  if (HasAutostart(env.dirs)) return RemoveFile(env.dirs.Autostart());
  return WriteText(env.dirs.Autostart(), AutostartEntry(exe));
}

}  // namespace

Result<std::string> OwnExecutable() {
  std::error_code ec;
  // The /proc/self/exe link names the running binary; a failure to read it is returned as an
  // error.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("syssetup: own executable: " + ec.message());
  return p.string();
}

Result<UserDirs> CurrentUserDirs() {
  UserDirs d;
  d.home = AbsoluteEnv("HOME");
  // Without an absolute $HOME there is no user folder to derive from, so this fails with
  // kNotFound.
  if (d.home.empty()) return Fail("syssetup: $HOME is not defined", base::kNotFound);
  d.data_home = AbsoluteEnv("XDG_DATA_HOME");
  // Relative or unset XDG variables fall back to ~/.local/share and ~/.config.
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

// Probe silently falls back on a bad path, but here a non-blank invalid path is an error; only a
// blank one means this program.
Result<std::string> ResolveExecutable(std::string_view exe) {
  std::string_view trimmed = base::TrimSpace(exe);
  if (trimmed.empty()) return OwnExecutable();
  if (HasControlChars(trimmed) || trimmed.front() != '/')
    return Fail(fmt::format("syssetup: invalid executable path {}", base::Quote(exe)), base::kInvalidArgument);
  return std::string(trimmed);
}

std::string DesktopExec(std::string_view exe, std::string_view args) {
  std::string cmd;
  // The path is quoted when needed: "/opt/my app/kolu" with %F becomes "\"/opt/my app/kolu\" %F".
  // Inside the quotes, each '"', '`', '$' and '\' gets a backslash.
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
  // Percent signs are doubled after quoting. "/opt/100%/kolu" has no reserved character, so it
  // stays unquoted and becomes "/opt/100%%/kolu".
  for (char c : cmd) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  std::string out = EscapeString(escaped);
  // Field codes in args are appended unchanged, after all escaping.
  if (!args.empty()) out += " " + std::string(args);
  return out;
}

const std::vector<std::string>& OpenWithMimeTypes() {
  // The first entry is the workspace type, which InstallFileAssoc skips and claims as the default.
  // The other types only join "Open with".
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
  // A trailing empty piece is dropped so that each kept line is written back with exactly one
  // newline.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view line : lines) {
    size_t eq = line.find('=');
    // Every key=value line in every group is filtered, so Default Applications and Added
    // Associations both lose kolu's two entries. Headers and other lines are kept as they are.
    if (eq != std::string_view::npos && !base::TrimSpace(line).starts_with("[")) {
      std::string_view key = base::TrimSpace(line.substr(0, eq));
      std::string kept;
      std::string_view values = line.substr(eq + 1);
      for (size_t i = 0; i < values.size();) {
        size_t j = values.find(';', i);
        if (j == std::string_view::npos) j = values.size();
        std::string_view v = base::TrimSpace(values.substr(i, j - i));
        // Values are trimmed and joined again with ";". For example "x=a.desktop;<kolu entry>;"
        // becomes "x=a.desktop;", and a line holding only kolu's entries is dropped.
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

std::string AddAssociations(std::string_view mimeapps, const Associations& add) {
  std::vector<std::string> out;
  std::vector<std::string_view> lines = base::SplitLines(mimeapps);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // pending collects the ids for each type. order remembers where each type first appeared, so new
  // lines come out in the caller's order.
  std::map<std::string, std::vector<std::string>> pending;
  std::vector<std::string> order;
  for (const auto& [type, ids] : add) {
    if (!pending.contains(type)) order.push_back(type);
    for (const auto& id : ids) pending[type].push_back(id);
  }
  bool in_group = false;
  size_t header = std::string::npos;
  for (std::string_view line : lines) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && t.front() == '[') {
      in_group = t == kAddedGroup;
      if (in_group && header == std::string::npos) header = out.size();
      out.emplace_back(line);
      continue;
    }
    size_t eq = t.find('=');
    // A key already in an Added Associations group gets its missing ids appended and is removed
    // from pending, so only the first such line is merged.
    if (in_group && eq != std::string_view::npos && t.front() != '#') {
      std::string key(base::TrimSpace(t.substr(0, eq)));
      if (auto it = pending.find(key); it != pending.end()) {
        std::vector<std::string> ids = SplitIds(t.substr(eq + 1));
        for (const auto& id : it->second)
          if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
        pending.erase(it);
        out.push_back(key + "=" + JoinIds(ids));
        continue;
      }
    }
    out.emplace_back(line);
  }
  std::vector<std::string> fresh;
  for (const auto& type : order)
    if (auto it = pending.find(type); it != pending.end()) fresh.push_back(type + "=" + JoinIds(it->second));
  // Without the group, one is appended at the end, after a blank line when the last line is not
  // blank. For example "[Default Applications]\nx=a;" plus text/plain gives "x=a;\n\n[Added
  // Associations]\ntext/plain=<ids>".
  if (header == std::string::npos && !fresh.empty()) {
    if (!out.empty() && !base::IsBlank(out.back())) out.emplace_back();
    out.emplace_back(kAddedGroup);
    header = out.size() - 1;
  }
  // New lines go right after the first group header, ahead of its existing keys.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(header == std::string::npos ? out.size() : header + 1),
             fresh.begin(), fresh.end());
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

std::string RemoveAssociations(std::string_view mimeapps, const Associations& remove, bool drop_empty_group) {
  std::vector<std::string_view> lines = base::SplitLines(mimeapps);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<std::string> out;
  bool in_group = false;
  size_t header = std::string::npos;
  bool group_has_keys = false;
  // Closing a group removes its header when dropping was asked for and no key line survived;
  // comment lines under the header stay.
  auto close_group = [&] {
    if (header != std::string::npos && drop_empty_group && !group_has_keys) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(header));
      // The blank line that set the group apart goes with it.
      if (header > 0 && header == out.size() && base::IsBlank(out[header - 1])) out.pop_back();
    }
    header = std::string::npos;
  };
  for (std::string_view line : lines) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && t.front() == '[') {
      // A new header closes the previous Added Associations group first, so each occurrence of the
      // group is judged on its own.
      if (in_group) close_group();
      in_group = t == kAddedGroup;
      if (in_group) {
        header = out.size();
        group_has_keys = false;
      }
      out.emplace_back(line);
      continue;
    }
    size_t eq = t.find('=');
    if (in_group && eq != std::string_view::npos && t.front() != '#') {
      std::string key(base::TrimSpace(t.substr(0, eq)));
      auto it = std::ranges::find_if(remove, [&](const auto& e) { return e.first == key; });
      if (it != remove.end()) {
        std::vector<std::string> ids = SplitIds(t.substr(eq + 1));
        std::erase_if(ids,
                      [&](const std::string& id) { return std::ranges::find(it->second, id) != it->second.end(); });
        // A line left with no ids is dropped entirely.
        if (ids.empty()) continue;
        out.push_back(key + "=" + JoinIds(ids));
        group_has_keys = true;
        continue;
      }
      // A key that is not being removed keeps its group alive.
      group_has_keys = true;
    }
    out.emplace_back(line);
  }
  // The last group is closed after the loop. In that case a header that ends the text also takes
  // the blank line before it.
  if (in_group) close_group();
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

std::string GioDefault(std::string_view gio_mime_output) {
  auto lines = base::SplitLines(gio_mime_output);
  if (lines.empty()) return {};
  std::string_view first = base::TrimSpace(lines.front());
  // Only a first line ending in .desktop is an answer, and its last word is the id: "Default:
  // editor.desktop" gives "editor.desktop".
  if (!first.ends_with(".desktop")) return {};
  size_t sp = first.find_last_of(" \t");
  return std::string(sp == std::string_view::npos ? first : first.substr(sp + 1));
}

bool HasUrlScheme(const UserDirs& dirs) {
  return EntryHoldsMime(dirs.Applications() + "/" + std::string(kUrlDesktopFile), kUrlMimeType);
}

// Both the MIME package file and an app entry listing the workspace type must exist; either one
// alone reads as not installed.
bool HasFileAssociation(const UserDirs& dirs) {
  std::error_code ec;
  return fs::is_regular_file(dirs.MimePackage(), ec) &&
         EntryHoldsMime(dirs.Applications() + "/" + std::string(kAppDesktopFile), kWorkspaceMimeType);
}

bool HasAutostart(const UserDirs& dirs) {
  std::string text = ReadSmall(dirs.Autostart());
  // An entry without Exec, or with Hidden=true, is not an active autostart.
  if (base::IsBlank(EntryValue(text, "Exec"))) return false;
  return EntryValue(text, "Hidden") != "true";
}

bool IsDirInUserPath(std::string_view dir, const std::string& process_path) {
  std::string want;
  // A folder that does not normalise can never be on PATH.
  if (!NormalizePathEntry(dir, want)) return false;
  auto on = [&](std::string_view entry) {
    std::string have;
    return NormalizePathEntry(entry, have) && have == want;
  };
  // Empty PATH pieces, as in "a::b", are tried too, through the same normalisation.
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
  // The executable is resolved before the id is checked, so a bad path fails even for ids that
  // would be rejected anyway.
  auto resolved = ResolveExecutable(exe);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& path = *resolved;
  // The CLI path action adds the executable's folder, e.g. /opt/kolu for /opt/kolu/kolu.
  if (id == kActionCliPath) return AddDirToUserPath(fs::path(path).parent_path().string());
  if (id == kActionUrlScheme) return InstallUrlScheme(path, env);
  if (id == kActionFileAssoc) return InstallFileAssoc(path, env);
  if (id == kActionAutostart) return ToggleAutostart(path, env);
  if (id == kActionContextMenu || id == kActionWebView)
    return Fail(fmt::format("syssetup: {} is not available on linux", id), kNotApplicable);
  return Fail(fmt::format("syssetup: unknown action {}", base::Quote(id)), base::kInvalidArgument);
}

Status UndoAction(std::string_view id, std::string_view exe, const IntegrationEnv& env) {
  // Only the CLI path undo needs the executable, to know which folder to remove; the other undos
  // work from the user folders alone.
  if (id == kActionCliPath) {
    auto resolved = ResolveExecutable(exe);
    if (!resolved) return std::unexpected(resolved.error());
    return RemoveDirFromUserPath(fs::path(*resolved).parent_path().string());
  }
  if (id == kActionUrlScheme) {
    if (auto st = RemoveFile(env.dirs.Applications() + "/" + std::string(kUrlDesktopFile)); !st) return st;
    if (auto st = ClearDefaults(env); !st) return st;
    // Only the desktop database is rebuilt; the URL scheme installs no MIME package.
    RefreshDatabases(env, false);
    return {};
  }
  if (id == kActionFileAssoc) return UndoFileAssoc(env);
  if (id == kActionAutostart) return RemoveFile(env.dirs.Autostart());
  if (id == kActionContextMenu || id == kActionWebView)
    return Fail(fmt::format("syssetup: {} is not available on linux", id), kNotApplicable);
  return Fail(fmt::format("syssetup: unknown action {}", base::Quote(id)), base::kInvalidArgument);
}

}  // namespace kolu::syssetup
