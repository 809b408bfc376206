#include "datadir/prepare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace kolu::datadir {

namespace {

constexpr mode_t kOwnerFolder = 0700;
constexpr int kMaxDepth = 32;
constexpr int64_t kMaxEntries = 500'000;

bool IsWriterTemp(std::string_view name) {
  constexpr std::string_view kPrefix = ".kolu-tmp-";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  return name.substr(kPrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

struct Walk {
  uid_t uid = ::geteuid();
  time_t stale_before = 0;
  // Beneath an owner-only folder nothing is reachable by others, so entries
  // are looked at one by one only when the folder was found open; otherwise
  // only the writer's temporary names are.
  bool tighten = false;
  int64_t seen = 0;
  PrepareStats stats;

  void Tighten(int dir_fd, const char* name, const struct stat& st) {
    if (!tighten || st.st_uid != uid || (st.st_mode & 077) == 0) return;
    if (::fchmodat(dir_fd, name, st.st_mode & 07700, 0) == 0) ++stats.tightened;
  }

  // dir_fd is an open folder; its own entry was tightened by the caller.
  void Folder(int dir_fd, int depth) {
    struct Entry {
      std::string name;
      unsigned char type;
    };
    // fdopendir takes the descriptor; a duplicate keeps dir_fd for *at calls.
    DIR* d = ::fdopendir(::dup(dir_fd));
    if (d == nullptr) return;
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (++seen > kMaxEntries) break;
      entries.push_back({std::string(name), e->d_type});
    }
    ::closedir(d);
    for (const auto& [name, type] : entries) {
      // The folder entry's type spares a stat of every file that is left as it is.
      const bool temp = IsWriterTemp(name);
      if (!tighten && !temp && type != DT_DIR && type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;  // a link is never followed nor changed
      if (S_ISREG(st.st_mode) && temp && st.st_uid == uid && st.st_mtime < stale_before) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++stats.removed_temps;
        continue;
      }
      Tighten(dir_fd, name.c_str(), st);
      if (S_ISDIR(st.st_mode) && depth < kMaxDepth && st.st_uid == uid) {
        base::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.Valid()) Folder(sub.get(), depth + 1);
      }
    }
  }
};

Status MakeOwnerOnly(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path path(dir);
  if (std::filesystem::is_directory(path, ec)) return {};
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto st = MakeOwnerOnly(path.parent_path().string()); !st) return st;
  }
  if (::mkdir(dir.c_str(), kOwnerFolder) != 0 && errno != EEXIST) return FailErrno("datadir: mkdir " + dir, errno);
  return {};
}

}  // namespace

Result<PrepareStats> PrepareDataDir(const std::string& dir, std::chrono::seconds stale_age) {
  if (dir.empty()) return Fail("datadir: no data folder", std::string(base::kInvalidArgument));
  if (auto st = MakeOwnerOnly(dir); !st) return std::unexpected(st.error());
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return FailErrno("datadir: open " + dir, errno);
  Walk walk;
  walk.stale_before = ::time(nullptr) - static_cast<time_t>(stale_age.count());
  struct stat st {};
  walk.tighten = ::fstat(fd.get(), &st) == 0 && st.st_uid == walk.uid && (st.st_mode & 077) != 0;
  walk.Folder(fd.get(), 0);
  // The folder itself last: a walk cut short is done again at the next start.
  if (walk.tighten && ::fchmod(fd.get(), st.st_mode & 07700) == 0) ++walk.stats.tightened;
  walk.stats.modes_left = !walk.tighten;
  return walk.stats;
}

Result<int64_t> TightenDataDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return FailErrno("datadir: open " + dir, errno);
  Walk walk;  // stale_before stays 0: no temporary file is removed here
  walk.tighten = true;
  walk.Folder(fd.get(), 0);
  return walk.stats.tightened;
}

}  // namespace kolu::datadir
