#pragma once
// Parsers of git's status output: porcelain version 2 (NUL- or
// line-separated), the submodule listing and git's C-style path quoting.

#include <string>
#include <string_view>
#include <vector>

#include "git/records.h"

namespace kolu::git {

// Overwrites dst with a fresh record filled from the output.
void ParsePorcelainV2(std::string_view text, RepoStatus& dst);
std::vector<SubmoduleStatus> ParseSubmoduleStatus(std::string_view text);
std::string UnquoteGitPath(std::string_view text);

// True exactly when no list but the submodules holds anything.
bool ComputeClean(const RepoStatus& st);

}  // namespace kolu::git
