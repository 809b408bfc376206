// Stashes, the paged history, and replaying or reverting one commit.

#include <charconv>

#include "base/text.h"
#include "git/parse.h"
#include "git/service.h"

namespace kolu::git {
namespace {

// Splits on every tab, so n tabs give n+1 fields: "a\t\tb" yields {"a", "", "b"}, a trailing tab
// adds an empty last field, and a line without tabs comes back as one field, so f[0] always
// exists.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> f;
  size_t pos = 0;
  while (true) {
    size_t t = line.find('\t', pos);
    f.push_back(line.substr(pos, t == std::string::npos ? std::string::npos : t - pos));
    if (t == std::string::npos) break;
    pos = t + 1;
  }
  return f;
}

// Refuses an empty name or one starting with '-', so the value handed to git stash is never read
// as an option; any other name is passed on after trimming.
Status CheckStash(std::string_view name) {
  std::string_view t = base::TrimSpace(name);
  if (t.empty() || t.starts_with("-")) return Fail("git: stash ref required", kRefused);
  return {};
}

// Both modes refuse an empty id and a leading '-'; strict mode also refuses any byte at or below
// 32 or equal to 127 inside the trimmed id, so "abc def" fails only when strict is set.
Status CheckCommit(std::string_view id, bool strict) {
  std::string_view t = base::TrimSpace(id);
  if (t.empty() || t.starts_with("-")) return Fail("git: commit hash required", kRefused);
  if (strict && std::any_of(t.begin(), t.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 32 || u == 127;
      }))
    return Fail("git: commit hash required", kRefused);
  return {};
}

}  // namespace

// Accepts two line shapes: the formatted "stash@{0}\tmessage\t2 hours ago" and the plain
// "stash@{0}: WIP on main: abc", where the first ": " splits the name from the message.
std::vector<Stash> ParseStashList(std::string_view text) {
  std::vector<Stash> out;
  for (const auto& raw : SplitLines(text)) {
    std::string line = base::TrimSpaceCopy(raw);
    if (line.empty()) continue;
    auto f = SplitTabs(line);
    std::string cand = base::TrimSpaceCopy(f[0]);
    std::string name = cand, message;
    if (size_t c = cand.find(": "); c != std::string::npos && cand.substr(0, c).starts_with("stash@{")) {
      name = cand.substr(0, c);
      message = cand.substr(c + 2);
    }
    size_t open = name.find('{'), close = name.rfind('}');
    // Lines whose name is not of the form stash@{...} are skipped.
    if (!name.starts_with("stash@{") || close == std::string::npos || open >= close) continue;
    std::string_view digits = std::string_view(name).substr(open + 1, close - open - 1);
    int64_t index = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Only an all-digit brace body is kept: "stash@{3}" gives index 3, while "stash@{2 hours ago}"
    // or "stash@{}" is dropped.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) continue;
    Stash s{index, name, "", ""};
    // With three or more fields the last one is the relative date and every field in between is
    // rejoined with tabs, so a message holding tabs survives whole.
    if (f.size() >= 3) {
      s.RelativeDate = base::TrimSpaceCopy(f.back());
      std::string mid;
      for (size_t i = 1; i + 1 < f.size(); ++i) {
        if (i > 1) mid += '\t';
        mid += f[i];
      }
      s.Message = base::TrimSpaceCopy(mid);
    } else if (f.size() == 2) {
      s.Message = base::TrimSpaceCopy(f[1]);
    } else {
      // A single-field line uses the text after ": ", or the name itself when that text is blank.
      s.Message = base::IsBlank(message) ? name : message;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Expects the tab fields of Log's format; lines with fewer than five fields or an empty hash are
// skipped, and a missing sixth field leaves the decorations empty.
std::vector<CommitEntry> ParseLog(std::string_view text) {
  std::vector<CommitEntry> out;
  for (const auto& line : SplitLines(text)) {
    if (base::IsBlank(line)) continue;
    auto f = SplitTabs(line);
    if (f.size() < 5) continue;
    CommitEntry e{base::TrimSpaceCopy(f[0]), base::TrimSpaceCopy(f[1]),
                  base::TrimSpaceCopy(f[2]), base::TrimSpaceCopy(f[3]),
                  base::TrimSpaceCopy(f[4]), f.size() > 5 ? base::TrimSpaceCopy(f[5]) : std::string()};
    if (e.Hash.empty()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<Stash>> Service::Stashes(const Context& ctx) const {
  // %cr is relative already; --date=relative would turn the names into stash@{2 hours ago}.
  auto out = Run(ctx, {"stash", "list", "--format=%gd%x09%gs%x09%cr"});
  if (!out) return Fail(out.error());
  auto list = ParseStashList(*out);
  // When the formatted listing parses to nothing, the plain listing is parsed through the ": "
  // shape instead; if that is empty too, the first empty list is returned rather than an error.
  if (!list.empty()) return list;
  auto plain = Run(ctx, {"stash", "list"});
  if (!plain) return Fail(plain.error());
  if (auto again = ParseStashList(*plain); !again.empty()) return again;
  return list;
}

Result<std::string> Service::StashShow(const Context& ctx, std::string_view name) const {
  if (auto ok = CheckStash(name); !ok) return Fail(ok.error());
  return Run(ctx, {"stash", "show", "-p", base::TrimSpaceCopy(name)});
}

Status Service::StashPush(const Context& ctx, const std::string& message, bool include_untracked) const {
  return Note(Locked(ctx, [&] {
    std::vector<std::string> args = {"stash", "push"};
    if (include_untracked) args.push_back("-u");
    if (!base::IsBlank(message)) args.insert(args.end(), {"-m", message});
    return Done(Run(ctx, args));
  }));
}

Status Service::StashPop(const Context& ctx, std::string_view name) const {
  // A refused name returns before Locked is entered, so nothing runs.
  if (auto ok = CheckStash(name); !ok) return ok;
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"stash", "pop", base::TrimSpaceCopy(name)})); }));
}
Status Service::StashApply(const Context& ctx, std::string_view name) const {
  if (auto ok = CheckStash(name); !ok) return ok;
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"stash", "apply", base::TrimSpaceCopy(name)})); }));
}
Status Service::StashDrop(const Context& ctx, std::string_view name) const {
  if (auto ok = CheckStash(name); !ok) return ok;
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"stash", "drop", base::TrimSpaceCopy(name)})); }));
}

Result<std::vector<CommitEntry>> Service::Log(const Context& ctx, int64_t limit, int64_t skip) const {
  // Page size is clamped to 1..1000, with 25 for zero or negative: limit 0 gives -n25 and 5000
  // gives -n1000; a negative skip becomes 0.
  int64_t page = limit <= 0 ? 25 : limit > 1000 ? 1000 : limit;
  if (skip < 0) skip = 0;
  // Fields are tab separated to match ParseLog: full hash, short hash, subject, author, relative
  // commit date and ref decorations.
  auto out = Run(ctx, {"log", "-n" + std::to_string(page), "--skip=" + std::to_string(skip),
                       "--format=%H%x09%h%x09%s%x09%an%x09%cr%x09%D"});
  if (!out) return Fail(out.error());
  return ParseLog(*out);
}

Result<std::string> Service::CommitDiff(const Context& ctx, std::string_view id) const {
  if (auto ok = CheckCommit(id, true); !ok) return Fail(ok.error());
  return Run(ctx, {"show", "--patch", "--stat", base::TrimSpaceCopy(id)});
}

Status Service::CherryPick(const Context& ctx, std::string_view id) const {
  if (auto ok = CheckCommit(id, false); !ok) return ok;
  // The id is trimmed once and reused for the check, the pick and the refusal text; substr(0, 7)
  // in the refusal keeps an id shorter than seven characters whole.
  const std::string commit = base::TrimSpaceCopy(id);
  return Note(Locked(ctx, [&]() -> Status {
    // History lists the current branch: picking one of its own commits could only make an empty pick.
    if (Probe(ctx, {"merge-base", "--is-ancestor", commit, "HEAD"}))
      return Fail("git: " + commit.substr(0, 7) + " is already on the current branch", kRefused);
    // merge-base --is-ancestor exits zero when the commit is already reachable from HEAD; the pick
    // runs only when Probe reports false.
    auto picked = Run(ctx, {"cherry-pick", commit});
    if (picked) return {};
    // Changes that are already here leave an empty pick behind: not left half-done.
    if (picked.error().Message().find("empty") != std::string::npos) (void)Run(ctx, {"cherry-pick", "--skip"});
    // After an empty pick has been skipped with cherry-pick --skip, whose own result is ignored,
    // the original pick error is still returned.
    return Fail(picked.error());
  }));
}

Status Service::RevertCommit(const Context& ctx, std::string_view id) const {
  if (auto ok = CheckCommit(id, false); !ok) return ok;
  // The id is trimmed before it reaches git, and --no-edit keeps git from opening an editor for
  // the revert message.
  return Note(Locked(ctx, [&] { return Done(Run(ctx, {"revert", "--no-edit", base::TrimSpaceCopy(id)})); }));
}

}  // namespace kolu::git
