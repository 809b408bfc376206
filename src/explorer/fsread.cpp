/*
 * Reads folders for the explorer. ListDir pulls raw entries with getdents64, sorts them by name
 * and fills in missing types, and Walk drives a private recursive Walker over them depth first.
 * Each subfolder is opened relative to its parent's descriptor with O_NOFOLLOW and wrapped in a
 * shared DirHandle, which closes it when the last owner lets go. The Walker reuses one rel buffer
 * and one path_ buffer across the whole walk, so the string views in a WalkEntry hold only while
 * the visitor call runs.
 */
#include "explorer/fsread.h"

#include "base/unique_fd.h"
#include "explorer/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace kolu::explorer {
namespace {

// Deeper trees are passed over rather than risk the stack.
constexpr int kMaxDepth = 256;

using Fd = base::UniqueFd;

class Walker {
 public:
  Walker(std::string root, const std::function<WalkAction(const WalkEntry&)>& visit)
      : root_(std::move(root)), visit_(visit) {}

  // False when the visitor asked to stop.
  bool WalkDir(const std::shared_ptr<DirHandle>& dir_handle, std::string& rel, int depth) {
    // rel holds this folder's path below the root. Each child appends to it and it is cut back to
    // rel_len, so it is unchanged on return; e.g. "a" becomes "a/b" while b is visited, then "a"
    // again.
    const int dir_fd = dir_handle->Fd();
    std::vector<DirChild> children;
    // A folder that cannot be listed counts as empty, and the walk carries on with its siblings.
    if (!ListDir(dir_fd, children)) return true;
    const size_t rel_len = rel.size();
    for (DirChild& child : children) {
      const unsigned char type = child.type;
      rel.resize(rel_len);
      if (!rel.empty()) rel.push_back('/');
      rel += child.name;
      // path_ is a member so that the view stored in entry.path stays valid while visit_ runs; the
      // next child overwrites it.
      path_ = JoinPath(root_, rel);
      WalkEntry entry;
      entry.name = child.name;
      entry.rel = rel;
      entry.path = path_;
      entry.is_dir = type == DT_DIR;
      entry.is_symlink = type == DT_LNK;
      // Points at the caller's shared_ptr; a visitor that copies *dir keeps this folder's
      // descriptor open after the walk moves on.
      entry.dir = &dir_handle;
      const WalkAction action = visit_(entry);
      if (action == WalkAction::kStop) return false;
      // A folder at depth kMaxDepth is visited but not entered. Symlinks are never entered, since
      // their type is DT_LNK and not DT_DIR.
      if (action == WalkAction::kSkip || !entry.is_dir || depth >= kMaxDepth) continue;
      // O_NOFOLLOW refuses the open if the name is a symlink by now; a failed open just skips the
      // folder.
      const int sub = ::openat(dir_fd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      // The new DirHandle lives only through this call unless the visitor kept a copy. A stop deep
      // down unwinds every level.
      if (!WalkDir(std::make_shared<DirHandle>(sub), rel, depth + 1)) return false;
    }
    rel.resize(rel_len);
    return true;
  }

 private:
  std::string root_;
  std::string path_;
  const std::function<WalkAction(const WalkEntry&)>& visit_;
};

// Maps a stat mode to the matching DT_* constant, for entries whose listing gave no type.
unsigned char TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_UNKNOWN;
}

}  // namespace

Status ListDir(int dir_fd, std::vector<DirChild>& out) {
  out.clear();
  // Reads 32 KiB per getdents64 call, 8-byte aligned so the dirent64 records can be read in place;
  // a large folder takes several calls.
  alignas(8) char buf[32768];
  while (true) {
    const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("explorer: list folder", errno);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ent = reinterpret_cast<const dirent64*>(buf + off);
      // Records vary in length, and d_reclen is the step to the next one.
      off += ent->d_reclen;
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      out.push_back({std::string(name), ent->d_type});
    }
  }
  // std::string compares as unsigned bytes, which gives the byte order by name.
  std::sort(out.begin(), out.end(), [](const DirChild& a, const DirChild& b) { return a.name < b.name; });
  // Some file systems leave the type out: look it up without following links.
  std::erase_if(out, [&](DirChild& child) {
    if (child.type != DT_UNKNOWN) return false;
    struct stat st;
    // An entry that vanished since the listing is dropped.
    if (::fstatat(dir_fd, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    child.type = TypeOf(st.st_mode);
    // Modes that TypeOf cannot name are dropped too, so no DT_UNKNOWN survives.
    return child.type == DT_UNKNOWN;
  });
  return {};
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::string JoinPath(std::string_view dir, std::string_view rel) {
  // e.g. JoinPath("/r", "a") is "/r/a" and JoinPath("/", "a") is "/a"; if one side is empty, the
  // other is returned unchanged.
  if (rel.empty()) return std::string(dir);
  if (dir.empty()) return std::string(rel);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out += rel;
  return out;
}

void Walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit) {
  if (root.empty()) return;
  // The root is opened without O_NOFOLLOW, so a root that is a symlink is followed.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Walker walker(root, visit);
  std::string rel;
  walker.WalkDir(std::make_shared<DirHandle>(fd), rel, 0);
}

std::string BaseName(std::string_view path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string DirName(std::string_view path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  // After cleaning, a name without "/" gives ".", and a name directly under the top gives "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

}  // namespace kolu::explorer
