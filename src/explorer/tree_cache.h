#pragma once
// The explorer tree kept in a two-tier cache (memory in front of one record per view on disk),
// served stale-while-revalidate, and patched one level at a time without listing the disk.
// Switched on for one State by SetCacheDir; the workbench leaves it off.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "explorer/tree.h"

namespace kolu::explorer {

inline constexpr auto kTreeCacheTTL = std::chrono::seconds(45);
inline constexpr int64_t kTreeCacheMaxCost = 8388608;
inline constexpr int64_t kTreeCacheMaxCount = 64;

struct TreePatch {
  std::string Parent;  // "", "." or the root: the top level; else a folder's path, relative path or name
  std::string Remove;  // name, relative path or path of an entry of that level
  std::optional<Node> Upsert;
};

// One level changed: removals, then the upsert in place of the same name or path, else added
// in tree order.
std::vector<Node> MutateTree(std::vector<Node> tree, const std::string& root, const TreePatch& patch);
// Root, ignore-file and open-folder stat records and the digest of the git map: an entry made
// or removed in any listed folder changes it.
std::string TreeFingerprint(const std::string& root, const std::optional<GitMap>& git,
                            const std::map<std::string, bool>& expanded = {});
std::string GitMapStamp(const std::optional<GitMap>& git);
int64_t NodeCost(const std::vector<Node>& nodes);

}  // namespace kolu::explorer
