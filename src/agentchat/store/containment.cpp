/*
 * Lexical path helpers, link resolution, and a RootDir that does file operations beneath one
 * workspace folder. ResolveLinks resolves the part of a path that exists and follows dangling
 * links by their text. EnsureUnderRoot and ResolveInRoot compare the resolved paths lexically.
 * RootDir holds a descriptor of the resolved root, and each operation goes through OpenParent.
 * OpenParent turns the target's folder into a root-relative path and opens it one part at a time
 * with openat2, forbidding links and escapes. The final name is then handled with *at calls on
 * that folder descriptor.
 */
#include "agentchat/store/containment.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>

#include <cerrno>
#include <utility>
#include <vector>

#include "agentchat/store/errors.h"
#include "agentchat/store/json_io.h"
#include "agentchat/store/records.h"
#include "base/file_read.h"
#include "base/unique_fd.h"

namespace kolu::agentchat {

namespace {

constexpr int kMaxLinkHops = 40;

// Empty parts from repeated, leading or trailing slashes are dropped, so "/a//b/" gives {"a","b"};
// the <= bound lets the last part, which has no slash after it, be taken.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Returns -1 with errno set; EINTR and EAGAIN are retried until openat2 gives another answer.
int OpenAt2(int dirfd, const std::string& path, uint64_t flags, uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

using Fd = base::UniqueFd;

// A link met on a path that was canonical a moment ago means the tree changed
// under us; such a path is treated as leaving the root.
Error BeneathError(const std::string& what, int err) {
  // ELOOP comes from RESOLVE_NO_SYMLINKS meeting a link and EXDEV from RESOLVE_BENEATH refusing an
  // escape; both become the outside-workspace error.
  if (err == ELOOP || err == EXDEV) return ErrPathOutsideWorkspace();
  return Error::Errno(what, err);
}

// Callers check LexicallyInside first; root "/ws" with target "/ws/a/b" gives "a/b", and root "/"
// with "/a" gives "a".
std::string RelativeTo(const std::string& root, const std::string& target) {
  if (target == root) return ".";
  return target.substr(root == "/" ? 1 : root.size() + 1);
}

}  // namespace

// "a/./b/../c" gives "a/c". A ".." that climbs above a rooted path is dropped ("/../a" gives
// "/a"). In a relative path it is kept ("../../a" stays as it is).
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : SplitPath(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result.push_back('/');
    result.append(out[i]);
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty inputs give "", not ".", unlike CleanPath("").
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so "/a" gives "/" rather than "."; "a" has no slash and gives ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return FailErrno("getwd", errno);
  return JoinPath(buf, path);
}

bool LexicallyInside(std::string_view root, std::string_view target) {
  if (target == root) return true;
  if (root == "/") return !target.empty() && target.front() == '/';
  // The separator check keeps "/ws-sibling" from counting as inside "/ws".
  return target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/';
}

Result<std::string> ResolveLinks(std::string_view abs_path) {
  std::string path = CleanPath(abs_path);
  char buf[PATH_MAX];
  // Each dangling link followed costs one hop; more than kMaxLinkHops ends in ELOOP.
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    if (::realpath(path.c_str(), buf) != nullptr) return std::string(buf);
    // Only absence is worked around; any other realpath error is returned.
    if (errno != ENOENT && errno != ENOTDIR) return FailErrno("resolve " + path, errno);
    // Walk up to the longest ancestor that exists and resolve that.
    std::string head = path;
    std::string rest;
    bool followed = false;
    for (;;) {
      struct stat st {};
      if (::lstat(head.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) && ::realpath(head.c_str(), buf) == nullptr) {
          if (errno != ENOENT && errno != ENOTDIR) return FailErrno("resolve " + head, errno);
          // A dangling link: continue from the place its text names.
          const ssize_t n = ::readlink(head.c_str(), buf, sizeof buf - 1);
          if (n < 0) return FailErrno("readlink " + head, errno);
          const std::string text(buf, static_cast<size_t>(n));
          // Relative link text is taken from the link's own folder, as the kernel does.
          const std::string target = text.starts_with('/') ? CleanPath(text) : JoinPath(DirName(head), text);
          path = JoinPath(target, rest);
          followed = true;
          break;
        }
        if (::realpath(head.c_str(), buf) == nullptr) return FailErrno("resolve " + head, errno);
        return JoinPath(buf, rest);
      }
      if (errno != ENOENT && errno != ENOTDIR) return FailErrno("lstat " + head, errno);
      // Nothing exists even at "/", so the cleaned path is returned as is.
      if (head == "/") return path;
      const std::string base = BaseName(head);
      rest = rest.empty() ? base : base + "/" + rest;
      head = DirName(head);
    }
    if (!followed) break;
  }
  return FailErrno("resolve " + path, ELOOP);
}

Status EnsureUnderRoot(std::string_view root, std::string_view target) {
  auto abs_root = AbsolutePath(root);
  if (!abs_root) return Fail(abs_root.error());
  auto abs_target = AbsolutePath(target);
  if (!abs_target) return Fail(abs_target.error());
  // When resolution fails, the absolute path as given is compared instead of failing the check.
  const std::string resolved_root = ResolveLinks(*abs_root).value_or(*abs_root);
  const std::string resolved_target = ResolveLinks(*abs_target).value_or(*abs_target);
  if (!LexicallyInside(CleanPath(resolved_root), CleanPath(resolved_target))) return Fail(ErrPathOutsideWorkspace());
  return {};
}

Result<std::string> ResolveInRoot(std::string_view root, std::string_view path) {
  auto abs_root = AbsolutePath(root);
  if (!abs_root) return Fail(abs_root.error());
  const std::string resolved_root = ResolveLinks(*abs_root).value_or(*abs_root);
  // A relative path is joined to the resolved root, so a linked root yields paths under its
  // target; an absolute path keeps its own spelling.
  std::string joined = !path.empty() && path.front() == '/' ? std::string(path) : JoinPath(resolved_root, path);
  auto abs = AbsolutePath(joined);
  if (!abs) return Fail(abs.error());
  if (auto st = EnsureUnderRoot(resolved_root, *abs); !st) return Fail(st.error());
  return *abs;
}

Result<RootDir> RootDir::Open(std::string_view root) {
  auto abs = AbsolutePath(root);
  if (!abs) return Fail(abs.error());
  char buf[PATH_MAX];
  // resolved_ holds no links, which the LexicallyInside checks against resolved paths rely on;
  // unlike EnsureUnderRoot, a missing root is an error here.
  if (::realpath(abs->c_str(), buf) == nullptr) return FailErrno("resolve " + *abs, errno);
  const int fd = ::open(buf, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + std::string(buf), errno);
  return RootDir(fd, std::string(buf));
}

// The source's fd becomes -1 so its destructor does not close the descriptor now held here.
RootDir::RootDir(RootDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), resolved_(std::move(other.resolved_)) {}

RootDir& RootDir::operator=(RootDir&& other) noexcept {
  if (this != &other) {
    // The descriptor held before the move is closed before the other's is taken.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    resolved_ = std::move(other.resolved_);
  }
  return *this;
}

RootDir::~RootDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> RootDir::ParentRel(std::string_view abs_path, std::string& name) const {
  auto abs = AbsolutePath(abs_path);
  if (!abs) return Fail(abs.error());
  // name is set before any failure is returned; only the parent is resolved, so a link at the
  // final name is left to the caller.
  name = BaseName(*abs);
  auto parent = ResolveLinks(DirName(*abs));
  if (!parent) return Fail(parent.error());
  // The root "/" has no parent to open, and a parent outside resolved_ is refused.
  if (*abs == "/" || !LexicallyInside(resolved_, *parent)) return Fail(ErrPathOutsideWorkspace());
  return RelativeTo(resolved_, *parent);
}

Result<int> RootDir::OpenParent(std::string_view abs_path, std::string& name, bool create) const {
  auto rel = ParentRel(abs_path, name);
  if (!rel) return Fail(rel.error());
  // A fresh descriptor for the root is opened so that the Fd walking the path never closes fd_.
  Fd cur(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return FailErrno("open " + resolved_, errno);
  const uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (std::string_view part : SplitPath(*rel)) {
    if (part == ".") continue;
    const std::string comp(part);
    // Each part is opened relative to the one before with links forbidden, so a link swapped in
    // after ParentRel resolved the path fails here with ELOOP instead of being followed.
    int next = OpenAt2(cur.get(), comp, O_RDONLY | O_DIRECTORY | O_CLOEXEC, resolve);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is tolerated when the folder appeared between the failed open and mkdirat; the
      // reopen then still refuses a link.
      if (::mkdirat(cur.get(), comp.c_str(), 0755) != 0 && errno != EEXIST) {
        return FailErrno("mkdir " + comp, errno);
      }
      next = OpenAt2(cur.get(), comp, O_RDONLY | O_DIRECTORY | O_CLOEXEC, resolve);
    }
    if (next < 0) return Fail(BeneathError("open " + comp, errno));
    cur.Reset(next);
  }
  // Ownership of the descriptor passes to the caller.
  return cur.Release();
}

Result<std::string> RootDir::ReadFile(std::string_view abs_path, int64_t max_bytes) const {
  auto abs = AbsolutePath(abs_path);
  if (!abs) return Fail(abs.error());
  // The whole path is resolved, so links inside the root are followed before the containment
  // check.
  auto resolved = ResolveLinks(*abs);
  if (!resolved) return Fail(resolved.error());
  if (!LexicallyInside(resolved_, *resolved)) return Fail(ErrPathOutsideWorkspace());
  std::string name;
  auto parent = OpenParent(*resolved, name, false);
  if (!parent) return Fail(parent.error());
  Fd dir(*parent);
  // Non-blocking and regular files only: a FIFO or device must not hang the caller.
  return base::ReadRegularAt(dir.get(), name.c_str(), static_cast<size_t>(max_bytes) + 1, base::LastLink::kRefuse);
}

Result<RootDir::Kind> RootDir::KindOf(std::string_view abs_path) const {
  std::string name;
  auto parent = OpenParent(abs_path, name, false);
  if (!parent) {
    // A missing or non-folder ancestor means nothing is at the path, not an error.
    if (parent.error().SysErrno() == ENOENT || parent.error().SysErrno() == ENOTDIR) return Kind::kMissing;
    return Fail(parent.error());
  }
  Fd dir(*parent);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a link as kLink instead of what it names.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Kind::kMissing;
    return FailErrno("stat " + std::string(abs_path), errno);
  }
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  return Kind::kOther;
}

Status RootDir::WriteFile(std::string_view abs_path, std::string_view data, uint32_t default_perm) const {
  std::string name;
  auto parent = OpenParent(abs_path, name, true);
  if (!parent) return Fail(parent.error());
  Fd dir(*parent);
  uint32_t perm = default_perm;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // The file the link names is written, so the link stays a link; a link
      // that leads out of the root is refused.
      auto rel = ParentRel(abs_path, name);
      if (!rel) return Fail(rel.error());
      // The link is resolved through its resolved folder; a target that is the root itself is
      // refused like one outside it.
      auto target = ResolveLinks(JoinPath(JoinPath(resolved_, *rel), name));
      if (!target) return Fail(target.error());
      if (!LexicallyInside(resolved_, *target) || *target == resolved_) return Fail(ErrPathOutsideWorkspace());
      std::string target_name;
      auto target_parent = OpenParent(*target, target_name, true);
      if (!target_parent) return Fail(target_parent.error());
      Fd target_dir(*target_parent);
      struct stat tst {};
      // The target was resolved fully, so finding a link there means the tree changed after
      // resolution.
      if (::fstatat(target_dir.get(), target_name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(tst.st_mode)) {
        return Fail(ErrPathOutsideWorkspace());  // the tree changed under us
      }
      // The recursion writes the target, which keeps the link in place.
      return WriteFile(*target, data, default_perm);
    }
    // All mode bits, including setuid, setgid and sticky, are kept; a 0600 file stays 0600 even
    // when default_perm is 0644.
    if (S_ISREG(st.st_mode)) perm = st.st_mode & 07777;
  }
  const std::string tmp = ".kolu-tmp-" + NewID();
  // O_EXCL with a fresh id creates a new file and never reuses an existing one; mode 0600 holds
  // until fchmod sets perm.
  Fd file(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return FailErrno("create " + tmp, errno);
  // Every failure after creation closes and unlinks the temporary so no stray file is left.
  auto fail = [&](const std::string& what, int err) {
    file.Reset();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return FailErrno(what + " " + std::string(abs_path), err);
  };
  size_t off = 0;
  // write may be partial or interrupted, so the loop continues from off until all data is written.
  while (off < data.size()) {
    const ssize_t n = ::write(file.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Data is flushed before the rename so the new name never points at unwritten contents.
  if (::fsync(file.get()) != 0) return fail("sync", errno);
  if (::fchmod(file.get(), perm) != 0) return fail("chmod", errno);
  if (::close(file.Release()) != 0) return fail("close", errno);
  // The rename within one folder replaces the old file in one step; readers see the old contents
  // or the new.
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return fail("rename", errno);
  ::fsync(dir.get());
  return {};
}

Status RootDir::Remove(std::string_view abs_path) const {
  std::string name;
  auto parent = OpenParent(abs_path, name, false);
  if (!parent) return Fail(parent.error());
  Fd dir(*parent);
  // Flag 0 means a folder is not removed, and a link at the path is removed itself.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return FailErrno("remove " + std::string(abs_path), errno);
  return {};
}

Result<std::string> RootDir::MoveAside(std::string_view abs_path) const {
  std::string name;
  auto parent = OpenParent(abs_path, name, false);
  if (!parent) return Fail(parent.error());
  Fd dir(*parent);
  const std::string aside = ".kolu-aside-" + NewID();
  if (::renameat(dir.get(), name.c_str(), dir.get(), aside.c_str()) != 0) {
    return FailErrno("move aside " + std::string(abs_path), errno);
  }
  // The returned path uses the folder as spelled by the caller, not the resolved one.
  return JoinPath(DirName(*AbsolutePath(abs_path)), aside);
}

Status RootDir::MoveBack(std::string_view aside_path, std::string_view abs_path) const {
  std::string name;
  auto parent = OpenParent(abs_path, name, false);
  if (!parent) return Fail(parent.error());
  Fd dir(*parent);
  // Only the base name is used, so aside_path must sit in abs_path's folder, as MoveAside makes
  // it.
  const std::string aside = BaseName(aside_path);
  if (::renameat(dir.get(), aside.c_str(), dir.get(), name.c_str()) != 0) {
    return FailErrno("move back " + std::string(abs_path), errno);
  }
  return {};
}

namespace {

// Removes what dir_fd holds, never following a link (links are removed themselves).
void RemoveTreeAt(int dir_fd, const std::string& name, int depth) {
  // The plain unlink is tried first; only EISDIR leads into a folder, and the depth cap bounds the
  // recursion.
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return;
  if (errno != EISDIR || depth > 256) return;
  // O_NOFOLLOW keeps a link that was swapped in from being opened as a folder.
  const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return;
  DIR* d = ::fdopendir(sub);
  if (d == nullptr) {
    ::close(sub);
    return;
  }
  // Names are collected before any are removed so readdir does not run over a folder that is
  // changing.
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  // Failures below are ignored; the final AT_REMOVEDIR then fails quietly if anything remains.
  for (const auto& e : entries) RemoveTreeAt(::dirfd(d), e, depth + 1);
  ::closedir(d);
  ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void RootDir::RemoveTree(std::string_view abs_path) const {
  std::string name;
  auto parent = OpenParent(abs_path, name, false);
  // When the parent cannot be opened, nothing is removed and no error is reported.
  if (!parent) return;
  Fd dir(*parent);
  RemoveTreeAt(dir.get(), name, 0);
}

}  // namespace kolu::agentchat
