#include "explorer/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utf8proc.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_read.h"
#include "base/text.h"
#include "explorer/fsread.h"
#include "explorer/rg_agreement.h"
#include "explorer/tree.h"
#include "explorer/unicode.h"
#include "procutil/run.h"

namespace kolu::explorer {
namespace {

using Clock = std::chrono::steady_clock;

int ClampHits(int max_hits) {
  if (max_hits <= 0) return kDefaultMaxHits;
  return std::min(max_hits, kMaxHitsLimit);
}

size_t RuneLenAt(std::string_view s, size_t i) {
  size_t len = 1;
  base::DecodeUTF8(s, i, len);
  return len;
}

// The rune that ends just before byte offset i.
char32_t RuneBefore(std::string_view s, size_t i) {
  size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t len = 1;
  const char32_t cp = base::DecodeUTF8(s, start, len);
  if (start + len != i) return 0xFFFD;
  return cp;
}

// Appends a hit unless the list is full; false when it was.
bool PushHit(SearchResult& result, int max_hits, std::string_view path, int line_no, std::string_view line,
             int64_t start, int64_t end) {
  if (static_cast<int>(result.Hits.size()) >= max_hits) {
    result.Truncated = true;
    return false;
  }
  const Utf16Span span = GetUtf16Span(line, start, end);
  SearchHit hit;
  hit.Path = std::string(path);
  hit.Line = line_no;
  hit.Column = span.column;
  hit.LineText = std::string(line);
  hit.MatchStart = span.start;
  hit.MatchLen = span.length;
  result.Hits.push_back(std::move(hit));
  return true;
}

std::string RGText(const nlohmann::json* value) {
  if (value == nullptr) return "";
  if (value->is_string()) return value->get<std::string>();
  if (!value->is_object()) return "";
  auto text = value->find("text");
  if (text != value->end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
    return text->get<std::string>();
  }
  auto bytes = value->find("bytes");
  if (bytes != value->end() && bytes->is_string())
    return base::DecodeBase64(bytes->get_ref<const std::string&>()).value_or("");
  return "";
}

const nlohmann::json* Field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool MissingProgram(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Is(base::kNotFound) || e->SysErrno() == ENOENT) return true;
  }
  return false;
}

bool SimpleGlob(std::string_view pattern, std::string_view path) {
  pattern = TrimUnicodeSpace(pattern);
  const size_t slash = path.rfind('/');
  const std::string_view base_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto ends_with_ext = [&](std::string_view ext) {
    return base_name.size() > ext.size() && base_name.ends_with(ext) &&
           base_name[base_name.size() - ext.size() - 1] == '.';
  };
  if (pattern.starts_with("**/*.")) return ends_with_ext(pattern.substr(5));
  if (pattern.starts_with("*.")) return ends_with_ext(pattern.substr(2));
  if (pattern.ends_with("/**")) {
    const std::string_view dir = pattern.substr(0, pattern.size() - 3);
    return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
  }
  if (GlobMatch(pattern, path) || GlobMatch(pattern, base_name)) return true;
  std::string_view core = pattern;
  while (!core.empty() && core.front() == '*') core.remove_prefix(1);
  while (!core.empty() && core.back() == '*') core.remove_suffix(1);
  return path.find(core) != std::string_view::npos;
}

// ---------------------------------------------------------------- budget

enum class ScanEnd : int { kNone, kCanceled, kTimedOut, kDiverged };

// When one search must end: the caller's stop or the deadline. Shared by the
// workers of a scan; the clock is read only every so much work.
class ScanBudget {
 public:
  explicit ScanBudget(Clock::time_point deadline) : deadline_(deadline) {}
  bool Ended() const { return end_.load(std::memory_order_relaxed) != ScanEnd::kNone; }
  ScanEnd end() const { return end_.load(std::memory_order_acquire); }
  void End(ScanEnd why) {
    ScanEnd none = ScanEnd::kNone;
    end_.compare_exchange_strong(none, why, std::memory_order_acq_rel);
  }
  bool CheckClock() {
    if (!Ended() && Clock::now() >= deadline_) End(ScanEnd::kTimedOut);
    return Ended();
  }

 private:
  const Clock::time_point deadline_;
  std::atomic<ScanEnd> end_{ScanEnd::kNone};
};

// One worker's share of the budget. Work is counted in bytes read, scanned or
// copied; an entry of a folder counts as kEntryWork.
class WorkMeter {
 public:
  static constexpr size_t kEntryWork = 4096;

  explicit WorkMeter(ScanBudget& budget) : budget_(budget) {}
  // True when the search must end.
  bool Spend(size_t work) {
    spent_ += work;
    if (spent_ < kCheckEvery) return budget_.Ended();
    spent_ = 0;
    return budget_.CheckClock();
  }

 private:
  static constexpr size_t kCheckEvery = 256 * 1024;
  ScanBudget& budget_;
  size_t spent_ = 0;
};

// UTF-16 units of a valid UTF-8 line up to offsets that never go back, so
// the hits of one line cost one pass over it.
class Utf16Counter {
 public:
  explicit Utf16Counter(std::string_view line) : line_(line) {}
  int UnitsTo(size_t to) {
    units_ += Units(pos_, to);
    pos_ = std::max(pos_, to);
    return units_;
  }
  int Units(size_t from, size_t to) const {
    int n = 0;
    for (size_t i = from; i < to; ++i) {
      const auto b = static_cast<unsigned char>(line_[i]);
      n += ((b & 0xC0) != 0x80) + (b >= 0xF0);  // four-byte characters are two units
    }
    return n;
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
  int units_ = 0;
};

// The line texts that one search's hits may hold together: each hit copies
// its whole line, and a long minified line can hold thousands of hits. Past
// this the result is truncated, as rg's output is at its size cap.
constexpr size_t kMaxHitTextBytes = 32u << 20;

// The hits of one file, in line order.
struct FileHits {
  std::vector<SearchHit> hits;
  size_t text_bytes = 0;
  bool over_text = false;       // a further hit did not fit kMaxHitTextBytes
  bool passed_over = false;     // a line may match, but the text was taken as binary or not UTF-8
  bool non_ascii_line = false;  // a line looked at holds a character beyond ASCII
};

// Where ScanLine puts hits: at most `limit` of them.
struct HitSink {
  FileHits& file;
  size_t limit;
  std::string_view rel;

  // False when full.
  bool Add(int line_no, std::string_view line, Utf16Counter& units, size_t start, size_t end) {
    if (file.hits.size() >= limit) return false;
    if (file.text_bytes + line.size() > kMaxHitTextBytes) {
      file.over_text = true;
      return false;
    }
    SearchHit hit;
    hit.Path = std::string(rel);
    hit.Line = line_no;
    hit.MatchStart = units.UnitsTo(start);
    hit.Column = hit.MatchStart + 1;
    hit.MatchLen = units.Units(start, end);
    hit.LineText = std::string(line);
    file.text_bytes += line.size();
    file.hits.push_back(std::move(hit));
    return file.hits.size() < limit;
  }
};

// Per-worker space for the character-by-character comparison.
struct LineScratch {
  std::vector<char32_t> runes;
  std::vector<size_t> offsets;
};

// ---------------------------------------------------------------- matcher

// What one search looks for, compiled once and shared read-only by the
// scanner's workers.
class Matcher {
 public:
  static Result<Matcher> Make(const SearchOptions& opts) {
    Matcher m;
    m.query_ = opts.Query;
    m.match_case_ = opts.MatchCase;
    m.whole_word_ = opts.WholeWord;
    m.regex_ = opts.UseRegex;
    RE2::Options re_opts;
    re_opts.set_log_errors(false);
    if (m.regex_) {
      const std::string pattern = (opts.MatchCase ? "" : "(?i)") + opts.Query;
      m.re_ = std::make_shared<RE2>(pattern, re_opts);
      if (!m.re_->ok()) return Fail(fmt::format("explorer: invalid regular expression: {}", m.re_->error()));
      // The whole-text pre-search must never miss a line the per-line search
      // would match; these constructs behave differently across lines.
      const bool unsafe = opts.Query.find("\\A") != std::string::npos || opts.Query.find("\\z") != std::string::npos ||
                          opts.Query.find("-m") != std::string::npos;
      if (!unsafe) {
        auto pre = std::make_shared<RE2>("(?m)" + pattern, re_opts);
        if (pre->ok()) m.prefilter_ = std::move(pre);
      }
      if (opts.MatchCase) m.required_ = RequiredLiteral(opts.Query);
    } else {
      m.ascii_query_ = IsPureASCII(opts.Query);
      LowerRunes(opts.Query, m.lower_runes_);
      if (m.match_case_) m.ChooseAnchor();
      if (!m.match_case_ && m.ascii_query_) {
        for (int c = 0; c < 256; ++c) m.fold_[c] = static_cast<uint8_t>((c >= 'A' && c <= 'Z') ? c + 32 : c);
        m.lower_query_ = base::ToLowerASCII(opts.Query);
        for (const std::string& enc : NonASCIILoweringToASCII()) {
          size_t len = 1;
          const char32_t lowered = LowerRune(base::DecodeUTF8(enc, 0, len));
          if (m.lower_query_.find(static_cast<char>(lowered)) != std::string::npos) m.guards_.push_back(enc);
        }
        m.ChooseAnchor();
      }
    }
    return m;
  }

  bool Regex() const { return regex_; }

  // Whether lines of this text need the per-line search at all from `from`:
  // the offset of the first byte that may belong to a match, or npos.
  // `all_lines` is set when no pre-search applies to this text.
  size_t NextCandidate(std::string_view text, size_t from, bool all_lines) const {
    if (all_lines) return from < text.size() ? from : std::string_view::npos;
    if (regex_) {
      // A line can match only where the literal every match holds occurs:
      // memmem finds those lines faster than the engine finds a match.
      if (required_.size() >= 2) {
        const void* at = ::memmem(text.data() + from, text.size() - from, required_.data(), required_.size());
        return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - text.data());
      }
      re2::StringPiece m;
      if (!prefilter_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, &m, 1)) {
        return std::string_view::npos;
      }
      return static_cast<size_t>(m.data() - text.data());
    }
    return AnchoredFind(text, from);
  }

  // Every line that can match holds a literal the scanner looks for first.
  bool HasRequiredLiteral() const { return regex_ && required_.size() >= 2; }

  // False when no line of this text can match (a literal every regex match
  // must contain is absent).
  bool MayMatch(std::string_view text) const {
    if (!regex_ || required_.size() < 2) return true;
    return ::memmem(text.data(), text.size(), required_.data(), required_.size()) != nullptr;
  }

  // True when this text cannot be pre-searched.
  bool NeedsAllLines(std::string_view text) const {
    if (regex_) {
      if (required_.size() >= 2) return false;
      return prefilter_ == nullptr || std::memchr(text.data(), '\r', text.size()) != nullptr;
    }
    if (match_case_) return false;
    if (!ascii_query_) return true;
    // The guards are non-ASCII: one fast pass rules them all out.
    if (guards_.empty() || IsPureASCII(text)) return false;
    for (const std::string& g : guards_) {
      if (::memmem(text.data(), text.size(), g.data(), g.size()) != nullptr) return true;
    }
    return false;
  }

  // Every hit of one line, in one pass over it; false when the sink filled
  // up or the budget ended.
  bool ScanLine(HitSink& sink, int line_no, std::string_view line, WorkMeter& meter, LineScratch& scratch) const {
    Utf16Counter units(line);
    // Each hit copies the line.
    auto add = [&](size_t s, size_t e) {
      return sink.Add(line_no, line, units, s, e) && !meter.Spend(line.size() + 64);
    };
    if (regex_) {
      re2::StringPiece whole(line.data(), line.size());
      size_t pos = 0;
      int64_t prev_end = -1;
      while (pos <= line.size()) {
        re2::StringPiece m;
        if (!re_->Match(whole, pos, line.size(), RE2::UNANCHORED, &m, 1)) break;
        const auto s = static_cast<int64_t>(m.data() - line.data());
        const int64_t e = s + static_cast<int64_t>(m.size());
        if (e == s && s == prev_end) {
          if (static_cast<size_t>(s) >= line.size()) break;
          pos = static_cast<size_t>(s) + RuneLenAt(line, static_cast<size_t>(s));
          continue;
        }
        prev_end = e;
        if (!whole_word_ || WordBoundary(line, s, e)) {
          if (!add(static_cast<size_t>(s), static_cast<size_t>(e))) return false;
        }
        if (e == s) {
          if (static_cast<size_t>(e) >= line.size()) break;
          pos = static_cast<size_t>(e) + RuneLenAt(line, static_cast<size_t>(e));
        } else {
          pos = static_cast<size_t>(e);
        }
      }
      return true;
    }
    if (match_case_ || (ascii_query_ && IsPureASCII(line))) {
      // Bytes compare alike in the whole line and in the rest after a hit.
      const size_t n = query_.size();
      size_t from = 0;
      while (true) {
        const size_t at = AnchoredFind(line, from);
        if (at == std::string_view::npos) break;
        if (whole_word_ && !WordBoundary(line, static_cast<int64_t>(at), static_cast<int64_t>(at + n))) {
          from = at + RuneLenAt(line, at);
          continue;
        }
        if (!add(at, at + n)) return false;
        from = at + n;
      }
      return true;
    }
    // Character by character, each lowered on its own: the line is lowered once.
    const std::vector<char32_t>& q = lower_runes_;
    if (q.empty()) return true;
    LowerRunes(line, scratch.runes, &scratch.offsets);
    const std::vector<char32_t>& runes = scratch.runes;
    size_t i = 0;
    while (i + q.size() <= runes.size()) {
      if (runes[i] != q[0] || !std::equal(q.begin(), q.end(), runes.begin() + static_cast<std::ptrdiff_t>(i))) {
        ++i;
        continue;
      }
      const size_t s = scratch.offsets[i];
      const size_t e = scratch.offsets[i + q.size()];
      if (whole_word_ && !WordBoundary(line, static_cast<int64_t>(s), static_cast<int64_t>(e))) {
        ++i;
        continue;
      }
      if (!add(s, e)) return false;
      i += q.size();
    }
    return true;
  }

 private:
  // The next start of the query at or after from: memchr jumps between
  // occurrences of the query's rarest byte (both cases of it without case),
  // then the whole query is compared.
  size_t AnchoredFind(std::string_view text, size_t from) const {
    const std::string& needle = match_case_ ? query_ : lower_query_;
    const size_t n = needle.size();
    if (n == 0 || text.size() < n || from > text.size() - n) return std::string_view::npos;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const size_t end = text.size() - n + anchor_ + 1;  // one past the last useful anchor position
    size_t scan = from + anchor_;
    size_t next1 = 0, next2 = 0;
    bool have1 = false, have2 = !two_anchors_;
    while (scan < end) {
      if (!have1 || next1 < scan) {
        const void* p = std::memchr(data + scan, anchor1_, end - scan);
        next1 = p == nullptr ? end : static_cast<size_t>(static_cast<const unsigned char*>(p) - data);
        have1 = true;
      }
      if (two_anchors_ && (!have2 || next2 < scan)) {
        const void* p = std::memchr(data + scan, anchor2_, end - scan);
        next2 = p == nullptr ? end : static_cast<size_t>(static_cast<const unsigned char*>(p) - data);
        have2 = true;
      }
      const size_t at = two_anchors_ ? std::min(next1, next2) : next1;
      if (at >= end) return std::string_view::npos;
      const size_t start = at - anchor_;
      bool equal;
      if (match_case_) {
        equal = std::memcmp(data + start, needle.data(), n) == 0;
      } else {
        size_t k = 0;
        while (k < n && fold_[data[start + k]] == static_cast<unsigned char>(needle[k])) ++k;
        equal = k == n;
      }
      if (equal) return start;
      scan = at + 1;
    }
    return std::string_view::npos;
  }

  // Rough commonness of a byte in source text; the anchor is the rarest.
  static int Commonness(unsigned char c) {
    static constexpr std::string_view kVery = " \netaoinsr";
    static constexpr std::string_view kRareLower = "qzxjkv";
    static constexpr std::string_view kPunct = "();,.=_-/*\"{}:\t<>";
    if (kVery.find(static_cast<char>(c)) != std::string_view::npos) return 10;
    if (c >= 'a' && c <= 'z') return kRareLower.find(static_cast<char>(c)) != std::string_view::npos ? 3 : 7;
    if (c >= 'A' && c <= 'Z') return 4;
    if (c >= '0' && c <= '9') return 5;
    if (kPunct.find(static_cast<char>(c)) != std::string_view::npos) return 6;
    return 1;
  }

  void ChooseAnchor() {
    const std::string& needle = match_case_ ? query_ : lower_query_;
    int best = 1 << 30;
    for (size_t i = 0; i < needle.size(); ++i) {
      const auto c = static_cast<unsigned char>(needle[i]);
      const bool letter = !match_case_ && c >= 'a' && c <= 'z';
      const int cost = letter ? Commonness(c) + Commonness(static_cast<unsigned char>(c - 32)) : Commonness(c);
      if (cost < best) {
        best = cost;
        anchor_ = i;
        anchor1_ = c;
        two_anchors_ = letter;
        anchor2_ = letter ? static_cast<unsigned char>(c - 32) : c;
      }
    }
  }

  std::string query_;
  std::string lower_query_;
  bool match_case_ = false;
  bool whole_word_ = false;
  bool regex_ = false;
  bool ascii_query_ = false;
  std::array<uint8_t, 256> fold_{};
  size_t anchor_ = 0;
  unsigned char anchor1_ = 0, anchor2_ = 0;
  bool two_anchors_ = false;
  std::vector<std::string> guards_;
  std::shared_ptr<RE2> re_;
  std::shared_ptr<RE2> prefilter_;
  std::string required_;
  std::vector<char32_t> lower_runes_;  // the query lowered one character at a time
};

// The hits of one file's text, at most `limit` of them. Binary or invalid
// text gives none; those tests run only once a candidate line exists, which
// gives the same answer. False when the budget ended inside the text.
// Perl classes are ASCII in RE2 and Unicode in rg. A line beyond ASCII is
// read a second time with each such character replaced by an ASCII one of
// its Unicode class (a letter, a digit, a space, or a control character for
// the rest), one for each UTF-16 unit so offsets stay put: where both reads
// give the same hits, rg's classes would too.
struct ClassStandIns {
  char letter = 0, digit = 0, space = 0;

  // None when the pattern could tell a stand-in from what it stands for.
  static std::optional<ClassStandIns> For(std::string_view pattern) {
    if (!IsPureASCII(pattern)) return std::nullopt;
    for (std::string_view escape : {"\\x", "\\p", "\\P", "\\u", "\\U", "\\C", "\\Q"}) {
      if (pattern.find(escape) != std::string_view::npos) return std::nullopt;
    }
    const std::string lower = base::ToLowerASCII(pattern);
    auto unused = [&](std::string_view choices) -> char {
      for (char c : choices) {
        if (lower.find(c) == std::string::npos) return c;
      }
      return 0;
    };
    ClassStandIns s;
    s.letter = unused("zqxjkvbpygfwmucldrhsnioate");
    s.digit = unused("7319508264");
    // "\f" and "\t" name these characters in a pattern; "f" and "t" in it rule them out.
    s.space = lower.find('f') == std::string::npos ? '\f' : lower.find('t') == std::string::npos ? '\t' : 0;
    if (s.letter == 0 || s.digit == 0 || s.space == 0) return std::nullopt;
    return s;
  }

  std::string UnicodeView(std::string_view line) const {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
      const auto b = static_cast<unsigned char>(line[i]);
      if (b < 0x80) {
        out.push_back(line[i++]);
        continue;
      }
      size_t len = 1;
      const char32_t cp = base::DecodeUTF8(line, i, len);
      i += len;
      char stand = '\x01';
      switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_ND:
          stand = digit;
          break;
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_PC:
          stand = letter;
          break;
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
          stand = space;
          break;
        default:
          if (cp == 0x85) stand = space;
          break;
      }
      out.append(cp >= 0x10000 ? 2 : 1, stand);
    }
    return out;
  }
};

// With line_utf8, text that is not UTF-8 as a whole is searched line by line,
// as rg does, and the scan of it stops (passed_over) at a line that may match
// but is not UTF-8 itself.
bool ScanText(const Matcher& matcher, std::string_view text, HitSink& sink, WorkMeter& meter, LineScratch& scratch,
              bool line_utf8 = false, const ClassStandIns* classes = nullptr) {
  if (!matcher.MayMatch(text)) return true;
  const bool all_lines = matcher.NeedsAllLines(text);
  size_t pos = 0;  // always a line start
  int line_no = 1;
  bool checked = false;
  bool check_lines = false;
  while (pos <= text.size()) {
    const size_t cand = matcher.NextCandidate(text, pos, all_lines);
    if (cand == std::string_view::npos || cand >= text.size()) {
      // Past the last line feed there is no further line.
      if (cand == std::string_view::npos || text.empty() || text.back() == '\n') break;
    }
    if (!checked) {
      checked = true;
      const size_t sniff = std::min(text.size(), kBinarySniffBytes);
      const bool binary = std::memchr(text.data(), '\0', sniff) != nullptr;
      if (!binary && line_utf8 && !ValidUTF8Fast(text)) {
        check_lines = true;
      } else if (binary || !ValidUTF8Fast(text)) {
        sink.file.passed_over = true;
        return true;
      }
    }
    // Line of the candidate.
    const char* base = text.data();
    const void* prev_nl = cand > pos ? ::memrchr(base + pos, '\n', cand - pos) : nullptr;
    size_t line_start = pos;
    if (prev_nl != nullptr) {
      line_start = static_cast<size_t>(static_cast<const char*>(prev_nl) - base) + 1;
      line_no += static_cast<int>(std::count(base + pos, base + line_start, '\n'));
    }
    const void* next_nl = std::memchr(base + line_start, '\n', text.size() - line_start);
    const size_t line_end =
        next_nl == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(next_nl) - base);
    std::string_view line = text.substr(line_start, line_end - line_start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (check_lines && !ValidUTF8Fast(line)) {
      sink.file.passed_over = true;
      return true;
    }
    const bool non_ascii = !IsPureASCII(line);
    if (non_ascii) sink.file.non_ascii_line = true;
    if (meter.Spend(line_end + 1 - pos)) return false;
    const size_t before = sink.file.hits.size();
    if (!matcher.ScanLine(sink, line_no, line, meter, scratch)) return !meter.Spend(0);
    if (classes != nullptr && non_ascii) {
      const std::string view = classes->UnicodeView(line);
      FileHits seen;
      HitSink again{seen, sink.limit, sink.rel};
      matcher.ScanLine(again, line_no, view, meter, scratch);
      const bool same = std::equal(sink.file.hits.begin() + static_cast<std::ptrdiff_t>(before), sink.file.hits.end(),
                                   seen.hits.begin(), seen.hits.end(), [](const SearchHit& a, const SearchHit& b) {
                                     return a.MatchStart == b.MatchStart && a.MatchLen == b.MatchLen;
                                   });
      if (!same) {
        sink.file.passed_over = true;
        return true;
      }
    }
    if (next_nl == nullptr) break;
    pos = line_end + 1;
    ++line_no;
    if (pos == text.size()) break;  // a final line feed ends the last line
  }
  return true;
}

// ---------------------------------------------------------------- scanner

// Standing in for rg, the scanner reads files as large as this, as rg does; a larger one
// is rg's (each worker's buffer grows to the largest file it read).
constexpr size_t kRaceFileMaxBytes = 16u << 20;

// Set while the scanner answers in rg's place: what it meets that rg treats
// otherwise. Once the answers could differ, the scan ends and rg searches.
struct AgreementWatch {
  bool global_git_excludes = false;
  // Perl classes (\w, \d, \s, \b) are ASCII in RE2 and Unicode in rg.
  bool ascii_classes = false;
  // How lines beyond ASCII are checked for them; none: any such file diverges.
  std::optional<ClassStandIns> classes;
  std::atomic<bool> diverged{false};
  std::atomic<bool> timed_out{false};
};

bool HasPerlClass(std::string_view pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (std::string_view("wWdDsSbB").find(pattern[i + 1]) != std::string_view::npos) return true;
    ++i;
  }
  return false;
}

// A read failure that must not pass silently: anything but an entry that is
// gone, refused, or not a regular file of the allowed size.
bool ReportedFailure(const Error& err) {
  if (err.Is(base::kInvalidArgument) || err.Is(base::kTooLarge)) return false;
  switch (err.SysErrno()) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EACCES:
    case EPERM:
    case ENXIO:
    case ENODEV:
    case EISDIR:
      return false;
    default:
      return true;
  }
}

// The position of an entry in the walk: the indexes of its folders and of
// itself among their sorted entries. Keys compare in walk order.
using WalkKey = std::vector<uint32_t>;

std::string JoinRel(std::string_view dir_rel, std::string_view name) {
  std::string rel;
  rel.reserve(dir_rel.size() + 1 + name.size());
  rel.append(dir_rel);
  if (!rel.empty()) rel.push_back('/');
  rel.append(name);
  return rel;
}

// Searches the tree with a pool of workers that list folders and scan files
// alike, taking tasks in walk order from one queue; a task is a folder to
// list or a run of files of one folder, so the queue's lock is taken per
// folder and per run, not per file. Hits are kept by walk position and
// returned in walk order; once the hits found fill the result up to some
// position, everything after it is passed over.
class ParallelScan {
 public:
  ParallelScan(const SearchOptions& opts, const Matcher& matcher, const std::vector<std::string>& patterns,
               int max_hits, AgreementWatch* watch = nullptr)
      : watch_(watch),
        opts_(opts),
        matcher_(matcher),
        ignore_(patterns),
        max_hits_(static_cast<size_t>(max_hits)),
        max_open_dirs_(OpenFolderLimit()),
        budget_(Clock::now() + (opts.ScanTimeout.count() > 0
                                    ? std::chrono::duration_cast<Clock::duration>(opts.ScanTimeout)
                                    : std::chrono::duration_cast<Clock::duration>(kScanTimeout))) {}

  SearchOutcome Run(std::stop_token stop) {
    int threads = opts_.ScanThreads;
    if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 8U));
    queue_.push_back(Task{.key = {}, .dir = nullptr, .list = true, .entries = {}});
    {
      std::stop_callback wake(stop, [this] {
        budget_.End(ScanEnd::kCanceled);
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::vector<std::jthread> workers;
      for (int i = 1; i < threads; ++i) workers.emplace_back([this] { Work(); });
      Work();
    }  // workers join here
    return Collect();
  }

 private:
  static constexpr size_t kFilesPerTask = 16;

  // A quarter of the descriptors this process may open, for open folders.
  static size_t OpenFolderLimit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 256;
    return std::clamp<size_t>(static_cast<size_t>(lim.rlim_cur) / 4, 4, 256);
  }

  // An open folder, shared by the tasks of its entries.
  struct Folder {
    Folder(int fd, std::string rel_path, WalkKey walk_key, std::atomic<size_t>& open_count)
        : handle(fd), rel(std::move(rel_path)), key(std::move(walk_key)), open(open_count) {}
    ~Folder() { open.fetch_sub(1, std::memory_order_relaxed); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    DirHandle handle;
    const std::string rel;
    const WalkKey key;
    std::atomic<size_t>& open;
  };

  struct Entry {
    uint32_t index;
    std::string name;
  };

  // A folder to list (one entry of dir, or the root when dir is null) or a
  // run of files of dir. key is the walk key of the first entry.
  struct Task {
    WalkKey key;
    std::shared_ptr<Folder> dir;
    bool list = false;
    std::vector<Entry> entries;
  };

  // Per-worker buffers.
  struct Worker {
    explicit Worker(ScanBudget& budget) : meter(budget) {}
    WorkMeter meter;
    base::ReadBuffer read;
    LineScratch scratch;
    std::vector<DirChild> children;
  };

  static bool Later(const Task& a, const Task& b) { return a.key > b.key; }  // heap order: earliest on top

  // The scanner's answer would no longer be rg's: end the race's scan.
  void Diverge() {
    if (watch_ == nullptr) return;
    watch_->diverged.store(true, std::memory_order_relaxed);
    budget_.End(ScanEnd::kDiverged);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  void Work() {
    Worker w(budget_);
    std::unique_lock lock(mu_);
    while (true) {
      Task task;
      if (!Take(lock, task)) return;
      ++active_;
      lock.unlock();
      if (task.list) {
        List(task, w);
      } else {
        ScanFiles(task, w);
      }
      task = Task{};  // lets go of the folder before the count is looked at
      lock.lock();
      --active_;
      if (budget_.Ended() || gate_waiting_ > 0 || (active_ == 0 && queue_.empty())) cv_.notify_all();
    }
  }

  // The earliest task a worker may run, waiting when there is none yet;
  // false when the scan is over for this worker.
  bool Take(std::unique_lock<std::mutex>& lock, Task& task) {
    while (true) {
      if (budget_.Ended()) {
        cv_.notify_all();
        return false;
      }
      if (!queue_.empty()) {
        const Task& top = queue_.front();
        if (cut_ && top.key > *cut_) {  // after the last position the result needs
          PopInto(task);
          task = Task{};
          continue;
        }
        // Listing opens a folder: past the limit, wait for running tasks to
        // close some. The earliest task always runs when nothing else does,
        // so the walk goes on depth first.
        if (top.list && open_dirs_.load(std::memory_order_relaxed) >= max_open_dirs_ && active_ > 0) {
          ++gate_waiting_;
          cv_.wait(lock);
          --gate_waiting_;
          continue;
        }
        PopInto(task);
        return true;
      }
      if (active_ == 0) return false;
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
  }

  void PopInto(Task& task) {
    std::pop_heap(queue_.begin(), queue_.end(), Later);
    task = std::move(queue_.back());
    queue_.pop_back();
  }

  void Push(std::vector<Task>& tasks) {
    if (tasks.empty()) return;
    std::lock_guard lock(mu_);
    for (Task& t : tasks) {
      queue_.push_back(std::move(t));
      std::push_heap(queue_.begin(), queue_.end(), Later);
    }
    if (idle_ + gate_waiting_ > 0) cv_.notify_all();
    tasks.clear();
  }

  void Failed(Error err) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(err);
  }

  void List(Task& task, Worker& w) {
    std::string rel;
    WalkKey key = task.key;
    int fd;
    if (task.dir == nullptr) {
      fd = ::open(opts_.Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      rel = JoinRel(task.dir->rel, task.entries[0].name);
      fd = ::openat(task.dir->handle.Fd(), task.entries[0].name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const Error err = Error::Errno(fmt::format("explorer: search: open {}", rel.empty() ? opts_.Root : rel), errno);
      // A missing root has nothing to search; out of descriptors is a failure.
      if (ReportedFailure(err)) Failed(err);
      return;
    }
    open_dirs_.fetch_add(1, std::memory_order_relaxed);
    auto dir = std::make_shared<Folder>(fd, std::move(rel), std::move(key), open_dirs_);
    task.dir.reset();  // the parent is no longer needed
    if (auto listed = ListDir(fd, w.children); !listed) {
      if (ReportedFailure(listed.error())) Failed(listed.error().Wrap(fmt::format("explorer: search: {}", dir->rel)));
      return;
    }
    std::vector<Task> tasks;
    Task files;
    auto flush_files = [&] {
      if (!files.entries.empty()) tasks.push_back(std::move(files));
      files = Task{};
    };
    std::string child_rel;
    for (uint32_t i = 0; i < w.children.size(); ++i) {
      if (w.meter.Spend(WorkMeter::kEntryWork)) return;
      DirChild& child = w.children[i];
      const bool is_dir = child.type == DT_DIR;
      if (watch_ != nullptr) {
        if (IsRGIgnoreFile(child.name)) return Diverge();
        if (child.name == ".git" &&
            GitExcludesApply(JoinPath(JoinPath(opts_.Root, dir->rel), ".git"), watch_->global_git_excludes)) {
          return Diverge();
        }
        // rg enters these, except .git, which its own glob leaves out.
        if (is_dir && child.name != ".git" && IsDefaultHiddenDir(child.name)) return Diverge();
      }
      if (is_dir && IsDefaultHiddenDir(child.name)) continue;
      child_rel = JoinRel(dir->rel, child.name);
      if (ignore_.Ignored(child_rel)) {
        if (watch_ != nullptr) return Diverge();
        continue;
      }
      if (is_dir) {
        if (dir->key.size() >= kMaxWalkDepth) {
          if (watch_ != nullptr) return Diverge();
          continue;
        }
        flush_files();
        WalkKey k = dir->key;
        k.push_back(i);
        tasks.push_back(Task{.key = std::move(k), .dir = dir, .list = true, .entries = {{i, std::move(child.name)}}});
        continue;
      }
      if (child.type != DT_REG) continue;  // links, pipes, devices
      if (!MatchGlobFilters(child_rel, opts_.Glob, opts_.ExcludeGlob)) continue;
      if (files.entries.empty()) {
        files.key = dir->key;
        files.key.push_back(i);
        files.dir = dir;
      }
      files.entries.push_back({i, std::move(child.name)});
      if (files.entries.size() >= kFilesPerTask) flush_files();
    }
    flush_files();
    Push(tasks);
  }

  void ScanFiles(const Task& task, Worker& w) {
    const Folder& dir = *task.dir;
    WalkKey key = dir.key;
    key.push_back(0);
    for (const Entry& entry : task.entries) {
      if (budget_.Ended()) return;
      key.back() = entry.index;
      if (cut_set_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mu_);
        if (key > *cut_) return;  // so is the rest of the run
      }
      auto text = base::ReadRegularInto(dir.handle.Fd(), entry.name.c_str(), file_cap_, w.read);
      if (!text) {
        // rg searches a file of any size; the race reads larger ones, but not any.
        if (text.error().Is(base::kTooLarge)) Diverge();
        if (ReportedFailure(text.error())) {
          Failed(text.error().Wrap(fmt::format("explorer: search: {}", JoinRel(dir.rel, entry.name))));
        }
        continue;
      }
      if (w.meter.Spend(text->size() + WorkMeter::kEntryWork)) return;
      const std::string rel = JoinRel(dir.rel, entry.name);
      FileHits found;
      HitSink sink{found, max_hits_ + 1, rel};
      const bool whole = ScanText(matcher_, *text, sink, w.meter, w.scratch, watch_ != nullptr,
                                  watch_ != nullptr && watch_->classes ? &*watch_->classes : nullptr);
      if (watch_ != nullptr) {
        // rg reads binary and invalid text its own way, stops at a NUL byte, and
        // matches Perl classes by Unicode: such a file may answer otherwise there.
        // Where a literal is required, only the lines holding it can match.
        const bool binary_hits = !found.hits.empty() && std::memchr(text->data(), '\0', text->size()) != nullptr;
        // Without a literal every match holds, a line beyond ASCII that RE2 reads
        // as no match is not looked at twice; without stand-ins, no such line is.
        bool class_text = false;
        if (watch_->ascii_classes && !matcher_.HasRequiredLiteral()) {
          class_text = matcher_.MayMatch(*text) && !IsPureASCII(*text);
        } else if (watch_->ascii_classes && !watch_->classes) {
          class_text = found.non_ascii_line;
        }
        if (found.passed_over || binary_hits || class_text) return Diverge();
      }
      // A file cut short by the budget keeps what it found: the result is
      // marked incomplete anyway.
      if (!found.hits.empty() || found.over_text) Keep(key, std::move(found));
      if (!whole) return;
    }
  }

  // Files' hits beyond the position where the result is full are dropped,
  // and that position becomes the new cut.
  void Keep(const WalkKey& key, FileHits found) {
    std::lock_guard lock(mu_);
    if (cut_ && key > *cut_) return;
    total_hits_ += found.hits.size();
    total_text_ += found.text_bytes;
    const bool over = found.over_text;
    kept_.emplace(key, std::move(found));
    if (!over && total_hits_ <= max_hits_ && total_text_ <= kMaxHitTextBytes) return;
    size_t hits = 0, text = 0;
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      hits += it->second.hits.size();
      text += it->second.text_bytes;
      if (hits <= max_hits_ && text <= kMaxHitTextBytes && !it->second.over_text) continue;
      cut_ = it->first;
      cut_set_.store(true, std::memory_order_release);
      kept_.erase(std::next(it), kept_.end());
      total_hits_ = hits;
      total_text_ = text;
      break;
    }
  }

  SearchOutcome Collect() {
    SearchOutcome outcome;
    outcome.result.UsedFallback = true;
    size_t text = 0;
    for (auto& [key, found] : kept_) {
      for (SearchHit& hit : found.hits) {
        if (outcome.result.Hits.size() >= max_hits_ || text + hit.LineText.size() > kMaxHitTextBytes) {
          outcome.result.Truncated = true;
          break;
        }
        text += hit.LineText.size();
        outcome.result.Hits.push_back(std::move(hit));
      }
      if (found.over_text) outcome.result.Truncated = true;
      if (outcome.result.Truncated) break;
    }
    switch (budget_.end()) {
      case ScanEnd::kCanceled:
        outcome.error = CanceledError();
        break;
      case ScanEnd::kTimedOut:  // out of time: what we have, marked incomplete
        outcome.result.Truncated = true;
        if (watch_ != nullptr) watch_->timed_out.store(true, std::memory_order_relaxed);
        break;
      case ScanEnd::kDiverged:
      case ScanEnd::kNone:
        break;
    }
    if (!outcome.error && failure_) outcome.error = std::move(failure_);
    return outcome;
  }

  // Folders deeper than this are passed over rather than keep more open.
  static constexpr size_t kMaxWalkDepth = 256;

  AgreementWatch* const watch_;
  const size_t file_cap_ = watch_ != nullptr ? kRaceFileMaxBytes : kScanFileMaxBytes;
  const SearchOptions& opts_;
  const Matcher& matcher_;
  const IgnoreRules ignore_;
  const size_t max_hits_;
  const size_t max_open_dirs_;
  ScanBudget budget_;
  std::atomic<size_t> open_dirs_{0};

  std::mutex mu_;
  std::condition_variable cv_;  // a task was queued, a task ended, or the scan is over
  std::vector<Task> queue_;     // a heap, the earliest walk position on top
  size_t active_ = 0;           // tasks running
  size_t idle_ = 0;             // workers waiting for a task
  size_t gate_waiting_ = 0;     // workers waiting for folders to close
  std::map<WalkKey, FileHits> kept_;
  size_t total_hits_ = 0;
  size_t total_text_ = 0;
  std::optional<WalkKey> cut_;
  std::atomic<bool> cut_set_{false};
  std::optional<Error> failure_;
};

}  // namespace

std::string RequiredLiteral(std::string_view p) {
  // Alternation, flags and the rarer escapes could make a run optional or
  // change how it matches: no literal then.
  if (p.find('|') != std::string_view::npos || p.find("(?") != std::string_view::npos ||
      p.find("\\Q") != std::string_view::npos || p.find("\\x") != std::string_view::npos ||
      p.find("\\p") != std::string_view::npos || p.find("\\P") != std::string_view::npos ||
      p.find("\\C") != std::string_view::npos) {
    return "";
  }
  std::string best, run;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  auto is_quant = [&](size_t i) { return i < p.size() && (p[i] == '*' || p[i] == '?' || p[i] == '{'); };
  size_t i = 0;
  int depth = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '(') {
      ++depth;
      flush();
      ++i;
      continue;
    }
    if (c == ')') {
      if (depth > 0) --depth;
      flush();
      ++i;
      continue;
    }
    if (c == '[') {  // a class: skip to its end
      flush();
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
          j += 2;
        } else if (p.substr(j, 2) == "[:") {  // [:alpha:] ends at its own ":]"
          const size_t close = p.find(":]", j + 2);
          if (close == std::string_view::npos) return "";
          j = close + 2;
        } else {
          ++j;
        }
      }
      i = j + 1;
      continue;
    }
    if (c == '{') {  // a repetition count is not text
      flush();
      const size_t close = p.find('}', i);
      if (close == std::string_view::npos) return "";
      i = close + 1;
      continue;
    }
    std::string lit;
    size_t next = i + 1;
    if (c == '\\') {
      if (i + 1 >= p.size()) return "";
      const char e = p[i + 1];
      next = i + 2;
      const bool punct = !((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9'));
      if (punct) lit.push_back(e);
    } else if (std::string_view(".^$+*?{}").find(c) == std::string_view::npos) {
      // One whole UTF-8 character.
      size_t len = 1;
      base::DecodeUTF8(p, i, len);
      lit.assign(p.substr(i, len));
      next = i + len;
    }
    if (lit.empty() || depth > 0) {
      flush();
      i = next;
      continue;
    }
    if (is_quant(next)) {  // optional or counted: not required
      flush();
      i = next;
      continue;
    }
    run += lit;
    if (next < p.size() && p[next] == '+') flush();  // repeated: what follows is not adjacent
    i = next;
  }
  flush();
  return best;
}

std::pair<int64_t, int64_t> FindLiteral(std::string_view line, std::string_view query, bool match_case,
                                        bool whole_word) {
  if (query.empty()) return {-1, -1};
  if (match_case || (IsPureASCII(line) && IsPureASCII(query))) {
    std::string lowered_line, lowered_query;
    std::string_view hay = line, needle = query;
    if (!match_case) {
      lowered_line = base::ToLowerASCII(line);
      lowered_query = base::ToLowerASCII(query);
      hay = lowered_line;
      needle = lowered_query;
    }
    size_t from = 0;
    while (from <= hay.size()) {
      const size_t at = hay.find(needle, from);
      if (at == std::string_view::npos) return {-1, -1};
      const auto s = static_cast<int64_t>(at);
      const auto e = s + static_cast<int64_t>(needle.size());
      if (!whole_word || WordBoundary(line, s, e)) return {s, e};
      from = at + RuneLenAt(line, at);
    }
    return {-1, -1};
  }
  // Character by character, each lowered on its own (no multi-character folds).
  std::vector<char32_t> q, runes;
  std::vector<size_t> offsets;
  LowerRunes(query, q);
  LowerRunes(line, runes, &offsets);
  if (q.size() > runes.size()) return {-1, -1};
  for (size_t i = 0; i + q.size() <= runes.size(); ++i) {
    if (!std::equal(q.begin(), q.end(), runes.begin() + static_cast<std::ptrdiff_t>(i))) continue;
    const auto s = static_cast<int64_t>(offsets[i]);
    const auto e = static_cast<int64_t>(offsets[i + q.size()]);
    if (!whole_word || WordBoundary(line, s, e)) return {s, e};
  }
  return {-1, -1};
}

bool WordBoundary(std::string_view line, int64_t start, int64_t end) {
  if (start < 0 || end > static_cast<int64_t>(line.size()) || end < start) return false;
  if (start > 0 && IsWordRune(RuneBefore(line, static_cast<size_t>(start)))) return false;
  if (end < static_cast<int64_t>(line.size())) {
    size_t len = 1;
    if (IsWordRune(base::DecodeUTF8(line, static_cast<size_t>(end), len))) return false;
  }
  return true;
}

std::vector<std::string> SplitGlobs(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t cut = list.find_first_of(",\n", start);
    if (cut == std::string_view::npos) cut = list.size();
    const std::string_view piece = TrimUnicodeSpace(list.substr(start, cut - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = cut + 1;
  }
  return out;
}

bool MatchGlobFilters(std::string_view rel, std::string_view include, std::string_view exclude) {
  const auto includes = SplitGlobs(include);
  if (!includes.empty() &&
      std::none_of(includes.begin(), includes.end(), [&](const std::string& p) { return SimpleGlob(p, rel); })) {
    return false;
  }
  const auto excludes = SplitGlobs(exclude);
  return std::none_of(excludes.begin(), excludes.end(), [&](const std::string& p) { return SimpleGlob(p, rel); });
}

std::vector<std::string> BuildRGArgs(const SearchOptions& opts) {
  std::vector<std::string> args = {"--json",        "--line-number", "--column",
                                   "--color=never", "--hidden",      "--glob",
                                   "!.git/**",      "--max-count",   std::to_string(ClampHits(opts.MaxHits) + 1)};
  // Each line as it is found: the search ends rg at the hit limit, which a block of buffered
  // output would hold back until rg had walked much more of the tree.
  args.push_back("--line-buffered");
  args.push_back(opts.MatchCase ? "--case-sensitive" : "--ignore-case");
  if (!opts.UseRegex) args.push_back("--fixed-strings");
  if (opts.WholeWord) args.push_back("--word-regexp");
  for (const std::string& g : SplitGlobs(opts.Glob)) {
    args.push_back("--glob");
    args.push_back(g);
  }
  for (const std::string& g : SplitGlobs(opts.ExcludeGlob)) {
    args.push_back("--glob");
    args.push_back("!" + g);
  }
  args.push_back("--");
  args.push_back(opts.Query);
  args.push_back(".");
  return args;
}

SearchResult ParseRGJSON(std::string_view output, int max_hits) {
  SearchResult result;
  max_hits = ClampHits(max_hits);
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    const std::string_view line = base::TrimSpace(output.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    nlohmann::json msg;
    if (!base::ParseJSONBounded(line, msg) || !msg.is_object()) continue;
    const nlohmann::json* type = Field(msg, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "match") continue;
    const nlohmann::json* data = Field(msg, "data");
    if (data == nullptr || !data->is_object()) continue;
    // The path is used as rg prints it: a backslash is a name character here.
    std::string path = RGText(Field(*data, "path"));
    if (path.starts_with("./")) path.erase(0, 2);
    if (path.empty()) continue;
    std::string text = RGText(Field(*data, "lines"));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    int line_no = 1;
    if (const nlohmann::json* ln = Field(*data, "line_number"); ln != nullptr && ln->is_number_integer()) {
      line_no = static_cast<int>(std::max<int64_t>(ln->get<int64_t>(), 1));
    }
    const nlohmann::json* subs = Field(*data, "submatches");
    bool more = true;
    if (subs == nullptr || !subs->is_array() || subs->empty()) {
      more = PushHit(result, max_hits, path, line_no, text, 0, 0);
    } else {
      for (const nlohmann::json& sub : *subs) {
        int64_t s = 0, e = 0;
        if (sub.is_object()) {
          if (auto* v = Field(sub, "start"); v != nullptr && v->is_number_integer()) s = v->get<int64_t>();
          if (auto* v = Field(sub, "end"); v != nullptr && v->is_number_integer()) e = v->get<int64_t>();
        }
        if (!(more = PushHit(result, max_hits, path, line_no, text, s, e))) break;
      }
    }
    if (!more) break;
  }
  return result;
}

std::optional<std::string> ResolveRG(const std::string& rg_path) {
  if (!rg_path.empty()) {
    struct stat st;
    if (::stat(rg_path.c_str(), &st) != 0) return std::nullopt;
    return rg_path;
  }
  const char* env = std::getenv("PATH");
  const std::string_view path_list = env == nullptr ? "" : env;
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t colon = path_list.find(':', start);
    if (colon == std::string_view::npos) colon = path_list.size();
    const std::string dir(path_list.substr(start, colon - start));
    start = colon + 1;
    // An empty or relative entry names a folder under the current one, which
    // may be the workspace: never run a program from there.
    if (!dir.starts_with('/')) continue;
    const std::string candidate = JoinPath(dir, "rg");
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

SearchOutcome SearchFallback(std::stop_token stop, const SearchOptions& opts) {
  SearchOutcome outcome;
  outcome.result.UsedFallback = true;
  auto matcher = Matcher::Make(opts);
  if (!matcher) {
    outcome.error = matcher.error();
    return outcome;
  }
  const std::vector<std::string> patterns = LoadIgnore(opts.Root).value_or(std::vector<std::string>{});
  ParallelScan scan(opts, *matcher, patterns, ClampHits(opts.MaxHits));
  return scan.Run(std::move(stop));
}

MatchLineCounter::MatchLineCounter(size_t limit) : limit_(limit) {}

bool MatchLineCounter::Feed(std::string_view chunk) {
  // rg's JSON messages are one a line and each starts with its type.
  static constexpr std::string_view kMatch = R"({"type":"match")";
  for (char c : chunk) {
    if (seen_ >= limit_) return true;
    if (c == '\n') {
      at_start_ = true;
      prefix_ = 0;
      continue;
    }
    if (!at_start_) continue;
    if (c == kMatch[prefix_]) {
      if (++prefix_ == kMatch.size()) {
        ++seen_;
        at_start_ = false;
      }
    } else {
      at_start_ = false;
    }
  }
  return seen_ >= limit_;
}

namespace {

// rg on its own. `missing` when it could not be started: the scanner answers then.
struct RGRun {
  SearchOutcome outcome;
  bool missing = false;
};

RGRun RunRG(std::stop_token stop, const SearchOptions& opts, const std::string& rg) {
  RGRun out;
  procutil::Options run;
  run.Path = rg;
  run.Args = BuildRGArgs(opts);
  run.Dir = opts.Root;
  run.Timeout = kRGTimeout;
  run.MaxOutputBytes = kRGMaxOutputBytes;
  // rg is ended once it has printed one matching line more than the hits kept: the result is
  // full and known to be truncated, and the rest of the tree need not be walked.
  std::stop_source enough;
  std::stop_callback forward(stop, [&enough] { enough.request_stop(); });
  MatchLineCounter counter(static_cast<size_t>(opts.MaxHits) + 1);
  run.OnChunk = [&](std::string_view stream, std::string_view chunk) {
    if (stream == "stdout" && counter.Feed(chunk)) enough.request_stop();
  };
  procutil::Outcome ran = procutil::Run(enough.get_token(), run);
  if (!ran.status && counter.Full() && !stop.stop_requested()) {
    out.outcome.result = ParseRGJSON(ran.result.Stdout, opts.MaxHits);
    out.outcome.result.Truncated = true;
    return out;
  }
  if (!ran.status) {
    out.missing = MissingProgram(ran.status.error());
    if (!out.missing) out.outcome.error = ran.status.error();
    return out;
  }
  const int code = ran.result.ExitCode;
  if (code == 127) {
    out.missing = true;
    return out;
  }
  if (code == 0 || code == 1 || ran.result.TimedOut) {
    out.outcome.result = ParseRGJSON(ran.result.Stdout, opts.MaxHits);
    out.outcome.result.Truncated = out.outcome.result.Truncated || ran.result.Truncated;
    return out;
  }
  const std::string_view err = base::TrimSpace(ran.result.Stderr);
  out.outcome.error =
      Error(fmt::format("explorer: rg: {}", err.empty() ? fmt::format("exit {}", code) : std::string(err)));
  return out;
}

SearchOutcome RGOrFallback(std::stop_token stop, const SearchOptions& opts, const std::string& rg) {
  RGRun ran = RunRG(stop, opts, rg);
  if (ran.missing) return SearchFallback(stop, opts);
  return std::move(ran.outcome);
}

// Whether the scanner may stand in for rg on these options at all: its
// pattern filter and its case folding agree with rg's only in part.
bool RaceableOptions(const SearchOptions& opts) {
  if (!GlobsAgree(opts.Glob) || !GlobsAgree(opts.ExcludeGlob)) return false;
  // rg folds case by Unicode's rules, the scanner lowers one character at a time.
  return opts.MatchCase || IsPureASCII(opts.Query);
}

}  // namespace

SearchOutcome SearchWorkspace(std::stop_token stop, SearchOptions opts) {
  SearchOutcome outcome;
  if (stop.stop_requested()) {
    outcome.error = CanceledError();
    return outcome;
  }
  if (base::TrimSpace(opts.Query).empty() || opts.Root.empty()) return outcome;
  opts.MaxHits = ClampHits(opts.MaxHits);
  if (opts.ForceFallback) return SearchFallback(stop, opts);
  const std::optional<std::string> rg = ResolveRG(opts.RGPath);
  if (!rg) return SearchFallback(stop, opts);
  if (opts.ForceRG || !RaceableOptions(opts)) return RGOrFallback(stop, opts, *rg);

  // Starting rg costs more than the scanner needs for a small tree or a common
  // word, and the scanner keeps up with rg over a whole tree: it answers first,
  // and rg searches the moment the scanner meets anything rg treats otherwise.
  // The two never run at once, so neither slows the other.
  const std::vector<std::string> patterns = LoadIgnore(opts.Root).value_or(std::vector<std::string>{});
  AgreementWatch watch;
  watch.global_git_excludes = GlobalGitExcludes();
  if (!patterns.empty() || OutsideRulesApply(opts.Root, watch.global_git_excludes)) {
    return RGOrFallback(stop, opts, *rg);
  }
  watch.ascii_classes = opts.UseRegex && HasPerlClass(opts.Query);
  if (watch.ascii_classes) watch.classes = ClassStandIns::For(opts.Query);
  auto matcher = Matcher::Make(opts);
  // A pattern RE2 refuses may still be rg's to judge.
  if (!matcher) return RGOrFallback(stop, opts, *rg);
  ParallelScan scan(opts, *matcher, patterns, opts.MaxHits, &watch);
  SearchOutcome scanned = scan.Run(stop);
  if (stop.stop_requested()) {
    outcome.error = CanceledError();
    return outcome;
  }
  if (!scanned.error && !watch.diverged.load() && !watch.timed_out.load()) {
    scanned.result.UsedFallback = false;
    scanned.result.AnsweredByScanner = true;
    return scanned;
  }
  return RGOrFallback(stop, opts, *rg);
}

SymbolSearchOutcome SearchWorkspaceSymbols(std::stop_token stop, const std::string& root, std::string_view query,
                                           int limit, std::chrono::milliseconds budget) {
  SymbolSearchOutcome outcome;
  const std::string_view q = TrimUnicodeSpace(query);
  if (root.empty() || q.empty()) return outcome;
  limit = ClampHits(limit);
  const auto deadline = Clock::now() + (budget.count() > 0 ? budget : std::chrono::milliseconds(kScanTimeout));
  const std::vector<std::string> patterns = LoadIgnore(root).value_or(std::vector<std::string>{});
  std::string buffer;
  Walk(root, [&](const WalkEntry& e) {
    if (stop.stop_requested()) {
      outcome.error = CanceledError();
      return WalkAction::kStop;
    }
    if (outcome.truncated) return WalkAction::kStop;
    if (Clock::now() >= deadline) {
      outcome.truncated = true;
      return WalkAction::kStop;
    }
    if (e.is_dir && IsDefaultHiddenDir(e.name)) return WalkAction::kSkip;
    if (Ignored(e.rel, patterns)) return WalkAction::kSkip;
    if (e.is_dir || e.is_symlink || LanguageOf(e.rel).empty()) return WalkAction::kContinue;
    const std::string name(e.name);
    auto read = base::ReadRegularAt(e.DirFd(), name.c_str(), kScanFileMaxBytes);
    if (!read) return WalkAction::kContinue;
    buffer = std::move(*read);
    const size_t sniff = std::min(buffer.size(), kBinarySniffBytes);
    if (std::memchr(buffer.data(), '\0', sniff) != nullptr || !ValidUTF8Fast(buffer)) return WalkAction::kContinue;
    for (Symbol& sym : ExtractSymbols(e.rel, buffer)) {
      if (!FuzzyMatch(q, sym.Name)) continue;
      if (static_cast<int>(outcome.symbols.size()) >= limit) {
        outcome.truncated = true;
        return WalkAction::kStop;
      }
      sym.Path = std::string(e.path);
      outcome.symbols.push_back(std::move(sym));
    }
    return WalkAction::kContinue;
  });
  return outcome;
}

}  // namespace kolu::explorer
