#pragma once
// Managed worktrees for agent threads: one folder ".kolu/worktrees/thread-<token>"
// and one branch "kolu/thread/<token>" per thread, kept out of the status
// through the repository's local exclude file, reused when present, and
// removed only when the path is one of those folders.

#include <string>
#include <string_view>

#include "git/service.h"

namespace kolu::git {

// The first eight ASCII letters and digits of the key, lower-cased; "thread" when none.
std::string ThreadToken(std::string_view key);

// True when path names a folder directly in repo/.kolu/worktrees whose name
// begins with "thread-" or "task-" (both resolved through links first).
bool ManagedWorktree(const std::string& repo, const std::string& path);

class WorktreeManager {
 public:
  explicit WorktreeManager(const Service& service) : svc_(service) {}
  Result<Worktree> Create(const Context& ctx, std::string_view key) const;
  Status Remove(const Context& ctx, const std::string& path) const;
  Result<std::vector<Worktree>> List(const Context& ctx) const { return svc_.WorktreeList(ctx); }

 private:
  Status EnsureExclude(const Context& ctx) const;
  const Service& svc_;
};

}  // namespace kolu::git
