/*
 * Carries out Replace All for the Search tab. ReplaceWorkspace runs a workspace search and takes
 * each distinct file among the hits. It rewrites the whole of each file through ReplaceFileText
 * and passes every changed file to one atomic rename batch. ReplaceFileText chooses one of three
 * ways to replace: RE2 with "$" references expanded, a plain byte search for exact non-word
 * queries, or ReplaceLiteral for queries that ignore case or need whole words. Each way finds
 * every match in one left-to-right pass and copies the unchanged text between matches.
 */
#include "explorer/replace.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "base/unicode.h"
#include "explorer/fsread.h"
#include "explorer/rename_batch.h"
#include "explorer/unicode.h"

namespace kolu::explorer {
namespace {

bool NameRune(char32_t cp) { return cp == '_' || base::IsLetterOrDigit(cp); }

// "$name", "${name}" and "$$" in a regular-expression replacement.
void Expand(std::string& out, std::string_view tmpl, const RE2& re, const std::vector<re2::StringPiece>& groups) {
  // Appends tmpl to out with its references filled in. "$$" gives one '$' and a named or numbered
  // group gives its text. A group that is unknown or did not match gives nothing. A '$' with no
  // name after it, or "${" with no '}', stays as text.
  while (!tmpl.empty()) {
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl.front() == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view rest = tmpl;
    const bool brace = !rest.empty() && rest.front() == '{';
    if (brace) rest.remove_prefix(1);
    size_t i = 0;
    while (i < rest.size()) {
      size_t len = 1;
      // The name runs as far as name runes go, so "$1x" reads the name "1x" and not group 1
      // followed by x.
      if (!NameRune(base::DecodeUTF8(rest, i, len))) break;
      i += len;
    }
    const std::string_view name = rest.substr(0, i);
    rest.remove_prefix(i);
    bool ok = !name.empty();
    if (ok && brace) {
      ok = !rest.empty() && rest.front() == '}';
      if (ok) rest.remove_prefix(1);
    }
    if (!ok) {  // not a reference: the dollar sign stays as text
      out.push_back('$');
      continue;
    }
    tmpl = rest;
    int num = 0;
    for (char c : name) {
      // Only digits make a number, and the cap keeps num * 10 inside int; a longer run of digits
      // goes to the named lookup.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "$01" is not group 1: a leading zero sends it to the named lookup, while "$0" is still the
    // whole match.
    if (name.size() > 1 && name.front() == '0') num = -1;
    if (num < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      // An unknown name expands to nothing, and tmpl has already moved past the reference.
      if (it == named.end()) continue;
      num = it->second;
    }
    // A group that took no part in the match has null data and adds nothing.
    if (num < static_cast<int>(groups.size()) && groups[static_cast<size_t>(num)].data() != nullptr) {
      out.append(groups[static_cast<size_t>(num)].data(), groups[static_cast<size_t>(num)].size());
    }
  }
  out.append(tmpl);
}

// Every match is taken on the whole text from a start offset, so "^" and "\b" see the real text
// before that offset. For example, "^a" on "ab\nab\n" replaces only at the very start.
std::string RegexReplace(std::string_view text, const RE2& re, std::string_view tmpl) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  out.reserve(text.size());
  size_t search = 0;
  size_t last_end = 0;
  while (search <= text.size()) {
    if (!re.Match(whole, search, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    const auto start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text.substr(last_end, start - last_end));
    // No second replacement for an empty match right after another match.
    if (end > last_end || start == 0) Expand(out, tmpl, re, groups);
    // Trace of "x*" on "abc": empty matches at 0, 1, 2 and 3 each expand, which gives "-a-b-c-".
    last_end = end;
    size_t width = 1;
    if (search < text.size()) base::DecodeUTF8(text, search, width);
    // When the match ended before the end of the rune at search (an empty match at search), search
    // moves one whole rune on; otherwise it moves to the match end.
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      ++search;
    } else {
      search = end;
    }
  }
  out.append(text.substr(std::min(last_end, text.size())));
  return out;
}

}  // namespace

// Returns the first match's byte span as FindLiteral finds it, or {-1, -1}.
std::pair<int64_t, int64_t> FindLiteralSpan(std::string_view text, std::string_view query, bool match_case,
                                            bool whole_word) {
  return FindLiteral(text, query, match_case, whole_word);
}

std::string ReplaceLiteral(std::string_view text, std::string_view query, std::string_view replacement, bool match_case,
                           bool whole_word) {
  // An empty query would match everywhere, so the text comes back unchanged.
  if (query.empty()) return std::string(text);
  // Every match is found in one pass over the text. A whole-word match right
  // after the previous one needs no boundary before it: each search starts
  // afresh where the last replacement ended.
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text before this is in out
  // A match that starts exactly where the last replacement ended is tested on the remaining text,
  // so the character before it is not seen. For example, "-x" twice in "-x-x" gives "yy".
  auto bounded = [&](size_t s, size_t e) {
    if (!whole_word) return true;
    if (s == done) return WordBoundary(text.substr(s), 0, static_cast<int64_t>(e - s));
    return WordBoundary(text, static_cast<int64_t>(s), static_cast<int64_t>(e));
  };
  auto replace = [&](size_t s, size_t e) {
    out.append(text.substr(done, s - done));
    out.append(replacement);
    done = e;
  };
  // Lowering ASCII keeps every byte offset, so positions found in hay index text directly.
  if (match_case || (IsPureASCII(text) && IsPureASCII(query))) {
    std::string lowered_text, lowered_query;
    std::string_view hay = text, needle = query;
    if (!match_case) {
      lowered_text = base::ToLowerASCII(text);
      lowered_query = base::ToLowerASCII(query);
      hay = lowered_text;
      needle = lowered_query;
    }
    size_t from = 0;
    while (true) {
      const size_t at = hay.find(needle, from);
      if (at == std::string_view::npos) break;
      const size_t end = at + needle.size();
      // A candidate without a word boundary moves the search one rune on in the original text, so
      // overlapping candidates are still tried.
      if (!bounded(at, end)) {
        size_t len = 1;
        base::DecodeUTF8(text, at, len);
        from = at + len;
        continue;
      }
      replace(at, end);
      from = end;
    }
  } else {
    // Character by character, each lowered on its own (no multi-character folds).
    std::vector<char32_t> q, runes;
    std::vector<size_t> offsets;
    LowerRunes(query, q);
    // offsets maps each lowered rune back to its byte position in text, so a match's runes give
    // the bytes to replace.
    LowerRunes(text, runes, &offsets);
    size_t i = 0;
    while (i + q.size() <= runes.size()) {
      if (runes[i] != q[0] || !std::equal(q.begin(), q.end(), runes.begin() + static_cast<std::ptrdiff_t>(i))) {
        ++i;
        continue;
      }
      const size_t s = offsets[i], e = offsets[i + q.size()];
      if (!bounded(s, e)) {
        ++i;
        continue;
      }
      replace(s, e);
      i += q.size();
    }
  }
  out.append(text.substr(done));
  return out;
}

std::string ReplaceFileText(std::string_view text, std::string_view replacement, const SearchOptions& opts) {
  if (opts.UseRegex) {
    std::string pattern = opts.MatchCase ? "" : "(?i)";
    // The non-capturing group bounds an alternation such as "a|b" as a whole, not just its first
    // and last branches.
    pattern += opts.WholeWord ? "\\b(?:" + opts.Query + ")\\b" : opts.Query;
    RE2::Options re_opts;
    re_opts.set_log_errors(false);
    const RE2 re(pattern, re_opts);
    // An invalid pattern leaves the text unchanged instead of reporting an error.
    if (!re.ok()) return std::string(text);
    return RegexReplace(text, re, replacement);
  }
  if (opts.MatchCase && !opts.WholeWord) {
    if (opts.Query.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
      const size_t at = text.find(opts.Query, pos);
      if (at == std::string_view::npos) break;
      out.append(text.substr(pos, at - pos));
      out.append(replacement);
      pos = at + opts.Query.size();
    }
    out.append(text.substr(pos));
    return out;
  }
  return ReplaceLiteral(text, opts.Query, replacement, opts.MatchCase, opts.WholeWord);
}

Result<std::vector<std::string>> ReplaceWorkspace(const SearchOptions& in, std::string_view replacement) {
  // A blank query or root changes nothing and lists nothing.
  if (base::TrimSpace(in.Query).empty() || in.Root.empty()) return std::vector<std::string>{};
  SearchOptions opts = in;
  // MaxHits 0 makes the search fall back to its default cap. Only files holding the first hits up
  // to that cap are rewritten, but each of those files is rewritten in full.
  opts.MaxHits = 0;
  SearchOutcome found = SearchWorkspace(std::stop_token{}, opts);
  if (found.error) return Fail(*found.error);
  // A file with many hits is read and rewritten only once.
  std::set<std::string> handled;
  std::vector<RenameEdit> edits;
  std::string content;
  for (const SearchHit& hit : found.result.Hits) {
    // Hit paths are "/" relative paths of this file system: joined as they are.
    const std::string path = hit.Path.starts_with("/") ? hit.Path : JoinPath(opts.Root, hit.Path);
    if (!handled.insert(path).second) continue;
    // Any read failure, including a final symbolic link or a file over the size cap, aborts before
    // anything is written.
    auto read = base::ReadRegularFile(path, kEditMaxFileBytes, base::LastLink::kRefuse);
    if (!read) return Fail(read.error());
    content = std::move(*read);
    // Matches are found again on the current content; the hit positions are not used.
    std::string next = ReplaceFileText(content, replacement, opts);
    if (next != content) edits.push_back({path, content, std::move(next)});
  }
  // Edits are applied together, only after every file has been read and rewritten in memory.
  if (auto applied = ApplyAtomicRenameBatch(edits); !applied) return Fail(applied.error());
  std::vector<std::string> paths;
  paths.reserve(edits.size());
  for (const RenameEdit& e : edits) paths.push_back(e.Path);
  return paths;
}

}  // namespace kolu::explorer
