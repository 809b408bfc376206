// Moving changes between the working tree and the index, discarding them,
// settling conflicts, single hunks, and file contents at HEAD and in the index.

#include <sys/stat.h>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/text.h"
#include "git/service.h"

namespace kolu::git {
namespace {

// The first side then the second of every conflict block; unchanged when
// any block is incomplete.
std::pair<std::string, bool> KeepBothSides(std::string_view content) {
  // Content without any "<<<<<<<" returns at once unchanged; otherwise CRLF pairs are folded to
  // '\n' for splitting and restored on the join when the input held any CRLF, while a lone '\r'
  // stays as text.
  if (content.find("<<<<<<<") == std::string_view::npos) return {std::string(content), false};
  bool crlf = content.find("\r\n") != std::string_view::npos;
  std::string text;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text += content[i];
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  // A trailing newline yields a final empty line, which the join turns back into the trailing
  // newline.
  while (true) {
    size_t e = text.find('\n', pos);
    lines.push_back(text.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
    if (e == std::string::npos) break;
    pos = e + 1;
  }
  std::vector<std::string> out;
  bool any = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("<<<<<<<")) {
      out.push_back(lines[i]);
      continue;
    }
    // Example: lines a, "<<<<<<< HEAD", x, "=======", y, ">>>>>>> b" become a, x, y; all three
    // marker lines are dropped.
    size_t j = i + 1;
    std::vector<std::string> first, second;
    while (j < lines.size() && !lines[j].starts_with("=======") && !lines[j].starts_with("|||||||"))
      first.push_back(lines[j++]);
    // A diff3 base section between "|||||||" and "=======" is skipped, so neither side gains the
    // base's lines.
    if (j < lines.size() && lines[j].starts_with("|||||||"))
      while (j < lines.size() && !lines[j].starts_with("=======")) ++j;
    // A block missing its "=======" or ">>>>>>>" makes the whole call return the original text
    // with false, even when earlier blocks were complete.
    if (j >= lines.size()) return {std::string(content), false};
    ++j;
    while (j < lines.size() && !lines[j].starts_with(">>>>>>>")) second.push_back(lines[j++]);
    if (j >= lines.size()) return {std::string(content), false};
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    any = true;
    // i lands on the ">>>>>>>" line, and the loop's ++i moves past it.
    i = j;
  }
  if (!any) return {std::string(content), false};
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += crlf ? "\r\n" : "\n";
    joined += out[i];
  }
  return {joined, true};
}

// Reads at most 64u << 20 = 67,108,864 bytes and passes LastLink::kRefuse to ReadRegularFile.
Result<std::string> ReadWorkFile(const std::string& path) {
  return base::ReadRegularFile(path, 64u << 20, base::LastLink::kRefuse);
}

}  // namespace

Status Service::StageFile(const Context& ctx, std::string_view path_in) const {
  // CheckedRel runs before Locked, so a refused path never reaches git.
  auto path = CheckedRel(path_in);
  if (!path) return Fail(path.error());
  return Note(Locked(ctx, [&]() -> Status {
    auto r = Run(ctx, {"add", "--", *path});
    if (!r) return Fail(r.error());
    return {};
  }));
}

Status Service::StageAll(const Context& ctx) const {
  return Note(Locked(ctx, [&]() -> Status {
    // "--all" with the pathspec "." stages modifications, new files and deletions across the whole
    // tree.
    auto r = Run(ctx, {"add", "--all", "--", "."});
    if (!r) return Fail(r.error());
    return {};
  }));
}

namespace {

// With a HEAD commit, restore --staged is tried first and reset -q HEAD second, limited to spec
// unless all is set; if both fail, the restore error is returned. Without a commit there is no
// HEAD to restore from, so rm --cached -r drops the entries from the index and leaves the working
// files.
Status Unstage(const Service& s, const Context& ctx, const std::vector<std::string>& spec, bool all) {
  if (s.HasHeadCommit(ctx)) {
    std::vector<std::string> a = {"restore", "--staged", "--"};
    a.insert(a.end(), spec.begin(), spec.end());
    auto first = s.Run(ctx, a);
    if (first) return {};
    std::vector<std::string> b = {"reset", "-q", "HEAD"};
    if (!all) {
      b.push_back("--");
      b.insert(b.end(), spec.begin(), spec.end());
    }
    if (s.Run(ctx, b)) return {};
    return Fail(first.error());
  }
  std::vector<std::string> c = {"rm", "--cached", "-r", "-q", "--"};
  c.insert(c.end(), spec.begin(), spec.end());
  auto r = s.Run(ctx, c);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

Status Service::UnstageFile(const Context& ctx, std::string_view path_in) const {
  auto path = CheckedRel(path_in);
  if (!path) return Fail(path.error());
  return Note(Locked(ctx, [&] { return Unstage(*this, ctx, {*path}, false); }));
}

Status Service::UnstageAll(const Context& ctx) const {
  return Note(Locked(ctx, [&] { return Unstage(*this, ctx, {"."}, true); }));
}

// The spec holds the new path plus the old path when it is given, passes CheckedRel and differs
// from the new one; an old path that fails CheckedRel is dropped silently instead of failing the
// call. The same commands as Unstage then run on both paths, without the whole-index reset form.
Status Service::UnstageRename(const Context& ctx, std::string_view old_path, std::string_view new_path) const {
  auto np = CheckedRel(new_path);
  if (!np) return Fail(np.error());
  std::vector<std::string> spec = {*np};
  if (!base::IsBlank(old_path))
    if (auto op = CheckedRel(old_path); op && *op != *np) spec.push_back(*op);
  return Note(Locked(ctx, [&]() -> Status {
    if (!HasHeadCommit(ctx)) {
      std::vector<std::string> c = {"rm", "--cached", "-r", "-q", "--"};
      c.insert(c.end(), spec.begin(), spec.end());
      auto r = Run(ctx, c);
      return r ? Status{} : Fail(r.error());
    }
    std::vector<std::string> a = {"restore", "--staged", "--"};
    a.insert(a.end(), spec.begin(), spec.end());
    if (Run(ctx, a)) return {};
    std::vector<std::string> b = {"reset", "-q", "HEAD", "--"};
    b.insert(b.end(), spec.begin(), spec.end());
    auto r = Run(ctx, b);
    return r ? Status{} : Fail(r.error());
  }));
}

Status Service::DiscardFile(const Context& ctx, std::string_view path_in) const {
  auto path = CheckedRel(path_in);
  if (!path) return Fail(path.error());
  return Note(Locked(ctx, [&]() -> Status {
    // The two lookups choose one of three ways to discard.
    bool in_index = PathInIndex(ctx, *path);
    bool in_head = PathInHEAD(ctx, *path);
    Result<std::string> r;
    // In the index but not in HEAD, as for a newly added file: reset HEAD drops it from the index,
    // rm --cached is the fallback, and the working file stays.
    if (in_index && !in_head) {
      if (Run(ctx, {"reset", "HEAD", "--", *path})) return {};
      r = Run(ctx, {"rm", "--cached", "-q", "--", *path});
    } else if (!in_index && !in_head) {
      // In neither index nor HEAD means untracked: clean -f -d deletes it, directories included.
      r = Run(ctx, {"clean", "-f", "-d", "--", *path});
    } else {
      // Otherwise HEAD's copy overwrites both index and working tree, which also brings back a
      // file deleted from either.
      r = Run(ctx, {"restore", "--source=HEAD", "--staged", "--worktree", "--", *path});
    }
    return r ? Status{} : Fail(r.error());
  }));
}

Status Service::DiscardRename(const Context& ctx, std::string_view path_in, std::string_view old_in) const {
  auto path = CheckedRel(path_in);
  if (!path) return Fail(path.error());
  // A blank old path is treated as a plain single-file discard.
  if (base::IsBlank(old_in)) return DiscardFile(ctx, *path);
  auto old = CheckedRel(old_in);
  if (!old) return Fail(old.error());
  return Note(Locked(ctx, [&]() -> Status {
    // Both sides of the rename are restored from HEAD in one call.
    auto r = Run(ctx, {"restore", "--source=HEAD", "--staged", "--worktree", "--", *path, *old});
    return r ? Status{} : Fail(r.error());
  }));
}

Status Service::ResolveConflict(const Context& ctx, std::string_view path_in, std::string_view strategy_in) const {
  auto path = CheckedRel(path_in);
  if (!path) return Fail(path.error());
  // The strategy is trimmed and lowercased, so " Theirs " is accepted as theirs.
  std::string strategy = base::ToLowerASCII(base::TrimSpace(strategy_in));
  if (strategy != "ours" && strategy != "theirs" && strategy != "both")
    return Fail("git: strategy must be ours, theirs, or both", kRefused);
  return Note(Locked(ctx, [&]() -> Status {
    if (strategy != "both") {
      // checkout --ours or --theirs writes that side's version into the working file, and the
      // following add marks the path resolved.
      if (auto r = Run(ctx, {"checkout", "--" + strategy, "--", *path}); !r) return Fail(r.error());
      auto r = Run(ctx, {"add", "--", *path});
      return r ? Status{} : Fail(r.error());
    }
    auto abs = AbsInRepo(*path);
    if (!abs) return Fail(abs.error());
    auto content = ReadWorkFile(*abs);
    if (!content) return Fail(content.error());
    // A file without markers gets them back from checkout --conflict=merge and is then read again
    // before merging.
    if (content->find("<<<<<<<") == std::string::npos) {
      if (auto r = Run(ctx, {"checkout", "--conflict=merge", "--", *path}); !r) return Fail(r.error());
      content = ReadWorkFile(*abs);
      if (!content) return Fail(content.error());
    }
    auto [merged, changed] = KeepBothSides(*content);
    // The error quotes at most the first 500 bytes of the trimmed content.
    if (!changed) {
      std::string shown = base::TrimSpaceCopy(*content);
      shown.resize(std::min<size_t>(shown.size(), 500));
      return Fail("git: no conflict markers in " + *path + ": " + base::Quote(shown));
    }
    // The merged text is written with WriteFilePreserve and mode 0644, then added to mark the
    // conflict resolved.
    if (auto w = atomicfile::WriteFilePreserve(*abs, merged, 0644); !w) return w;
    auto r = Run(ctx, {"add", "--", *path});
    return r ? Status{} : Fail(r.error());
  }));
}

namespace {

// A blank patch is refused before Locked is entered; the args end with "-" so git apply reads the
// patch from stdin.
Status ApplyPatch(const Service& s, const Context& ctx, const std::string& patch, std::vector<std::string> args) {
  if (base::IsBlank(patch)) return Fail("git: patch required", kRefused);
  return s.Note(s.Locked(ctx, [&]() -> Status {
    auto r = s.RunWithStdin(ctx, patch, args);
    return r ? Status{} : Fail(r.error());
  }));
}

}  // namespace

Status Service::StageHunk(const Context& ctx, const std::string& patch) const {
  // --unidiff-zero lets hunks built without context lines apply; --cached applies them to the
  // index only.
  return ApplyPatch(*this, ctx, patch, {"apply", "--cached", "--unidiff-zero", "-"});
}
Status Service::UnstageHunk(const Context& ctx, const std::string& patch) const {
  // --reverse undoes the hunk in the index and leaves the working tree as it is.
  return ApplyPatch(*this, ctx, patch, {"apply", "--cached", "--reverse", "--unidiff-zero", "-"});
}
Status Service::DiscardHunk(const Context& ctx, const std::string& patch) const {
  // Without --cached the reverse lands on the working tree, so the change is lost there.
  return ApplyPatch(*this, ctx, patch, {"apply", "--reverse", "--unidiff-zero", "-"});
}

namespace {

// The prefix forms git revision syntax: "HEAD:" + "src/a.c" names the blob at HEAD, while ":" +
// "src/a.c" names the index entry.
Result<std::string> ShowAt(const Service& s, const Context& ctx, std::string_view path_in, const std::string& prefix) {
  if (s.Repo.empty()) return Fail("git: repository path required");
  auto path = s.CheckedRel(path_in);
  if (!path) return Fail(path.error());
  auto r = s.Raw(ctx, {}, {}, {"show", prefix + *path});
  if (!r) return Fail(r.error());
  if (r->TimedOut) return Fail("git show " + prefix + *path + ": timed out", base::kTimeout);
  // A nonzero exit, such as for a path absent at that revision, yields an empty string rather than
  // an error; a timeout is reported separately with kTimeout.
  if (r->ExitCode != 0) return std::string();
  return std::move(r->Stdout);
}

}  // namespace

Result<std::string> Service::ShowFileAtHEAD(const Context& ctx, std::string_view path) const {
  return ShowAt(*this, ctx, path, "HEAD:");
}
Result<std::string> Service::ShowFileAtIndex(const Context& ctx, std::string_view path) const {
  return ShowAt(*this, ctx, path, ":");
}

}  // namespace kolu::git
