#include "ui/shell/fuzzy.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kolu::ui::shell {
namespace {

constexpr size_t kMaxSubsequenceToken = 8;

bool isLetterOrDigit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

bool isUpper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_LU;
}

bool isSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0xA0 ||
         utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS ||
         c == 0x2028 || c == 0x2029;
}

int clampTier(int score) { return std::clamp(score, 1, 2999); }

std::vector<std::u32string> splitTokens(std::u32string_view q) {
  std::vector<std::u32string> out;
  size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && isSpace(q[i])) ++i;
    size_t start = i;
    while (i < q.size() && !isSpace(q[i])) ++i;
    if (i > start) out.emplace_back(q.substr(start, i - start));
  }
  return out;
}

std::u32string_view trimSpace(std::u32string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The scoring of one folded token against one text: `lowered` is the folded
// text, `original` as written.
FuzzyMatch scoreToken(std::u32string_view q, std::u32string_view lowered, std::u32string_view original) {
  FuzzyMatch m;
  if (q.empty()) return {1, {}, true};
  const int qn = static_cast<int>(q.size());
  const int tn = static_cast<int>(lowered.size());
  const int slack = tn - qn;
  // Every tier takes q's characters in order from the text; without that
  // nothing can match, and most entries fail here cheaply.
  {
    size_t j = 0;
    for (size_t p = 0; p < lowered.size() && j < q.size(); ++p) j += lowered[p] == q[j] ? 1 : 0;
    if (j < q.size()) return {};
  }
  if (tn >= qn) {
    size_t at = lowered.find(q);
    if (at != std::u32string_view::npos) {
      const int i = static_cast<int>(at);
      for (int k = 0; k < qn; ++k) m.positions.push_back(i + k);
      m.found = true;
      if (i == 0 && slack == 0) m.score = 4500;
      else if (i == 0) m.score = std::max(3400, 4000 - slack);
      else if (isWordBoundary(original, at)) m.score = std::max(3200, 3700 - slack - 2 * i);
      else m.score = std::max(3000, 3150 - slack - 2 * i);
      return m;
    }
  }
  std::vector<int> initials = wordInitials(original);
  if (static_cast<int>(initials.size()) >= qn) {
    auto [taken, all] = initialSubsequence(q, lowered, initials);
    if (all) {
      int score = 80 * qn;
      for (size_t k = 1; k < taken.size(); ++k) {
        int gap = taken[k] - taken[k - 1];
        if (gap > 1) score -= 4 * (gap - 1);
      }
      return {clampTier(score), std::move(taken), true};
    }
  }
  if (q.size() > kMaxSubsequenceToken) return {};
  int prev = -1, run = 0, sum = 0;
  size_t j = 0;
  std::vector<int> taken;
  for (int p = 0; p < tn && j < q.size(); ++p) {
    if (lowered[static_cast<size_t>(p)] != q[j]) continue;
    bool boundary = isWordBoundary(original, static_cast<size_t>(p));
    if (taken.empty() && qn >= 4 && !boundary) continue;
    if (p == prev + 1) {
      sum += 48 + 8 * run;
      ++run;
    } else if (taken.empty()) {
      sum += 12;
      run = 0;
    } else {
      sum += 12 - 2 * (p - prev - 1);
      run = 0;
    }
    if (boundary) sum += 16;
    prev = p;
    taken.push_back(p);
    ++j;
  }
  if (j < q.size()) return {};
  return {clampTier(sum - slack), std::move(taken), true};
}

}  // namespace

std::u32string toCodePoints(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      out.push_back(static_cast<char32_t>(utf8[i++]));
      continue;
    }
    size_t len = 1;
    out.push_back(base::DecodeUTF8(utf8, i, len));
    i += len;
  }
  return out;
}

char32_t foldCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

std::u32string foldCodePoints(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& c : out) c = foldCodePoint(c);
  return out;
}

bool isWordBoundary(std::u32string_view o, size_t i) {
  if (i == 0) return true;
  if (i >= o.size()) return false;
  if (!isLetterOrDigit(o[i - 1])) return true;
  return isUpper(o[i]) && !isUpper(o[i - 1]);
}

std::vector<int> wordInitials(std::u32string_view o) {
  std::vector<int> out;
  for (size_t i = 0; i < o.size(); ++i) {
    if (isLetterOrDigit(o[i]) && isWordBoundary(o, i)) out.push_back(static_cast<int>(i));
  }
  return out;
}

std::pair<std::vector<int>, bool> initialSubsequence(std::u32string_view q, std::u32string_view lowered,
                                                     const std::vector<int>& initials) {
  std::vector<int> taken;
  size_t j = 0;
  for (int idx : initials) {
    if (idx < 0 || static_cast<size_t>(idx) >= lowered.size()) continue;
    if (j < q.size() && foldCodePoint(lowered[static_cast<size_t>(idx)]) == foldCodePoint(q[j])) {
      taken.push_back(idx);
      ++j;
    }
  }
  return {std::move(taken), j == q.size()};
}

FuzzyMatch fuzzyScoreSingle(std::string_view token, std::string_view text) {
  std::u32string original = toCodePoints(text);
  return scoreToken(foldCodePoints(toCodePoints(token)), foldCodePoints(original), original);
}

PreparedQuery prepareQuery(std::string_view query) {
  PreparedQuery p;
  p.tokens = splitTokens(trimSpace(foldCodePoints(toCodePoints(query))));
  for (const std::u32string& t : p.tokens) {
    const bool ascii = std::ranges::all_of(t, [](char32_t c) { return c < 0x80; });
    p.ascii_tokens.push_back(ascii ? std::string(t.begin(), t.end()) : std::string());
  }
  return p;
}

namespace {

bool isASCII(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether token (folded ASCII) can be taken in order from the text, without decoding it.
bool asciiSubsequence(std::string_view token, std::string_view text) {
  size_t j = 0;
  for (size_t i = 0; i < text.size() && j < token.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    j += c == token[j] ? 1 : 0;
  }
  return j == token.size();
}

// Every tier needs each token as a subsequence of the candidate it matches; most entries fail
// that, and for ASCII texts it is decided on the bytes (an ASCII text folds to ASCII only, so a
// token with other letters cannot match it). Other texts are left to the full scorer, as folding
// can turn their letters into ASCII ones. Bit c of a token's mask: candidate c may match it.
constexpr size_t kMaxCandidates = 32;
constexpr size_t kMaskedTokens = 16;  // later tokens may match any candidate
using TokenMasks = std::array<uint32_t, kMaskedTokens>;

uint32_t maskOf(const TokenMasks& masks, size_t t) { return t < kMaskedTokens ? masks[t] : ~0u; }

TokenMasks candidateMasks(const PreparedQuery& q, std::span<const std::string_view> candidates) {
  std::array<bool, kMaxCandidates> ascii{};
  const size_t n = std::min(candidates.size(), kMaxCandidates);
  for (size_t c = 0; c < n; ++c) ascii[c] = isASCII(candidates[c]);
  TokenMasks masks{};
  for (size_t t = 0; t < std::min(q.tokens.size(), kMaskedTokens); ++t) {
    const std::string& token = q.ascii_tokens[t];
    for (size_t c = 0; c < candidates.size(); ++c) {
      const bool possible = c >= n || !ascii[c] || (!token.empty() && asciiSubsequence(token, candidates[c]));
      if (possible) masks[t] |= c < kMaxCandidates ? (1u << c) : ~0u;
    }
  }
  return masks;
}

}  // namespace

FuzzyMatch bestFuzzy(const PreparedQuery& query, std::span<const std::string_view> candidates) {
  const std::vector<std::u32string>& tokens = query.tokens;
  if (tokens.empty()) return {1, {}, true};
  const TokenMasks masks = candidateMasks(query, candidates);
  uint32_t needed = 0;
  for (size_t t = 0; t < tokens.size(); ++t) {
    if (maskOf(masks, t) == 0) return {};
    needed |= maskOf(masks, t);
  }
  // Only the candidates some token may match are decoded.
  std::vector<std::u32string> originals(candidates.size()), lowered(candidates.size());  // no heap until filled
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (c < kMaxCandidates && (needed & (1u << c)) == 0) continue;
    originals[c] = toCodePoints(candidates[c]);
    lowered[c] = foldCodePoints(originals[c]);
  }
  FuzzyMatch total{0, {}, true};
  bool allInTitle = true;
  for (size_t t = 0; t < tokens.size(); ++t) {
    FuzzyMatch best;
    size_t bestAt = 0;
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (c < kMaxCandidates && (maskOf(masks, t) & (1u << c)) == 0) continue;
      FuzzyMatch m = scoreToken(tokens[t], lowered[c], originals[c]);
      if (m.found && (!best.found || m.score > best.score)) {
        best = std::move(m);
        bestAt = c;
      }
    }
    if (!best.found) return {};
    total.score += best.score;
    if (bestAt == 0) total.positions.insert(total.positions.end(), best.positions.begin(), best.positions.end());
    else allInTitle = false;
  }
  if (tokens.size() > 1 && allInTitle) total.score += 24;
  return total;
}

FuzzyMatch bestFuzzy(std::string_view query, std::span<const std::string_view> candidates) {
  return bestFuzzy(prepareQuery(query), candidates);
}

PreparedStrict prepareStrict(std::string_view query) {
  PreparedStrict p;
  p.folded = foldCodePoints(trimSpace(toCodePoints(query)));
  if (std::ranges::all_of(p.folded, [](char32_t c) { return c < 0x80; })) p.ascii.assign(p.folded.begin(), p.folded.end());
  return p;
}

FuzzyMatch bestFuzzyStrict(const PreparedStrict& query, std::span<const std::string_view> candidates) {
  const std::u32string& q = query.folded;
  if (q.empty()) return {1, {}, true};
  for (size_t c = 0; c < candidates.size(); ++c) {
    // An ASCII text holds the query only as ASCII bytes, in any letter case.
    if (isASCII(candidates[c]) && (query.ascii.empty() || !asciiSubsequence(query.ascii, candidates[c]))) continue;
    std::u32string o = toCodePoints(candidates[c]);
    if (o.size() < q.size()) continue;
    for (size_t j = 0; j + q.size() <= o.size(); ++j) {
      if (!isWordBoundary(o, j)) continue;
      bool equal = true;
      for (size_t k = 0; k < q.size() && equal; ++k) equal = foldCodePoint(o[j + k]) == q[k];
      if (!equal) continue;
      FuzzyMatch m{100 - static_cast<int>(j), {}, true};
      if (c == 0) {
        for (size_t k = 0; k < q.size(); ++k) m.positions.push_back(static_cast<int>(j + k));
      }
      return m;
    }
  }
  return {};
}

FuzzyMatch bestFuzzyStrict(std::string_view query, std::span<const std::string_view> candidates) {
  return bestFuzzyStrict(prepareStrict(query), candidates);
}

std::vector<kit::Span> highlightSpans(std::string_view title, const std::vector<int>& positions,
                                      const theme::Resolved& theme) {
  const kit::Color text{theme.TextPrimary.R, theme.TextPrimary.G, theme.TextPrimary.B, theme.TextPrimary.A};
  const kit::Color mark{theme.AccentMuted.R, theme.AccentMuted.G, theme.AccentMuted.B, theme.AccentMuted.A};
  std::u32string cps = toCodePoints(title);
  std::vector<bool> matched(cps.size(), false);
  bool any = false;
  for (int p : positions) {
    if (p >= 0 && static_cast<size_t>(p) < cps.size()) {
      matched[static_cast<size_t>(p)] = true;
      any = true;
    }
  }
  if (!any) return {kit::Span{.text = std::string(title), .color = text}};
  std::vector<kit::Span> spans;
  for (size_t i = 0; i < cps.size();) {
    bool on = matched[i];
    kit::Span span{.text = {}, .color = text};
    if (on) span.background = mark;
    for (; i < cps.size() && matched[i] == on; ++i) base::AppendUTF8(span.text, cps[i]);
    spans.push_back(std::move(span));
  }
  return spans;
}

}  // namespace kolu::ui::shell
