/*
 * Finds the shells a terminal tab can offer, builds the environment each shell starts with, widens
 * PATH, and quotes dropped paths for the shell that receives them. Discovery reads everything
 * through a ProfileSources (variable lookup, /etc/shells text, file check). MachineSources fills
 * it from the real process and filesystem, tests pass their own, and DiscoverProfiles keeps one
 * result per process. BuildEnv and PlatformExtraEnvFrom depend only on their arguments;
 * PlatformExtraEnv reads PATH, HOME and /proc/self/exe and hands them to PlatformExtraEnvFrom.
 * ShellQuotePaths picks PowerShell, fish or POSIX quoting from the profile ID.
 */
#include "terminal/profiles.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/text.h"

namespace kolu::terminal {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

// base_name is compared with a path's last component; id is the profile ID and the key that keeps
// one profile per shell; kind is the family (pwsh maps to "powershell").
struct KnownShell {
  std::string_view base_name;
  std::string_view id;
  std::string_view name;
  std::string_view kind;
};

// The order here, not the order in /etc/shells, decides the order in which listed shells follow
// the login shell.
constexpr KnownShell kShells[] = {
    {"bash", "bash", "Bash", "bash"},
    {"zsh", "zsh", "Zsh", "zsh"},
    {"fish", "fish", "Fish", "fish"},
    {"sh", "sh", "POSIX shell", "sh"},
    {"pwsh", "pwsh", "PowerShell", "powershell"},
};

const KnownShell* ShellFor(std::string_view path) {
  // Only the text after the last '/' is compared, and exactly, so "/usr/local/bin/zsh" matches but
  // "zsh5" does not. The result points into kShells, so callers may compare pointers.
  std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  for (const auto& s : kShells) {
    if (s.base_name == base) return &s;
  }
  return nullptr;
}

bool HasEnvControlChars(std::string_view s) {
  // The explicit length 3 is needed: built from the literal alone, the view would stop at the
  // leading NUL and be empty.
  return s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// Removes the bytes instead of refusing the value, so "ws\n1" becomes "ws1".
std::string StripEnvControl(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\0' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to a shell binary counts; a directory or an empty path does
  // not.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

ProfileSources MachineSources() {
  ProfileSources s;
  s.getenv = [](std::string_view name) -> std::optional<std::string> {
    // An unset variable gives nullopt, unlike one set to an empty value.
    const char* v = ::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  // If the file cannot be opened, etc_shells stays empty and only $SHELL can yield a profile.
  if (FILE* f = ::fopen("/etc/shells", "r")) {
    char buf[4096];
    // The cap is checked on the size before each append, so the text can pass 256 KiB by less than
    // one buffer.
    size_t n;
    // /etc/shells is a short list; cap what we read.
    while ((n = ::fread(buf, 1, sizeof buf, f)) > 0 && s.etc_shells.size() < 256 * 1024) s.etc_shells.append(buf, n);
    ::fclose(f);
  }
  s.file_exists = FileExists;
  return s;
}

// Each quote becomes '\'' (close, escaped quote, reopen): "it's" gives 'it'\''s'.
std::string SingleQuotePOSIX(std::string_view p) {
  std::string out = "'";
  for (char c : p) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

bool HasASCIIControlChar(std::string_view s) {
  // Tab and DEL count too; bytes of 0x80 and above pass, so UTF-8 paths are kept.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::vector<ShellProfile> DiscoverProfilesFrom(const ProfileSources& sources) {
  // A missing lookup function and an unset variable both read as an empty string.
  auto env = [&](std::string_view name) -> std::string {
    if (!sources.getenv) return {};
    auto v = sources.getenv(name);
    return v ? *v : std::string();
  };
  auto exists = [&](const std::string& p) { return sources.file_exists && sources.file_exists(p); };

  std::vector<ShellProfile> out;
  std::set<std::string> used_ids;
  auto add = [&](const std::string& path) {
    const KnownShell* known = ShellFor(path);
    // Unknown names, already used IDs and missing files are skipped, so the first path seen for a
    // shell wins; the login shell, added first, blocks later entries of its own shell.
    if (!known || used_ids.count(std::string(known->id)) || !exists(path)) return;
    used_ids.insert(std::string(known->id));
    out.push_back(
        ShellProfile{std::string(known->id), std::string(known->name), {path}, false, std::string(known->kind)});
  };

  std::string login = std::string(TrimSpace(env("SHELL")));
  if (!login.empty()) add(login);
  // /etc/shells: one absolute path a line, "#" comments. Prefer /usr/bin over
  // /bin when both are listed: they are the same file on merged-/usr systems.
  std::vector<std::string> listed;
  size_t start = 0;
  const std::string& text = sources.etc_shells;
  // A last line without '\n' is still read because end falls back to the text size.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line(TrimSpace(std::string_view(text).substr(start, end - start)));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] != '/') continue;
    listed.push_back(line);
  }
  // Outer loop over kShells, inner over listed lines: with "/bin/sh" listed before "/bin/bash",
  // bash still comes first; for one shell the earliest listed path wins.
  for (const auto& known : kShells) {
    for (const auto& path : listed) {
      if (ShellFor(path) == &known) add(path);
    }
  }

  // Lowercased exact match, so "BASH" picks bash; an empty or unmatched value leaves index 0, the
  // first profile. No default is set when nothing was found.
  if (!out.empty()) {
    std::string wanted = ToLowerASCII(TrimSpace(env("KOLU_DEFAULT_SHELL_PROFILE")));
    size_t chosen = 0;
    if (!wanted.empty()) {
      for (size_t i = 0; i < out.size(); ++i) {
        if (ToLowerASCII(out[i].ID) == wanted) {
          chosen = i;
          break;
        }
      }
    }
    out[chosen].IsDefault = true;
  }
  return out;
}

std::vector<ShellProfile> DiscoverProfiles() {
  static std::once_flag once;
  static std::vector<ShellProfile> cached;
  // call_once makes concurrent first calls run discovery once; each caller gets a copy of the
  // cached vector.
  std::call_once(once, [] { cached = DiscoverProfilesFrom(MachineSources()); });
  return cached;
}

std::vector<ShellProfile> DiscoverProfilesFast() { return DiscoverProfilesFrom(MachineSources()); }

std::vector<std::string> BuildEnv(std::string_view workspace_id, std::string_view surface_id, std::string_view pane_id,
                                  std::string_view sdk_socket, const std::vector<std::string>& base) {
  std::vector<std::string> own = {
      "KOLU_WORKSPACE_ID=" + StripEnvControl(workspace_id),
      "KOLU_SURFACE_ID=" + StripEnvControl(surface_id),
      "KOLU_PANE_ID=" + StripEnvControl(pane_id),
  };
  std::string socket = StripEnvControl(sdk_socket);
  if (!socket.empty()) own.push_back("KOLU_SDK_SOCKET=" + socket);
  own.push_back("TERM=xterm-256color");
  own.push_back("COLORTERM=truecolor");
  own.push_back("KOLU_TERM=ghostty-vt");
  // Names Kolu sets itself; base entries with these names are dropped so they cannot override
  // them.
  std::set<std::string> own_names;
  for (const auto& e : own) own_names.insert(e.substr(0, e.find('=')));

  std::vector<std::string> out;
  std::set<std::string> kept;
  // First occurrence of a name wins, and names compare case-sensitively, so "Path" and "PATH" both
  // stay.
  for (const auto& entry : base) {
    size_t eq = entry.find('=');
    // Drops "NOEQUALS" and entries with an empty name such as "=C:=C:\".
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    if (HasEnvControlChars(entry)) continue;
    if (own_names.count(name) || kept.count(name)) continue;
    kept.insert(name);
    out.push_back(entry);
  }
  // Own entries go last, after every surviving base entry.
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

std::vector<std::string> PlatformExtraEnvFrom(std::string_view path_value, std::string_view program_dir,
                                              std::string_view home,
                                              const std::function<bool(const std::string&)>& is_dir) {
  std::vector<std::string> list;
  // Strips surrounding quotes, trims, normalizes, then drops trailing slashes except a lone "/".
  // Example: "/usr/bin/" normalizes to "/usr/bin", a repeat of an earlier entry, and is skipped.
  auto add = [&](std::string_view raw) {
    std::string_view e = raw;
    while (!e.empty() && e.front() == '"') e.remove_prefix(1);
    while (!e.empty() && e.back() == '"') e.remove_suffix(1);
    e = TrimSpace(e);
    if (e.empty()) return;
    std::string clean = std::filesystem::path(std::string(e)).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    for (const auto& have : list) {
      if (have == clean) return;
    }
    list.push_back(clean);
  };
  size_t start = 0;
  // "<=" visits the empty segment after a trailing ':'; add discards empty segments.
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    add(path_value.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> extra;
  // The program's folder and the per-user folders come after every existing PATH entry, so they
  // never shadow them, and each is kept only if is_dir confirms it.
  if (!program_dir.empty()) extra.emplace_back(program_dir);
  if (!TrimSpace(home).empty()) {
    std::string h(TrimSpace(home));
    for (const char* sub : {"/.brisel/bin", "/.local/bin", "/go/bin", "/.cargo/bin"}) extra.push_back(h + sub);
  }
  for (const auto& dir : extra) {
    if (is_dir && is_dir(dir)) add(dir);
  }
  if (list.empty()) return {};
  std::string joined = "PATH=";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) joined.push_back(':');
    joined += list[i];
  }
  return {joined};
}

std::vector<std::string> PlatformExtraEnv() {
  const char* path = ::getenv("PATH");
  const char* home = ::getenv("HOME");
  std::error_code ec;
  // On failure program_dir stays empty and is skipped.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string program_dir = ec ? std::string() : exe.parent_path().string();
  return PlatformExtraEnvFrom(path ? path : "", program_dir, home ? home : "", [](const std::string& d) {
    std::error_code e;
    // The error_code overload returns false for a missing folder instead of throwing.
    return std::filesystem::is_directory(d, e);
  });
}

std::string ShellQuotePaths(const std::vector<std::string>& paths, std::string_view profile_id) {
  std::string id = ToLowerASCII(TrimSpace(profile_id));
  // "pwsh" must match exactly, "powershell" and "fish" anywhere in the ID; any other ID, such as
  // "cmd", gets POSIX quoting.
  bool powershell = id.find("powershell") != std::string::npos || id == "pwsh";
  bool fish = id.find("fish") != std::string::npos;
  std::string out;
  for (const auto& raw : paths) {
    std::string_view p = TrimSpace(raw);
    // A blank or control-character path is dropped on its own; the others are still joined.
    if (p.empty() || HasASCIIControlChar(p)) continue;
    std::string quoted;
    if (powershell) {
      quoted = "'";
      for (char c : p) {
        quoted.push_back(c);
        // PowerShell doubles a quote: "it's" gives 'it''s'.
        if (c == '\'') quoted.push_back('\'');
      }
      quoted.push_back('\'');
    } else if (fish) {
      // Inside fish's single quotes a backslash escapes a quote or a
      // backslash, so both are escaped ("a\" would otherwise run on).
      quoted = "'";
      for (char c : p) {
        // Example: "/tmp/dir\" gives '/tmp/dir\\'.
        if (c == '\'' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      quoted.push_back('\'');
    } else {
      // POSIX shells: always single quotes, which leave nothing for the
      // shell to expand.
      quoted = SingleQuotePOSIX(p);
    }
    // Joins with single spaces; an empty list gives "".
    if (!out.empty()) out.push_back(' ');
    out += quoted;
  }
  return out;
}

}  // namespace kolu::terminal
