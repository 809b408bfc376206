#pragma once
// Reading a file that comes from outside the program: opened non-blocking so a
// FIFO or device cannot hang the caller, checked to be a regular file after it
// is open (no stat-then-open race), read into a buffer sized by the file, and
// refused beyond a cap. The last path element may be refused when it is a link.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::base {

enum class LastLink { kFollow, kRefuse };

struct FileInfo {
  int64_t size = 0;
  int64_t mod_unix_nanos = 0;
};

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

// Reads `name` in dir_fd (AT_FDCWD with a path works too). Fails with
// kInvalidArgument for anything but a regular file (a refused link
// included), with kTooLarge beyond cap bytes (by its size or by what the
// reads yield), else with the errno. The view lives until the next read.
Result<std::string_view> ReadRegularInto(int dir_fd, const char* name, size_t cap, ReadBuffer& buffer,
                                         LastLink last = LastLink::kRefuse, FileInfo* info = nullptr);

Result<std::string> ReadRegularAt(int dir_fd, const char* name, size_t cap, LastLink last = LastLink::kRefuse,
                                  FileInfo* info = nullptr);

Result<std::string> ReadRegularFile(const std::string& path, size_t cap, LastLink last = LastLink::kFollow,
                                    FileInfo* info = nullptr);

// The first `limit` bytes of a regular file, opened and checked as above;
// `truncated` when the file holds more. For documents shown in part.
struct FilePrefix {
  std::string bytes;
  bool truncated = false;
};
Result<FilePrefix> ReadRegularPrefix(const std::string& path, size_t limit, LastLink last = LastLink::kFollow,
                                     FileInfo* info = nullptr);

// True when err is the "absent file" failure of the readers above.
bool IsNotExist(const Error& err);

}  // namespace kolu::base
