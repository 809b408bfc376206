#pragma once
// Parsing JSON that comes from outside the program with a bound on its
// nesting depth. The depth is counted by a flat scan before the document is
// built, so a line of 60,000 '[' is refused without recursion anywhere (the
// encoder and the readers that walk a document recurse per level).

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kolu::base {

// Deep enough for every document of this program (a split tree bounded at
// 128 levels takes about 260), shallow enough for any thread's stack.
inline constexpr size_t kMaxJSONDepth = 512;

// The deepest nesting of arrays and objects in text, counting brackets
// outside strings; stops counting once past limit (returns limit + 1).
size_t JSONNestingDepth(std::string_view text, size_t limit = SIZE_MAX);

// Parses text into out. On failure returns false, leaves out discarded and,
// when error is given, sets it to a short reason ("nesting deeper than 512
// levels" or the parser's syntax message).
bool ParseJSONBounded(std::string_view text, nlohmann::json& out, std::string* error = nullptr,
                      size_t max_depth = kMaxJSONDepth);

// The same for documents read with key order kept.
bool ParseJSONBounded(std::string_view text, nlohmann::ordered_json& out, std::string* error = nullptr,
                      size_t max_depth = kMaxJSONDepth);

}  // namespace kolu::base
