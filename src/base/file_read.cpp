#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace kolu::base {

char* ReadBuffer::Reserve(size_t n) {
  if (n > capacity_) {
    std::unique_ptr<char[]> bigger(new char[n]);
    data_ = std::move(bigger);
    capacity_ = n;
  }
  return data_.get();
}

namespace {

Error NotRegular(const char* name) {
  return Error(fmt::format("read: {}: not a regular file", name), std::string(kInvalidArgument));
}

Error TooLarge(const char* name, size_t cap) {
  return Error(fmt::format("read: {}: larger than {} bytes", name, cap), std::string(kTooLarge));
}

// Checks the name first, as opening a device, a FIFO or a socket can act on its own (a FIFO's
// writer is let go, a tape rewinds); then opens non-blocking and checks the open file, so what
// is read is what was checked.
Result<UniqueFd> OpenRegular(int dir_fd, const char* name, LastLink last, struct stat& st) {
  if (::fstatat(dir_fd, name, &st, last == LastLink::kRefuse ? AT_SYMLINK_NOFOLLOW : 0) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(NotRegular(name));
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (last == LastLink::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(dir_fd, name, flags));
  if (!fd.Valid()) {
    if (errno == ELOOP && last == LastLink::kRefuse) return std::unexpected(NotRegular(name));
    return FailErrno(fmt::format("read: open {}", name), errno);
  }
  if (::fstat(fd.get(), &st) != 0) return FailErrno(fmt::format("read: stat {}", name), errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(NotRegular(name));
  return fd;
}

void Describe(const struct stat& st, FileInfo* info) {
  if (info == nullptr) return;
  info->size = st.st_size;
  info->mod_unix_nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

Result<std::string_view> ReadRegularInto(int dir_fd, const char* name, size_t cap, ReadBuffer& buffer, LastLink last,
                                         FileInfo* info) {
  struct stat st;
  auto opened = OpenRegular(dir_fd, name, last, st);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd = std::move(*opened);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > cap) return std::unexpected(TooLarge(name, cap));
  Describe(st, info);
  // One byte beyond the size, so a file that grew since fstat is seen; it
  // grows only while the file does, and never past cap + 1.
  const size_t limit = cap + 1;
  size_t size = std::min<size_t>(static_cast<size_t>(st.st_size) + 1, limit);
  char* data = buffer.Reserve(size);
  size_t got = 0;
  while (got < limit) {
    if (got == size) {
      const size_t bigger = std::min(limit, size * 2 + 4096);
      ReadBuffer grown;
      char* next = grown.Reserve(bigger);
      std::memcpy(next, data, got);
      buffer = std::move(grown);
      data = next;
      size = bigger;
    }
    const ssize_t n = ::read(fd.get(), data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(fmt::format("read: {}", name), errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > cap) return std::unexpected(TooLarge(name, cap));
  return std::string_view(data, got);
}

Result<std::string> ReadRegularAt(int dir_fd, const char* name, size_t cap, LastLink last, FileInfo* info) {
  ReadBuffer buffer;
  auto text = ReadRegularInto(dir_fd, name, cap, buffer, last, info);
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t cap, LastLink last, FileInfo* info) {
  return ReadRegularAt(AT_FDCWD, path.c_str(), cap, last, info);
}

Result<FilePrefix> ReadRegularPrefix(const std::string& path, size_t limit, LastLink last, FileInfo* info) {
  const char* name = path.c_str();
  struct stat st;
  auto opened = OpenRegular(AT_FDCWD, name, last, st);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd = std::move(*opened);
  Describe(st, info);
  // One byte past the limit tells a longer file; a file that grew since fstat is read on.
  const size_t want = limit + 1;
  FilePrefix out;
  out.bytes.resize(std::min<size_t>(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, want));
  size_t got = 0;
  while (got < want) {
    if (got == out.bytes.size()) out.bytes.resize(std::min(want, out.bytes.size() * 2));
    const ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(fmt::format("read: {}", name), errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.truncated = got > limit;
  out.bytes.resize(std::min(got, limit));
  return out;
}

bool IsNotExist(const Error& err) { return err.SysErrno() == ENOENT; }

}  // namespace kolu::base
