/*
 * Searches a workspace for the words of a free-text query line by line, with no index. The search
 * first reads ignore patterns from a `.koluignore` at the root. It then walks the tree, skips
 * ignored paths, binary files and anything `ReadRegularAt` refuses, and scores every line that
 * contains a query word. Scores combine words found on the line, words found in the file name and
 * a hint bonus. Reading stops after `kColdMaxFilesRead` text files or `kColdMaxHits` hits. The
 * hits are then sorted by score, path and line, and cut to the caller's limit.
 */
#include "explorer/semantic_fallback.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "explorer/fsread.h"
#include "explorer/tree.h"
#include "explorer/unicode.h"

namespace kolu::explorer {
namespace {

// Drops each "\r" that directly precedes "\n" and keeps lone ones, so "a\r\nb\r" becomes "a\nb\r"
// and the line splitting below sees one kind of line ending.
std::string ReplaceCRLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string> ColdIgnorePatterns(const std::string& root) {
  std::vector<std::string> out;
  const std::string path = JoinPath(root, ".koluignore");
  // With O_NOFOLLOW a symlinked ignore file fails to open, and O_NONBLOCK keeps a FIFO from
  // blocking the open; in either case, or with no file at all, the result is no patterns.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return out;
  struct stat st;
  std::string text;
  // Only a regular file is read, and only its first kIgnoreFileMaxBytes; the rest is dropped.
  // EINTR retries the read, while any other error or end of file ends it with what was read so
  // far.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(kIgnoreFileMaxBytes);
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  text = ReplaceCRLF(text);
  size_t start = 0;
  size_t lines = 0;
  // At most kIgnoreFileMaxLines lines are looked at, blank and skipped lines included. The "<="
  // makes a trailing newline yield one last empty line, which is then skipped.
  while (start <= text.size() && lines < kIgnoreFileMaxLines) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = TrimUnicodeSpace(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
    ++lines;
    // Comment lines and "!" lines are dropped. A leading "./" is stripped, so "./dist" behaves
    // like "dist".
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    if (line.starts_with("./")) line.remove_prefix(2);
    out.emplace_back(line);
  }
  return out;
}

// FNM_NOESCAPE keeps a backslash literal, and without FNM_PATHNAME a "*" also matches "/", so
// "*.min.js" matches the whole path "web/app.min.js".
bool ShellMatch(const std::string& pattern, std::string_view text) {
  return ::fnmatch(pattern.c_str(), std::string(text).c_str(), FNM_NOESCAPE) == 0;
}

}  // namespace

// Lowercases the query, then keeps each maximal run of word runes as one token, dropping repeats
// in first-seen order: "a A b a" gives {"a", "b"}, and "!!!" gives nothing.
std::vector<std::string> QueryTokens(std::string_view query) {
  const std::string lower = base::LowerUnicode(query);
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
    word.clear();
  };
  for (size_t i = 0; i < lower.size();) {
    size_t len = 1;
    const char32_t cp = base::DecodeUTF8(lower, i, len);
    if (IsWordRune(cp)) {
      word.append(lower, i, len);
    } else {
      flush();
    }
    i += len;
  }
  flush();
  return out;
}

// Cuts a long trimmed line at kColdSnippetBytes, then backs the cut up past UTF-8 continuation
// bytes (10xxxxxx) so no character is split. With 199 "a" followed by a two-byte "é", byte 200 is
// a continuation byte, the cut moves to 199, and the result is 199 "a" plus "...".
std::string ColdFallbackSnippet(std::string_view line) {
  line = TrimUnicodeSpace(line);
  if (line.size() <= kColdSnippetBytes) return std::string(line);
  size_t cut = kColdSnippetBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "...";
}

// Empty segments are kept too, as from "a//b" or a trailing "/". The three fixed names below are
// ignored at any depth, whatever the patterns say.
bool ColdFallbackIgnored(std::string_view rel, const std::vector<std::string>& patterns) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    segments.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  for (std::string_view seg : segments) {
    if (seg == ".git" || seg == ".kolu" || seg == "node_modules") return true;
  }
  for (const std::string& raw : patterns) {
    std::string_view p = TrimUnicodeSpace(raw);
    // A trailing "/" is stripped, so "dist/" becomes "dist" and matches that folder's segment.
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) continue;
    const std::string pattern(p);
    if (ShellMatch(pattern, rel)) return true;
    // A pattern with no "/" is also tried on each segment alone, so "dist" ignores both
    // "dist/a.ts" and "x/dist/b.ts"; a pattern with "/" is tried only on the whole relative path.
    if (pattern.find('/') == std::string::npos) {
      for (std::string_view seg : segments) {
        if (ShellMatch(pattern, seg)) return true;
      }
    }
  }
  return false;
}

// Each matching line scores 6 per query word it contains, plus 4 per query word in the file name,
// plus 2 if any hint is a substring of the relative path. For "load user", the line "function
// loadUser(id)" in "store/user_loader.ts" scores 12 + 8 = 20.
std::vector<SemanticHit> ColdStartLexicalSearch(const std::string& root, std::string_view query,
                                                const std::vector<std::string>& hints, int limit) {
  query = TrimUnicodeSpace(query);
  if (query.empty() || root.empty() || limit <= 0) return {};
  const std::vector<std::string> words = QueryTokens(query);
  if (words.empty()) return {};
  const std::vector<std::string> patterns = ColdIgnorePatterns(root);
  std::vector<std::string> clean_hints;
  for (const std::string& h : hints) {
    std::string t(TrimUnicodeSpace(h));
    if (!t.empty()) clean_hints.push_back(std::move(t));
  }

  std::vector<SemanticHit> hits;
  int files_read = 0;
  std::string buffer;
  Walk(root, [&](const WalkEntry& e) {
    // Both budgets are checked before each entry, so the walk stops once kColdMaxFilesRead text
    // files were read or kColdMaxHits hits are held.
    if (files_read >= kColdMaxFilesRead || hits.size() >= kColdMaxHits) return WalkAction::kStop;
    if (ColdFallbackIgnored(e.rel, patterns)) return WalkAction::kSkip;
    if (e.is_dir) return WalkAction::kContinue;
    const std::string name(e.name);
    auto read = base::ReadRegularAt(e.DirFd(), name.c_str(), kColdMaxFileBytes);
    if (!read) return WalkAction::kContinue;
    buffer = std::move(*read);
    // A NUL in the first kColdNulSniffBytes marks the file as binary. Such a file is skipped
    // before files_read counts it, so binary files never use up the file budget.
    if (std::memchr(buffer.data(), '\0', std::min(buffer.size(), kColdNulSniffBytes)) != nullptr) {
      return WalkAction::kContinue;
    }
    ++files_read;
    const std::string rel(e.rel);
    const std::string lower_name = base::LowerUnicode(e.name);
    int name_words = 0;
    for (const std::string& w : words) name_words += lower_name.find(w) != std::string::npos ? 1 : 0;
    const double hint_bonus = std::any_of(clean_hints.begin(), clean_hints.end(),
                                          [&](const std::string& h) { return rel.find(h) != std::string::npos; })
                                  ? 2
                                  : 0;
    const std::string text = ReplaceCRLF(buffer);
    bool file_hit = false;
    size_t start = 0;
    int line_no = 0;
    // The "<=" adds one empty line after a trailing newline; that line never matches, since every
    // token is non-empty.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      const std::string_view line = std::string_view(text).substr(start, nl - start);
      start = nl + 1;
      ++line_no;
      if (hits.size() >= kColdMaxHits) return WalkAction::kStop;
      const std::string lower = base::LowerUnicode(line);
      int line_words = 0;
      for (const std::string& w : words) line_words += lower.find(w) != std::string::npos ? 1 : 0;
      if (line_words == 0) continue;
      hits.push_back(
          {rel, line_no, 6.0 * line_words + 4.0 * name_words + hint_bonus, ColdFallbackSnippet(line), "cold_fallback"});
      file_hit = true;
    }
    if (!file_hit && name_words > 0 && hits.size() < kColdMaxHits) {
      hits.push_back({rel, 1, 4.0 * name_words + hint_bonus, rel, "cold_fallback"});
    }
    return WalkAction::kContinue;
  });
  // Higher scores come first; ties go by path, then by line, so equal-score results keep a fixed
  // order.
  std::stable_sort(hits.begin(), hits.end(), [](const SemanticHit& a, const SemanticHit& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.Path == b.Path) return a.Line < b.Line;
    return a.Path < b.Path;
  });
  if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
  return hits;
}

}  // namespace kolu::explorer
