#pragma once
// The source-control panel's tree mode: a section's repository-relative
// paths as folders and files, chains of folders that hold only one subfolder
// folded into one row, folders before files in case-folded order, and the
// rows to draw with the contents of collapsed folders left out.

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::git {

inline constexpr size_t kMaxTreeSegments = 128;
inline constexpr size_t kMaxTreeRows = 10'000;

struct TreeFolder;
struct TreeFile {
  std::string Path;
};

// Exactly one of the two is set.
struct TreeNode {
  std::shared_ptr<TreeFolder> Folder;
  std::shared_ptr<TreeFile> File;
};

struct TreeFolder {
  std::string Label;  // one segment, or folded segments joined by "/"
  std::string Path;   // from the repository root; the identity for collapsing
  int FileCount = 0;  // files anywhere below
  std::vector<TreeNode> Children;
};

// Points into the nodes it was listed from.
struct TreeRow {
  int Depth = 0;
  std::string ID;  // "dir:<path>" or "file:<path>"
  const TreeFolder* Folder = nullptr;
  const TreeFile* File = nullptr;
};

// Separators unified to "/", empty and "." segments dropped; empty when the
// path has a ".." segment, a control character or more than 128 segments.
std::string NormalizeRelativePath(std::string_view path);

// The top level of the tree; paths that normalise to nothing or to one seen
// before are skipped.
std::vector<TreeNode> BuildTree(const std::vector<std::string>& paths);

// Appends the visible rows in display order, each folder followed by its
// contents unless its path is collapsed; stops at kMaxTreeRows rows.
void AppendVisibleRows(std::vector<TreeRow>& rows, const std::vector<TreeNode>& nodes,
                       const std::set<std::string>* collapsed, int depth);

// The collapsed folders of one section, from keys "<section>\0<folder path>".
std::set<std::string> FolderCollapsed(const std::map<std::string, bool>* collapsed_folders, std::string_view section);

// The key of a folder of a section in the panel's collapsed-folder map.
std::string CollapsedFolderKey(std::string_view section, std::string_view folder_path);

}  // namespace kolu::git
