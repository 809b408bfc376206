/*
 * Carries out the explorer's file operations: create, rename (including case-only renames),
 * permanent delete, move to trash, duplicate, copy, move, drag-and-drop, clipboard paste, and
 * revealing a path in the desktop file manager. New entries are made with exclusive creates and
 * no-replace renames instead of overwriting. A taken name leads to a "copy" name, and a
 * cross-device move becomes copy then remove. Trashing follows the files/info trash layout: an
 * exclusively created .trashinfo record reserves a name before the entry is renamed into place.
 * Canonical, Within and IsDestinationInsideSource resolve symlinks on the longest existing prefix
 * of a path, to decide whether a drop moves or copies and to refuse copying a folder into itself.
 */
#include "explorer/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "base/unique_fd.h"
#include "explorer/fsread.h"
#include "explorer/tree.h"
#include "explorer/unicode.h"
#include "procutil/run.h"

namespace kolu::explorer {
namespace {

namespace fs = std::filesystem;

// Highest numbered "copy N" name tried before a time-based suffix.
constexpr int kMaxCopyNames = 9999;
// Attempts, and so numbered names, tried per trash operation.
constexpr int kMaxTrashNames = 10000;
// Temporary names tried by a case-only rename before giving up.
constexpr int kCaseTempAttempts = 64;

// Wraps a message and error code into an Error, appending ": detail" when a detail is given.
Error Fixed(std::string_view code, std::string_view text, std::string_view detail = {}) {
  std::string msg(text);
  if (!detail.empty()) msg += fmt::format(": {}", detail);
  return Error(std::move(msg), code);
}
Error SourceMissing(std::string_view p) { return Fixed(kSourceMissing, "explorer: source missing", p); }
Error NotADir(std::string_view p) { return Fixed(kNotADirectory, "explorer: destination is not a directory", p); }

// lstat: the entry itself; a missing one is a source-missing error.
Result<struct stat> QueryEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  int e = errno;
  // ENOTDIR also counts as missing, as when a path component is a regular file.
  if (e == ENOENT || e == ENOTDIR) return std::unexpected(SourceMissing(path));
  return FailErrno("explorer: " + path, e);
}
bool Exists(const std::string& path) {
  struct stat st {};
  // Any lstat failure other than ENOENT, such as EACCES, counts as existing, so an unreadable name
  // is treated as taken. A dangling symlink also exists here.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}
bool IsDir(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // When the working folder cannot be read, the cleaned relative path is returned unchanged.
  return ec ? CleanPath(path) : CleanPath(abs.string());
}

// Never replaces target. Falls back to link+unlink (files) on a file system
// without RENAME_NOREPLACE.
int RenameNoReplace(const std::string& from, const std::string& to) {
  // Returns 0 or an errno value rather than setting a Status, so callers can branch on EEXIST and
  // EXDEV.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  // Only a missing RENAME_NOREPLACE leads to the fallback; every other error is returned as is.
  if (e != EINVAL && e != ENOSYS) return e;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    // link fails with EEXIST when the target exists, so the target is left untouched; only then is
    // the source name removed.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) return errno;
    return 0;
  }
  // Folders cannot be hard-linked, so an existing target is reported as EEXIST before a plain
  // rename.
  if (Exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Folders and dot-leading names keep no extension: ".bashrc" stays whole, and "a.tar.gz" splits
// into "a.tar" and ".gz".
std::pair<std::string, std::string> SplitExt(const std::string& base, bool is_dir) {
  if (is_dir) return {base, ""};
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

std::string CaseFold(std::string_view s) { return base::LowerUnicode(s); }

// Renames through a hidden temporary name in the same folder. On a case-insensitive file system
// the old and new names are the same entry, so a direct rename would either do nothing or be
// refused.
Status RenameCaseOnly(const std::string& old_path, const std::string& new_path) {
  std::string dir = DirName(old_path);
  uint64_t now = NowNanos();
  for (int i = 0; i < kCaseTempAttempts; ++i) {
    // The hex time and the attempt number keep temporary names apart across calls and attempts.
    std::string tmp = JoinPath(dir, fmt::format(".kolu-case-rename-{:x}-{}", now, i));
    int e = RenameNoReplace(old_path, tmp);
    if (e == EEXIST) continue;
    if (e != 0) return FailErrno("explorer: rename " + old_path, e);
    e = RenameNoReplace(tmp, new_path);
    if (e == 0) return {};
    (void)RenameNoReplace(tmp, old_path);
    return FailErrno("explorer: rename " + new_path, e);
  }
  return Fail("explorer: could not allocate temporary name for case-only rename");
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return FailErrno("explorer: remove " + path, ec.value());
  return {};
}

// Streams source into a target that must not exist yet.
Status CopyFileExclusive(const std::string& source, const std::string& target, mode_t perm) {
  // O_NOFOLLOW makes a symlink source fail to open, and O_NONBLOCK keeps opening a FIFO from
  // blocking before fstat rejects it.
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.Valid()) return FailErrno("explorer: open " + source, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Fixed(kSpecialFile, "explorer: not a regular file", source));
  }
  int flags = ::fcntl(in.get(), F_GETFL);
  // Blocking mode is restored so the read loop below waits for data normally.
  if (flags >= 0) (void)::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  // O_EXCL makes the copy fail with EEXIST instead of replacing an existing target.
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm & 07777));
  if (!out.Valid()) return FailErrno("explorer: create " + target, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      // The partial target is closed and removed, so a failed copy leaves nothing behind.
      out.Reset();
      ::unlink(target.c_str());
      return FailErrno("explorer: read " + source, e);
    }
    if (n == 0) break;
    // Writes may be partial, so the loop continues from the written offset until the whole chunk
    // is out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        out.Reset();
        ::unlink(target.c_str());
        return FailErrno("explorer: write " + target, e);
      }
      off += w;
    }
  }
  // A close error is reported and the target removed, since buffered data may not have been
  // written.
  if (::close(out.Release()) != 0) {
    int e = errno;
    ::unlink(target.c_str());
    return FailErrno("explorer: close " + target, e);
  }
  return {};
}

Status CopyRecursive(const std::string& source, const std::string& target, int depth) {
  // Depth counts folder levels from the top source, which starts at 0.
  if (depth > kMaxCopyDepthLevels) return Fail("explorer: maximum copy depth exceeded", kMaxCopyDepth);
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return std::unexpected(SourceMissing(source));
    return FailErrno("explorer: " + source, e);
  }
  if (S_ISLNK(st.st_mode)) {
    // The buffer is one byte longer than the link's size (4096 when lstat reports 0) and is then
    // cut to the length readlink returns.
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(source.c_str(), link.data(), link.size());
    if (n < 0) return FailErrno("explorer: readlink " + source, errno);
    link.resize(static_cast<size_t>(n));
    // Symlinks are copied as links, not followed.
    if (::symlink(link.c_str(), target.c_str()) != 0) return FailErrno("explorer: symlink " + target, errno);
    return {};
  }
  if (S_ISREG(st.st_mode)) return CopyFileExclusive(source, target, st.st_mode & 0777);
  if (!S_ISDIR(st.st_mode)) return Fail(Fixed(kSpecialFile, "explorer: cannot copy a special file", source));

  mode_t perm = st.st_mode & 0777;
  // Owner rwx is added while the folder's children are copied, so a read-only source folder can
  // still be filled.
  mode_t make = perm | 0700;
  if (::mkdir(target.c_str(), make) != 0) return FailErrno("explorer: mkdir " + target, errno);
  // mkdir applies the umask; the copy keeps the source's bits.
  auto fail = [&](Error err) -> Status {
    (void)RemoveAll(target);
    return std::unexpected(std::move(err));
  };
  if (::chmod(target.c_str(), make) != 0) return fail(Error::Errno("explorer: chmod " + target, errno));
  base::UniqueFd dir(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return fail(Error::Errno("explorer: open " + source, errno));
  std::vector<DirChild> children;
  if (auto listed = ListDir(dir.get(), children); !listed) return fail(listed.error());
  // The folder descriptor is closed before recursing, so a deep tree does not hold one descriptor
  // per level.
  dir.Reset();
  for (const DirChild& child : children) {
    auto copied = CopyRecursive(JoinPath(source, child.name), JoinPath(target, child.name), depth + 1);
    if (!copied) return fail(copied.error());
  }
  // The source's own bits are applied last, once every child is in place.
  if (make != perm && ::chmod(target.c_str(), perm) != 0) {
    return fail(Error::Errno("explorer: chmod " + target, errno));
  }
  return {};
}

// Copies source into dest_dir under the first free copy name; a name taken
// between the choice and the create moves on to the next one.
Result<std::string> CopyToFreeName(const std::string& source, const std::string& dest_dir) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string target = UniqueCopyDestination(source, dest_dir);
    auto copied = CopyRecursive(source, target, 0);
    if (copied) return target;
    // Errors other than EEXIST, and EEXIST while the target no longer exists, end the loop at
    // once.
    if (copied.error().SysErrno() != EEXIST || !Exists(target)) return std::unexpected(copied.error());
    // Only the top-level create can meet EEXIST: the tree below is ours.
  }
  return Fail("explorer: no free copy name in " + dest_dir);
}

// Moves source to dest_dir/base without replacing; a taken name gets a copy
// name; across file systems, copy then remove.
Result<std::string> MoveInto(const std::string& source, const std::string& dest_dir) {
  std::string target = JoinPath(CleanPath(dest_dir), BaseName(source));
  // Moving an entry into the folder it already sits in changes nothing and returns its path.
  if (Canonical(source) == Canonical(target)) return target;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (Exists(target)) target = UniqueCopyDestination(source, dest_dir);
    int e = RenameNoReplace(source, target);
    if (e == 0) return target;
    // A name taken after the Exists check is retried; Exists then sees it, so the next pass picks
    // a copy name.
    if (e == EEXIST || e == ENOTEMPTY) continue;
    if (e != EXDEV) return FailErrno("explorer: move " + source, e);
    // Across file systems the data is copied under a free copy name and the source removed only
    // after the copy succeeds.
    auto copied = CopyToFreeName(source, dest_dir);
    if (!copied) return copied;
    if (auto removed = RemoveAll(source); !removed) return std::unexpected(removed.error());
    return copied;
  }
  return Fail("explorer: no free name in " + dest_dir);
}

std::string DataHome() {
  const char* xdg = ::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME is used only when it is absolute; otherwise HOME/.local/share, or "" when HOME
  // is not absolute.
  if (xdg != nullptr && xdg[0] == '/') return CleanPath(xdg);
  const char* home = ::getenv("HOME");
  if (home == nullptr || home[0] != '/') return "";
  return JoinPath(CleanPath(home), ".local/share");
}

Status MakeDirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  if (IsDir(path)) return {};
  fs::create_directories(path, ec);
  if (ec) return FailErrno("explorer: trash folder " + path, ec.value());
  (void)::chmod(path.c_str(), mode);
  return {};
}

// The mount point holding path: the highest ancestor on the same device.
std::string TopDir(const std::string& abs, dev_t dev) {
  std::string cur = abs;
  for (;;) {
    std::string parent = DirName(cur);
    struct stat st {};
    // Climbing stops at "/", at an unreadable parent, or at a parent on another device, which
    // makes cur the mount point.
    if (parent == cur || ::lstat(parent.c_str(), &st) != 0 || st.st_dev != dev) return cur;
    cur = parent;
  }
}

std::string DeletionDate() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

Status CreateFile(const std::string& path) {
  // O_EXCL makes an existing entry an error instead of truncating it.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.Valid()) return FailErrno("explorer: create " + path, errno);
  return {};
}

Status CreateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return FailErrno("explorer: mkdir " + path, errno);
  return {};
}

Status Rename(const std::string& old_path, const std::string& new_path) {
  auto st = QueryEntry(old_path);
  if (!st) return std::unexpected(st.error());
  std::string a = CleanPath(old_path), b = CleanPath(new_path);
  // Renaming to the same cleaned path is a no-op.
  if (a == b) return {};
  bool case_only =
      DirName(a) == DirName(b) && BaseName(a) != BaseName(b) && CaseFold(BaseName(a)) == CaseFold(BaseName(b));
  struct stat dst {};
  if (::lstat(b.c_str(), &dst) == 0) {
    bool same = dst.st_dev == st->st_dev && dst.st_ino == st->st_ino;
    // An existing destination is allowed only when it is the same inode under a name differing
    // just by case, as when "readme.md" becomes "README.md" on a case-insensitive file system.
    if (!(case_only && same)) {
      return Fail(Fixed(kDestinationExists, "explorer: destination exists", new_path));
    }
    return RenameCaseOnly(a, b);
  }
  int e = RenameNoReplace(a, b);
  // A name taken between the check and the rename is still reported as kDestinationExists.
  if (e == EEXIST || e == ENOTEMPTY) return Fail(Fixed(kDestinationExists, "explorer: destination exists", new_path));
  if (e != 0) return FailErrno("explorer: rename " + old_path, e);
  return {};
}

Status DeletePermanent(const std::string& path) {
  auto st = QueryEntry(path);
  // Checked first because removing a missing path reports no error, and the caller must see
  // source-missing instead.
  if (!st) return std::unexpected(st.error());
  return RemoveAll(path);
}

std::string EscapeTrashPath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    // Every byte other than letters, digits and "/-_.~" is percent-encoded: a space becomes %20.
    bool keep = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string TrashCandidate(std::string_view base, int attempt) {
  if (attempt <= 1) return std::string(base);
  // "a.txt" at attempt 3 becomes "a.3.txt".
  auto [stem, ext] = SplitExt(std::string(base), false);
  return fmt::format("{}.{}{}", stem, attempt, ext);
}

Result<TrashDir> TrashFor(const std::string& abs_path) {
  struct stat st {};
  if (::lstat(abs_path.c_str(), &st) != 0) return FailErrno("explorer: " + abs_path, errno);
  uid_t uid = ::getuid();
  std::string data_home = DataHome();
  struct stat home_st {};
  if (!data_home.empty()) {
    // The home Trash's own device decides (the data folder may not exist yet).
    std::string probe = data_home;
    while (::stat(probe.c_str(), &home_st) != 0 && probe != "/") probe = DirName(probe);
    if (home_st.st_dev == st.st_dev) {
      // An empty topdir marks the home trash, whose records keep the absolute path.
      TrashDir t{JoinPath(data_home, "Trash/files"), JoinPath(data_home, "Trash/info"), ""};
      if (auto made = MakeDirs(t.files, 0700); !made) return std::unexpected(made.error());
      if (auto made = MakeDirs(t.info, 0700); !made) return std::unexpected(made.error());
      return t;
    }
  }
  std::string top = TopDir(DirName(abs_path), st.st_dev);
  // A shared $topdir/.Trash counts only when it is a real sticky folder.
  std::string shared = JoinPath(top, ".Trash");
  struct stat sh {};
  // A shared .Trash must be a real folder, not a symlink, with the sticky bit set; otherwise it is
  // skipped.
  if (::lstat(shared.c_str(), &sh) == 0 && S_ISDIR(sh.st_mode) && (sh.st_mode & S_ISVTX) != 0) {
    std::string mine = JoinPath(shared, std::to_string(uid));
    TrashDir t{JoinPath(mine, "files"), JoinPath(mine, "info"), top};
    // If the per-user folders cannot be made there, the per-user .Trash-uid folder is used
    // instead.
    if (MakeDirs(t.files, 0700) && MakeDirs(t.info, 0700)) return t;
  }
  std::string own = JoinPath(top, fmt::format(".Trash-{}", uid));
  struct stat ost {};
  // An existing .Trash-uid must be a folder owned by this user.
  if (::lstat(own.c_str(), &ost) == 0 && (!S_ISDIR(ost.st_mode) || ost.st_uid != uid)) {
    return Fail("explorer: trash folder is not ours: " + own);
  }
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return FailErrno("explorer: trash folder " + own, errno);
  TrashDir t{JoinPath(own, "files"), JoinPath(own, "info"), top};
  if (auto made = MakeDirs(t.files, 0700); !made) return std::unexpected(made.error());
  if (auto made = MakeDirs(t.info, 0700); !made) return std::unexpected(made.error());
  return t;
}

Result<std::string> MoveToTrash(const std::string& path) {
  auto st = QueryEntry(path);
  if (!st) return std::unexpected(st.error());
  std::string abs = Absolute(path);
  auto trash = TrashFor(abs);
  if (!trash) return std::unexpected(trash.error().Wrap("explorer: trash failed"));
  // Trash folders on other devices record the path relative to their top folder.
  std::string recorded = trash->topdir.empty() ? abs : RelSlash(trash->topdir, abs);
  std::string info_text =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", EscapeTrashPath(recorded), DeletionDate());
  std::string base = BaseName(abs);
  for (int attempt = 1; attempt <= kMaxTrashNames; ++attempt) {
    std::string name = TrashCandidate(base, attempt);
    std::string info = JoinPath(trash->info, name + ".trashinfo");
    // The info file comes first: its exclusive create reserves the name.
    base::UniqueFd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
      if (errno == EEXIST) continue;
      return FailErrno("explorer: trash info " + info, errno);
    }
    // A short write counts as failure, and the info record is removed.
    ssize_t w = ::write(fd.get(), info_text.data(), info_text.size());
    int close_rc = ::close(fd.Release());
    if (w != static_cast<ssize_t>(info_text.size()) || close_rc != 0) {
      int e = errno;
      ::unlink(info.c_str());
      return FailErrno("explorer: trash info " + info, e);
    }
    std::string dest = JoinPath(trash->files, name);
    int e = RenameNoReplace(abs, dest);
    if (e == 0) return dest;
    ::unlink(info.c_str());
    if (e == EEXIST || e == ENOTEMPTY) continue;  // a leftover without its info
    if (e == ENOENT) return std::unexpected(SourceMissing(path));
    return FailErrno("explorer: trash failed: " + path, e);
  }
  return Fail("explorer: trash failed: no free name for " + base);
}

std::string UniqueCopyDestination(const std::string& source, const std::string& dest_dir) {
  std::string dir = CleanPath(dest_dir);
  std::string base = BaseName(source);
  std::string first = JoinPath(dir, base);
  if (!Exists(first)) return first;
  // "a.txt" tries "a copy.txt", then "a copy 2.txt" and so on; a folder named "pics.v2" becomes
  // "pics.v2 copy" because folders have no extension.
  auto [stem, ext] = SplitExt(base, IsDir(source));
  for (int i = 1; i <= kMaxCopyNames; ++i) {
    std::string name = i == 1 ? stem + " copy" + ext : fmt::format("{} copy {}{}", stem, i, ext);
    std::string cand = JoinPath(dir, name);
    if (!Exists(cand)) return cand;
  }
  // After 9999 taken names the stem gets the low 24 bits of the current time in hex.
  return JoinPath(dir, fmt::format("{}-{:x}{}", stem, NowNanos() & 0xffffff, ext));
}

Result<std::string> Duplicate(const std::string& path) {
  auto st = QueryEntry(path);
  if (!st) return std::unexpected(st.error());
  // The copy goes into the same folder under the first free copy name.
  return CopyToFreeName(path, DirName(path));
}

CopyOutcome CopyFiles(const std::vector<std::string>& sources, const std::string& dest_dir) {
  CopyOutcome out;
  if (!IsDir(dest_dir)) {
    out.status = std::unexpected(NotADir(dest_dir));
    return out;
  }
  // Sources are handled in order and the first failure stops the loop; earlier copies stay and are
  // listed in created.
  for (const std::string& src : sources) {
    if (auto st = QueryEntry(src); !st) {
      out.status = std::unexpected(st.error());
      return out;
    }
    if (IsDestinationInsideSource(src, dest_dir)) {
      out.status = std::unexpected(Fixed(kCopyIntoItself, "explorer: cannot copy into itself", BaseName(src)));
      return out;
    }
    auto copied = CopyToFreeName(src, dest_dir);
    if (!copied) {
      out.status = std::unexpected(copied.error());
      return out;
    }
    out.created.push_back(*copied);
  }
  return out;
}

std::string Canonical(const std::string& path) {
  // A blank path gives "", which Within and IsDestinationInsideSource treat as no answer.
  if (base::TrimSpace(path).empty()) return "";
  std::string abs = Absolute(path);
  std::vector<std::string> tail;
  std::string cur = abs;
  // realpath resolves the deepest existing ancestor and the missing tail is re-appended: if /a/b
  // links to /c and /a/b/new does not exist, /a/b/new/x becomes /c/new/x.
  for (;;) {
    char* resolved = ::realpath(cur.c_str(), nullptr);
    if (resolved != nullptr) {
      std::string out = resolved;
      ::free(resolved);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = JoinPath(out, *it);
      return CleanPath(out);
    }
    std::string parent = DirName(cur);
    if (parent == cur) return abs;
    tail.push_back(BaseName(cur));
    cur = parent;
  }
}

namespace {
// rel of path under base by elements; nullopt when outside.
bool Inside(const std::string& base, const std::string& path) {
  // Matches the same path or a descendant by whole elements: "/a/bc" is not inside "/a/b".
  if (base == path) return true;
  if (base == "/") return !path.empty() && path[0] == '/';
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}
}  // namespace

bool Within(const std::string& root, const std::string& path) {
  std::string r = Canonical(root), p = Canonical(path);
  // A root of "/" contains nothing here, so the whole file system never counts as one workspace.
  if (r.empty() || p.empty() || r == "/") return false;
  return Inside(r, p);
}

bool IsDestinationInsideSource(const std::string& source, const std::string& dest) {
  std::string s = Canonical(source), d = Canonical(dest);
  // A destination equal to the source also counts as inside.
  if (s.empty() || d.empty()) return false;
  return Inside(s, d);
}

DropMode ResolveDropMode(const std::string& source, const std::string& dest_dir, const std::string& root,
                         bool force_copy) {
  if (force_copy) return DropMode::kCopy;
  std::string r = Canonical(root);
  // A drop moves only when source and destination both lie under the same non-root workspace root;
  // every other drop copies.
  if (!r.empty() && r != "/" && Within(r, source) && Within(r, dest_dir)) return DropMode::kMove;
  return DropMode::kCopy;
}

Result<std::string> PerformDrop(const std::string& source, const std::string& dest_dir, const std::string& root,
                                bool force_copy) {
  // Refusing a copy into itself comes first, before the destination and source checks.
  if (IsDestinationInsideSource(source, dest_dir)) {
    return std::unexpected(Fixed(kCopyIntoItself, "explorer: cannot copy into itself", BaseName(source)));
  }
  if (!IsDir(dest_dir)) return std::unexpected(NotADir(dest_dir));
  if (auto st = QueryEntry(source); !st) return std::unexpected(st.error());
  if (ResolveDropMode(source, dest_dir, root, force_copy) == DropMode::kMove) return MoveInto(source, dest_dir);
  CopyOutcome copied = CopyFiles({source}, dest_dir);
  if (!copied.status) return std::unexpected(copied.status.error());
  return copied.created.front();
}

void Clipboard::Copy(std::vector<std::string> paths) {
  paths_ = std::move(paths);
  cut_ = false;
}

void Clipboard::Cut(std::vector<std::string> paths) {
  paths_ = std::move(paths);
  cut_ = true;
}

CopyOutcome Clipboard::Paste(const std::string& dest_dir) {
  CopyOutcome out;
  if (paths_.empty()) return out;
  // A copy paste leaves the clipboard as it is, so it can be pasted again.
  if (!cut_) return CopyFiles(paths_, dest_dir);
  if (!IsDir(dest_dir)) {
    out.status = std::unexpected(NotADir(dest_dir));
    return out;
  }
  std::vector<std::string> rest = paths_;
  // Moved items leave the clipboard and unmoved ones stay, so a later paste retries them; cut mode
  // ends once all are moved.
  auto finish = [&] {
    paths_ = rest;
    if (paths_.empty()) cut_ = false;
  };
  while (!rest.empty()) {
    const std::string item = rest.front();
    if (auto st = QueryEntry(item); !st) {
      out.status = std::unexpected(st.error());
      finish();
      return out;
    }
    if (IsDestinationInsideSource(item, dest_dir)) {
      out.status = std::unexpected(Fixed(kCopyIntoItself, "explorer: cannot copy into itself", BaseName(item)));
      finish();
      return out;
    }
    auto moved = MoveInto(item, dest_dir);
    if (!moved) {
      out.status = std::unexpected(moved.error());
      finish();
      return out;
    }
    out.created.push_back(*moved);
    // The item is dropped from the list only after its move succeeds.
    rest.erase(rest.begin());
  }
  finish();
  return out;
}

Status RevealInFileManager(const std::string& path) {
  if (auto st = QueryEntry(path); !st) return std::unexpected(st.error());
  std::string abs = Absolute(path);
  procutil::Options o;
  // Each helper gets five seconds and 64 KiB of output before it is stopped.
  o.Timeout = std::chrono::seconds(5);
  o.MaxOutputBytes = 65536;
  o.Path = "dbus-send";
  o.Args = {"--session",
            "--print-reply",
            "--dest=org.freedesktop.FileManager1",
            "--type=method_call",
            "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1.ShowItems",
            "array:string:file://" + EscapeTrashPath(abs),
            "string:"};
  procutil::Outcome shown = procutil::Run(std::stop_token{}, o);
  if (shown.status && shown.result.ExitCode == 0) return {};
  // When the D-Bus call fails, the containing folder is opened with xdg-open instead.
  o.Path = "xdg-open";
  o.Args = {DirName(abs)};
  procutil::Outcome opened = procutil::Run(std::stop_token{}, o);
  if (opened.status && opened.result.ExitCode == 0) return {};
  return Fail("explorer: no file manager to reveal " + path);
}

}  // namespace kolu::explorer
