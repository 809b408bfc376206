#pragma once
// How the explorer walks workspace files: depth first, never following a
// symbolic link (folders are opened relative to their parent with
// O_NOFOLLOW). Files are read with base/file_read.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_read.h"

namespace kolu::explorer {

// An open folder, shared by the entries read from it.
class DirHandle {
 public:
  explicit DirHandle(int fd) : fd_(fd) {}
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  int Fd() const { return fd_; }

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
  int DirFd() const { return (*dir)->Fd(); }
};

struct DirChild {
  std::string name;
  unsigned char type = 0;  // a DT_* value, never DT_UNKNOWN
};

// Every entry of an open folder but "." and "..", sorted by name in byte
// order, into out (cleared first). Reads from the fd's current position,
// which ends at the end. An entry that vanishes while its type is looked
// up is left out.
Status ListDir(int dir_fd, std::vector<DirChild>& out);

enum class WalkAction { kContinue, kSkip, kStop };

// Visits every entry below root (not the root itself) depth first, each
// folder's entries in byte order of their names, a folder before its
// contents. kSkip on a folder does not enter it. Unreadable folders are
// passed over. A root that cannot be opened visits nothing.
void Walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit);

// Joins a folder and a relative "/" path with one "/".
std::string JoinPath(std::string_view dir, std::string_view rel);
// The last element and the folder of a cleaned "/" path ("." for a bare name, "/" at the top).
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

}  // namespace kolu::explorer
