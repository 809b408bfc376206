/*
 * Confines file access to a workspace root on Linux. Open takes an O_PATH handle on the root plus
 * the canonical forms of any fence paths, and every later open resolves relative to that handle
 * through openat2 with RESOLVE_BENEATH, so no path can climb above the root. After each open, the
 * handle's real location, read back from /proc/self/fd, is checked against the fences, and
 * anything at or inside one is refused as an escape. ReadFile and OpenDir check an object's kind
 * before opening it for use, MakeParents creates missing folders one level at a time, and
 * WriteFile writes a temporary file beside the target and renames it into place.
 */
#include "sdk/pathguard/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file_read.h"
#include "sdk/pathguard/pathguard.h"

namespace kolu::sdk::pathguard {

namespace {

// Resolution rules for every root-relative open: no step may lead above the starting directory,
// and /proc-style magic links are refused.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// EXDEV and ELOOP, which openat2 reports when resolution would leave the root or meets a refused
// link, become kEscape; ENOENT becomes kNotFound; any other errno keeps its strerror text.
FsError Errno(std::string_view what, int err) {
  if (err == EXDEV || err == ELOOP) return {FsError::Kind::kEscape, "path escapes workspace root"};
  if (err == ENOENT) return {FsError::Kind::kNotFound, std::string(what) + ": no such file or directory"};
  return {FsError::Kind::kOther, std::string(what) + ": " + std::strerror(err)};
}

FsError EscapeFsError() { return {FsError::Kind::kEscape, "path escapes workspace root"}; }

// Canonical absolute form of a fence path. When realpath fails, the existing prefix is resolved
// and the rest appended normalized; an error or a relative result yields an empty string, which
// Open drops.
std::string RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) {
    // A fence not made yet still holds: its existing part resolved, the rest as written.
    std::error_code ec;
    auto weak = std::filesystem::weakly_canonical(p, ec);
    return ec || weak.is_relative() ? std::string() : weak.lexically_normal().string();
  }
  std::string out = r;
  std::free(r);
  return out;
}

// The root itself is named "." so openat2 always gets a non-empty path.
std::string RelOrDot(std::string_view rel) { return rel.empty() ? std::string(".") : std::string(rel); }

// Splits "a/b/c" into "a/b" and "c"; a name with no slash gets an empty parent, meaning the root.
std::pair<std::string, std::string> SplitLast(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// Loops because write may take fewer bytes than asked, and retries a write interrupted by a
// signal.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Name for WriteFile's temporary file: ".kolu-tmp-" plus 16 hex digits, high nibble first, from 8
// random bytes. O_EXCL in WriteFile makes a clash fail rather than overwrite.
std::string TempName() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    uint64_t t = static_cast<uint64_t>(::getpid()) ^ reinterpret_cast<uintptr_t>(bytes);
    std::memcpy(bytes, &t, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = ".kolu-tmp-";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// Path the kernel reports for an open descriptor. A failed read, or a path that fills PATH_MAX,
// gives an empty string, which callers treat as an unknown place.
std::string FdPath(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The root is opened once as O_PATH and held for the object's life. real_root_ is its resolved
// path, which WriteFile uses to place link targets, and fences that cannot be resolved are
// skipped.
FsResult<Beneath> Beneath::Open(std::string_view root, const std::vector<std::string>& fences) {
  Beneath b;
  b.root_ = std::string(root);
  int fd = ::open(b.root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("open workspace root", errno));
  b.root_fd_ = UniqueFd(fd);
  b.real_root_ = FdPath(fd);
  if (b.real_root_.empty()) return std::unexpected(FsError{FsError::Kind::kOther, "workspace root unavailable"});
  for (const auto& f : fences) {
    std::string real = RealPath(f);
    if (!real.empty()) b.fences_.push_back(real);
  }
  // A root inside a fence leaves nothing to act on.
  if (b.Fenced(fd)) return std::unexpected(EscapeFsError());
  return b;
}

// Compares the descriptor's kernel path against each fence; with no fences, nothing is fenced.
bool Beneath::Fenced(int fd) const {
  if (fences_.empty()) return false;
  std::string at = FdPath(fd);
  if (at.empty()) return true;  // unknown place: refuse
  for (const auto& f : fences_)
    if (PathWithin(f, at)) return true;
  return false;
}

// Every open gets O_CLOEXEC, and EINTR or EAGAIN is retried with no limit.
FsResult<UniqueFd> Beneath::OpenAt(int dir_fd, std::string_view rel, uint64_t flags, uint64_t resolve) const {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  std::string path = RelOrDot(rel);
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(Errno(path, errno));
  }
}

// An O_PATH handle gives a location to check without opening the object for I/O; a final link is
// followed, but only to a target beneath the root.
FsResult<UniqueFd> Beneath::OpenPath(std::string_view rel) const {
  auto fd = OpenAt(root_fd_.get(), rel, O_PATH, kBeneath);
  if (!fd) return fd;
  if (Fenced(fd->get())) return std::unexpected(EscapeFsError());
  return fd;
}

FsResult<std::string> Beneath::ReadFile(std::string_view rel, size_t cap) const {
  auto fd = OpenPath(rel);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Errno(RelOrDot(rel), errno));
  // Checked on the object itself before anything opens it for reading, so a
  // FIFO or a device is never opened.
  if (S_ISDIR(st.st_mode)) return std::unexpected(FsError{FsError::Kind::kNotRegular, "is a directory"});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FsError{FsError::Kind::kNotRegular, "not a regular file"});
  // Reopening through the descriptor's /proc link reaches the very object already checked rather
  // than resolving rel again, so a path changed after the check is not followed.
  std::string reopen = "/proc/self/fd/" + std::to_string(fd->get());
  auto data = base::ReadRegularAt(AT_FDCWD, reopen.c_str(), cap, base::LastLink::kFollow);
  if (!data) {
    if (data.error().Is(base::kTooLarge)) return std::unexpected(FsError{FsError::Kind::kTooLarge, "file too large"});
    if (data.error().Is(base::kInvalidArgument))
      return std::unexpected(FsError{FsError::Kind::kNotRegular, "not a regular file"});
    return std::unexpected(FsError{FsError::Kind::kOther, data.error().Message()});
  }
  return std::move(*data);
}

FsResult<UniqueFd> Beneath::OpenDir(std::string_view rel) const {
  // The object first (fence and kind), then the folder itself.
  auto at = OpenPath(rel);
  if (!at) return at;
  struct stat st {};
  if (::fstat(at->get(), &st) != 0) return std::unexpected(Errno(RelOrDot(rel), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FsError{FsError::Kind::kNotRegular, "not a directory"});
  // The second open resolves rel from the root again under the same rules, and its result is
  // fenced again, as the path may now name another folder.
  auto fd = OpenAt(root_fd_.get(), rel, O_RDONLY | O_DIRECTORY, kBeneath);
  if (!fd) return fd;
  if (Fenced(fd->get())) return std::unexpected(EscapeFsError());
  return fd;
}

// Opens one name under dir_fd with no symlink allowed anywhere, so a tree walk never follows a
// link into another folder.
FsResult<UniqueFd> Beneath::OpenChildDir(int dir_fd, const std::string& name) const {
  auto fd = OpenAt(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, kBeneath | RESOLVE_NO_SYMLINKS);
  if (!fd) return fd;
  if (Fenced(fd->get())) return std::unexpected(EscapeFsError());
  return fd;
}

FsResult<std::vector<DirEntry>> Beneath::List(int dir_fd) {
  // Listing goes through a fresh descriptor, because closedir closes the one it was given and the
  // caller's dir_fd must stay open.
  int dup = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return std::unexpected(Errno("list", errno));
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    int err = errno;
    ::close(dup);
    return std::unexpected(Errno("list", err));
  }
  std::vector<DirEntry> out;
  // Cleared so that a readdir ending with errno set can be told apart from the normal end of the
  // folder.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // When the filesystem leaves the type unknown, a stat that does not follow links decides, and
    // a failed stat counts as not a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(dup, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(Errno("list", err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

FsResult<UniqueFd> Beneath::MakeParents(std::string_view parent_rel) const {
  // Each prefix is opened from the root again, so a link anywhere on the way
  // is judged against the root, not against the folder before it.
  UniqueFd prev;
  std::string prefix;
  size_t i = 0;
  // The <= lets the last component, which has no slash after it, be handled; empty components from
  // "a//b" or a trailing slash are skipped.
  while (i <= parent_rel.size()) {
    size_t j = parent_rel.find('/', i);
    if (j == std::string_view::npos) j = parent_rel.size();
    std::string comp(parent_rel.substr(i, j - i));
    i = j + 1;
    if (comp.empty()) continue;
    prefix = prefix.empty() ? comp : prefix + "/" + comp;
    auto fd = OpenAt(root_fd_.get(), prefix, O_PATH | O_DIRECTORY, kBeneath);
    if (!fd && fd.error().kind == FsError::Kind::kNotFound) {
      // A missing folder is made under the previous level's handle, or under the root for the
      // first level.
      int base = prev.Valid() ? prev.get() : root_fd_.get();
      // A fence that does not exist yet is not made by this.
      const std::string made = FdPath(base) + "/" + comp;
      for (const auto& f : fences_)
        if (PathWithin(f, made)) return std::unexpected(EscapeFsError());
      // EEXIST is accepted when the folder appeared meanwhile; the reopen from the root then
      // checks it like any other.
      if (::mkdirat(base, comp.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(Errno(prefix, errno));
      fd = OpenAt(root_fd_.get(), prefix, O_PATH | O_DIRECTORY, kBeneath);
    }
    if (!fd) return fd;
    if (Fenced(fd->get())) return std::unexpected(EscapeFsError());
    prev = std::move(*fd);
  }
  // An empty parent_rel runs no loop and returns the root itself, opened as a readable folder.
  return OpenDir(parent_rel);
}

FsResult<size_t> Beneath::WriteFile(std::string_view rel_in, std::string_view data, uint32_t default_perm) const {
  std::string rel(rel_in);
  // The root itself cannot be the target of a write.
  if (rel.empty() || rel == ".") return std::unexpected(FsError{FsError::Kind::kNotRegular, "is a directory"});
  mode_t mode = default_perm;
  // An existing target: its kind and bits; a link inside the root is written
  // through to the file it names, which must lie beneath the root too.
  if (auto existing = OpenPath(rel)) {
    struct stat st {};
    if (::fstat(existing->get(), &st) != 0) return std::unexpected(Errno(rel, errno));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(
          FsError{FsError::Kind::kNotRegular, S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"});
    // An existing file keeps its permission bits; a new one gets default_perm.
    mode = st.st_mode & 07777;
    std::string real = FdPath(existing->get()), real_rel;
    // The link's real target must lie strictly below the root, neither the root itself nor outside
    // it. Writing to that target's root-relative path replaces the file the link names while
    // leaving the link in place.
    if (real.empty() || !RelPath(real_root_, real, real_rel) || real_rel == "." || real_rel.starts_with(".."))
      return std::unexpected(EscapeFsError());
    rel = real_rel;
  } else if (existing.error().kind != FsError::Kind::kNotFound) {
    return std::unexpected(existing.error());
  }
  auto [parent_rel, name] = SplitLast(rel);
  auto parent = MakeParents(parent_rel);
  if (!parent) return std::unexpected(parent.error());
  std::string tmp = TempName();
  // The temporary file is created fresh, mode 0600, never through a link, in the same folder as
  // the target.
  int out = ::openat(parent->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(Errno(rel, errno));
  UniqueFd file(out);
  // After creation, every failure removes the temporary file so no partial file is left behind.
  auto fail = [&](FsError e) {
    ::unlinkat(parent->get(), tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (auto st = WriteAll(file.get(), data); !st) return fail({FsError::Kind::kOther, st.error().Message()});
  // Permissions are set and the data flushed before the rename, so the target's name never points
  // at unflushed content.
  if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) return fail(Errno(rel, errno));
  file = UniqueFd();
  // Both names are in one folder, so the rename replaces the target in one step; readers see
  // either the old or the new whole file.
  if (::renameat(parent->get(), tmp.c_str(), parent->get(), name.c_str()) != 0) return fail(Errno(rel, errno));
  (void)::fsync(parent->get());
  return data.size();
}

}  // namespace kolu::sdk::pathguard
