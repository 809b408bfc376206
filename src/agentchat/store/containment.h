#pragma once
// Keeping file access inside a workspace folder once symbolic links are
// followed. EnsureUnderRoot and ResolveInRoot decide; RootDir then does the
// file operations through openat2(RESOLVE_BENEATH), so a link that appears
// between the check and the access cannot carry a read or write out of the root.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::agentchat {

// Lexical helpers on "/" paths.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// The process's current folder joined with a relative path, cleaned.
Result<std::string> AbsolutePath(std::string_view path);
// target == root or below it, both clean and absolute.
bool LexicallyInside(std::string_view root, std::string_view target);

// The path with its links resolved. When it does not exist, its longest
// existing ancestor is resolved (a dangling link is followed by its text) and
// the rest joined on. Errors other than absence are returned.
Result<std::string> ResolveLinks(std::string_view abs_path);

// Succeeds when target lies inside root (or is root) after links are followed
// on both sides; "agentchat: path outside workspace" otherwise.
Status EnsureUnderRoot(std::string_view root, std::string_view target);

// The absolute form of path (a relative one taken below the resolved root),
// checked with EnsureUnderRoot. Links of the result itself are not resolved.
Result<std::string> ResolveInRoot(std::string_view root, std::string_view path);

// A workspace root opened once; every operation stays beneath it.
class RootDir {
 public:
  static Result<RootDir> Open(std::string_view root);
  RootDir(RootDir&& other) noexcept;
  RootDir& operator=(RootDir&& other) noexcept;
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;
  ~RootDir();

  const std::string& Resolved() const { return resolved_; }

  enum class Kind { kMissing, kFile, kLink, kFolder, kOther };

  // At most max_bytes + 1 bytes of the file (links inside the root are
  // followed). Anything but a regular file fails with base::kInvalidArgument
  // without blocking; a larger file fails with base::kTooLarge.
  Result<std::string> ReadFile(std::string_view abs_path, int64_t max_bytes) const;
  // What sits at the path itself (a final link is not followed).
  Result<Kind> KindOf(std::string_view abs_path) const;
  // Atomic replacement through a temporary file in the same folder; missing
  // folders are made (0755); an existing regular file keeps its permission
  // bits, otherwise default_perm. A link at the path is written through when
  // it names a place inside the root, and refused otherwise.
  Status WriteFile(std::string_view abs_path, std::string_view data, uint32_t default_perm) const;
  // Removes the file (a link at the path is removed itself). ENOENT is returned as an errno error.
  Status Remove(std::string_view abs_path) const;
  // Renames what sits at the path to a hidden name in the same folder and
  // returns that name's path; MoveBack undoes it.
  Result<std::string> MoveAside(std::string_view abs_path) const;
  Status MoveBack(std::string_view aside_path, std::string_view abs_path) const;
  // Removes a file or a whole folder tree; links inside are removed, never followed.
  void RemoveTree(std::string_view abs_path) const;

 private:
  RootDir(int fd, std::string resolved) : fd_(fd), resolved_(std::move(resolved)) {}
  // Path of the target's folder relative to the root, links of the existing part resolved.
  Result<std::string> ParentRel(std::string_view abs_path, std::string& name) const;
  Result<int> OpenParent(std::string_view abs_path, std::string& name, bool create) const;

  int fd_ = -1;
  std::string resolved_;
};

}  // namespace kolu::agentchat
