/*
 * Line-based diff and patch helpers work on LF text; CRLF input is normalized and the original
 * endings are restored on return. ComputeLCSDiff strips the common prefix and suffix, then diffs
 * the middle with an LCS table when it is small and a greedy shortest-edit search when it is
 * larger. When either part of the middle is empty, or the greedy search gives up, the middle is
 * emitted as plain removals then additions. UnifiedDiff turns that edit script into context hunks
 * with counts. ParseUnifiedDiffBlocks reads a diff back into old and new text blocks, which
 * ApplyUnifiedDiff and RevertUnifiedDiffHunk locate by whole-line search.
 */
#include "agentchat/tools/diff.h"

#include <fmt/format.h>
#include <algorithm>
#include <unordered_map>

namespace kolu::agentchat {
namespace {

// The greedy shortest-edit search keeps one row per edit step; past this many
// steps (about 16 MB of rows) the middle falls back to removals then additions.
constexpr int kMaxEditSteps = 2048;

// Emits every line of the a range as removed, then every line of the b range as added.
void AllReplaced(const std::vector<std::string_view>& a, size_t a0, size_t a1, const std::vector<std::string_view>& b,
                 size_t b0, size_t b1, std::vector<DiffOp>& out) {
  for (size_t i = a0; i < a1; ++i) out.push_back({'-', a[i]});
  for (size_t j = b0; j < b1; ++j) out.push_back({'+', b[j]});
}

// at(i, j) holds the LCS length of the suffixes a[a0+i..] and b[b0+j..], filled from the end;
// memory is (m+1)*(n+1) ints, which the caller keeps within kMaxLCSCells.
void TableDiff(const std::vector<std::string_view>& a, size_t a0, size_t a1, const std::vector<std::string_view>& b,
               size_t b0, size_t b1, std::vector<DiffOp>& out) {
  const size_t m = a1 - a0, n = b1 - b0;
  std::vector<int> table((m + 1) * (n + 1), 0);
  auto at = [&](size_t i, size_t j) -> int& { return table[i * (n + 1) + j]; };
  for (size_t i = m; i-- > 0;)
    for (size_t j = n; j-- > 0;)
      at(i, j) = a[a0 + i] == b[b0 + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  size_t i = 0, j = 0;
  while (i < m && j < n) {
    if (a[a0 + i] == b[b0 + j]) {
      out.push_back({' ', a[a0 + i]});
      ++i, ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      out.push_back({'+', b[b0 + j]});
      ++j;
    } else {
      out.push_back({'-', a[a0 + i]});
      ++i;
    }
  }
  for (; i < m; ++i) out.push_back({'-', a[a0 + i]});
  for (; j < n; ++j) out.push_back({'+', b[b0 + j]});
}

// Shortest edit script by the greedy diagonal search; false when it needs
// more than kMaxEditSteps. Within each changed run, removals come first.
bool GreedyDiff(const std::vector<std::string_view>& a, size_t a0, size_t a1, const std::vector<std::string_view>& b,
                size_t b0, size_t b1, std::vector<DiffOp>& out) {
  // Here n counts a lines and m counts b lines, the reverse of TableDiff's names.
  const int n = static_cast<int>(a1 - a0), m = static_cast<int>(b1 - b0);
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(static_cast<size_t>(n + m));
  std::vector<int> x_ids(static_cast<size_t>(n)), y_ids(static_cast<size_t>(m));
  // Each distinct line gets a small integer ID, so the diagonal scan compares ints instead of
  // strings.
  auto id = [&](std::string_view s) { return ids.emplace(s, static_cast<int>(ids.size())).first->second; };
  for (int i = 0; i < n; ++i) x_ids[static_cast<size_t>(i)] = id(a[a0 + static_cast<size_t>(i)]);
  for (int j = 0; j < m; ++j) y_ids[static_cast<size_t>(j)] = id(b[b0 + static_cast<size_t>(j)]);

  // No script needs more than n+m steps, so the search never goes past that even when it is under
  // kMaxEditSteps.
  const int limit = std::min(kMaxEditSteps, n + m);
  const int off = limit + 1;
  // v[off + k] is the furthest x reached on diagonal k = x - y; the span covers k from -limit-1 to
  // limit+1 so the k±1 reads stay in bounds.
  std::vector<int> v(static_cast<size_t>(2 * limit + 3), 0);
  std::vector<std::vector<int>> trace;  // trace[d][k + d] = v[k] after step d
  int found = -1;
  for (int d = 0; d <= limit && found < 0; ++d) {
    for (int k = -d; k <= d; k += 2) {
      // Moves down (an addition) from diagonal k+1 when that reaches further or k is the lower
      // edge; otherwise moves right (a removal) from k-1, then follows matching lines.
      int x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && x_ids[static_cast<size_t>(x)] == y_ids[static_cast<size_t>(y)]) ++x, ++y;
      v[off + k] = x;
      if (x >= n && y >= m) found = d;
    }
    // Row d keeps v for k in [-d, d], 2d+1 values, which the backtrack reads to find each step's
    // origin.
    trace.emplace_back(v.begin() + off - d, v.begin() + off + d + 1);
  }
  if (found < 0) return false;

  std::vector<DiffOp> rev;
  int x = n, y = m;
  // Walking back from (n, m), each step recomputes which neighbour diagonal it came from, emits
  // the matched lines as context, then one addition or removal.
  for (int d = found; d > 0; --d) {
    const std::vector<int>& prev = trace[static_cast<size_t>(d - 1)];
    auto pv = [&](int k) { return prev[static_cast<size_t>(k + d - 1)]; };
    const int k = x - y;
    const int prev_k = (k == -d || (k != d && pv(k - 1) < pv(k + 1))) ? k + 1 : k - 1;
    const int prev_x = pv(prev_k), prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      rev.push_back({' ', a[a0 + static_cast<size_t>(x - 1)]});
      --x, --y;
    }
    // An unchanged x means the step moved down, so it consumed a b line as an addition.
    if (x == prev_x) {
      rev.push_back({'+', b[b0 + static_cast<size_t>(y - 1)]});
    } else {
      rev.push_back({'-', a[a0 + static_cast<size_t>(x - 1)]});
    }
    x = prev_x, y = prev_y;
  }
  // The matched lines before the first edit came from step 0's diagonal scan.
  while (x > 0 && y > 0) {
    rev.push_back({' ', a[a0 + static_cast<size_t>(x - 1)]});
    --x, --y;
  }
  std::reverse(rev.begin(), rev.end());
  // Removals before additions within each run of changes.
  for (size_t i = 0; i < rev.size();) {
    if (rev[i].Kind == ' ') {
      out.push_back(rev[i++]);
      continue;
    }
    size_t end = i;
    while (end < rev.size() && rev[end].Kind != ' ') ++end;
    for (size_t t = i; t < end; ++t)
      if (rev[t].Kind == '-') out.push_back(rev[t]);
    for (size_t t = i; t < end; ++t)
      if (rev[t].Kind == '+') out.push_back(rev[t]);
    i = end;
  }
  return true;
}

// Start of the first occurrence of needle at or after from that begins and
// ends on line boundaries, or npos.
size_t FindWholeLines(std::string_view text, std::string_view needle, size_t from = 0) {
  for (size_t pos = text.find(needle, from); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
    const bool starts = pos == 0 || text[pos - 1] == '\n';
    const size_t end = pos + needle.size();
    const bool ends = end == text.size() || text[end] == '\n' || needle.ends_with('\n');
    if (starts && ends) return pos;
  }
  return std::string_view::npos;
}

// Appends block as whole lines at the end of text, keeping whether the text
// ends with a line break; an empty text becomes the block as whole lines
// unless the diff marked its last line as having no line break.
void AppendLines(std::string& text, std::string_view block, bool no_final_newline) {
  if (text.empty()) {
    text = block;
    if (!no_final_newline) text += '\n';
    return;
  }
  const bool ended = text.back() == '\n';
  if (!ended) text += '\n';
  text += block;
  if (ended) text += '\n';
}

}  // namespace

bool HasCRLF(std::string_view text) { return text.find("\r\n") != std::string_view::npos; }

// Only a CR directly before an LF is dropped; a lone CR is kept.
std::string NormalizeLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Normalizing first keeps existing CRLF pairs from doubling; with had_crlf every LF becomes CRLF,
// even in a file that mixed the two.
std::string RestoreLineEndings(std::string_view text, bool had_crlf) {
  std::string lf = NormalizeLF(text);
  if (!had_crlf) return lf;
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The views may point into storage, which must outlive the result; "a\nb\n" gives {"a","b"} and
// "a\n\n" gives {"a",""}, so a final line break adds no empty line.
std::vector<std::string_view> SplitDiffLines(std::string_view text, std::string& storage) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  if (HasCRLF(text)) {
    storage = NormalizeLF(text);
    text = storage;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<DiffOp> ComputeLCSDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<DiffOp> out;
  out.reserve(std::max(a.size(), b.size()));
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // The suffix is bounded by what the prefix left, so the two never overlap.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  for (size_t i = 0; i < prefix; ++i) out.push_back({' ', a[i]});
  const size_t a1 = a.size() - suffix, b1 = b.size() - suffix;
  // The cell count is computed in double so that the product of two large sizes cannot overflow.
  const double cells = static_cast<double>(a1 - prefix) * static_cast<double>(b1 - prefix);
  // When either middle is empty, the change is pure additions or pure removals.
  if (a1 == prefix || b1 == prefix) {
    AllReplaced(a, prefix, a1, b, prefix, b1, out);
  } else if (cells <= static_cast<double>(kMaxLCSCells)) {
    TableDiff(a, prefix, a1, b, prefix, b1, out);
  } else if (!GreedyDiff(a, prefix, a1, b, prefix, b1, out)) {
    AllReplaced(a, prefix, a1, b, prefix, b1, out);
  }
  for (size_t i = a1; i < a.size(); ++i) out.push_back({' ', a[i]});
  return out;
}

// "a" and "a\n" split to the same lines, so they differ as text yet produce no ops; the
// empty-counts return below covers that case.
UnifiedDiffResult UnifiedDiff(std::string_view path, std::string_view before, std::string_view after) {
  UnifiedDiffResult r;
  if (before == after) return r;
  std::string store_a, store_b;
  const auto a = SplitDiffLines(before, store_a);
  const auto b = SplitDiffLines(after, store_b);
  const auto ops = ComputeLCSDiff(a, b);
  for (const auto& op : ops) {
    if (op.Kind == '+') ++r.Added;
    if (op.Kind == '-') ++r.Removed;
  }
  if (r.Added == 0 && r.Removed == 0) return r;

  struct Range {
    size_t start, end;
  };
  std::vector<Range> ranges;
  // Each changed op is widened by kDiffContextLines on both sides; ranges that overlap or touch
  // merge into one hunk.
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].Kind == ' ') continue;
    const size_t s = i >= kDiffContextLines ? i - kDiffContextLines : 0;
    const size_t e = std::min(ops.size(), i + kDiffContextLines + 1);
    if (ranges.empty() || ranges.back().end < s) {
      ranges.push_back({s, e});
    } else if (e > ranges.back().end) {
      ranges.back().end = e;
    }
  }
  std::string& out = r.Diff;
  out += fmt::format("--- {}\n+++ {}\n", path, path);
  size_t op_index = 0;
  // These count the old and new lines that come before the current hunk, and they carry over from
  // hunk to hunk.
  int old_before = 0, new_before = 0;
  for (const auto& range : ranges) {
    for (; op_index < range.start; ++op_index) {
      if (ops[op_index].Kind != '+') ++old_before;
      if (ops[op_index].Kind != '-') ++new_before;
    }
    int old_count = 0, new_count = 0;
    for (size_t i = range.start; i < range.end; ++i) {
      if (ops[i].Kind != '+') ++old_count;
      if (ops[i].Kind != '-') ++new_count;
    }
    // An empty file's side is written with start 0, as in "@@ -0,0 +1,1 @@" for "" becoming "x\n".
    const int old_start = old_count == 0 && a.empty() ? 0 : old_before + 1;
    const int new_start = new_count == 0 && b.empty() ? 0 : new_before + 1;
    out += fmt::format("@@ -{},{} +{},{} @@\n", old_start, old_count, new_start, new_count);
    for (size_t i = range.start; i < range.end; ++i) {
      out += ops[i].Kind;
      out += ops[i].Line;
      out += '\n';
    }
  }
  return r;
}

// The @@ header numbers are not read; each hunk becomes its Old text (context and removed lines)
// and its New text (context and added lines).
Result<std::vector<ParsedDiffHunk>> ParseUnifiedDiffBlocks(std::string_view diff_in) {
  const std::string diff = NormalizeLF(diff_in);
  std::vector<ParsedDiffHunk> hunks;
  ParsedDiffHunk cur;
  bool open = false, body = false;
  char last = 0;  // kind of the hunk's previous line
  auto close = [&] {
    if (!open) return;
    // The last line break is stripped so a block can be matched as whole lines or appended without
    // adding an extra break.
    if (cur.Old.ends_with('\n')) cur.Old.pop_back();
    if (cur.New.ends_with('\n')) cur.New.pop_back();
    // A header with no body lines adds no hunk.
    if (body) hunks.push_back(std::move(cur));
    cur = {};
    open = body = false;
  };
  std::string_view text = diff;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("@@")) {
      close();
      open = true;
      last = 0;
      continue;
    }
    if (line.starts_with("---") || line.starts_with("+++") || line.starts_with("diff ")) continue;
    // Completely empty lines and lines before the first @@ are ignored.
    if (!open || line.empty()) continue;
    const std::string_view rest = line.substr(1);
    if (line[0] == '\\') {
      // "\ No newline at end of file" belongs to the line before it.
      if (last == '+' || last == ' ') cur.NewNoFinalNewline = true;
      if (last == '-' || last == ' ') cur.OldNoFinalNewline = true;
      continue;
    }
    if (line[0] == '+' || line[0] == '-' || line[0] == ' ') last = line[0];
    switch (line[0]) {
      case '+':
        cur.New.append(rest).push_back('\n');
        body = true;
        break;
      case '-':
        cur.Old.append(rest).push_back('\n');
        body = true;
        break;
      case ' ':
        cur.Old.append(rest).push_back('\n');
        cur.New.append(rest).push_back('\n');
        body = true;
        break;
      default:
        break;
    }
  }
  close();
  // A diff with no usable hunk is an error rather than a no-op.
  if (hunks.empty()) return Fail("empty diff");
  return hunks;
}

Result<std::string> ApplyUnifiedDiff(std::string_view text, std::string_view diff) {
  auto hunks = ParseUnifiedDiffBlocks(diff);
  if (!hunks) return std::unexpected(hunks.error());
  const bool crlf = HasCRLF(text);
  std::string cur = NormalizeLF(text);
  // Hunks come in file order: each is looked for after the one before it
  // first (which keeps a long diff linear), then from the top.
  size_t after = 0;
  for (const auto& h : *hunks) {
    // A hunk with no old text has nothing to locate, so its new text is appended at the end.
    if (h.Old.empty()) {
      AppendLines(cur, h.New, h.NewNoFinalNewline);
      after = cur.size();
      continue;
    }
    size_t pos = FindWholeLines(cur, h.Old, after);
    // Falls back to a search from the top when no match exists past the previous hunk.
    if (pos == std::string::npos) pos = FindWholeLines(cur, h.Old);
    if (pos == std::string::npos) return Fail("hunk not found");
    // The replaced text is not searched again, because the next search starts after it.
    cur.replace(pos, h.Old.size(), h.New);
    after = pos + h.New.size();
  }
  return RestoreLineEndings(cur, crlf);
}

Result<std::string> RevertUnifiedDiffHunk(std::string_view text, std::string_view diff, int index) {
  auto hunks = ParseUnifiedDiffBlocks(diff);
  if (!hunks) return std::unexpected(hunks.error());
  const int count = static_cast<int>(hunks->size());
  // index must name an existing hunk, for example 0 to 2 for a three-hunk diff.
  if (index < 0 || index >= count) return Fail(fmt::format("hunk index {} out of range [0,{})", index, count));
  const ParsedDiffHunk& h = (*hunks)[static_cast<size_t>(index)];
  const bool crlf = HasCRLF(text);
  std::string cur = NormalizeLF(text);
  // For a hunk that added nothing, the removed old text is put back at the end of the file.
  if (h.New.empty()) {
    if (!h.Old.empty()) AppendLines(cur, h.Old, h.OldNoFinalNewline);
    return RestoreLineEndings(cur, crlf);
  }
  // The hunk's new text is located by its first whole-line match from the top.
  const size_t pos = FindWholeLines(cur, h.New);
  if (pos == std::string::npos) return Fail("hunk not found in current file");
  size_t cut = h.New.size();
  // Text that was added as whole lines goes with its own line break.
  if (h.Old.empty() && pos + cut < cur.size() && cur[pos + cut] == '\n') ++cut;
  cur.replace(pos, cut, h.Old);
  // When the removal leaves a line break at the very start, that break is dropped too.
  if (h.Old.empty() && cur.starts_with('\n')) cur.erase(0, 1);
  return RestoreLineEndings(cur, crlf);
}

}  // namespace kolu::agentchat
