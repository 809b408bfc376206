/*
 * Chooses the workspace for a file opened from outside. The target path and each workspace root
 * are made canonical first. Workspaces on another host are skipped, and so are roots that would
 * contain everything. Among the roots that equal or contain the target, the longest one wins. When
 * none match, the default ExternalRoute has an empty ID and Standalone set.
 */
#include "editor/doccenter/routing.h"

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "editor/doccenter/store.h"

namespace kolu::editor {
namespace {

// Paths are case-sensitive here and "\" is a legal name character: a root contains a path when
// the path continues it at a separator.
bool PathWithin(const std::string& root, const std::string& path) {
  // The root gets a trailing '/' before the prefix test, so "/a/bc" does not count as inside
  // "/a/b".
  if (root.empty() || path.empty()) return false;
  std::string r = root;
  if (r.back() != '/') r += '/';
  return path.starts_with(r);
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

}  // namespace

std::string CanonicalHomeFolder() { return CanonicalizeExisting(HomeFolder()); }

bool IgnoredWorkspaceRoot(const std::string& root, const std::string& home) {
  if (root.empty() || root == "/" || root == "\\") return true;
  if (!home.empty() && root == home) return true;
  // A path that is its own parent, such as "/", is ignored.
  return std::filesystem::path(root).parent_path() == std::filesystem::path(root);
}

ExternalRoute RouteExternalFileOpen(std::string_view path, const std::vector<model::Workspace>& workspaces) {
  const std::string target = CanonicalizeExisting(path);
  const std::string home = CanonicalHomeFolder();
  const model::Workspace* best = nullptr;
  size_t best_len = 0;
  for (const model::Workspace& ws : workspaces) {
    const std::string host = base::ToLowerASCII(base::TrimSpace(ws.HostID));
    // Only workspaces whose host is empty or "local" qualify; the host is trimmed and lower-cased
    // first.
    if (!host.empty() && host != "local") continue;
    const std::string root = CanonicalizeExisting(ws.RootPath);
    if (IgnoredWorkspaceRoot(root, home)) continue;
    if (target != root && !PathWithin(root, target)) continue;
    // A strictly longer root wins, and ties keep the earlier workspace. For "/w/sub/f", the root
    // "/w/sub" beats "/w".
    if (best == nullptr || root.size() > best_len) {
      best = &ws;
      best_len = root.size();
    }
  }
  if (best == nullptr) return {};
  return {best->ID, false};
}

}  // namespace kolu::editor
