// Fuzzy matching of palette queries against entry texts, and the highlight
// spans of a matched title. Texts are compared as code points after simple
// lower-case folding; every function here is pure.
#pragma once

#include <cstdint>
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

std::u32string ToCodePoints(std::string_view utf8);
std::u32string FoldCodePoints(std::u32string_view text);

// Judged on the text as written: a start, after a non-alphanumeric, or a
// capital that does not follow another capital.
bool IsWordBoundary(std::u32string_view text, size_t index);
std::vector<int> WordInitials(std::u32string_view text);
// Greedy, in order, no backtracking. `lowered` is the folded text.
std::pair<std::vector<int>, bool> InitialSubsequence(std::u32string_view query, std::u32string_view lowered,
                                                     const std::vector<int>& initials);

FuzzyMatch FuzzyScoreSingle(std::string_view token, std::string_view text);

// A query split and folded once, for scoring it against many entries.
struct PreparedQuery {
  std::vector<std::u32string> tokens;
  std::vector<std::string> ascii_tokens;  // each token as bytes; empty for a token with other letters
  std::vector<uint64_t> chars;            // each token's characters as a FuzzyTexts character set
};
PreparedQuery PrepareQuery(std::string_view query);

// The whole query folded once, for the strict matcher.
struct PreparedStrict {
  std::u32string folded;
  std::string ascii;  // the same as bytes; empty when the query has other letters
  uint64_t chars = 0;
};
PreparedStrict PrepareStrict(std::string_view query);
FuzzyMatch BestFuzzyStrict(const PreparedStrict& query, std::span<const std::string_view> candidates);
FuzzyMatch BestFuzzy(const PreparedQuery& query, std::span<const std::string_view> candidates);
// The score and `found` of BestFuzzy alone: no positions are collected, so nothing is allocated.
FuzzyMatch BestFuzzyScore(const PreparedQuery& query, std::span<const std::string_view> candidates);
// Whitespace-separated tokens against an entry's texts (title first).
FuzzyMatch BestFuzzy(std::string_view query, std::span<const std::string_view> candidates);
// A contiguous match that starts at a word start; the earliest wins.
FuzzyMatch BestFuzzyStrict(std::string_view query, std::span<const std::string_view> candidates);

// Texts prepared once to be scored against many queries: each is kept folded, with the set of
// its folded characters, so that a text lacking a character of a token is passed over unread.
// Every tier needs each character of a token, so the set never turns a match away.
class FuzzyTexts {
 public:
  struct Text {
    uint64_t chars = 0;                // one bit per class of folded character
    uint64_t initials = ~uint64_t{0};  // the same of its word initials, for an ASCII text
    uint32_t begin = 0, size = 0;      // its bytes, and for an ASCII text its folded bytes
    uint32_t points = 0, count = 0;    // its code points written and folded, for other texts
    bool ascii = true;
  };
  // Room for `texts` more texts of `bytes` bytes in all.
  void Reserve(size_t texts, size_t bytes);
  // The index of the added text.
  uint32_t Add(std::string_view text);
  uint32_t Size() const { return static_cast<uint32_t>(texts_.size()); }
  std::string_view Bytes(uint32_t k) const { return std::string_view(bytes_).substr(texts_[k].begin, texts_[k].size); }
  std::string_view Folded(uint32_t k) const {
    return std::string_view(folded_bytes_).substr(texts_[k].begin, texts_[k].size);
  }
  std::u32string_view Points(uint32_t k) const {
    return std::u32string_view(points_).substr(texts_[k].points, texts_[k].count);
  }
  std::u32string_view FoldedPoints(uint32_t k) const {
    return std::u32string_view(folded_points_).substr(texts_[k].points, texts_[k].count);
  }
  const Text& At(uint32_t k) const { return texts_[k]; }

 private:
  std::string bytes_, folded_bytes_;  // folded bytes only at the places of ASCII texts
  std::u32string points_, folded_points_;
  std::vector<Text> texts_;
};

// The same matchers over an entry's prepared texts: `count` of them from `first`, its title first.
FuzzyMatch BestFuzzy(const PreparedQuery& query, const FuzzyTexts& texts, uint32_t first, uint32_t count);
FuzzyMatch BestFuzzyScore(const PreparedQuery& query, const FuzzyTexts& texts, uint32_t first, uint32_t count);
FuzzyMatch BestFuzzyStrict(const PreparedStrict& query, const FuzzyTexts& texts, uint32_t first, uint32_t count);

std::vector<kit::Span> HighlightSpans(std::string_view title, const std::vector<int>& positions,
                                      const theme::Resolved& theme);

}  // namespace kolu::ui::shell
