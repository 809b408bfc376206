// The files offered by name without a search: recent documents first, then a bounded walk of
// the active workspace's root.
#pragma once

#include <string>
#include <vector>

namespace kolu::app {

inline constexpr size_t kMaxQuickRecent = 80;
inline constexpr size_t kMaxQuickFiles = 2000;

struct QuickFile {
  std::string path;     // as listed
  std::string mention;  // relative to the root with "/", or the full path outside it
  std::string label;    // the base name
};

// Walks depth first in name order, skipping version-control, dependency and hidden folders
// below the root; unreadable folders are passed over. Pure apart from reading the tree.
std::vector<QuickFile> BuildQuickFiles(const std::vector<std::string>& recent, const std::string& root);

}  // namespace kolu::app
