/*
 * Gathers the quick-file list. Collector keeps up to kMaxQuickFiles unique, trimmed paths in the
 * order they were added. BuildQuickFiles feeds it at most kMaxQuickRecent recent entries, then
 * walks the root depth first in name order until the list is full. Each kept path then becomes a
 * QuickFile with a root-relative mention and its base name as the label.
 */
#include "app/shell/quick_files.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/text.h"

namespace kolu::app {
namespace fs = std::filesystem;

namespace {

// Only applies to folders below the root, since the root is passed to Walk directly. "." itself
// has size 1 and is not skipped, while names such as ".cache" are.
bool SkippedFolder(const std::string& name) {
  return name == ".git" || name == "node_modules" || name == "vendor" || (name.size() > 1 && name.front() == '.');
}

class Collector {
 public:
  bool Full() const { return paths_.size() >= kMaxQuickFiles; }
  void Add(std::string_view raw) {
    std::string p(base::TrimSpace(raw));
    // Blank, over-limit and duplicate paths are dropped. taken_ removes duplicates across both the
    // recent entries and the walk.
    if (p.empty() || Full() || !taken_.insert(p).second) return;
    paths_.push_back(std::move(p));
  }
  void Walk(const fs::path& dir) {
    std::error_code ec;
    // A folder that cannot be opened is skipped. An error while listing keeps only the entries
    // read so far.
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    // Sorting by file name gives a fixed byte order, for example ".env" before "a" before "b.go".
    std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
    for (const fs::directory_entry& e : entries) {
      if (Full()) return;
      std::error_code sec;
      // A link counts as an entry of its own, also one to a folder, which is not entered.
      const fs::file_status st = e.symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        if (!SkippedFolder(e.path().filename().string())) Walk(e.path());
        continue;
      }
      Add(e.path().string());
    }
  }
  std::vector<std::string> Take() { return std::move(paths_); }

 private:
  std::vector<std::string> paths_;
  std::set<std::string, std::less<>> taken_;
};

// For root "/w", "/w/a/x.go" becomes "a/x.go", while "/elsewhere.txt" gives "../elsewhere.txt" and
// keeps its full path. An empty relative path, which happens when one path is absolute and the
// other relative, also keeps the full path.
std::string MentionPath(const std::string& path, const std::string& root) {
  if (root.empty()) return path;
  const fs::path rel = fs::path(path).lexically_relative(root);
  const std::string r = rel.generic_string();
  if (r.empty() || r.starts_with("..") || fs::path(path).is_relative() != fs::path(root).is_relative()) return path;
  return r;
}

}  // namespace

std::vector<QuickFile> BuildQuickFiles(const std::vector<std::string>& recent, const std::string& root) {
  Collector c;
  for (size_t i = 0; i < recent.size() && i < kMaxQuickRecent; ++i) c.Add(recent[i]);
  if (!root.empty() && !c.Full()) c.Walk(root);
  std::vector<QuickFile> out;
  for (std::string& p : c.Take()) {
    QuickFile q;
    q.mention = MentionPath(p, root);
    q.label = fs::path(p).filename().string();
    q.path = std::move(p);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace kolu::app
