#pragma once
// The commit message drafted from the numbers of a pending change.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::git {

struct NumStat {
  std::string Path;
  int64_t Add = 0;
  int64_t Del = 0;
  bool Untracked = false;
};

std::vector<NumStat> ParseNumStat(std::string_view text);
// Conventional-Commit subject, a file list of at most 20 lines and the branch.
std::string FormatDraft(std::string_view branch, const std::vector<NumStat>& stats);

}  // namespace kolu::git
