#pragma once
// Replace All of the Search tab, as pure functions: the files of a content
// search's hits are rewritten through one atomic batch of edits.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "explorer/search.h"

namespace kolu::explorer {

// The changed files' paths, in the order they first occur among the hits.
Result<std::vector<std::string>> ReplaceWorkspace(const SearchOptions& opts, std::string_view replacement);
std::string ReplaceFileText(std::string_view text, std::string_view replacement, const SearchOptions& opts);
std::string ReplaceLiteral(std::string_view text, std::string_view query, std::string_view replacement, bool match_case,
                           bool whole_word);
std::pair<int64_t, int64_t> FindLiteralSpan(std::string_view text, std::string_view query, bool match_case,
                                            bool whole_word);

}  // namespace kolu::explorer
