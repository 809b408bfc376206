/*
 * Lexical path handling and link-aware confinement of client paths to a root. CleanPath normalises
 * a path, RelPath compares the components of two cleaned paths, and PathWithin is built on
 * RelPath. ResolveContained first checks containment lexically, then walks the relative part one
 * component at a time with lstat, resolves each link it meets with realpath, and tests the result
 * against both the root as given and its real path. The outcome reflects the file system at the
 * moment of the call.
 */
#include "sdk/pathguard/pathguard.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace kolu::sdk::pathguard {

namespace {

// Splits on "/" and drops empty components, so "a//b/" gives {a, b} and "/a" gives {a}; the views
// point into p, which must outlive the result. The loop runs up to i == p.size() so a last
// component with no trailing "/" is still taken.
std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Only NUL, CR and LF count; other control bytes pass.
bool HasControl(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find('\n') != std::string_view::npos;
}

// Every link resolved; false when the path does not exist or loops.
bool RealPath(const std::string& p, std::string& out) {
  // With nullptr, realpath allocates the buffer itself, which is freed below.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return false;
  out = r;
  std::free(r);
  return true;
}

// Join("", b) returns b unchanged; otherwise exactly one "/" goes between, so Join("/r/", "x") is
// "/r/x".
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

wire::RpcError EscapeRpcError() { return wire::OutsideRoot("path escapes workspace root"); }

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool abs = p[0] == '/';
  std::vector<std::string_view> out;
  for (std::string_view c : Split(p)) {
    if (c == ".") continue;
    if (c == "..") {
      // A ".." cancels the previous normal component; leading ".." are kept in a relative path
      // ("../x") and dropped at an absolute root ("/.." gives "/").
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!abs) {
        out.push_back(c);
      }
      continue;
    }
    out.push_back(c);
  }
  std::string s = abs ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) s += '/';
    s += out[i];
  }
  // A relative path that cancels out, such as "a/..", gives ".".
  if (s.empty()) return ".";
  return s;
}

bool RelPath(std::string_view base_in, std::string_view target_in, std::string& rel) {
  std::string base = CleanPath(base_in), target = CleanPath(target_in);
  bool ba = base[0] == '/', ta = target[0] == '/';
  if (ba != ta) return false;
  // Split(".") would give the component ".", so "." becomes an empty view with no components; base
  // "." against target "a" then gives "a".
  std::string_view bv = base == "." ? std::string_view() : std::string_view(base);
  std::string_view tv = target == "." ? std::string_view() : std::string_view(target);
  auto bs = Split(bv);
  auto ts = Split(tv);
  size_t i = 0;
  while (i < bs.size() && i < ts.size() && bs[i] == ts[i]) ++i;
  std::string out;
  // Each base component past the common prefix becomes one ".."; a ".." there means base climbs
  // out of reach and there is no answer. Example: base "/r/a", target "/r/b/c" share "r", giving
  // "../b/c".
  for (size_t j = i; j < bs.size(); ++j) {
    if (bs[j] == "..") return false;
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t j = i; j < ts.size(); ++j) {
    if (!out.empty()) out += '/';
    out += ts[j];
  }
  rel = out.empty() ? "." : out;
  return true;
}

bool PathWithin(std::string_view root, std::string_view path) {
  // A blank root or path is never within.
  if (base::TrimSpace(root).empty() || base::TrimSpace(path).empty()) return false;
  std::string rel;
  if (!RelPath(root, path, rel)) return false;
  if (rel == ".") return true;
  // A relative path that starts by climbing leaves the root; "/rx" against "/r" gives "../rx" and
  // is refused here.
  if (rel == ".." || rel.starts_with("../")) return false;
  return rel[0] != '/';
}

std::expected<std::string, wire::RpcError> ResolveContained(std::string_view root_in, std::string_view path) {
  if (base::TrimSpace(root_in).empty() || HasControl(root_in))
    return std::unexpected(wire::OutsideRoot("invalid workspace root"));
  if (HasControl(path)) return std::unexpected(wire::InvalidParams("invalid path"));
  std::string root = CleanPath(root_in);
  std::string target;
  // A blank path or "." means the root itself; an absolute path is taken as written, and a
  // relative one is joined to the root.
  if (base::TrimSpace(path).empty() || path == ".") {
    target = root;
  } else if (path[0] == '/') {
    target = CleanPath(path);
  } else {
    target = CleanPath(Join(root, path));
  }
  // The lexical test comes first, before the file system is touched.
  if (!PathWithin(root, target)) return std::unexpected(EscapeRpcError());
  std::string real_root;
  // A root that cannot be resolved, for example one not yet created, falls back to its lexical
  // form.
  if (!RealPath(root, real_root)) real_root = root;
  std::string rel;
  if (!RelPath(root, target, rel)) return std::unexpected(EscapeRpcError());
  // The cleaned root is returned, not its real path.
  if (rel == ".") return root;
  // cur follows the lexical path the caller gave; resolved follows the real path behind it.
  std::string cur = root;
  std::string resolved = real_root;
  for (std::string_view c : Split(rel)) {
    if (c == ".") continue;
    if (c == "..") return std::unexpected(EscapeRpcError());
    cur = Join(cur, c);
    struct stat st {};
    // A link component is resolved whole; a dangling or looping link fails realpath and counts as
    // an escape. The target may lie beneath either form of the root. Components that are not
    // links, or do not exist yet, only extend resolved, so new files and folders are accepted.
    if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (!RealPath(cur, resolved)) return std::unexpected(EscapeRpcError());
      if (!PathWithin(real_root, resolved) && !PathWithin(root, resolved)) return std::unexpected(EscapeRpcError());
    } else {
      resolved = Join(resolved, c);
    }
  }
  // Repeats the test on the full real path, covering the components that follow the last link.
  if (!PathWithin(real_root, resolved) && !PathWithin(root, resolved)) return std::unexpected(EscapeRpcError());
  // The lexical path is returned, so link names stay as the caller wrote them.
  return cur;
}

}  // namespace kolu::sdk::pathguard
