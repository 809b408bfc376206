/*
 * Turns git's porcelain v2 status text, either newline- or NUL-separated, into a RepoStatus whose
 * staged, unstaged, untracked and conflict lists are ordered by LessFold. It also parses `git
 * submodule status` lines and undoes git's C-style path quoting. Service::ProbeLive runs the whole
 * read in order: it checks the work tree, runs one status and parses it, then reads merge and
 * rebase state from files in the git folder. Submodules are listed only when a .gitmodules file
 * exists, and their state comes from the same status text.
 */
#include "git/status.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "base/text.h"
#include "git/cache.h"
#include "git/service.h"

namespace kolu::git {
namespace {

// The XY pairs git uses for unmerged entries; a record whose pair is one of these goes to
// Conflicts instead of the staged and unstaged lists.
constexpr std::string_view kConflictCodes[] = {"AA", "AU", "DD", "DU", "UA", "UD", "UU"};

bool IsConflict(std::string_view xy) {
  return std::find(std::begin(kConflictCodes), std::end(kConflictCodes), xy) != std::end(kConflictCodes);
}

// n fields at single blanks, the last taking the rest; fewer: empty.
std::vector<std::string_view> Fields(std::string_view rec, size_t n) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // Splits off n-1 fields, each ending at a blank. For example, Fields("a b c d", 3) gives {"a",
  // "b", "c d"}, while Fields("a b", 3) finds no second blank and returns empty.
  while (out.size() + 1 < n) {
    size_t sp = rec.find(' ', pos);
    if (sp == std::string_view::npos) return {};
    out.push_back(rec.substr(pos, sp - pos));
    pos = sp + 1;
  }
  out.push_back(rec.substr(pos));
  return out;
}

// Any parse error or trailing text gives 0, so both "12x" and "" read as 0.
int64_t Number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

void AddConflictPath(RepoStatus& st, const std::string& path) {
  if (std::find(st.ConflictedPaths.begin(), st.ConflictedPaths.end(), path) == st.ConflictedPaths.end())
    st.ConflictedPaths.push_back(path);
}

// '.' is porcelain v2's "unchanged" mark; a blank, a NUL or '?' also keeps a side out of the
// lists.
bool Listed(char c) { return c != '\0' && c != ' ' && c != '.' && c != '?'; }

// Takes a header with its "# " already removed. The key runs to the first blank and the value is
// the rest, which is empty when there is no blank.
void ApplyHeader(RepoStatus& st, std::string_view rest) {
  size_t sp = rest.find(' ');
  std::string_view key = rest.substr(0, sp);
  std::string_view value = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  if (key == "branch.oid") {
    st.OID = std::string(value);
  } else if (key == "branch.head") {
    if (value == "(detached)")
      st.Detached = true;
    else
      st.Branch = std::string(value);
  } else if (key == "branch.upstream") {
    st.Upstream = std::string(value);
  } else if (key == "branch.ab") {
    // Walks blank-separated tokens, skipping runs of blanks. For example, "+3 -1" sets Ahead 3 and
    // Behind 1; a token without a sign is ignored.
    size_t pos = 0;
    while (pos < value.size()) {
      while (pos < value.size() && value[pos] == ' ') ++pos;
      size_t end = value.find(' ', pos);
      if (end == std::string_view::npos) end = value.size();
      std::string_view f = value.substr(pos, end - pos);
      if (f.starts_with("+")) st.Ahead = Number(f.substr(1));
      if (f.starts_with("-")) st.Behind = Number(f.substr(1));
      pos = end;
    }
  }
}

// Paths of NUL-separated output come as they are; others are quoted by git.
std::string PathOf(std::string_view text, bool raw) { return raw ? std::string(text) : UnquoteGitPath(text); }

// Ordinary records have 9 fields and renames 10, because a rename has an extra score field; f[1]
// is the XY pair. In newline output a rename's last field is "path\toriginal", so it is split at
// the tab.
void ApplyChange(RepoStatus& st, std::string_view rec, bool rename, bool raw, std::string_view raw_original) {
  auto f = Fields(rec, rename ? 10 : 9);
  if (f.empty()) return;
  std::string_view xy = f[1];
  if (xy.empty()) return;
  char x = xy[0];
  char y = xy.size() > 1 ? xy[1] : '.';
  std::string_view last = f.back();
  std::string original(raw_original);
  if (rename && !raw) {
    size_t tab = last.find('\t');
    if (tab != std::string_view::npos) {
      original = UnquoteGitPath(last.substr(tab + 1));
      last = last.substr(0, tab);
    }
  }
  std::string path;
  // Handles the older "old -> new" form by taking the part after the last arrow as the path.
  if (!raw && (x == 'R' || x == 'C' || y == 'R' || y == 'C') && last.find(" -> ") != std::string_view::npos)
    path = UnquoteGitPath(last.substr(last.rfind(" -> ") + 4));
  else
    path = PathOf(last, raw);
  std::string code2{x, y};
  if (IsConflict(code2)) {
    AddConflictPath(st, path);
    st.Conflicts.push_back({path, original, "U"});
    return;
  }
  // One record can land in both lists. For example, "MM" adds a staged M and an unstaged M for the
  // same path.
  if (Listed(x)) st.Staged.push_back({path, original, std::string(1, x)});
  if (Listed(y)) st.Unstaged.push_back({path, original, std::string(1, y)});
}

// Records shorter than 2 characters and records with unknown prefixes add nothing.
void Apply(RepoStatus& st, std::string_view rec, bool raw = false, std::string_view raw_original = {}) {
  if (rec.size() < 2) return;
  if (rec.starts_with("# ")) return ApplyHeader(st, rec.substr(2));
  if (rec.starts_with("? ")) {
    st.Untracked.push_back({PathOf(rec.substr(2), raw), "", "?"});
    return;
  }
  if (rec.starts_with("u ")) {
    auto f = Fields(rec, 11);
    if (f.empty()) return;
    std::string xy(f[1]);
    // A one-letter code is padded with '.' so that it can match a two-letter conflict code.
    if (xy.size() == 1) xy += '.';
    std::string path = PathOf(f.back(), raw);
    if (IsConflict(xy)) AddConflictPath(st, path);
    // Every u record is listed as a conflict, but only a known conflict code also adds its path to
    // ConflictedPaths.
    st.Conflicts.push_back({path, "", "U"});
    return;
  }
  if (rec.starts_with("1 ")) return ApplyChange(st, rec, false, raw, {});
  if (rec.starts_with("2 ")) return ApplyChange(st, rec, true, raw, raw_original);
}

bool PathLess(const FileChange& a, const FileChange& b) { return LessFold(a.Path, b.Path); }

}  // namespace

// Clean holds only when all five lists are empty; submodules and merge or rebase state do not
// count.
bool ComputeClean(const RepoStatus& st) {
  return st.Staged.empty() && st.Unstaged.empty() && st.Untracked.empty() && st.Conflicts.empty() &&
         st.ConflictedPaths.empty();
}

// A single NUL anywhere selects the NUL-separated mode, whose paths are taken raw. Parsing fills a
// fresh RepoStatus that then replaces dst whole, so nothing left over from an earlier read
// survives.
void ParsePorcelainV2(std::string_view text, RepoStatus& dst) {
  RepoStatus st;
  if (text.find('\0') == std::string_view::npos) {
    for (const auto& line : SplitLines(text))
      if (!base::IsBlank(line)) Apply(st, line);
  } else {
    std::vector<std::string_view> items;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\0', pos);
      if (end == std::string_view::npos) end = text.size();
      // Empty items, such as the one after a trailing NUL, are skipped.
      if (end > pos) items.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      // A rename's original path is the next item, whatever it holds.
      if (items[i].starts_with("2 ") && i + 1 < items.size()) {
        Apply(st, items[i], true, items[i + 1]);
        ++i;
      } else {
        Apply(st, items[i], true);
      }
    }
  }
  // A detached HEAD with no branch name is labelled with the first 7 characters of its OID, or
  // "HEAD" when the OID is shorter.
  if (st.Detached && st.Branch.empty()) st.Branch = st.OID.size() >= 7 ? st.OID.substr(0, 7) : "HEAD";
  // A stable sort keeps git's own order among paths that compare equal.
  std::stable_sort(st.Staged.begin(), st.Staged.end(), PathLess);
  std::stable_sort(st.Unstaged.begin(), st.Unstaged.end(), PathLess);
  std::stable_sort(st.Untracked.begin(), st.Untracked.end(), PathLess);
  std::stable_sort(st.Conflicts.begin(), st.Conflicts.end(), PathLess);
  std::stable_sort(st.ConflictedPaths.begin(), st.ConflictedPaths.end(),
                   [](const std::string& a, const std::string& b) { return LessFold(a, b); });
  st.Clean = ComputeClean(st);
  dst = std::move(st);
}

// Parses `git submodule status` lines. For example, "+abc123 sub (v1.0)" gives Prefix "+", Commit
// "abc123", Path "sub" and Describe "v1.0". An unknown first character still counts as the prefix
// and becomes " ".
std::vector<SubmoduleStatus> ParseSubmoduleStatus(std::string_view text) {
  std::vector<SubmoduleStatus> out;
  for (const auto& line_s : SplitLines(text)) {
    std::string_view line = line_s;
    if (line.size() < 2) continue;
    SubmoduleStatus s;
    char p = line[0];
    s.Prefix = (p == ' ' || p == '+' || p == '-' || p == 'U') ? std::string(1, p) : " ";
    std::vector<std::string_view> f;
    std::string_view rest = base::TrimSpace(line.substr(1));
    size_t pos = 0;
    while (pos < rest.size()) {
      while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
      size_t end = rest.find_first_of(" \t", pos);
      if (end == std::string_view::npos) end = rest.size();
      if (end > pos) f.push_back(rest.substr(pos, end - pos));
      pos = end;
    }
    // A line needs at least a commit and a path to be kept.
    if (f.size() < 2) continue;
    s.Commit = std::string(f[0]);
    s.Path = std::string(f[1]);
    if (f.size() > 2) {
      std::string d;
      for (size_t i = 2; i < f.size(); ++i) {
        if (!d.empty()) d += ' ';
        d += f[i];
      }
      // Strips every leading and trailing parenthesis, not just one pair.
      size_t a = d.find_first_not_of("()");
      size_t b = d.find_last_not_of("()");
      s.Describe = a == std::string::npos ? "" : d.substr(a, b - a + 1);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Only text that, once trimmed, starts and ends with a double quote is unquoted; anything else
// comes back unchanged and untrimmed.
std::string UnquoteGitPath(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(text);
  std::string_view in = t.substr(1, t.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A backslash as the last character is kept as it is.
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    char n = in[i + 1];
    switch (n) {
      case '"':
      case '\\':
        out += n;
        ++i;
        continue;
      case 'a':
        out += '\a';
        ++i;
        continue;
      case 'b':
        out += '\b';
        ++i;
        continue;
      case 'f':
        out += '\f';
        ++i;
        continue;
      case 'n':
        out += '\n';
        ++i;
        continue;
      case 'r':
        out += '\r';
        ++i;
        continue;
      case 't':
        out += '\t';
        ++i;
        continue;
      case 'v':
        out += '\v';
        ++i;
        continue;
      default:
        break;
    }
    // Reads up to three octal digits as one byte, so "\303\251" becomes two bytes. A value over
    // 255, such as "\777", is kept as literal text.
    if (n >= '0' && n <= '7') {
      size_t j = i + 1;
      int v = 0;
      while (j < in.size() && j < i + 4 && in[j] >= '0' && in[j] <= '7') v = v * 8 + (in[j++] - '0');
      if (v > 255)
        out.append(in.substr(i, j - i));
      else
        out += static_cast<char>(v);
      i = j - 1;
      continue;
    }
    out += c;  // unknown escape: the backslash stays, the next character follows as itself
  }
  // When the decoded bytes are not valid UTF-8, the inner text is returned still escaped, without
  // its quotes.
  if (!base::IsValidUTF8(out)) return std::string(in);
  return out;
}

// ---------------------------------------------------------------------------
// The live probe

namespace {

// A pseudo-ref counts as present only as a regular, non-empty file.
bool PseudoRefPresent(const std::string& git_dir, const char* name) {
  struct stat sb;
  return ::stat((git_dir + "/" + name).c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0;
}

// The submodule flags of a NUL-separated status ("S" then commit changed,
// modified, untracked), by path; the other records are not submodules.
std::map<std::string, std::string, std::less<>> SubmoduleFlags(std::string_view text) {
  // The key is each record's last field, which in NUL output is the raw path. A rename's next item
  // is its original path and is skipped rather than parsed.
  std::map<std::string, std::string, std::less<>> out;
  size_t pos = 0;
  bool skip_next = false;
  while (pos < text.size()) {
    size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(pos, end - pos);
    pos = end + 1;
    if (std::exchange(skip_next, false)) continue;  // a rename's original path
    const bool rename = item.starts_with("2 ");
    skip_next = rename;
    if (!item.starts_with("1 ") && !rename && !item.starts_with("u ")) continue;
    auto f = Fields(item, item.starts_with("u ") ? 11 : rename ? 10 : 9);
    if (f.size() < 3 || !f[2].starts_with("S")) continue;
    out[std::string(f.back())] = std::string(f[2]);
  }
  return out;
}

// The submodules of the index (gitlinks) with their state taken from the
// status already read: no run per submodule, and no describe nobody shows.
std::vector<SubmoduleStatus> ReadSubmodules(const Service& svc, const Context& ctx, std::string_view status,
                                            const RepoStatus& st) {
  std::vector<SubmoduleStatus> out;
  // If ls-files fails, no submodules are reported.
  auto listed = svc.Run(ctx, {"ls-files", "-s", "-z"});
  if (!listed) return out;
  const auto flags = SubmoduleFlags(status);
  std::string_view text = *listed;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(pos, end - pos);
    pos = end + 1;
    // "<mode> <object> <stage>\t<path>"
    size_t tab = item.find('\t');
    // Mode 160000 marks a gitlink; the object id runs from character 7 to the next blank.
    if (!item.starts_with("160000 ") || tab == std::string_view::npos) continue;
    SubmoduleStatus m;
    m.Path = std::string(item.substr(tab + 1));
    std::string_view meta = item.substr(0, tab);
    size_t sp = meta.find(' ', 7);
    m.Commit = std::string(meta.substr(7, sp == std::string_view::npos ? std::string_view::npos : sp - 7));
    const bool stage0 = meta.ends_with(" 0");
    // ls-files lists a conflict's stages next to each other, so only the first entry for a path is
    // kept.
    if (!out.empty() && out.back().Path == m.Path) continue;  // the stages of one conflict
    struct stat sb;
    // Checks in order: unmerged, then not checked out (no .git inside it), then commit changed
    // ('C' second in the flags).
    if (!stage0 || std::find(st.ConflictedPaths.begin(), st.ConflictedPaths.end(), m.Path) != st.ConflictedPaths.end())
      m.Prefix = "U";
    else if (::stat((svc.Repo + "/" + m.Path + "/.git").c_str(), &sb) != 0)
      m.Prefix = "-";
    else if (auto it = flags.find(m.Path); it != flags.end() && it->second.size() > 1 && it->second[1] == 'C')
      m.Prefix = "+";
    out.push_back(std::move(m));
  }
  return out;
}

// As git tells it: a rebase keeps its state in one of two folders (a stray
// REBASE_HEAD outlives it); "applying" in the second marks git am instead.
bool RebaseInProgress(const std::string& git_dir) {
  // A rebase-merge folder means a rebase. A rebase-apply folder means one too, unless it holds
  // "applying", which marks git am.
  struct stat sb;
  if (::stat((git_dir + "/rebase-merge").c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return true;
  if (::stat((git_dir + "/rebase-apply").c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
  return ::stat((git_dir + "/rebase-apply/applying").c_str(), &sb) != 0;
}

}  // namespace

Result<RepoStatus> Service::ProbeLive(const Context& ctx) const {
  // The checks run in order and each failure returns early: no path, then a failed rev-parse, then
  // output other than "true".
  if (Repo.empty()) return Fail("git: repository path required");
  auto inside = Run(ctx, {"rev-parse", "--is-inside-work-tree"});
  if (!inside) return Fail(inside.error());
  if (base::TrimSpace(*inside) != "true") return Fail("git: not a repository");
  // No optional locks: a status read must not rewrite the index, which
  // would also change the fingerprint the cache keeps it under.
  auto out = Run(ctx, {"--no-optional-locks", "-c", "core.quotepath=false", "status", "--porcelain=v2", "--branch",
                       "-z", "--untracked-files=all", "--renames"});
  if (!out) return Fail(out.error());
  RepoStatus st;
  ParsePorcelainV2(*out, st);
  st.Repo = Repo;
  if (st.Detached && (st.Branch.empty() || st.Branch == "(detached)"))
    st.Branch = st.OID.size() >= 7 ? st.OID.substr(0, 7) : "HEAD";
  // MERGE_HEAD and the rebase folders live in the (worktree's) git folder,
  // never packed: looking at them costs no git run.
  const std::string git_dir = ResolveGitDir(Repo);
  st.Merging = PseudoRefPresent(git_dir, "MERGE_HEAD");
  st.Rebasing = RebaseInProgress(git_dir);
  // Listing submodules walks the whole index: only where some are declared.
  if (struct stat sb; ::stat((Repo + "/.gitmodules").c_str(), &sb) == 0)
    st.Submodules = ReadSubmodules(*this, ctx, *out, st);
  st.Clean = ComputeClean(st);
  return st;
}

}  // namespace kolu::git
