#include "ui/shell/fuzzy.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "base/unicode.h"

namespace kolu::ui::shell {
namespace {

constexpr size_t kMaxSubsequenceToken = 8;

bool IsUpper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_LU;
}

bool IsSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0xA0 ||
         utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS || c == 0x2028 || c == 0x2029;
}

int ClampTier(int score) { return std::clamp(score, 1, 2999); }

std::vector<std::u32string> SplitTokens(std::u32string_view q) {
  std::vector<std::u32string> out;
  size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && IsSpace(q[i])) ++i;
    size_t start = i;
    while (i < q.size() && !IsSpace(q[i])) ++i;
    if (i > start) out.emplace_back(q.substr(start, i - start));
  }
  return out;
}

std::u32string_view TrimSpace(std::u32string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The bit of a folded character in a character set: one for each letter and digit, the rest
// share the remaining bits.
uint64_t CharBit(char32_t c) {
  if (c >= 'a' && c <= 'z') return uint64_t{1} << (c - 'a');
  if (c >= '0' && c <= '9') return uint64_t{1} << (26 + c - '0');
  return uint64_t{1} << (36 + c % 28);
}

uint64_t CharsOf(std::u32string_view folded) {
  uint64_t chars = 0;
  for (char32_t c : folded) chars |= CharBit(c);
  return chars;
}

char32_t FoldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char32_t>(c + 32) : static_cast<char32_t>(c); }

// A folded token, and the same as bytes when it is ASCII (else empty).
struct Token {
  std::u32string_view folded;
  std::string_view ascii;
  uint64_t chars = 0;  // its character set, where the text has one to compare it with
};

// Whether q can be taken in order from the folded text.
template <typename Text>
bool HoldsInOrder(const Text& t, std::u32string_view q) {
  size_t j = 0;
  for (size_t p = 0; p < t.size() && j < q.size(); ++p) j += t.Folded(p) == q[j] ? 1 : 0;
  return j == q.size();
}
// Where q first stands whole in the folded text, or npos.
template <typename Text>
size_t FirstRun(const Text& t, std::u32string_view q) {
  for (size_t at = 0; at + q.size() <= t.size(); ++at) {
    size_t k = 0;
    while (k < q.size() && t.Folded(at + k) == q[k]) ++k;
    if (k == q.size()) return at;
  }
  return std::u32string_view::npos;
}

// A text to score, as code points written and folded: decoded, or an ASCII
// text read on its bytes (each byte is its own code point), which needs no copy.
struct DecodedText {
  std::u32string_view original, lowered;
  size_t size() const { return original.size(); }
  char32_t at(size_t i) const { return original[i]; }
  char32_t Folded(size_t i) const { return lowered[i]; }
  bool Holds(const Token& q) const { return HoldsInOrder(*this, q.folded); }
  size_t find(const Token& q) const { return FirstRun(*this, q.folded); }
  bool MayTakeInitials(const Token&) const { return true; }
};
struct ASCIIText {
  std::string_view text;
  size_t size() const { return text.size(); }
  char32_t at(size_t i) const { return static_cast<unsigned char>(text[i]); }
  char32_t Folded(size_t i) const { return FoldASCII(text[i]); }
  bool Holds(const Token& q) const { return HoldsInOrder(*this, q.folded); }
  size_t find(const Token& q) const { return FirstRun(*this, q.folded); }
  bool MayTakeInitials(const Token&) const { return true; }
};
// An ASCII text folded beforehand: the searches run over the folded bytes. A token with
// other letters is never in it, as ASCII folds to ASCII only.
struct FoldedASCIIText {
  std::string_view text, lowered;
  uint64_t initials = ~uint64_t{0};  // the character set of its word initials
  size_t size() const { return text.size(); }
  char32_t at(size_t i) const { return static_cast<unsigned char>(text[i]); }
  char32_t Folded(size_t i) const { return static_cast<unsigned char>(lowered[i]); }
  bool Holds(const Token& q) const {
    if (q.ascii.empty()) return false;
    size_t p = 0;
    for (char c : q.ascii) {
      p = lowered.find(c, p);
      if (p == std::string_view::npos) return false;
      ++p;
    }
    return true;
  }
  // The initials tier takes each of the token's characters from a word initial.
  bool MayTakeInitials(const Token& q) const { return (initials & q.chars) == q.chars; }
  // The first place of the token: its first byte sought by memchr, the rest compared in place.
  size_t find(const Token& q) const {
    const std::string_view want = q.ascii;
    if (want.empty() || want.size() > lowered.size()) return std::string_view::npos;
    const char* const begin = lowered.data();
    const char* const last = begin + (lowered.size() - want.size());
    for (const char* p = begin; p <= last; ++p) {
      p = static_cast<const char*>(std::memchr(p, want[0], static_cast<size_t>(last - p) + 1));
      if (p == nullptr) break;
      size_t k = 1;
      while (k < want.size() && p[k] == want[k]) ++k;
      if (k == want.size()) return static_cast<size_t>(p - begin);
    }
    return std::string_view::npos;
  }
};

template <typename Text>
bool BoundaryAt(const Text& t, size_t i) {
  if (i == 0) return true;
  if (i >= t.size()) return false;
  if (!base::IsLetterOrDigit(t.at(i - 1))) return true;
  return IsUpper(t.at(i)) && !IsUpper(t.at(i - 1));
}

// The scoring of one folded token against one text; without kPositions the same score,
// with no positions collected.
template <bool kPositions, typename Text>
FuzzyMatch ScoreToken(const Token& token, const Text& t) {
  const std::u32string_view q = token.folded;
  if (q.empty()) return {1, {}, true};
  const int qn = static_cast<int>(q.size());
  const int tn = static_cast<int>(t.size());
  const int slack = tn - qn;
  // Every tier takes q's characters in order from the text; without that nothing can match,
  // and most entries fail here cheaply. A single character is sought once, by the next step.
  if (qn > 1 && !t.Holds(token)) return {};
  if (tn >= qn) {
    if (const size_t at = t.find(token); at != std::u32string_view::npos) {
      FuzzyMatch m;
      const int i = static_cast<int>(at);
      if constexpr (kPositions) {
        m.positions.reserve(q.size());
        for (int n = 0; n < qn; ++n) m.positions.push_back(i + n);
      }
      m.found = true;
      if (i == 0 && slack == 0)
        m.score = 4500;
      else if (i == 0)
        m.score = std::max(3400, 4000 - slack);
      else if (BoundaryAt(t, at))
        m.score = std::max(3200, 3700 - slack - 2 * i);
      else
        m.score = std::max(3000, 3150 - slack - 2 * i);
      return m;
    }
  }
  if (qn == 1) return {};
  // Word initials, greedily in order: counted and tried in one pass, collected only on success.
  if (t.MayTakeInitials(token)) {
    auto is_initial = [&](size_t i) { return base::IsLetterOrDigit(t.at(i)) && BoundaryAt(t, i); };
    auto takes = [&](size_t i, size_t j) {
      return j < q.size() && base::LowerRune(t.Folded(i)) == base::LowerRune(q[j]);
    };
    size_t initials = 0, j = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (!is_initial(i)) continue;
      ++initials;
      if (takes(i, j)) ++j;
    }
    if (initials >= q.size() && j == q.size()) {
      std::vector<int> taken;
      if constexpr (kPositions) taken.reserve(q.size());
      int score = 80 * qn;
      int prev = -1;
      j = 0;
      for (size_t i = 0; i < t.size() && j < q.size(); ++i) {
        if (is_initial(i) && takes(i, j)) {
          const int at = static_cast<int>(i);
          if (prev >= 0 && at - prev > 1) score -= 4 * (at - prev - 1);
          prev = at;
          if constexpr (kPositions) taken.push_back(at);
          ++j;
        }
      }
      return {ClampTier(score), std::move(taken), true};
    }
  }
  if (q.size() > kMaxSubsequenceToken) return {};
  int prev = -1, run = 0, sum = 0;
  size_t j = 0;
  std::vector<int> taken;
  for (int p = 0; p < tn && j < q.size(); ++p) {
    if (t.Folded(static_cast<size_t>(p)) != q[j]) continue;
    bool boundary = BoundaryAt(t, static_cast<size_t>(p));
    if (j == 0 && qn >= 4 && !boundary) continue;
    if (p == prev + 1) {
      sum += 48 + 8 * run;
      ++run;
    } else if (j == 0) {
      sum += 12;
      run = 0;
    } else {
      sum += 12 - 2 * (p - prev - 1);
      run = 0;
    }
    if (boundary) sum += 16;
    prev = p;
    if constexpr (kPositions) taken.push_back(p);
    ++j;
  }
  if (j < q.size()) return {};
  return {ClampTier(sum - slack), std::move(taken), true};
}

// The start of the first contiguous match of q (folded) that begins a word, if any.
template <typename Text>
std::optional<size_t> StrictStart(std::u32string_view q, const Text& t) {
  if (t.size() < q.size()) return std::nullopt;
  for (size_t j = 0; j + q.size() <= t.size(); ++j) {
    if (!BoundaryAt(t, j)) continue;
    bool equal = true;
    for (size_t k = 0; k < q.size() && equal; ++k) equal = base::LowerRune(t.at(j + k)) == q[k];
    if (equal) return j;
  }
  return std::nullopt;
}

// Adds a token's best match to the entry's total; highlights are kept only for the title.
template <bool kPositions>
void AddTokenMatch(FuzzyMatch& total, FuzzyMatch&& best, bool in_title, bool& all_in_title) {
  total.score += best.score;
  if (!in_title) {
    all_in_title = false;
  } else if constexpr (kPositions) {
    if (total.positions.empty())
      total.positions = std::move(best.positions);
    else
      total.positions.insert(total.positions.end(), best.positions.begin(), best.positions.end());
  }
}

}  // namespace

std::u32string ToCodePoints(std::string_view utf8) {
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

std::u32string FoldCodePoints(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& c : out) c = base::LowerRune(c);
  return out;
}

bool IsWordBoundary(std::u32string_view o, size_t i) { return BoundaryAt(DecodedText{o, o}, i); }

std::vector<int> WordInitials(std::u32string_view o) {
  std::vector<int> out;
  for (size_t i = 0; i < o.size(); ++i) {
    if (base::IsLetterOrDigit(o[i]) && IsWordBoundary(o, i)) out.push_back(static_cast<int>(i));
  }
  return out;
}

std::pair<std::vector<int>, bool> InitialSubsequence(std::u32string_view q, std::u32string_view lowered,
                                                     const std::vector<int>& initials) {
  std::vector<int> taken;
  size_t j = 0;
  for (int idx : initials) {
    if (idx < 0 || static_cast<size_t>(idx) >= lowered.size()) continue;
    if (j < q.size() && base::LowerRune(lowered[static_cast<size_t>(idx)]) == base::LowerRune(q[j])) {
      taken.push_back(idx);
      ++j;
    }
  }
  return {std::move(taken), j == q.size()};
}

FuzzyMatch FuzzyScoreSingle(std::string_view token, std::string_view text) {
  const std::u32string original = ToCodePoints(text);
  const std::u32string lowered = FoldCodePoints(original);
  const std::u32string folded = FoldCodePoints(ToCodePoints(token));
  return ScoreToken<true>(Token{folded, {}}, DecodedText{original, lowered});
}

PreparedQuery PrepareQuery(std::string_view query) {
  PreparedQuery p;
  p.tokens = SplitTokens(TrimSpace(FoldCodePoints(ToCodePoints(query))));
  for (const std::u32string& t : p.tokens) {
    const bool ascii = std::ranges::all_of(t, [](char32_t c) { return c < 0x80; });
    p.ascii_tokens.push_back(ascii ? std::string(t.begin(), t.end()) : std::string());
    p.chars.push_back(CharsOf(t));
  }
  return p;
}

namespace {

// Or-ed bytes rather than an early exit: the loop vectorises, and the texts are short.
bool IsASCII(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Whether token (folded ASCII) can be taken in order from the text, without decoding it.
// Each of its characters is sought by a scan of its own, as either case of a letter.
bool AsciiSubsequence(std::string_view token, std::string_view text) {
  size_t i = 0;
  for (char want : token) {
    const char other = (want >= 'a' && want <= 'z') ? static_cast<char>(want - 32) : want;
    while (i < text.size() && text[i] != want && text[i] != other) ++i;
    if (i == text.size()) return false;
    ++i;
  }
  return true;
}

// Every tier needs each token as a subsequence of the candidate it matches; most entries fail
// that, and for ASCII texts it is decided on the bytes (an ASCII text folds to ASCII only, so a
// token with other letters cannot match it). Other texts are left to the full scorer, as folding
// can turn their letters into ASCII ones. Bit c of a token's mask: candidate c may match it.
constexpr size_t kMaxCandidates = 32;
constexpr size_t kMaskedTokens = 16;  // later tokens may match any candidate
using TokenMasks = std::array<uint32_t, kMaskedTokens>;

uint32_t MaskOf(const TokenMasks& masks, size_t t) { return t < kMaskedTokens ? masks[t] : ~0u; }

struct CandidateFilter {
  std::array<bool, kMaxCandidates> ascii{};  // candidates past kMaxCandidates count as not ASCII
  TokenMasks masks{};
};

CandidateFilter FilterCandidates(const PreparedQuery& q, std::span<const std::string_view> candidates) {
  CandidateFilter f;
  const size_t n = std::min(candidates.size(), kMaxCandidates);
  for (size_t c = 0; c < n; ++c) f.ascii[c] = IsASCII(candidates[c]);
  for (size_t t = 0; t < std::min(q.tokens.size(), kMaskedTokens); ++t) {
    const std::string& token = q.ascii_tokens[t];
    for (size_t c = 0; c < candidates.size(); ++c) {
      const bool possible = c >= n || !f.ascii[c] || (!token.empty() && AsciiSubsequence(token, candidates[c]));
      if (possible) f.masks[t] |= c < kMaxCandidates ? (1u << c) : ~0u;
    }
  }
  return f;
}

template <bool kPositions>
FuzzyMatch BestFuzzyOf(const PreparedQuery& query, std::span<const std::string_view> candidates) {
  const std::vector<std::u32string>& tokens = query.tokens;
  if (tokens.empty()) return {1, {}, true};
  const CandidateFilter filter = FilterCandidates(query, candidates);
  const TokenMasks& masks = filter.masks;
  uint32_t needed = 0;
  for (size_t t = 0; t < tokens.size(); ++t) {
    if (MaskOf(masks, t) == 0) return {};
    needed |= MaskOf(masks, t);
  }
  auto is_ascii_candidate = [&](size_t c) { return c < kMaxCandidates && filter.ascii[c]; };
  // ASCII candidates are scored on their bytes; only the others some token may match are decoded.
  struct Decoded {
    std::u32string original, lowered;
  };
  std::vector<Decoded> decoded;
  for (size_t c = 0; c < candidates.size(); ++c) {
    if ((c < kMaxCandidates && (needed & (1u << c)) == 0) || is_ascii_candidate(c)) continue;
    if (decoded.empty()) decoded.resize(candidates.size());
    decoded[c].original = ToCodePoints(candidates[c]);
    decoded[c].lowered = FoldCodePoints(decoded[c].original);
  }
  FuzzyMatch total{0, {}, true};
  bool all_in_title = true;
  for (size_t t = 0; t < tokens.size(); ++t) {
    FuzzyMatch best;
    size_t best_at = 0;
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (c < kMaxCandidates && (MaskOf(masks, t) & (1u << c)) == 0) continue;
      FuzzyMatch m =
          is_ascii_candidate(c)
              ? ScoreToken<kPositions>(Token{tokens[t], {}}, ASCIIText{candidates[c]})
              : ScoreToken<kPositions>(Token{tokens[t], {}}, DecodedText{decoded[c].original, decoded[c].lowered});
      if (m.found && (!best.found || m.score > best.score)) {
        best = std::move(m);
        best_at = c;
      }
    }
    if (!best.found) return {};
    AddTokenMatch<kPositions>(total, std::move(best), best_at == 0, all_in_title);
  }
  if (tokens.size() > 1 && all_in_title) total.score += 24;
  return total;
}

}  // namespace

FuzzyMatch BestFuzzy(const PreparedQuery& query, std::span<const std::string_view> candidates) {
  return BestFuzzyOf<true>(query, candidates);
}

FuzzyMatch BestFuzzyScore(const PreparedQuery& query, std::span<const std::string_view> candidates) {
  return BestFuzzyOf<false>(query, candidates);
}

FuzzyMatch BestFuzzy(std::string_view query, std::span<const std::string_view> candidates) {
  return BestFuzzy(PrepareQuery(query), candidates);
}

PreparedStrict PrepareStrict(std::string_view query) {
  PreparedStrict p;
  p.folded = FoldCodePoints(TrimSpace(ToCodePoints(query)));
  if (std::ranges::all_of(p.folded, [](char32_t c) { return c < 0x80; }))
    p.ascii.assign(p.folded.begin(), p.folded.end());
  p.chars = CharsOf(p.folded);
  return p;
}

FuzzyMatch BestFuzzyStrict(const PreparedStrict& query, std::span<const std::string_view> candidates) {
  const std::u32string& q = query.folded;
  if (q.empty()) return {1, {}, true};
  for (size_t c = 0; c < candidates.size(); ++c) {
    std::optional<size_t> at;
    if (IsASCII(candidates[c])) {
      // An ASCII text holds the query only as ASCII bytes, in any letter case.
      if (query.ascii.empty() || !AsciiSubsequence(query.ascii, candidates[c])) continue;
      at = StrictStart(q, ASCIIText{candidates[c]});
    } else {
      const std::u32string o = ToCodePoints(candidates[c]);
      at = StrictStart(q, DecodedText{o, o});
    }
    if (!at) continue;
    FuzzyMatch m{100 - static_cast<int>(*at), {}, true};
    if (c == 0) {
      for (size_t k = 0; k < q.size(); ++k) m.positions.push_back(static_cast<int>(*at + k));
    }
    return m;
  }
  return {};
}

FuzzyMatch BestFuzzyStrict(std::string_view query, std::span<const std::string_view> candidates) {
  return BestFuzzyStrict(PrepareStrict(query), candidates);
}

void FuzzyTexts::Reserve(size_t texts, size_t bytes) {
  texts_.reserve(texts_.size() + texts);
  bytes_.reserve(bytes_.size() + bytes);
  folded_bytes_.reserve(folded_bytes_.size() + bytes);
}

uint32_t FuzzyTexts::Add(std::string_view text) {
  Text t;
  t.begin = static_cast<uint32_t>(bytes_.size());
  t.size = static_cast<uint32_t>(text.size());
  t.ascii = IsASCII(text);
  bytes_.append(text);
  if (t.ascii) {
    // One pass: the folded bytes, their set, and the set of the word initials (as BoundaryAt
    // judges them on ASCII: a letter or digit at the start, after neither, or a capital after
    // no capital).
    t.initials = 0;
    const size_t at = folded_bytes_.size();
    folded_bytes_.resize(at + text.size());
    char* out = folded_bytes_.data() + at;
    bool prev_alnum = false, prev_upper = false;
    for (const char byte : text) {
      const auto c = static_cast<unsigned char>(byte);
      const bool upper = static_cast<unsigned>(c - 'A') < 26u;
      const bool alnum = upper || static_cast<unsigned>(c - 'a') < 26u || static_cast<unsigned>(c - '0') < 10u;
      const auto folded = static_cast<unsigned char>(upper ? c + 32 : c);
      *out++ = static_cast<char>(folded);
      const uint64_t bit = CharBit(folded);
      t.chars |= bit;
      if (alnum && (!prev_alnum || (upper && !prev_upper))) t.initials |= bit;
      prev_alnum = alnum;
      prev_upper = upper;
    }
  } else {
    folded_bytes_.append(text.size(), '\0');
    const std::u32string points = ToCodePoints(text);
    const std::u32string folded = FoldCodePoints(points);
    t.points = static_cast<uint32_t>(points_.size());
    t.count = static_cast<uint32_t>(points.size());
    t.chars = CharsOf(folded);
    points_.append(points);
    folded_points_.append(folded);
  }
  texts_.push_back(t);
  return static_cast<uint32_t>(texts_.size() - 1);
}

namespace {

template <bool kPositions, typename Score>
FuzzyMatch BestPreparedOf(const PreparedQuery& query, const FuzzyTexts& texts, uint32_t first, uint32_t count,
                          const Score& score) {
  const std::vector<std::u32string>& tokens = query.tokens;
  if (tokens.empty()) return {1, {}, true};
  // A token that no text holds every character of fails the entry before anything is scored.
  uint64_t any = 0;
  for (uint32_t c = 0; c < count; ++c) any |= texts.At(first + c).chars;
  for (uint64_t need : query.chars) {
    if ((any & need) != need) return {};
  }
  FuzzyMatch total{0, {}, true};
  bool all_in_title = true;
  for (size_t t = 0; t < tokens.size(); ++t) {
    const Token token{tokens[t], query.ascii_tokens[t], query.chars[t]};
    const uint64_t need = query.chars[t];
    FuzzyMatch best;
    uint32_t best_at = 0;
    for (uint32_t c = 0; c < count; ++c) {
      if ((texts.At(first + c).chars & need) != need) continue;
      FuzzyMatch m = score(token, first + c);
      if (m.found && (!best.found || m.score > best.score)) {
        best = std::move(m);
        best_at = c;
      }
    }
    if (!best.found) return {};
    AddTokenMatch<kPositions>(total, std::move(best), best_at == 0, all_in_title);
  }
  if (tokens.size() > 1 && all_in_title) total.score += 24;
  return total;
}

template <bool kPositions>
FuzzyMatch BestPrepared(const PreparedQuery& query, const FuzzyTexts& texts, uint32_t first, uint32_t count) {
  return BestPreparedOf<kPositions>(query, texts, first, count, [&](const Token& token, uint32_t k) {
    if (texts.At(k).ascii) {
      return ScoreToken<kPositions>(token, FoldedASCIIText{texts.Bytes(k), texts.Folded(k), texts.At(k).initials});
    }
    return ScoreToken<kPositions>(token, DecodedText{texts.Points(k), texts.FoldedPoints(k)});
  });
}

}  // namespace

FuzzyMatch BestFuzzy(const PreparedQuery& query, const FuzzyTexts& texts, uint32_t first, uint32_t count) {
  return BestPrepared<true>(query, texts, first, count);
}

FuzzyMatch BestFuzzyScore(const PreparedQuery& query, const FuzzyTexts& texts, uint32_t first, uint32_t count) {
  return BestPrepared<false>(query, texts, first, count);
}

FuzzyMatch BestFuzzyStrict(const PreparedStrict& query, const FuzzyTexts& texts, uint32_t first, uint32_t count) {
  const std::u32string& q = query.folded;
  if (q.empty()) return {1, {}, true};
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t k = first + c;
    if ((texts.At(k).chars & query.chars) != query.chars) continue;
    std::optional<size_t> at;
    if (texts.At(k).ascii) {
      if (query.ascii.empty() || texts.Folded(k).find(query.ascii) == std::string_view::npos) continue;
      at = StrictStart(q, FoldedASCIIText{texts.Bytes(k), texts.Folded(k)});
    } else {
      at = StrictStart(q, DecodedText{texts.Points(k), texts.FoldedPoints(k)});
    }
    if (!at) continue;
    FuzzyMatch m{100 - static_cast<int>(*at), {}, true};
    if (c == 0) {
      for (size_t k2 = 0; k2 < q.size(); ++k2) m.positions.push_back(static_cast<int>(*at + k2));
    }
    return m;
  }
  return {};
}

std::vector<kit::Span> HighlightSpans(std::string_view title, const std::vector<int>& positions,
                                      const theme::Resolved& theme) {
  const kit::Color text{theme.TextPrimary.R, theme.TextPrimary.G, theme.TextPrimary.B, theme.TextPrimary.A};
  const kit::Color mark{theme.AccentMuted.R, theme.AccentMuted.G, theme.AccentMuted.B, theme.AccentMuted.A};
  // The matched letters in the accent and bold as well: a tint alone vanished on a selected row.
  const kit::Color accent{theme.Accent.R, theme.Accent.G, theme.Accent.B, theme.Accent.A};
  std::u32string cps = ToCodePoints(title);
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
    if (on) {
      span.background = mark;
      span.color = accent;
      span.bold = true;
    }
    for (; i < cps.size() && matched[i] == on; ++i) base::AppendUTF8(span.text, cps[i]);
    spans.push_back(std::move(span));
  }
  return spans;
}

}  // namespace kolu::ui::shell
