/*
 * Reads and writes unified diffs for the source-control panel. ParseHunkHeader is the one header
 * parser, used both by ParseUnifiedDiffHunks, which lists hunks with typed lines up to a total
 * line limit, and by BuildHunkPatch, which cuts out one hunk with its file header as a standalone
 * patch while keeping carriage returns. Service::Diff runs git diff for one checked path; when git
 * prints nothing for a path outside the index it reads the file itself and answers with
 * SyntheticNewFileDiff or a binary notice.
 */
#include "git/diff.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/file_read.h"
#include "base/text.h"
#include "git/service.h"

namespace kolu::git {
namespace {

// A decimal group of the header; false when it does not convert.
bool Num(std::string_view s, int64_t& v) {
  // from_chars already fails on empty input; the full-consumption check rejects trailing bytes,
  // and an out-of-range group also fails.
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v >= 0;
}

// Answers the index of the first non-digit at or after pos, or pos itself when there is none,
// never past the end.
size_t Digits(std::string_view s, size_t pos) {
  size_t e = pos;
  while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
  return e;
}

std::string Slashed(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Lines at "\n" only: a patch must give git back the carriage returns of a
// CRLF file byte for byte, or it no longer applies.
std::vector<std::string> SplitKeepingCR(std::string_view text) {
  // A final "\n" adds no empty trailing line, but "a\n\nb" keeps the empty middle line; empty text
  // gives no lines.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace

// "@@ -a[,b] +c[,d] @@rest", matched by hand: one pass, no backtracking.
bool ParseHunkHeader(std::string_view line, HunkHeader& out) {
  // "@@ -3,7 +3,8 @@ int f()" gives 3, 7, 3, 8 and Header "int f()"; an omitted count keeps
  // HunkHeader's default of 1, as in "@@ -1 +1 @@". out is written only on success.
  HunkHeader h;
  if (!line.starts_with("@@ -")) return false;
  size_t pos = 4;
  size_t e = Digits(line, pos);
  if (!Num(line.substr(pos, e - pos), h.OldStart)) return false;
  pos = e;
  if (pos < line.size() && line[pos] == ',') {
    e = Digits(line, pos + 1);
    if (!Num(line.substr(pos + 1, e - pos - 1), h.OldCount)) return false;
    pos = e;
  }
  // pos never passes the end because Digits stops there, so substr returns an empty or short view
  // instead of throwing.
  if (line.substr(pos, 2) != " +") return false;
  pos += 2;
  e = Digits(line, pos);
  if (!Num(line.substr(pos, e - pos), h.NewStart)) return false;
  pos = e;
  if (pos < line.size() && line[pos] == ',') {
    e = Digits(line, pos + 1);
    if (!Num(line.substr(pos + 1, e - pos - 1), h.NewCount)) return false;
    pos = e;
  }
  if (line.substr(pos, 3) != " @@") return false;
  h.Header = base::TrimSpaceCopy(line.substr(pos + 3));
  out = std::move(h);
  return true;
}

// A "diff --git" line closes the open hunk without opening one, so a file's "---" and "+++" lines
// fall outside any hunk and are skipped; a malformed "@@" line likewise leaves its body lines
// unattached.
std::vector<DiffHunk> ParseUnifiedDiffHunks(std::string_view text) {
  std::vector<DiffHunk> out;
  std::optional<DiffHunk> cur;
  size_t taken = 0;
  auto close = [&] {
    if (cur) out.push_back(std::move(*cur));
    cur.reset();
  };
  for (const auto& line : SplitLines(text)) {
    if (line.starts_with("@@") || line.starts_with("diff --git ")) {
      close();
      if (line.starts_with("@@")) {
        HunkHeader h;
        if (ParseHunkHeader(line, h)) cur = DiffHunk{h.OldStart, h.OldCount, h.NewStart, h.NewCount, h.Header, {}};
      }
      continue;
    }
    // Lines with no prefix character carry no kind and are dropped.
    if (!cur || line.empty()) continue;
    // taken counts across all hunks: once the limit is hit the open hunk is closed, and a hunk
    // opened later is closed again at its first body line, so it is kept with no lines.
    if (taken >= kMaxDiffLines) {
      close();
      continue;
    }
    char k = line[0];
    // '\\' keeps git's "no newline at end of file" marker as its own kind of line.
    if (k == ' ' || k == '+' || k == '-' || k == '\\') {
      cur->Lines.push_back({k, line.substr(1)});
      ++taken;
    }
  }
  close();
  return out;
}

// index counts valid hunks across the whole diff, across all files. Each hunk keeps a copy of its
// file's header, collected from "diff --git" up to the file's first hunk; lines before any file or
// hunk form a preamble that goes before every patch.
Result<std::string> BuildHunkPatch(std::string_view text, int64_t index) {
  if (index < 0) return Fail("git: invalid hunk index " + std::to_string(index));
  auto lines = SplitKeepingCR(text);
  std::vector<std::string> preamble, file_header;
  struct Hunk {
    size_t line;
    std::vector<std::string> header;
  };
  std::vector<Hunk> hunks;
  bool seen_file = false, collecting = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    HunkHeader h;
    if (l.starts_with("diff --git ")) {
      seen_file = true;
      collecting = true;
      file_header = {l};
      continue;
    }
    if (l.starts_with("@@")) {
      // A malformed "@@" line neither starts a hunk nor joins a file header.
      if (!ParseHunkHeader(l, h)) continue;
      hunks.push_back({i, file_header});
      collecting = false;
      // A hunk that comes without a "diff --git" line still ends the preamble.
      seen_file = true;
      continue;
    }
    if (!seen_file && hunks.empty())
      preamble.push_back(l);
    else if (collecting)
      file_header.push_back(l);
  }
  if (index >= static_cast<int64_t>(hunks.size()))
    return Fail("git: hunk " + std::to_string(index) + " out of range (" + std::to_string(hunks.size()) + " hunks)");
  const Hunk& hk = hunks[index];
  // A hunk's body runs up to the next hunk's header or the end of the text, and the loop below
  // shortens it at a following file's "diff --git".
  size_t end = index + 1 < static_cast<int64_t>(hunks.size()) ? hunks[index + 1].line : lines.size();
  for (size_t i = hk.line + 1; i < end; ++i) {
    if (lines[i].starts_with("diff --git ")) {
      end = i;
      break;
    }
  }
  // An empty last line is left out so the patch does not carry an extra blank context line.
  if (end > hk.line + 1 && lines[end - 1].empty()) --end;
  std::string patch;
  for (const auto& l : preamble) patch += l + "\n";
  for (const auto& l : hk.header) patch += l + "\n";
  // Every line gets back exactly one "\n"; any "\r" stayed inside the line, so CRLF files come
  // back byte for byte.
  for (size_t i = hk.line; i < end; ++i) patch += lines[i] + "\n";
  return patch;
}

std::string SyntheticNewFileDiff(std::string_view path_in, std::string_view content) {
  std::string p = Slashed(path_in);
  std::string out = "diff --git a/" + p + " b/" + p + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + p + "\n";
  auto lines = SplitLines(content);
  // Empty content gives only the file header and no hunk, since "+1,0" would not describe an empty
  // file.
  if (lines.empty()) return out;
  out += "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
  for (const auto& l : lines) out += "+" + l + "\n";
  return out;
}

Result<std::string> Service::Diff(const Context& ctx, std::string_view path_in, bool staged) const {
  if (Repo.empty()) return Fail("git: repository path required");
  // CheckedRel refuses an escaping path before any git runs; "--" below keeps a name beginning
  // with "-" from being read as an option.
  auto path = CheckedRel(path_in);
  if (!path) return Fail(path.error());
  // core.quotepath=false keeps non-ASCII names unquoted in the diff headers.
  std::vector<std::string> args = {"-c", "core.quotepath=false", "diff"};
  if (staged) args.push_back("--cached");
  args.insert(args.end(), {"--unified=3", "--", *path});
  auto run = Raw(ctx, {}, {}, args);
  if (!run) return Fail(run.error());
  if (run->TimedOut) return Fail("git diff: timed out", base::kTimeout);
  // git diff exits with 1 when it finds differences, so only other codes are failures; the error
  // keeps at most 500 bytes of stderr.
  if (run->ExitCode != 0 && run->ExitCode != 1) {
    std::string err = base::TrimSpaceCopy(run->Stderr);
    err.resize(std::min<size_t>(err.size(), 500));
    return Fail(CommandError{"git", args, run->ExitCode, err, ""}.ToError());
  }
  // git's output stands whenever it says anything, for a staged diff, or for a path in the index;
  // only an untracked file with blank output reaches the read below.
  if (!base::IsBlank(run->Stdout) || staged || PathInIndex(ctx, *path)) return std::move(run->Stdout);
  auto abs = AbsInRepo(*path);
  if (!abs) return Fail(abs.error());
  // Not followed through a link, and only a regular file is shown.
  auto head = base::ReadRegularPrefix(*abs, kUntrackedReadCap, base::LastLink::kRefuse);
  // When the file cannot be read as a regular file, git's blank output is returned.
  if (!head) return std::move(run->Stdout);
  const std::string& content = head->bytes;
  std::string_view sniff(content.data(), std::min(content.size(), kBinarySniff));
  // A NUL within the first kBinarySniff bytes marks the file as binary; otherwise the bytes read
  // become a synthetic new-file diff.
  if (sniff.find('\0') == std::string_view::npos) return SyntheticNewFileDiff(*path, content);
  std::string p = Slashed(*path);
  return "diff --git a/" + p + " b/" + p + "\nnew file mode 100644\nBinary files /dev/null and b/" + p + " differ\n";
}

}  // namespace kolu::git
