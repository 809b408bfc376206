#pragma once
// Watches the git metadata of folders (HEAD, the index, the refs) with
// inotify, so a folder's status is asked for again when git changed
// something, and an idle window does not wake to ask. Not thread safe: the
// status service's thread owns it.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kolu::gitstatus {

class GitDirWatch {
 public:
  GitDirWatch();

  // False when inotify could not be had (the caller then has only its timer).
  bool Valid() const { return fd_.Valid(); }
  // Readable when events wait; -1 without inotify.
  int Fd() const { return fd_.get(); }

  // Watches the repository of root: git_dir holds HEAD and the index (a linked
  // work tree has its own), common_dir the refs every work tree shares.
  void Add(const std::string& root, const std::string& git_dir, const std::string& common_dir);
  void Remove(const std::string& root);
  // Reads what waits without blocking: the roots whose metadata changed.
  std::set<std::string> ReadChanged();

 private:
  enum class Kind { kGitDir, kRefs };
  struct Folder {
    std::string path;
    Kind kind;
    std::set<std::string> roots;
  };
  void WatchFolder(const std::string& root, const std::string& path, Kind kind);
  // A refs folder and the folders under it (branch names with slashes), bounded.
  void WatchRefs(const std::string& root, const std::string& path, int depth, size_t& budget);

  base::UniqueFd fd_;
  std::map<int, Folder> folders_;  // by watch descriptor
  std::set<std::string> roots_;
};

}  // namespace kolu::gitstatus
