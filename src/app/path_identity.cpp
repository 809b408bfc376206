/*
 * Maps any spelling of a path to one string. CanonicalPath makes the path absolute and lexically
 * normal, then resolves links with fs::canonical when the whole path exists. When it does not, it
 * resolves the nearest existing ancestor and appends the missing names. PathUnderDir canonicalises
 * both of its arguments and compares them by string prefix.
 */
#include "app/path_identity.h"

#include <filesystem>
#include <vector>

#include "base/text.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

// Links resolved; empty when the path cannot be resolved as a whole.
std::string Resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  // fs::canonical reports an error for any missing component, and the empty string returned then
  // is what sends CanonicalPath to its ancestor walk.
  return ec ? std::string() : r.lexically_normal().string();
}

}  // namespace

std::string CanonicalPath(std::string_view path) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return {};
  fs::path given{std::string(trimmed)};
  std::error_code ec;
  fs::path abs = fs::absolute(given, ec);
  // When the working folder cannot be read, the given form is kept, so a relative path stays
  // relative.
  if (ec) abs = given;
  abs = abs.lexically_normal();
  // A trailing separator leaves an empty filename after normalising; dropping it makes "a/b/" and
  // "a/b" one path, while "/" has no relative path and is kept.
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  if (std::string r = Resolved(abs); !r.empty()) return r;
  // The path does not exist (yet): resolve its nearest existing folder and keep the rest.
  std::vector<fs::path> cut;
  fs::path current = abs;
  while (true) {
    fs::path parent = current.parent_path();
    // Reaching the top with no ancestor that resolves returns the normal absolute form unresolved.
    if (parent == current || parent.empty()) return abs.string();
    cut.push_back(current.filename());
    current = parent;
    if (std::string r = Resolved(current); !r.empty()) {
      fs::path out(r);
      // cut holds the dropped names deepest first, so reverse order restores them: for
      // /r/link/a/new/file.txt with /r/link/a resolving to /r/work/a, cut is [file.txt, new] and
      // the result is /r/work/a/new/file.txt.
      for (auto it = cut.rbegin(); it != cut.rend(); ++it) out /= *it;
      return out.lexically_normal().string();
    }
  }
}

std::pair<std::string, bool> PathUnderDir(std::string_view path, std::string_view dir) {
  std::string p = CanonicalPath(path);
  std::string d = CanonicalPath(dir);
  if (p.empty() || d.empty()) return {"", false};
  // The folder itself counts as inside, with an empty rest.
  if (p == d) return {"", true};
  // The added separator stops /r/work from matching /r/work2/x; "/" already ends with one and is
  // used as is.
  std::string prefix = d.ends_with('/') ? d : d + "/";
  if (p.starts_with(prefix)) return {p.substr(prefix.size()), true};
  return {"", false};
}

}  // namespace kolu::app
