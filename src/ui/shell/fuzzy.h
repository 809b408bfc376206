// Fuzzy matching of palette queries against entry texts, and the highlight
// spans of a matched title. Texts are compared as code points after simple
// lower-case folding; every function here is pure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "theme/palette.h"
#include "ui/kit/text_layout.h"

namespace kolu::ui::shell {

struct FuzzyMatch {
  int score = 0;
  std::vector<int> positions;  // code point indexes into the first candidate
  bool found = false;
};

std::u32string toCodePoints(std::string_view utf8);
std::u32string foldCodePoints(std::u32string_view text);

// Judged on the text as written: a start, after a non-alphanumeric, or a
// capital that does not follow another capital.
bool isWordBoundary(std::u32string_view text, size_t index);
std::vector<int> wordInitials(std::u32string_view text);
// Greedy, in order, no backtracking. `lowered` is the folded text.
std::pair<std::vector<int>, bool> initialSubsequence(std::u32string_view query, std::u32string_view lowered,
                                                     const std::vector<int>& initials);

FuzzyMatch fuzzyScoreSingle(std::string_view token, std::string_view text);

// A query split and folded once, for scoring it against many entries.
struct PreparedQuery {
  std::vector<std::u32string> tokens;
  std::vector<std::string> ascii_tokens;  // each token as bytes; empty for a token with other letters
};
PreparedQuery prepareQuery(std::string_view query);

// The whole query folded once, for the strict matcher.
struct PreparedStrict {
  std::u32string folded;
  std::string ascii;  // the same as bytes; empty when the query has other letters
};
PreparedStrict prepareStrict(std::string_view query);
FuzzyMatch bestFuzzyStrict(const PreparedStrict& query, std::span<const std::string_view> candidates);
FuzzyMatch bestFuzzy(const PreparedQuery& query, std::span<const std::string_view> candidates);
// The score and `found` of bestFuzzy alone: no positions are collected, so nothing is allocated.
FuzzyMatch bestFuzzyScore(const PreparedQuery& query, std::span<const std::string_view> candidates);
// Whitespace-separated tokens against an entry's texts (title first).
FuzzyMatch bestFuzzy(std::string_view query, std::span<const std::string_view> candidates);
// A contiguous match that starts at a word start; the earliest wins.
FuzzyMatch bestFuzzyStrict(std::string_view query, std::span<const std::string_view> candidates);

std::vector<kit::Span> highlightSpans(std::string_view title, const std::vector<int>& positions,
                                      const theme::Resolved& theme);

}  // namespace kolu::ui::shell
