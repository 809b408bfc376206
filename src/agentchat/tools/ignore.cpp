/*
 * Matches workspace-relative paths against .koluignore patterns and against the glob dialects of
 * the file tools, all built on fnmatch through ShellMatch. Backslashes become slashes before any
 * comparison. LoadIgnorePatterns yields the trimmed lines that are not comments. IsIgnored first
 * applies the fixed .git and node_modules rule, then tries each pattern as a folder, a GlobMatch,
 * or a match on any single segment. GlobMatch, MatchSimple and GlobMatchPath differ in whether "*"
 * crosses "/" and in how "**" is handled.
 */
#include "agentchat/tools/ignore.h"

#include <fnmatch.h>

#include "agentchat/store/containment.h"
#include "base/file_read.h"
#include "base/text.h"

namespace kolu::agentchat {
namespace {

constexpr size_t kIgnoreFileMaxBytes = 1 << 20;

std::string Slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Empty segments are dropped, so "a//b/" gives {"a", "b"}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// With no slash this returns the whole path; "dir/" gives an empty string.
std::string_view LastSegment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Each "[" needs a later "]". A leading "!" or "^" and a "]" right after it count as members, so
// "[]]" is well formed but "[]" and "a[b" are not.
bool WellFormed(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    size_t j = i + 1;
    if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
    if (j < pattern.size() && pattern[j] == ']') ++j;
    while (j < pattern.size() && pattern[j] != ']') ++j;
    if (j >= pattern.size()) return false;
    i = j;
  }
  return true;
}

// No segment contains "/", so the separator flag makes no difference here.
bool AnySegment(std::string_view pattern, std::string_view path) {
  for (auto seg : Segments(path))
    if (ShellMatch(pattern, seg, false)) return true;
  return false;
}

}  // namespace

// FNM_PATHNAME is set only on request, which keeps "*" and "?" from crossing "/".
bool ShellMatch(std::string_view pattern, std::string_view text, bool slash_is_separator) {
  if (!WellFormed(pattern)) return false;
  const int flags = FNM_NOESCAPE | (slash_is_separator ? FNM_PATHNAME : 0);
  return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), flags) == 0;
}

// A blank root or an unreadable file gives an empty list; blank lines and lines starting with "#"
// are skipped.
std::vector<std::string> LoadIgnorePatterns(std::string_view root) {
  std::vector<std::string> out;
  const std::string_view r = base::TrimSpace(root);
  if (r.empty()) return out;
  auto data = base::ReadRegularFile(std::string(r) + "/.koluignore", kIgnoreFileMaxBytes);
  if (!data) return out;
  std::string_view text = *data;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    if (!line.empty() && line[0] != '#') out.push_back(Slashes(line));
    start = end + 1;
  }
  return out;
}

bool GlobMatch(std::string_view pattern_in, std::string_view path_in) {
  const std::string pattern = Slashes(base::TrimSpace(pattern_in));
  const std::string path = Slashes(path_in);
  if (pattern == "**" || pattern == "**/*") return true;
  auto under = [&](std::string_view base) { return path == base || path.starts_with(std::string(base) + "/"); };
  if (pattern.starts_with("**/")) {
    const std::string_view rest = std::string_view(pattern).substr(3);
    if (ShellMatch(rest, LastSegment(path), false)) return true;
    if (rest.ends_with("/**")) return under(rest.substr(0, rest.size() - 3));
  }
  if (pattern.ends_with("/**")) return under(std::string_view(pattern).substr(0, pattern.size() - 3));
  return ShellMatch(pattern, path, false);
}

// Empty and "." paths are never ignored, and any .git or node_modules segment is always ignored.
// Patterns starting with "!" are skipped; they do not un-ignore anything.
bool IsIgnored(std::string_view path_in, const std::vector<std::string>& patterns) {
  std::string path = CleanPath(Slashes(path_in));
  if (path.starts_with("./")) path = path.substr(2);
  if (path.empty() || path == ".") return false;
  // CleanPath keeps a leading "/" or ".." that a relative path should not have.
  for (auto seg : Segments(path))
    if (seg == ".git" || seg == "node_modules") return true;
  for (const auto& raw : patterns) {
    std::string_view p = raw;
    if (p.starts_with("./")) p.remove_prefix(2);
    p = base::TrimSpace(p);
    if (p.empty() || p[0] == '!') continue;
    // A trailing "/" marks a folder pattern: "build/" ignores "build/x" by prefix and "a/build/y"
    // through the segment match.
    if (p.back() == '/') {
      p.remove_suffix(1);
      if (p.empty()) continue;
      if (path == p || path.starts_with(std::string(p) + "/") || AnySegment(p, path)) return true;
      continue;
    }
    if (GlobMatch(p, path)) return true;
    // A pattern with no slash also matches any single segment, so "tmp" ignores "a/tmp/b".
    if (p.find('/') == std::string_view::npos && AnySegment(p, path)) return true;
  }
  return false;
}

// Tries the whole path first, then its last element: "b.go" matches "a/b.go" only through the last
// element.
bool MatchSimple(std::string_view pattern, std::string_view path) {
  return ShellMatch(pattern, path, false) || ShellMatch(pattern, LastSegment(path), false);
}

bool GlobMatchPath(std::string_view pattern_in, std::string_view path_in) {
  const std::string pattern = Slashes(pattern_in), path = Slashes(path_in);
  if (ShellMatch(pattern, path, true) || ShellMatch(pattern, LastSegment(path), true)) return true;
  const size_t star = pattern.find("**");
  if (star == std::string::npos) return false;
  auto trim_slash = [](std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  const std::string_view prefix = trim_slash(std::string_view(pattern).substr(0, star));
  const std::string_view suffix = trim_slash(std::string_view(pattern).substr(star + 2));
  if (!prefix.empty() && !path.starts_with(prefix)) return false;
  if (suffix.empty()) return true;
  return ShellMatch(suffix, LastSegment(path), true) || path.ends_with(suffix);
}

}  // namespace kolu::agentchat
