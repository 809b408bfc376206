/*
 * Turns a section's repository-relative paths into a display tree and flattens it into drawable
 * rows. BuildTree normalises and de-duplicates each path and files it into a trie keyed by folder
 * segment; TrieChildren then turns the trie into sorted TreeNode lists, folding single-subfolder
 * chains and summing file counts on the way back up. AppendVisibleRows walks that result
 * depth-first into TreeRow entries that hold raw pointers into it, so the tree must outlive the
 * rows. CollapsedFolderKey and FolderCollapsed store every section's collapsed folders in one flat
 * map, keyed by the section and then the folder path.
 */
#include "git/changed_tree.h"

#include <algorithm>

#include "base/unicode.h"
#include "git/service.h"

namespace kolu::git {
namespace {

// C0 controls, DEL, and the C1 controls as UTF-8 writes them (C2 80..C2 9F).
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // The byte is read as unsigned so that values from 0x80 up compare correctly against the hex
    // limits.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F encode as 0xC2 followed by 0x80..0x9F; the bound check keeps the read inside
    // s, so a lone 0xC2 at the end is not reported.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// files holds whole normalised paths, not just last segments; dirs is keyed by one segment, and
// its byte order is re-sorted later for display.
struct TrieNode {
  std::vector<std::string> files;
  std::map<std::string, std::unique_ptr<TrieNode>> dirs;
};

// Every segment before the last slash becomes or reuses a folder node, and the full path goes into
// the deepest one: "src/app/view.txt" creates src→app and adds "src/app/view.txt" to app's files;
// normalised input has no empty segments, so no key is ever "".
void InsertTrie(TrieNode& root, const std::string& path) {
  TrieNode* node = &root;
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    auto& child = node->dirs[path.substr(start, slash - start)];
    if (!child) child = std::make_unique<TrieNode>();
    node = child.get();
  }
  node->files.push_back(path);
}

// Trailing slashes are ignored and an empty or all-slash path answers "."; "a/b" gives "b".
std::string_view LastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Orders files by last segment through LessFold; only when the two last segments lowercase to the
// same text does LessFold on the whole path decide, which within one folder is a case-only tie.
bool FileLess(const std::string& a, const std::string& b) {
  const std::string_view la = LastSegment(a);
  const std::string_view lb = LastSegment(b);
  if (base::LowerUnicodeKeepingInvalid(la) == base::LowerUnicodeKeepingInvalid(lb)) return LessFold(a, b);
  return LessFold(la, lb);
}

std::string Join(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// Directory names are sorted through pointers to the map keys, so no key is copied; each folder's
// subtree is built first and its FileCount is then summed from it.
std::vector<TreeNode> TrieChildren(const TrieNode& node, const std::vector<std::string>& prefix) {
  std::vector<const std::string*> names;
  names.reserve(node.dirs.size());
  for (const auto& [name, child] : node.dirs) names.push_back(&name);
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return LessFold(*a, *b); });

  std::vector<TreeNode> out;
  out.reserve(node.dirs.size() + node.files.size());
  for (const std::string* name : names) {
    std::vector<std::string> folded{*name};
    const TrieNode* last = node.dirs.at(*name).get();
    // Folding: while the folder reached has no files of its own and exactly one subfolder, step
    // into it; "src/app/{view,util}.txt" yields one folder labelled "src/app" whose children are
    // app's two files.
    while (last->files.empty() && last->dirs.size() == 1) {
      folded.push_back(last->dirs.begin()->first);
      last = last->dirs.begin()->second.get();
    }
    // child_prefix is the full segment list from the root, so Path stays the repository path even
    // when Label is folded.
    std::vector<std::string> child_prefix = prefix;
    child_prefix.insert(child_prefix.end(), folded.begin(), folded.end());
    auto folder = std::make_shared<TreeFolder>();
    folder->Label = Join(folded);
    folder->Path = Join(child_prefix);
    folder->Children = TrieChildren(*last, child_prefix);
    // A subfolder adds its own count and a file adds 1, so FileCount covers every file anywhere
    // below.
    for (const auto& c : folder->Children) folder->FileCount += c.Folder ? c.Folder->FileCount : 1;
    out.push_back(TreeNode{std::move(folder), nullptr});
  }
  // Copied because node is const; the copies are then moved into the TreeFile objects.
  std::vector<std::string> files = node.files;
  std::sort(files.begin(), files.end(), FileLess);
  for (auto& f : files) out.push_back(TreeNode{nullptr, std::make_shared<TreeFile>(TreeFile{std::move(f)})});
  return out;
}

}  // namespace

std::string NormalizeRelativePath(std::string_view path) {
  std::string out;
  size_t kept = 0;
  size_t start = 0;
  // The <= bound handles the segment after the last separator; an empty path yields one empty
  // segment and so returns "".
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    // Short-circuiting means kept only counts segments that pass the ".." and control checks, so
    // the 129th kept segment empties the result: "./a//b.txt" keeps "a" and "b.txt" and returns
    // "a/b.txt".
    if (seg == ".." || HasControl(seg) || ++kept > kMaxTreeSegments) return {};
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::vector<TreeNode> BuildTree(const std::vector<std::string>& paths) {
  TrieNode root;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    std::string normal = NormalizeRelativePath(p);
    // De-duplication is on the normalised form, so "docs\\readme.md" and "docs/readme.md" become
    // one file, stored as "docs/readme.md".
    if (normal.empty() || !seen.insert(normal).second) continue;
    InsertTrie(root, normal);
  }
  return TrieChildren(root, {});
}

void AppendVisibleRows(std::vector<TreeRow>& rows, const std::vector<TreeNode>& nodes,
                       const std::set<std::string>* collapsed, int depth) {
  for (const auto& node : nodes) {
    // The limit is checked before every push, including after a nested call returns, so a folder
    // row can appear even when none of its children fit.
    if (rows.size() >= kMaxTreeRows) return;
    if (node.Folder) {
      rows.push_back(TreeRow{depth, "dir:" + node.Folder->Path, node.Folder.get(), nullptr});
      // A null set means nothing is collapsed; a collapsed folder keeps its own row and only its
      // contents are skipped.
      if (collapsed == nullptr || !collapsed->contains(node.Folder->Path)) {
        AppendVisibleRows(rows, node.Folder->Children, collapsed, depth + 1);
      }
    } else if (node.File) {
      rows.push_back(TreeRow{depth, "file:" + node.File->Path, nullptr, node.File.get()});
    }
  }
}

std::string CollapsedFolderKey(std::string_view section, std::string_view folder_path) {
  std::string key(section);
  // The NUL separator stops one section's prefix from matching another section that extends its
  // name: "staged\0" is not a prefix of "stagedx\0other".
  key += '\0';
  key += folder_path;
  return key;
}

std::set<std::string> FolderCollapsed(const std::map<std::string, bool>* collapsed_folders, std::string_view section) {
  std::set<std::string> out;
  if (collapsed_folders == nullptr) return out;
  const std::string prefix = CollapsedFolderKey(section, "");
  // Keys sharing the prefix sit together in map order, so the scan starts at lower_bound and stops
  // at the first key without it; entries mapped to false are skipped.
  for (auto it = collapsed_folders->lower_bound(prefix); it != collapsed_folders->end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    if (it->second) out.insert(it->first.substr(prefix.size()));
  }
  return out;
}

}  // namespace kolu::git
