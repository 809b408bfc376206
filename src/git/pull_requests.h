#pragma once
// Reading what gh prints; the operations themselves are the Service's.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/records.h"

namespace kolu::git {

// One object gives a list of one, anything else is read as an array; blank
// text is an empty list.
Result<std::vector<PullRequest>> ParsePRJSON(std::string_view text);
// The signed-in login name in the output of "gh auth status", or "".
std::string ParseGHUser(std::string_view text);

}  // namespace kolu::git
