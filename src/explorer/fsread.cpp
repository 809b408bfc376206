#include "explorer/fsread.h"
#include "base/unique_fd.h"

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

struct Child {
  std::string name;
  unsigned char type;
};

class Walker {
 public:
  Walker(std::string root, const std::function<WalkAction(const WalkEntry&)>& visit)
      : root_(std::move(root)), visit_(visit) {}

  // False when the visitor asked to stop.
  bool WalkDir(const std::shared_ptr<DirHandle>& dir_handle, std::string& rel, int depth) {
    const int dir_fd = dir_handle->fd();
    std::vector<Child> children;
    {
      const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
      if (dup_fd < 0) return true;
      DIR* dir = ::fdopendir(dup_fd);
      if (dir == nullptr) {
        ::close(dup_fd);
        return true;
      }
      while (dirent* ent = ::readdir(dir)) {
        const std::string_view n = ent->d_name;
        if (n == "." || n == "..") continue;
        children.push_back({std::string(n), ent->d_type});
      }
      ::closedir(dir);
    }
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    const size_t rel_len = rel.size();
    for (Child& child : children) {
      unsigned char type = child.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      rel.resize(rel_len);
      if (!rel.empty()) rel.push_back('/');
      rel += child.name;
      path_ = JoinPath(root_, rel);
      WalkEntry entry;
      entry.name = child.name;
      entry.rel = rel;
      entry.path = path_;
      entry.is_dir = type == DT_DIR;
      entry.is_symlink = type == DT_LNK;
      entry.dir = &dir_handle;
      const WalkAction action = visit_(entry);
      if (action == WalkAction::kStop) return false;
      if (action == WalkAction::kSkip || !entry.is_dir || depth >= kMaxDepth) continue;
      const int sub = ::openat(dir_fd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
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

}  // namespace

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::string JoinPath(std::string_view dir, std::string_view rel) {
  if (rel.empty()) return std::string(dir);
  if (dir.empty()) return std::string(rel);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out += rel;
  return out;
}

void Walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit) {
  if (root.empty()) return;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Walker walker(root, visit);
  std::string rel;
  walker.WalkDir(std::make_shared<DirHandle>(fd), rel, 0);
}

}  // namespace kolu::explorer
