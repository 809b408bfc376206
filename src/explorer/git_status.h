#pragma once
// The git letters of a workspace: `git status` in its porcelain form read
// into a map from absolute path to status code, for the tree's letters.

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "explorer/tree.h"

namespace kolu::explorer {

inline constexpr int64_t kGitStatusMaxBytes = 8 << 20;

// Entries of `git status --porcelain -z`, keyed by top joined with the path
// (a rename keeps only its new path).
GitMap ParseGitPorcelain(std::string_view out, const std::string& top);

// Runs git in root; a folder outside any repository gives an empty map.
// Repository settings that would start programs (fsmonitor) are turned off.
Result<GitMap> LoadGitStatus(std::stop_token stop, const std::string& root);

}  // namespace kolu::explorer
