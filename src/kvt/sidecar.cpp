/*
 * Keeps one folder per tool under a sidecars root, which is KOLU_SIDECAR_ROOT if set and otherwise
 * $HOME/.kolu/sidecars. SanitizeTool cleans the name and SidecarDir joins it to the root.
 * GuardSidecar then checks the path both as written and as resolved through links, so nothing
 * escapes the root or lands in a peer tool home. Prepare creates the folder with mode 0700 and
 * writes an observer-mode marker; StatusOf and List report on folders without changing them.
 * Launch prepares the folder and then runs a command inside it with the parent environment plus
 * the SidecarEnv variables. RunSidecar parses the command line words and prints JSON.
 */
#include "kvt/sidecar.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/text.h"
#include "kvt/kvt.h"
#include "procutil/run.h"
#include "sdk/pathguard/pathguard.h"
#include "sdk/wire/endpoint.h"

// The parent process environment, copied into each launched command.
extern char** environ;

namespace kolu::kvt::sidecar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using sdk::pathguard::CleanPath;
using sdk::pathguard::PathWithin;

namespace {

constexpr std::string_view kEscape = "sidecar path escapes kolu sidecars root";
constexpr std::string_view kPeer = "refusing to write a peer tool home";
constexpr std::string_view kMarker = "observer-mode.json";
// Folders under $HOME that sidecar paths must never fall inside.
constexpr const char* kPeerHomes[] = {".cursor", ".brisel", ".grok", ".vscode", ".claude", ".codex", ".gemini"};

// An unset or empty HOME is a failure.
Result<std::string> Home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return Fail("sidecar: $HOME is not defined", std::string(base::kNotFound));
  return std::string(h);
}

// Without HOME there is nothing to compare against, so this returns false.
bool UnderPeerHome(const std::string& path) {
  auto home = Home();
  if (!home) return false;
  for (const char* p : kPeerHomes)
    if (PathWithin((fs::path(*home) / p).string(), path)) return true;
  return false;
}

// fs::canonical follows every link and requires the path to exist, so a missing path returns
// false.
bool Resolve(const std::string& p, std::string& out) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return false;
  out = r.string();
  return true;
}

// lstat does not follow the final link, so this sees the link itself.
bool IsLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A dangling link still counts as existing here, because lstat does not follow it.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The path may match either the resolved root or the root as given, which matters when the root
// itself sits behind a link.
Status CheckTarget(const std::string& root, const std::string& real_root, const std::string& path) {
  if (PathWithin(real_root, path) || PathWithin(root, path)) {
    if (UnderPeerHome(path)) return Fail(std::string(kPeer));
    return {};
  }
  return Fail(std::string(kEscape));
}

// The check is lexical only; nothing is resolved.
bool StateUnder(const std::string& root, const std::string& folder) {
  return PathWithin(root, folder) && !UnderPeerHome(folder);
}

// Exists follows links through stat. ObserverMode requires the marker to be a regular file that is
// not a link, and that file must also pass GuardSidecar.
SidecarInfo InfoFor(const std::string& name, const std::string& folder, const std::string& root) {
  SidecarInfo info;
  info.Tool = name;
  info.Path = folder;
  struct stat st {};
  info.Exists = ::stat(folder.c_str(), &st) == 0;
  std::string marker = (fs::path(folder) / kMarker).string();
  struct stat ms {};
  info.ObserverMode =
      ::lstat(marker.c_str(), &ms) == 0 && S_ISREG(ms.st_mode) && GuardSidecar(root, marker).has_value();
  info.StateUnderKoluSidecars = StateUnder(root, folder);
  return info;
}

Result<std::pair<std::string, std::string>> SidecarDir(std::string_view name) {
  auto tool = SanitizeTool(name);
  if (!tool) return std::unexpected(tool.error());
  auto root = SidecarsRoot();
  if (!root) return std::unexpected(root.error());
  return std::pair{*tool, (fs::path(*root) / *tool).string()};
}

}  // namespace

// A set but blank KOLU_SIDECAR_ROOT is ignored; a non-blank value is trimmed and cleaned.
Result<std::string> SidecarsRoot() {
  const char* v = std::getenv("KOLU_SIDECAR_ROOT");
  if (v && !base::TrimSpace(v).empty()) return CleanPath(base::TrimSpace(v));
  auto home = Home();
  if (!home) return std::unexpected(home.error());
  return (fs::path(*home) / ".kolu" / "sidecars").string();
}

// "..", '/' and '\' are refused before mapping. Input is decoded as UTF-8, so a character of
// several bytes becomes a single '_'. For example, "my tool!" becomes "my_tool_". The checks after
// mapping refuse results such as "." that pass the first test.
Result<std::string> SanitizeTool(std::string_view name) {
  std::string t(base::TrimSpace(name));
  auto bad = [] { return Fail("invalid sidecar tool name"); };
  if (t.empty() || t.find("..") != std::string::npos || t.find_first_of("/\\") != std::string::npos) return bad();
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    size_t len = 0;
    char32_t c = base::DecodeUTF8(t, i, len);
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    out += ok ? static_cast<char>(c) : '_';
    i += len;
  }
  if (out.empty() || out == "." || out == ".." || out.find("..") != std::string::npos) return bad();
  return out;
}

// First a lexical check against the root and the peer homes. A link target must then resolve, and
// the resolved path must stay inside. Finally the target is resolved, or its parent is when the
// target is missing, and the result is judged with the file name appended. This way a missing
// entry under a linked parent is still checked. If neither exists, there is nothing to resolve and
// the path passes.
Status GuardSidecar(const std::string& root, const std::string& target) {
  if (!PathWithin(root, target)) return Fail(std::string(kEscape));
  if (UnderPeerHome(target)) return Fail(std::string(kPeer));
  std::string real_root;
  if (!Resolve(root, real_root)) real_root = root;
  if (IsLink(target)) {
    std::string resolved;
    if (!Resolve(target, resolved)) return Fail(std::string(kEscape));
    if (auto st = CheckTarget(root, real_root, resolved); !st) return st;
  }
  bool target_exists = Exists(target);
  std::string probe = target_exists ? target : fs::path(target).parent_path().string();
  std::string resolved;
  if (Exists(probe) && Resolve(probe, resolved)) {
    std::string judged = target_exists ? resolved : (fs::path(resolved) / fs::path(target).filename()).string();
    return CheckTarget(root, real_root, judged);
  }
  return {};
}

// The guard runs before the folder is created and again after, when the folder exists and resolves
// on its own. The marker is written only when lstat reports it missing; a marker that already
// exists is left as it is.
Result<SidecarInfo> Prepare(std::string_view name) {
  auto dir = SidecarDir(name);
  if (!dir) return std::unexpected(dir.error());
  auto root = SidecarsRoot();
  if (!root) return std::unexpected(root.error());
  const auto& [tool, folder] = *dir;
  if (auto st = GuardSidecar(*root, folder); !st) return std::unexpected(st.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", folder, ec.message()));
  ::chmod(folder.c_str(), 0700);
  if (auto st = GuardSidecar(*root, folder); !st) return std::unexpected(st.error());
  std::string marker = (fs::path(folder) / kMarker).string();
  if (auto st = GuardSidecar(*root, marker); !st) return std::unexpected(st.error());
  struct stat ms {};
  if (::lstat(marker.c_str(), &ms) != 0 && errno == ENOENT) {
    // ordered_json keeps the keys in insertion order in the written marker.
    ordered_json m;
    m["isolate"] = true;
    m["note"] = "kolu observes only. Do not write peer tool homes.";
    m["observer_mode"] = true;
    m["tool"] = tool;
    std::string text = base::EncodeJSON(m, base::JsonStyle{.indent = 2, .escape_html = true, .trailing_newline = true});
    if (auto st = sdk::wire::WritePrivateFile(marker, text); !st) return std::unexpected(st.error());
  }
  return InfoFor(tool, folder, *root);
}

Result<SidecarInfo> StatusOf(std::string_view name) {
  auto dir = SidecarDir(name);
  if (!dir) return std::unexpected(dir.error());
  auto root = SidecarsRoot();
  if (!root) return std::unexpected(root.error());
  return InfoFor(dir->first, dir->second, *root);
}

// A missing root gives an empty list. The entries are real, non-hidden directories, sorted by
// name. An iteration error ends the scan, and the names gathered so far are still reported.
Result<std::vector<SidecarInfo>> List() {
  auto root = SidecarsRoot();
  if (!root) return std::unexpected(root.error());
  std::vector<SidecarInfo> out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(fmt::format("open {}: {}", *root, ec.message()));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // is_directory follows links, so is_symlink is checked as well to leave linked folders out.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    std::string n = it->path().filename().string();
    if (n.starts_with(".")) continue;
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out.push_back(InfoFor(n, (fs::path(*root) / n).string(), *root));
  return out;
}

// The prefix is the name upper-cased with '.' and '-' turned into '_'; other characters are kept.
// Flags are "1"/"0" when NumericFlags is set and "true"/"false" otherwise. A tool named brisel, in
// any case, also gets BRISEL_HOME and BRISEL_CONFIG_DIR set to the folder.
std::map<std::string, std::string> SidecarEnv(std::string_view name, const std::string& folder,
                                              const LaunchOptions& o) {
  std::string p = "KVT_SIDE_";
  for (char c : name) {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    p += (u == '.' || u == '-') ? '_' : u;
  }
  std::string t = o.NumericFlags ? "1" : "true", f = o.NumericFlags ? "0" : "false";
  std::map<std::string, std::string> env = {
      {p + "_ROOT", folder},
      {p + "_OBSERVER", o.Observer ? t : f},
      {p + "_ISOLATE", o.Isolate ? t : f},
      {"KVT_SIDE_OBSERVER_MODE", o.Observer ? t : f},
      {"KVT_SIDE_ISOLATE", o.Isolate ? t : f},
  };
  if (base::ToLowerASCII(name) == "brisel") {
    env["BRISEL_HOME"] = folder;
    env["BRISEL_CONFIG_DIR"] = folder;
  }
  return env;
}

std::pair<LaunchResult, Status> Launch(std::string_view name, const LaunchOptions& opts) {
  auto info = Prepare(name);
  if (!info) return {LaunchResult{}, std::unexpected(info.error())};
  LaunchResult r;
  r.OK = r.Prepared = true;
  r.Tool = info->Tool;
  r.Path = info->Path;
  r.StateUnderKoluSidecars = info->StateUnderKoluSidecars;
  r.Env = SidecarEnv(info->Tool, info->Path, opts);
  // With no command, success is returned without checking that the state lies under the root.
  if (opts.Command.empty()) {
    r.Note = "No command given. Directory is ready.";
    return {r, {}};
  }
  if (!r.StateUnderKoluSidecars) return {LaunchResult{}, Fail("refusing to launch outside kolu sidecars")};
  // A zero or negative timeout means 60 seconds, and any timeout is raised to at least 1
  // millisecond.
  auto timeout = opts.LaunchTimeout > std::chrono::nanoseconds::zero() ? opts.LaunchTimeout : std::chrono::seconds(60);
  timeout = std::max<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(1));
  procutil::Options po;
  po.Path = opts.Command[0];
  po.Args.assign(opts.Command.begin() + 1, opts.Command.end());
  po.Dir = r.Path;
  // The child's environment is the parent's entries followed by the sidecar variables.
  for (char** e = environ; e && *e; ++e) po.Env.emplace_back(*e);
  for (const auto& [k, v] : r.Env) po.Env.push_back(k + "=" + v);
  po.Timeout = timeout;
  // Captured output is capped at 1 MiB.
  po.MaxOutputBytes = 1'048'576;
  procutil::Outcome out = procutil::Run({}, po);
  if (!out.status) return {LaunchResult{}, std::unexpected(out.status.error())};
  if (out.result.TimedOut) return {LaunchResult{}, Fail("context deadline exceeded")};
  // A non-zero exit returns the filled result, with OK still true, together with a failing status.
  // A run failure or a timeout returns an empty result.
  if (out.result.ExitCode != 0) {
    r.ExitCode = out.result.ExitCode;
    return {r, Fail("sidecar launch exited " + std::to_string(out.result.ExitCode))};
  }
  return {r, {}};
}

namespace {

ordered_json InfoJSON(const SidecarInfo& i) {
  ordered_json o;
  o["tool"] = i.Tool;
  o["path"] = i.Path;
  o["exists"] = i.Exists;
  o["observer_mode"] = i.ObserverMode;
  o["state_under_kolu_sidecars"] = i.StateUnderKoluSidecars;
  return o;
}

std::string Pretty(const ordered_json& o, int indent) {
  return base::EncodeJSON(o, base::JsonStyle{.indent = indent, .escape_html = true, .trailing_newline = true});
}

}  // namespace

std::string EncodeInfo(const SidecarInfo& info, int indent) { return Pretty(InfoJSON(info), indent); }

// env, exit_code and note are left out when they are empty or zero.
std::string EncodeLaunch(const LaunchResult& r, int indent) {
  ordered_json o;
  o["ok"] = r.OK;
  o["prepared"] = r.Prepared;
  o["tool"] = r.Tool;
  o["path"] = r.Path;
  o["state_under_kolu_sidecars"] = r.StateUnderKoluSidecars;
  if (!r.Env.empty()) {
    ordered_json env = ordered_json::object();
    for (const auto& [k, v] : r.Env) env[k] = v;
    o["env"] = env;
  }
  if (r.ExitCode != 0) o["exit_code"] = r.ExitCode;
  if (!r.Note.empty()) o["note"] = r.Note;
  return Pretty(o, indent);
}

}  // namespace kolu::kvt::sidecar

namespace kolu::kvt {

using namespace sidecar;

// Usage errors return 2 and operation failures return 1; output goes to out as JSON.
int RunSidecar(const Globals&, const std::vector<std::string>& w, std::ostream& out, std::ostream& err) {
  if (w.empty()) {
    err << "sidecar requires list|env|status|prepare|launch\n";
    return 2;
  }
  const std::string& sub = w[0];
  auto fail = [&](const Error& e) {
    err << e.Message() << '\n';
    return 1;
  };
  auto print_list = [&]() {
    auto list = List();
    if (!list) return fail(list.error());
    ordered_json o;
    o["ok"] = true;
    o["sidecars"] = ordered_json::array();
    // Each entry is encoded with indent 0 and parsed back, so it is embedded as an object rather
    // than as a string.
    for (const auto& i : *list) o["sidecars"].push_back(nlohmann::ordered_json::parse(EncodeInfo(i, 0)));
    out << base::EncodeJSON(o, base::JsonStyle{.indent = 2, .escape_html = true, .trailing_newline = true});
    return 0;
  };
  if (sub == "list") return print_list();
  if (sub == "status") {
    // status with no tool lists every sidecar, the same as list.
    if (w.size() < 2) return print_list();
    auto info = StatusOf(w[1]);
    if (!info) return fail(info.error());
    out << EncodeInfo(*info, 2);
    return 0;
  }
  if (sub == "prepare") {
    if (w.size() < 2) {
      err << "sidecar prepare requires <tool>\n";
      return 2;
    }
    auto info = Prepare(w[1]);
    if (!info) return fail(info.error());
    out << EncodeInfo(*info, 2);
    return 0;
  }
  if (sub == "env") {
    if (w.size() < 2) {
      err << "sidecar env requires <tool>\n";
      return 2;
    }
    ordered_json o = ordered_json::object();
    // The folder is passed as empty, so the _ROOT variable is printed as an empty string.
    for (const auto& [k, v] : SidecarEnv(w[1], "", LaunchOptions{})) o[k] = v;
    out << base::EncodeJSON(o, base::JsonStyle{.indent = 2, .escape_html = true, .trailing_newline = true});
    return 0;
  }
  if (sub == "launch") {
    LaunchOptions opts;
    opts.LaunchTimeout = std::chrono::seconds(60);
    std::string name;
    // Only the exact flag forms are accepted. A numeric form switches every flag value to "1"/"0".
    // "--" starts the command. The first non-flag word is the tool, and the next non-flag word
    // starts the command, which then takes every remaining word, flags included.
    for (size_t i = 1; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "--observer-mode=true" || a == "--observer-mode=false") {
        opts.Observer = a.ends_with("true");
      } else if (a == "--observer-mode=1" || a == "--observer-mode=0") {
        opts.Observer = a.ends_with("1");
        opts.NumericFlags = true;
      } else if (a == "--isolate=true" || a == "--isolate=false") {
        opts.Isolate = a.ends_with("true");
      } else if (a == "--isolate=1" || a == "--isolate=0") {
        opts.Isolate = a.ends_with("1");
        opts.NumericFlags = true;
      } else if (a == "--") {
        opts.Command.assign(w.begin() + static_cast<long>(i) + 1, w.end());
        break;
      } else if (a.starts_with("-")) {
        err << "unknown sidecar flag " << a << '\n';
        return 2;
      } else if (name.empty()) {
        // An empty word is skipped and not taken as the tool name.
        if (!a.empty()) name = a;
      } else {
        opts.Command.assign(w.begin() + static_cast<long>(i), w.end());
        break;
      }
    }
    if (name.empty()) {
      err << "sidecar launch requires <tool>\n";
      return 2;
    }
    auto [result, st] = Launch(name, opts);
    // The result is printed even when the launch failed, so the exit code is shown.
    out << EncodeLaunch(result, 2);
    if (!st) return fail(st.error());
    return 0;
  }
  err << "unknown sidecar command " << sub << '\n';
  return 2;
}

}  // namespace kolu::kvt
