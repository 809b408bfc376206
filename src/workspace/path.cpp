#include "workspace/path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"

namespace kolu::workspace {
namespace {

namespace fs = std::filesystem;

bool IsASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string HomeFolder() {
  // HOME wins when set and non-empty; the password database is the fallback, and an empty answer
  // means no home folder.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Backslashes separate only in the paths of Windows hosts.
bool UsesBackslashSeparators(std::string_view s) { return IsWindowsStyle(s) || s.starts_with("\\\\"); }

std::string ForwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string FoldCase(std::string_view s) { return base::LowerUnicodeKeepingInvalid(s); }

bool Exists(const std::string& p, bool follow_links) {
  struct stat st;
  // With follow_links false a dangling symbolic link still counts as existing, since lstat looks
  // at the link itself.
  return (follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0;
}

std::string ResolveLinks(const std::string& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(p), ec);
  if (ec) return p;
  return resolved.string();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // A '%' needs two characters after it, so "a%2" fails here instead of reading past the end.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Example: "%2B" gives 2*16+11 = 43, '+'. Any byte can come out, NUL included, so callers
    // check the decoded text.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

bool IsWindowsStyle(std::string_view path) { return path.size() >= 2 && path[1] == ':' && IsASCIILetter(path[0]); }

bool HasInvalidPathChars(std::string_view path) {
  return path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

std::string ExpandTilde(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const std::string home = HomeFolder();
  if (home.empty()) return std::string(path);
  return home + std::string(path.substr(1));
}

std::string CleanSlashPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running up to i == size, with slash clamped to size, reads the last (possibly empty) segment.
  // Empty and "." segments drop, which removes doubled and trailing slashes.
  while (i <= path.size()) {
    const size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Example: "/srv//app/../web" reads srv, app, .., web, and the ".." pops app, giving
      // "/srv/web". Under the root a ".." with nothing to pop is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);  // a relative path keeps its leading ".."
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string CanonicalPath(std::string_view input) {
  const std::string_view trimmed = base::TrimSpace(input);
  if (trimmed.empty()) return {};
  // Tilde expansion runs before backslash conversion and touches only "~" and "~/", so "~x" stays
  // a relative name.
  std::string s = ExpandTilde(trimmed);
  if (UsesBackslashSeparators(s)) s = ForwardSlashes(std::move(s));

  if (s.starts_with("//")) {  // network path
    // Example: "//server//share/" cleans "/server//share/" to "/server/share" and gets its second
    // slash back; a bare "//" cleans to "/" and is returned as "//".
    const std::string cleaned = CleanSlashPath("/" + s.substr(2));
    return cleaned == "/" ? "//" : "/" + cleaned;
  }
  if (IsWindowsStyle(s)) {
    const std::string drive = ToUpperASCII(s.substr(0, 2));
    std::string_view rest = std::string_view(s).substr(2);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // The rest of a drive path is always cleaned as rooted, so "c:tmp" becomes "C:/tmp", "C:"
    // becomes "C:/", and ".." cannot climb above the drive.
    const std::string cleaned = CleanSlashPath("/" + std::string(rest));
    return cleaned == "/" ? drive + "/" : drive + cleaned;
  }
  if (!s.starts_with('/')) {
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(s), ec);
    // The absolute form goes through CanonicalPath again; if it cannot be formed, the relative
    // text is only cleaned and stays relative.
    if (!ec && abs.is_absolute()) return CanonicalPath(abs.string());
  }
  return CleanSlashPath(s);
}

FileURI ParseFileURI(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.size() < 7 || base::ToLowerASCII(trimmed.substr(0, 7)) != "file://") return {};
  std::string_view rest = trimmed.substr(7);
  // Query and fragment are not part of the path.
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  rest = rest.substr(0, std::min(rest.find('?'), rest.size()));
  const size_t slash = rest.find('/');
  const std::string_view raw_host = rest.substr(0, slash);
  const std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string host, path;
  if (!PercentDecode(raw_host, host) || !PercentDecode(raw_path, path)) return {};
  // A decoded NUL, CR or LF names no folder: a link with no usable path.
  if (HasInvalidPathChars(host) || HasInvalidPathChars(path)) return {"", true};
  if (!host.empty() && base::ToLowerASCII(host) != "localhost") {
    if (host.size() == 2 && IsWindowsStyle(host)) {
      path = host + path;
    } else {
      path = "//" + host + path;
    }
  }
  if (path.size() >= 3 && path[0] == '/' && IsASCIILetter(path[1]) && path[2] == ':') path.erase(0, 1);
  return {std::move(path), true};
}

std::string CanonicalWorkspaceDirectory(std::string_view input) {
  // This checks the raw text only. A NUL, CR or LF that comes from decoding a link arrives as an
  // empty path, and CanonicalPath turns that into the empty answer.
  if (HasInvalidPathChars(input)) return {};
  const FileURI uri = ParseFileURI(input);
  const std::string canonical = CanonicalPath(uri.IsFileURI ? std::string_view(uri.Path) : input);
  if (canonical.empty()) return {};

  // Walk up to the longest existing prefix; keep the missing tail to re-attach.
  fs::path existing(canonical);
  std::vector<fs::path> missing;
  while (!Exists(existing.string(), false)) {
    const fs::path parent = existing.parent_path();
    if (parent == existing) break;
    missing.insert(missing.begin(), existing.filename());
    existing = parent;
  }
  fs::path result(ResolveLinks(existing.string()));
  // Example: with link pointing at real, ".../link/inner/new1/new2" stops at ".../link/inner",
  // which resolves to ".../real/inner", and then new1/new2 is appended.
  for (const auto& part : missing) result /= part;
  const std::string out = CanonicalPath(result.lexically_normal().string());
  return out.empty() ? canonical : out;
}

PathValidation ValidatePath(std::string_view input) {
  if (base::TrimSpace(input).empty()) return {false, "", "empty"};
  if (HasInvalidPathChars(input)) return {false, "", "invalid"};
  const std::string canonical = CanonicalPath(input);
  if (canonical.empty()) return {false, "", "empty"};
  struct stat st;
  // stat follows links, so a link to a folder passes; the canonical path is reported even for a
  // missing path or a file.
  if (::stat(canonical.c_str(), &st) != 0) return {false, canonical, "not_found"};
  if (!S_ISDIR(st.st_mode)) return {false, canonical, "not_directory"};
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::path(canonical), ec);
  if (!ec) {
    if (std::string c = CanonicalPath(resolved.string()); !c.empty()) return {true, c, ""};
  }
  return {true, canonical, ""};
}

bool EqualPath(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Case folding applies only when both are drive paths or both are network paths; POSIX paths
  // stay case-sensitive.
  if (!(IsWindowsStyle(a) && IsWindowsStyle(b)) && !(a.starts_with("//") && b.starts_with("//"))) {
    return false;
  }
  return FoldCase(a) == FoldCase(b);
}

}  // namespace kolu::workspace
