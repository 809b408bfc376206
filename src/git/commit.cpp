// Committing, the last message, and the drafted commit message.

#include <charconv>

#include "base/text.h"
#include "git/commit_draft.h"
#include "git/service.h"

namespace kolu::git {

Status Service::Commit(const Context& ctx, std::string_view message_in, bool amend) const {
  std::string message = base::TrimSpaceCopy(message_in);
  // An empty message is refused before Locked is entered, so no git runs; for an amend an empty
  // message means keep the existing one.
  if (message.empty() && !amend) return Fail("git: commit message required", kRefused);
  return Note(Locked(ctx, [&]() -> Status {
    std::vector<std::string> args = {"commit"};
    // Amend with no message keeps the old message through --no-edit; amend with a message replaces
    // it through --amend -m.
    if (amend && message.empty()) {
      args = {"commit", "--amend", "--no-edit"};
    } else {
      if (amend) args.push_back("--amend");
      args.push_back("-m");
      args.push_back(message);
    }
    auto r = Run(ctx, args);
    return r ? Status{} : Fail(r.error());
  }));
}

// %B is the raw message body; only trailing CR and LF are stripped, so blank lines inside the
// message stay.
Result<std::string> Service::LastCommitMessage(const Context& ctx) const {
  auto r = Run(ctx, {"log", "-1", "--pretty=%B"});
  if (!r) return r;
  while (!r->empty() && (r->back() == '\n' || r->back() == '\r')) r->pop_back();
  return r;
}

// Each line is "added<TAB>deleted<TAB>path"; a line without two tabs is skipped, and the path is
// everything after the second tab: "3\t1\tsrc/a.go" gives {src/a.go, 3, 1}.
std::vector<NumStat> ParseNumStat(std::string_view text) {
  std::vector<NumStat> out;
  for (const auto& line : SplitLines(text)) {
    if (base::IsBlank(line)) continue;
    size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    auto num = [](std::string_view s) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // A field that is not wholly decimal, such as the "-" git prints for a binary file, counts
      // as 0.
      return ec == std::errc() && p == s.data() + s.size() ? v : 0;
    };
    out.push_back({line.substr(t2 + 1), num(std::string_view(line).substr(0, t1)),
                   num(std::string_view(line).substr(t1 + 1, t2 - t1 - 1)), false});
  }
  return out;
}

namespace {

std::string BaseName(std::string_view p) {
  // Both separators count, so "docs\\a.md" gives "a.md".
  size_t s = p.find_last_of("/\\");
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// The name is lowercased first, so "Foo_Test.go" and "TEST_util.py" both count as tests.
bool IsTestPath(std::string_view p) {
  std::string b = base::ToLowerASCII(BaseName(p));
  return b.ends_with("_test.go") || b.starts_with("test_") || b.find(".test.") != std::string::npos ||
         b.ends_with("_spec.ts") || b.ends_with("_spec.js");
}

bool IsDocPath(std::string_view p) {
  std::string b = BaseName(p);
  size_t dot = b.rfind('.');
  // Without a dot there is no extension; the extension runs from the last dot and is compared in
  // lowercase.
  if (dot == std::string::npos) return false;
  std::string ext = base::ToLowerASCII(b.substr(dot));
  return ext == ".md" || ext == ".rst" || ext == ".adoc" || ext == ".markdown";
}

// One file: the name of its immediate folder, or at the root its file name without extension
// ("a.txt" gives "a"). Several files: each must sit under a folder and share the same first folder
// segment regardless of case; the first file's spelling is returned, anything else gives "".
std::string ScopeOf(const std::vector<NumStat>& stats) {
  auto folder = [](std::string p) {
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t s = p.rfind('/');
    return s == std::string::npos ? std::string() : p.substr(0, s);
  };
  if (stats.size() == 1) {
    std::string dir = folder(stats[0].Path);
    // "." is treated like the repository root, which "./x" produces.
    if (!dir.empty() && dir != ".") return BaseName(dir);
    std::string name = BaseName(stats[0].Path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
  }
  std::string first;
  for (size_t i = 0; i < stats.size(); ++i) {
    std::string dir = folder(stats[i].Path);
    if (dir.empty()) return {};
    std::string seg = dir.substr(0, dir.find('/'));
    if (i == 0)
      first = seg;
    else if (base::ToLowerASCII(seg) != base::ToLowerASCII(first))
      return {};
  }
  return first;
}

// The first n code points of s.
std::string CutRunes(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t len = 1;
    base::DecodeUTF8(s, i, len);
    i += len;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

// Additions and deletions are summed first. The type checks run in order and stop at the first
// match: empty input is a chore (it must come first, since all_of is true on an empty list), then
// all tests, then all docs, then fix when deletions outweigh additions, refactor when nothing was
// added or anything was deleted, and feat only for pure additions.
std::string FormatDraft(std::string_view branch, const std::vector<NumStat>& stats) {
  int64_t a = 0, d = 0;
  for (const auto& s : stats) {
    a += s.Add;
    d += s.Del;
  }
  std::string type;
  if (stats.empty())
    type = "chore";
  else if (std::all_of(stats.begin(), stats.end(), [](const NumStat& s) { return IsTestPath(s.Path); }))
    type = "test";
  else if (std::all_of(stats.begin(), stats.end(), [](const NumStat& s) { return IsDocPath(s.Path); }))
    type = "docs";
  else if (a < d)
    type = "fix";
  else if (a < 1 || d > 0)
    type = "refactor";
  else
    type = "feat";
  std::string scope = ScopeOf(stats);
  std::string prefix = scope.empty() ? type : type + "(" + scope + ")";
  // "add" only for pure additions, "remove" only for pure deletions, "update" otherwise, including
  // 0/0.
  std::string verb = a > 0 && d == 0 ? "add" : d > 0 && a == 0 ? "remove" : "update";
  std::string subject = stats.size() == 1 ? prefix + ": " + verb + " " + BaseName(stats[0].Path)
                                          : prefix + ": " + verb + " " + std::to_string(stats.size()) + " files";
  // The subject is cut by code points, not bytes, so a long name of multi-byte characters keeps
  // whole characters.
  if (base::RuneCount(subject) > 72) subject = CutRunes(subject, 72);
  std::string out = subject + "\n\n";
  for (size_t i = 0; i < stats.size() && i < 20; ++i) {
    const auto& s = stats[i];
    // Untracked entries show a marker in place of counts, because their counts are placeholders
    // set by DraftCommitMessage.
    if (s.Untracked)
      out += "- " + s.Path + " (untracked)\n";
    else
      out += "- " + s.Path + " (+" + std::to_string(s.Add) + " -" + std::to_string(s.Del) + ")\n";
  }
  // Entries past the first 20 are summed up in one line: 25 files print 20 entries and "… 5 more".
  if (stats.size() > 20) out += "- \u2026 " + std::to_string(stats.size() - 20) + " more\n";
  if (!branch.empty()) out += "\nBranch: " + std::string(branch);
  // The trim drops the trailing newline the last list line leaves when there is no branch line.
  return base::TrimSpaceCopy(out);
}

Result<std::string> Service::DraftCommitMessage(const Context& ctx, std::string_view repo) const {
  Service s = At(repo);
  if (s.Repo.empty()) return Fail("git: repository path required");
  // Staged changes win: when anything is staged, only the index diff is counted; otherwise the
  // worktree diff is counted, plus the unstaged and untracked paths it does not list.
  auto st = s.CachedStatus(ctx);
  if (!st) return Fail(st.error());
  bool staged = !st->Staged.empty();
  auto num = s.Run(ctx, staged ? std::vector<std::string>{"diff", "--cached", "--numstat"}
                               : std::vector<std::string>{"diff", "--numstat"});
  if (!num) return Fail(num.error());
  auto stats = ParseNumStat(*num);
  if (!staged) {
    auto listed = [&](const std::string& p) {
      return std::any_of(stats.begin(), stats.end(), [&](const NumStat& n) { return n.Path == p; });
    };
    // Placeholder counts: an unlisted unstaged path adds 1 and deletes 1, an untracked one adds 1
    // and deletes 0. For one new file this traces to a=1, d=0, so feat and add.
    for (const auto& c : st->Unstaged)
      if (!listed(c.Path)) stats.push_back({c.Path, 1, 1, false});
    for (const auto& c : st->Untracked)
      if (!listed(c.Path)) stats.push_back({c.Path, 1, 0, true});
  }
  // Reached when neither the staged diff nor the worktree diff nor the status lists a path.
  if (stats.empty()) return Fail("git: nothing to draft");
  std::string draft = FormatDraft(st->Branch, stats);
  // A failed diff run is not fatal here; the enhancer then gets an empty diff.
  auto diff = s.Run(ctx, staged ? std::vector<std::string>{"diff", "--cached", "--unified=1"}
                                : std::vector<std::string>{"diff", "--unified=1"});
  // The enhancer sees the draft and at most 12000 bytes of the diff; an error from it fails the
  // whole call, while a blank answer keeps the draft.
  if (s.Enhancer) {
    std::string d = diff ? *diff : std::string();
    if (d.size() > 12000) d.resize(12000);
    auto better = s.Enhancer(ctx, s.Repo, draft, d);
    if (!better) return Fail(better.error());
    if (!base::IsBlank(*better)) return base::TrimSpaceCopy(*better);
  }
  return draft;
}

}  // namespace kolu::git
