#include "atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <random>
#include <thread>

namespace kolu::atomicfile {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTempPrefix = ".kolu-tmp-";
constexpr int kMaxLinkHops = 40;

std::mt19937_64& RandomSource() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

std::string ParentOf(const std::string& path) {
  std::filesystem::path p(path);
  std::filesystem::path parent = p.parent_path();
  if (parent.empty()) return ".";
  return parent.string();
}

// mkdir -p; an existing folder (or a link to one) is fine and is never
// changed. A new folder gets 0755 narrowed by the mode of the folder it is
// made in, so a chain made inside an owner-only folder stays owner-only.
Result<mode_t> MakeFolders(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return st.st_mode & 0777;
    return FailErrno("mkdir " + folder, ENOTDIR);
  }
  if (errno != ENOENT) return FailErrno("stat " + folder, errno);
  mode_t mode = 0755;
  std::string parent = ParentOf(folder);
  if (parent != folder) {
    auto parent_mode = MakeFolders(parent);
    if (!parent_mode) return parent_mode;
    mode &= *parent_mode | 0700;
  }
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return FailErrno("mkdir " + folder, errno);
  return mode;
}

// Only a regular file (or nothing) is ever replaced: a device, FIFO, socket
// or folder at the path is refused, never written to or renamed over. A
// symbolic link reached here is replaced as a link, not as what it names.
// True, with the file's stat in *found, when a regular file is there.
Result<bool> RequireRegularOrAbsent(const std::string& path, struct stat* found = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return FailErrno("stat " + path, errno);
  }
  if (S_ISLNK(st.st_mode)) return false;
  if (S_ISREG(st.st_mode)) {
    if (found != nullptr) *found = st;
    return true;
  }
  return Fail("write " + path + ": not a regular file", std::string(base::kInvalidArgument));
}

// Follows a chain of symbolic links so the rename replaces the file the link
// names rather than the link itself. A path that is not a link (or does not
// exist) is returned as given.
Result<std::string> ResolveLinks(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return FailErrno("readlink " + path, errno);
    if (static_cast<size_t>(n) >= target.size()) return FailErrno("readlink " + path, ENAMETOOLONG);
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target.front() == '/') {
      path = std::move(target);
    } else {
      path = (std::filesystem::path(ParentOf(path)) / target).string();
    }
  }
  return FailErrno("resolve " + path, ELOOP);
}

struct TempFile {
  int fd = -1;
  std::string path;
};

Result<TempFile> CreateTemp(const std::string& folder, std::string_view prefix, std::string_view suffix) {
  for (int tries = 0; tries < 10000; ++tries) {
    std::string name =
        folder + "/" + std::string(prefix) + std::to_string(RandomSource()() % 10000000000ULL) + std::string(suffix);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(name)};
    if (errno != EEXIST) return FailErrno("open " + name, errno);
  }
  return FailErrno("create temporary file in " + folder, EEXIST);
}

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write " + name, errno);
    }
    if (n == 0) return FailErrno("write " + name, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes the folder entry of a completed rename. Some file systems refuse
// fsync on folders; the rename itself has happened, so that is not a failure.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Status RenameResolved(const std::string& source, const std::string& target) {
  if (auto st = RequireRegularOrAbsent(target); !st) return std::unexpected(st.error());
  int err = RetryReplace([&] { return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno; },
                         [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
  if (err != 0) return FailErrno("rename " + source + " " + target, err);
  SyncFolder(ParentOf(target));
  return {};
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::string ToExtendedPath(std::string_view path) { return std::string(path); }

std::chrono::nanoseconds ReplaceBackoff(int n) {
  std::chrono::nanoseconds d = 5ms;
  for (int i = 0; i < n; ++i) {
    d *= 2;
    if (d >= 120ms) {
      d = 120ms;
      break;
    }
  }
  if (d > 120ms) d = 120ms;
  if (d <= 5ms) return 5ms;
  std::uniform_int_distribution<int64_t> dist(std::chrono::nanoseconds(5ms).count(), d.count());
  return std::chrono::nanoseconds(dist(RandomSource()));
}

bool ReplaceRetryable(int errnum) { return errnum == EBUSY; }

int RetryReplace(const std::function<int()>& attempt, const std::function<void(std::chrono::nanoseconds)>& sleep) {
  int err = 0;
  for (int n = 0; n < kReplaceAttempts; ++n) {
    err = attempt();
    if (err == 0) return 0;
    if (!ReplaceRetryable(err) || n == kReplaceAttempts - 1) return err;
    sleep(ReplaceBackoff(n));
  }
  return err;
}

Status RenameReplace(std::string_view source, std::string_view target) {
  if (HasNul(source) || HasNul(target)) return FailErrno("rename: path contains NUL", EINVAL);
  return RenameResolved(ToExtendedPath(source), ToExtendedPath(target));
}

Status WriteFile(std::string_view path, std::string_view data, uint32_t perm) {
  WriteOptions options;
  options.perm = perm;
  options.follow_links = false;
  return WriteFileWith(path, data, options);
}

Status WriteFileWith(std::string_view path_in, std::string_view data, const WriteOptions& options) {
  uint32_t perm = options.perm;
  if (HasNul(path_in)) return FailErrno("open: path contains NUL", EINVAL);
  auto resolved = options.follow_links ? ResolveLinks(ToExtendedPath(path_in)) : ToExtendedPath(path_in);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string path = *resolved;
  const std::string folder = ParentOf(path);

  if (auto made = MakeFolders(folder); !made) return std::unexpected(made.error());
  struct stat old {};
  auto found = RequireRegularOrAbsent(path, &old);
  if (!found) return std::unexpected(found.error());
  const bool replaces = *found;
  if (options.keep_mode && replaces) perm = static_cast<uint32_t>(old.st_mode & 07777);

  auto temp = CreateTemp(folder, options.temp_prefix, options.temp_suffix);
  if (!temp) return std::unexpected(temp.error());
  const std::string temp_path = temp->path;
  auto fail = [&](Error err) -> Status {
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(err));
  };

  if (auto st = WriteAll(temp->fd, data, temp_path); !st) {
    ::close(temp->fd);
    return fail(st.error());
  }
  if (::fsync(temp->fd) != 0) {
    int err = errno;
    ::close(temp->fd);
    return fail(Error::Errno("sync " + temp_path, err));
  }
  // Owner before mode: a change of owner clears the set-id bits.
  if (options.keep_owner && replaces) (void)::fchown(temp->fd, old.st_uid, old.st_gid);
  if (perm != 0) (void)::fchmod(temp->fd, static_cast<mode_t>(perm & 07777));
  if (::close(temp->fd) != 0) return fail(Error::Errno("close " + temp_path, errno));

  if (auto st = RenameResolved(temp_path, path); !st) return fail(st.error());
  return {};
}

Status WriteFilePreserve(std::string_view path, std::string_view data, uint32_t default_perm) {
  WriteOptions options;
  options.perm = default_perm;
  struct stat st {};
  if (!HasNul(path) && ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    options.perm = static_cast<uint32_t>(st.st_mode & 0777);
  }
  return WriteFileWith(path, data, options);
}

}  // namespace kolu::atomicfile
