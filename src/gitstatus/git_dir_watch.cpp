#include "gitstatus/git_dir_watch.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace kolu::gitstatus {
namespace {

constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
// Deep enough for "refs/remotes/origin/feature/x"; a repository with thousands of
// such folders is watched this far per root.
constexpr int kMaxRefDepth = 4;
constexpr size_t kMaxRefFolders = 256;

// The files of a git folder whose change can change a status; the rest
// (objects, logs, lock files, COMMIT_EDITMSG) churn without it.
bool MattersInGitDir(std::string_view name) {
  for (std::string_view n : {"HEAD", "index", "packed-refs", "MERGE_HEAD", "REBASE_HEAD", "CHERRY_PICK_HEAD"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

GitDirWatch::GitDirWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void GitDirWatch::WatchFolder(const std::string& root, const std::string& path, Kind kind) {
  const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kEvents | IN_ONLYDIR);
  if (wd < 0) return;
  Folder& f = folders_[wd];
  if (f.path.empty()) {
    f.path = path;
    f.kind = kind;
  }
  f.roots.insert(root);
}

void GitDirWatch::WatchRefs(const std::string& root, const std::string& path, int depth, size_t& budget) {
  if (depth > kMaxRefDepth || budget == 0) return;
  --budget;
  WatchFolder(root, path, Kind::kRefs);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || e->d_type != DT_DIR) continue;
    WatchRefs(root, path + "/" + std::string(name), depth + 1, budget);
  }
  ::closedir(dir);
}

void GitDirWatch::Add(const std::string& root, const std::string& git_dir, const std::string& common_dir) {
  if (!Valid() || git_dir.empty()) return;
  roots_.insert(root);
  WatchFolder(root, git_dir, Kind::kGitDir);
  const std::string& common = common_dir.empty() ? git_dir : common_dir;
  // packed-refs sits in the common folder of a linked work tree.
  if (common != git_dir) WatchFolder(root, common, Kind::kGitDir);
  size_t budget = kMaxRefFolders;
  WatchRefs(root, common + "/refs", 0, budget);
}

void GitDirWatch::Remove(const std::string& root) {
  if (!roots_.erase(root)) return;
  for (auto it = folders_.begin(); it != folders_.end();) {
    it->second.roots.erase(root);
    if (it->second.roots.empty()) {
      ::inotify_rm_watch(fd_.get(), it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

std::set<std::string> GitDirWatch::ReadChanged() {
  std::set<std::string> changed;
  if (!Valid()) return changed;
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      auto it = folders_.find(ev->wd);
      if (it == folders_.end()) continue;
      if (ev->mask & IN_IGNORED) {  // the folder itself went
        folders_.erase(it);
        continue;
      }
      Folder& f = it->second;
      std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      if (f.kind == Kind::kGitDir) {
        if (!MattersInGitDir(name)) continue;
      } else if (name.ends_with(".lock")) {
        continue;  // the rename that follows is the change
      } else if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
        // A new folder of refs ("feature/" of a first branch named so).
        const std::set<std::string> roots = f.roots;
        const std::string path = f.path + "/" + std::string(name);
        for (const auto& r : roots) {
          size_t budget = kMaxRefFolders;
          WatchRefs(r, path, 1, budget);
        }
      }
      // The map may have grown: look the folder up again.
      if (auto again = folders_.find(ev->wd); again != folders_.end()) {
        changed.insert(again->second.roots.begin(), again->second.roots.end());
      }
    }
  }
  return changed;
}

}  // namespace kolu::gitstatus
