#pragma once
// Text replacements applied to several files as one unit: every edit is
// checked against the files before anything is written, and a failed write
// puts the files already written back.

#include <string>
#include <vector>

#include "base/error.h"

namespace kolu::explorer {

struct RenameEdit {
  std::string Path;
  std::string OldText;
  std::string NewText;
};

// Every failed check carries this code; its text is
// "explorer: rename preflight failed: <reason> (<path>)".
inline constexpr std::string_view kRenamePreflightFailed = "rename_preflight_failed";
// Files larger than this are refused by the check ("too large").
inline constexpr size_t kEditMaxFileBytes = 64 * 1024 * 1024;

struct PreflightError {
  std::string Path;
  std::string Reason;
  std::string Error() const;
};

// An empty list succeeds at once. On a failed check *preflight (when given)
// receives the edit's path and the reason, and nothing was written.
Status ApplyAtomicRenameBatch(const std::vector<RenameEdit>& edits, PreflightError* preflight = nullptr);

}  // namespace kolu::explorer
