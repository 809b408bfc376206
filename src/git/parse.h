#pragma once
// Parsers of git's listings (branches, remotes, stashes, log, worktrees).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/records.h"

namespace kolu::git {

class Service;
struct Context;

// for-each-ref with "%(HEAD)\t%(refname:short)\t%(objectname:short)\t%(upstream:short)".
std::vector<Branch> ParseBranches(std::string_view text, bool remote);
// "remote -v".
std::vector<Remote> ParseRemotes(std::string_view text);
std::vector<Stash> ParseStashList(std::string_view text);
// log with "%H\t%h\t%s\t%an\t%cr\t%D".
std::vector<CommitEntry> ParseLog(std::string_view text);
// "worktree list --porcelain".
std::vector<Worktree> ParseWorktreeListPorcelain(std::string_view text);

// The listing the branch cache stores (remote symbolic HEADs dropped).
Result<std::vector<Branch>> BranchesUncached(const Service& s, const Context& ctx, bool remote);

}  // namespace kolu::git
