#pragma once
// File operations confined to a folder that is held open: every path is
// resolved beneath it by the kernel (openat2 with RESOLVE_BENEATH), so what
// was checked is what gets opened, and links that lead out fail instead of
// being followed. Fenced folders (kolu's own data folder) are refused even
// when they lie inside the root.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace kolu::sdk::pathguard {

using base::UniqueFd;

struct FsError {
  enum class Kind {
    kEscape,      // outside the root or inside a fenced folder
    kNotFound,    // the object does not exist
    kNotRegular,  // a FIFO, device, socket or folder where a file was wanted
    kTooLarge,    // larger than the read cap
    kOther,       // any other failure; text says which
  };
  Kind kind = Kind::kOther;
  std::string text;
};

template <class T>
using FsResult = std::expected<T, FsError>;

struct DirEntry {
  std::string name;
  bool dir = false;  // a folder itself; a link to one is not
};

class Beneath {
 public:
  // root must name an existing folder; fences are folders nothing may act in
  // (missing ones are ignored).
  static FsResult<Beneath> Open(std::string_view root, const std::vector<std::string>& fences);

  // Opens a path relative to the root ("" or "." for the root itself) as an
  // O_PATH descriptor, following links only while they stay beneath.
  FsResult<UniqueFd> OpenPath(std::string_view rel) const;
  // The whole content of a regular file, refused beyond cap bytes.
  FsResult<std::string> ReadFile(std::string_view rel, size_t cap) const;
  // Replaces the file atomically (temporary file and rename in the same
  // folder), creating missing folders (0755). An existing regular file keeps
  // its permission bits; a new one gets default_perm.
  FsResult<size_t> WriteFile(std::string_view rel, std::string_view data, uint32_t default_perm) const;
  // A folder opened for listing.
  FsResult<UniqueFd> OpenDir(std::string_view rel) const;

  const std::string& Root() const { return root_; }
  // Whether an open descriptor lies in a fenced folder.
  bool Fenced(int fd) const;
  // The entries of an open folder, sorted by name; links are never entries
  // with dir set.
  static FsResult<std::vector<DirEntry>> List(int dir_fd);
  // A child folder of an open folder, never through a link.
  FsResult<UniqueFd> OpenChildDir(int dir_fd, const std::string& name) const;

 private:
  Beneath() = default;
  FsResult<UniqueFd> OpenAt(int dir_fd, std::string_view rel, uint64_t flags, uint64_t resolve) const;
  FsResult<UniqueFd> MakeParents(std::string_view parent_rel) const;

  std::string root_;       // as given
  std::string real_root_;  // every link resolved
  UniqueFd root_fd_;
  std::vector<std::string> fences_;  // real paths
};

// The real path of an open descriptor ("" when it cannot be read).
std::string FdPath(int fd);

}  // namespace kolu::sdk::pathguard
