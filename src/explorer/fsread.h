#pragma once
// How the explorer touches workspace files: a depth-first walk that never
// follows a symbolic link (folders are opened relative to their parent with
// O_NOFOLLOW), and reads that open only regular files and cap what they read.
// A FIFO or device named like a source file is opened non-blocking and
// refused before any read.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::explorer {

// An open folder, shared by the entries read from it.
class DirHandle {
 public:
  explicit DirHandle(int fd) : fd_(fd) {}
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct WalkEntry {
  std::string_view name;
  std::string_view rel;   // relative to the walked root, "/" separators
  std::string_view path;  // the root joined with rel
  bool is_dir = false;
  bool is_symlink = false;
  // The open folder holding the entry, for ReadRegularAt; callers may keep it.
  const std::shared_ptr<DirHandle>* dir = nullptr;
  int dir_fd() const { return (*dir)->fd(); }
};

enum class WalkAction { kContinue, kSkip, kStop };

// Visits every entry below root (not the root itself) depth first, each
// folder's entries in byte order of their names, a folder before its
// contents. kSkip on a folder does not enter it. Unreadable folders are
// passed over. A root that cannot be opened visits nothing.
void Walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit);

struct FileInfo {
  int64_t size = 0;
  int64_t mod_unix_nanos = 0;
};

// Reads the regular file `name` in dir_fd (AT_FDCWD with a path works too)
// into out. Fails with base::kInvalidArgument for anything but a regular
// file (a link included), with base::kTooLarge when it holds more than cap
// bytes (by its size or by what a read yields), else with the errno.
Status ReadRegularAt(int dir_fd, const char* name, size_t cap, std::string& out,
                     FileInfo* info = nullptr);

// A read buffer reused across files; it grows, never shrinks, and is not
// cleared between reads.
class ReadBuffer {
 public:
  char* Reserve(size_t n);
  size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// ReadRegularAt into a reused buffer; the view lives until the next read.
Result<std::string_view> ReadRegularInto(int dir_fd, const char* name, size_t cap, ReadBuffer& buffer,
                                         FileInfo* info = nullptr);

// The same for a path; only its last element must not be a link.
Status ReadRegularFile(const std::string& path, size_t cap, std::string& out,
                       FileInfo* info = nullptr);

// Joins a folder and a relative "/" path with one "/".
std::string JoinPath(std::string_view dir, std::string_view rel);

}  // namespace kolu::explorer
