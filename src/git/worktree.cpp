/*
 * Runs the git worktree commands for a repository and manages the per-thread worktrees under
 * .kolu/worktrees. Inputs are trimmed and refused when empty or holding NUL, CR or LF, and a
 * branch or merge source beginning with '-' is refused. Paths are compared only after ResolvePath
 * makes them absolute and follows existing links. WorktreeManager runs Create and Remove through
 * the service's Locked and passes the outcome to Note; Create first makes sure the local exclude
 * file lists .kolu/worktrees/ so the folders stay out of status.
 */
#include "git/worktree.h"

#include <sys/stat.h>

#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/text.h"
#include "git/parse.h"

namespace kolu::git {
namespace fs = std::filesystem;

namespace {

// Appended to the exclude file by EnsureExclude; HasLine also accepts the form without the
// trailing slash.
constexpr std::string_view kExcludeLine = ".kolu/worktrees/";

// Absolute, clean, and through every link that exists.
std::string ResolvePath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) abs = fs::path(p);
  fs::path real = fs::weakly_canonical(abs, ec);
  // weakly_canonical follows links through the leading part that exists and keeps the rest as
  // written; on error the absolute path is only normalized lexically. Trailing slashes are then
  // cut so "/r/" and "/r" compare equal, while "/" stays.
  std::string out = (ec ? abs.lexically_normal() : real.lexically_normal()).string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Each line is trimmed and blanks and '#' comments are skipped, so an indented entry or one
// without the slash counts as present and is not appended twice.
bool HasLine(std::string_view text) {
  for (const auto& l : SplitLines(text)) {
    std::string_view t = base::TrimSpace(l);
    if (t.empty() || t.starts_with("#")) continue;
    if (t == ".kolu/worktrees/" || t == ".kolu/worktrees") return true;
  }
  return false;
}

// The explicit length 3 keeps the NUL inside the view; without it the literal would end at the NUL
// and find nothing.
bool HasBadChar(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

}  // namespace

std::string ThreadToken(std::string_view key) {
  std::string out;
  for (char c : key) {
    // ASCII upper case is folded by hand and every other byte, each byte of a multi-byte character
    // included, is dropped: "Ab-9_Zz/xyz12" gives "ab9zzxyz", stopping once eight are kept.
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) out += l;
    if (out.size() == 8) break;
  }
  return out.empty() ? "thread" : out;
}

// Linux paths: both sides are resolved through links, then the path must be
// one folder directly below repo/.kolu/worktrees with a managed name.
bool ManagedWorktree(const std::string& repo, const std::string& path) {
  if (base::IsBlank(repo) || base::IsBlank(path)) return false;
  std::string root = ResolvePath(repo);
  std::string p = ResolvePath(path);
  std::string prefix = root + "/.kolu/worktrees/";
  if (!p.starts_with(prefix)) return false;
  std::string rest = p.substr(prefix.size());
  // rest must be one non-empty name: "/r/.kolu/worktrees/thread-ab" passes, ".../thread-ab/sub"
  // does not, and the worktrees folder itself already failed the prefix test since its trailing
  // slash was cut.
  if (rest.empty() || rest.find('/') != std::string::npos) return false;
  return rest.starts_with("thread-") || rest.starts_with("task-");
}

// A record starts at a "worktree " line or ends at a blank line; flush keeps it only when it has a
// path, so attributes before any worktree line are dropped. "branch refs/heads/main" gives "main".
std::vector<Worktree> ParseWorktreeListPorcelain(std::string_view text) {
  std::vector<Worktree> out;
  Worktree cur;
  auto flush = [&] {
    if (!cur.Path.empty()) out.push_back(cur);
    cur = Worktree{};
  };
  for (const auto& raw : SplitLines(text)) {
    std::string line = base::TrimSpaceCopy(raw);
    if (line.empty()) {
      flush();
    } else if (line.starts_with("worktree ")) {
      flush();
      cur.Path = base::TrimSpaceCopy(line.substr(9));
    } else if (line.starts_with("HEAD ")) {
      cur.Head = base::TrimSpaceCopy(line.substr(5));
    } else if (line.starts_with("branch ")) {
      std::string b = base::TrimSpaceCopy(line.substr(7));
      if (b.starts_with("refs/heads/")) b = b.substr(11);
      cur.Branch = b;
    } else if (line == "detached") {
      cur.Detached = true;
    }
  }
  // The last record need not end with a blank line.
  flush();
  return out;
}

Result<std::vector<Worktree>> Service::WorktreeList(const Context& ctx) const {
  auto out = Run(ctx, {"worktree", "list", "--porcelain"});
  if (!out) return Fail(out.error());
  return ParseWorktreeListPorcelain(*out);
}

Result<Worktree> Service::WorktreeAdd(const Context& ctx, std::string_view path_in, std::string_view branch_in,
                                      bool new_branch) const {
  if (Repo.empty()) return Fail("git: repository path required");
  std::string path = base::TrimSpaceCopy(path_in), branch = base::TrimSpaceCopy(branch_in);
  if (path.empty() || branch.empty()) return Fail("git: worktree path and branch are required", kRefused);
  if (HasBadChar(path) || HasBadChar(branch)) return Fail("git: invalid worktree path or branch", kRefused);
  if (branch.starts_with("-")) return Fail("git: branch name cannot start with '-'", kRefused);
  // A path that git could read as an option goes in as "./-x".
  std::string arg_path = path.starts_with("-") ? "./" + path : path;
  // With new_branch git creates the branch at the current HEAD; otherwise the existing branch is
  // checked out into the path.
  auto r = new_branch ? Run(ctx, {"worktree", "add", "-b", branch, arg_path})
                      : Run(ctx, {"worktree", "add", arg_path, branch});
  if (!r) return Fail(r.error());
  // A relative path is taken against Repo and the new worktree is looked up by resolved path to
  // report git's own fields; if the listing fails or has no match, a record with the given path
  // and branch is returned.
  std::string want = ResolvePath(path.front() == '/' ? path : Repo + "/" + path);
  if (auto list = WorktreeList(ctx))
    for (const auto& w : *list)
      if (ResolvePath(w.Path) == want) return w;
  return Worktree{path, "", branch, "", false};
}

Status Service::WorktreeRemove(const Context& ctx, std::string_view path_in, bool force) const {
  if (Repo.empty()) return Fail("git: repository path required");
  std::string path = base::TrimSpaceCopy(path_in);
  if (path.empty()) return Fail("git: worktree path is required", kRefused);
  if (HasBadChar(path)) return Fail("git: invalid worktree path", kRefused);
  std::string full = path.front() == '/' ? path : Repo + "/" + path;
  // The first listed worktree is the main one; resolved paths catch it even through a relative
  // path or a link. If the listing fails, this check is skipped and git decides.
  if (auto list = WorktreeList(ctx); list && !list->empty() && ResolvePath(list->front().Path) == ResolvePath(full))
    return Fail("git: cannot remove the main worktree", kRefused);
  std::vector<std::string> args = {"worktree", "remove"};
  if (force) args.push_back("--force");
  // Same "./" guard as WorktreeAdd for a path beginning with '-'.
  args.push_back(path.starts_with("-") ? "./" + path : path);
  return Done(Run(ctx, args));
}

Status Service::AbortMergeIfNeeded(const Context& ctx) const {
  // Without MERGE_HEAD no merge is in progress and success is returned without running git.
  if (!RefExists(ctx, "MERGE_HEAD")) return {};
  return Done(Run(ctx, {"merge", "--abort"}));
}

Status Service::PromoteWithConflictAbort(const Context& ctx, std::string_view source_in) const {
  if (Repo.empty()) return Fail("git: repository path required");
  std::string source = base::TrimSpaceCopy(source_in);
  if (source.empty() || source.starts_with("-") || HasBadChar(source))
    return Fail("git: invalid source branch", kRefused);
  std::vector<std::string> args = {"merge", "--no-edit", source};
  auto r = Raw(ctx, {}, {}, args);
  if (r && !r->TimedOut && r->ExitCode == 0) return {};
  // Any failure, a timeout included, first aborts a merge left in progress; an abort failure is
  // reported instead of the merge's own error.
  if (auto aborted = AbortMergeIfNeeded(ctx); !aborted)
    return Fail(aborted.error().WrapAs("git: merge conflicted and abort failed: " + aborted.error().Message()));
  if (!r) return Fail(r.error());
  if (r->TimedOut) return Fail("git merge " + source + ": timed out", base::kTimeout);
  // Output is trimmed and capped at 500 bytes before it goes into the error.
  auto cut = [](const std::string& s) {
    std::string t = base::TrimSpaceCopy(s);
    t.resize(std::min<size_t>(t.size(), 500));
    return t;
  };
  return Fail(CommandError{"git", args, r->ExitCode, cut(r->Stderr), cut(r->Stdout)}.ToError());
}

// ---------------------------------------------------------------------------
// The manager

Status WorktreeManager::EnsureExclude(const Context& ctx) const {
  auto out = svc_.Run(ctx, {"rev-parse", "--git-path", "info/exclude"});
  if (!out) return Fail(out.error());
  std::string p = base::TrimSpaceCopy(*out);
  if (p.empty()) return Fail("git: info/exclude path missing");
  // git may answer with a path relative to the repository, which is then joined to Repo.
  if (p.front() != '/') p = svc_.Repo + "/" + p;
  std::string old;
  if (auto r = base::ReadRegularFile(p, 4u << 20)) old = std::move(*r);
  if (HasLine(old)) return {};
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  // A newline goes first when the last line lacks one, so the entry never joins an existing
  // pattern.
  if (!old.empty() && old.back() != '\n') old += '\n';
  old += kExcludeLine;
  old += '\n';
  return atomicfile::WriteFile(p, old, 0644);
}

Result<Worktree> WorktreeManager::Create(const Context& ctx, std::string_view key) const {
  if (svc_.Repo.empty()) return Fail("git: repository path required");
  // The token fixes both names, so one key always maps to one folder and branch: "Task_42" gives
  // token "task42", branch "kolu/thread/task42" and folder Repo/.kolu/worktrees/thread-task42.
  const std::string token = ThreadToken(key);
  const std::string branch = "kolu/thread/" + token;
  const std::string folder = svc_.Repo + "/.kolu/worktrees/thread-" + token;
  // The result comes from these names alone, not from git's listing, so its head stays empty.
  Worktree result{folder, "", branch, token, false};
  Status st = svc_.Locked(ctx, [&]() -> Status {
    std::error_code ec;
    fs::create_directories(fs::path(folder).parent_path(), ec);
    if (auto ex = EnsureExclude(ctx); !ex) return ex;
    struct stat sb;
    // lstat does not follow a link, so a link at the path is refused as not a directory; a folder
    // with a .git entry is reused, an empty one is removed and recreated by git, any other is
    // refused.
    if (::lstat(folder.c_str(), &sb) == 0) {
      if (!S_ISDIR(sb.st_mode)) return Fail("git: worktree path is not a directory: " + folder);
      if (::lstat((folder + "/.git").c_str(), &sb) == 0) return {};  // reused as it is
      fs::directory_iterator it(folder, ec);
      if (ec) return Fail("git: " + ec.message());
      if (it != fs::directory_iterator()) return Fail("git: worktree path exists but is not a worktree: " + folder);
      if (!fs::remove(folder, ec) || ec) return Fail("git: " + ec.message());
    }
    // If creating the branch fails, for example because it exists from an earlier run, the
    // existing branch is checked out; when both fail the first error is reported.
    auto first = svc_.Run(ctx, {"worktree", "add", "-b", branch, folder, "HEAD"});
    if (first) return {};
    if (svc_.Run(ctx, {"worktree", "add", folder, branch})) return {};
    return Fail(first.error());
  });
  if (auto noted = svc_.Note(std::move(st)); !noted) return Fail(noted.error());
  return result;
}

Status WorktreeManager::Remove(const Context& ctx, const std::string& path) const {
  if (svc_.Repo.empty()) return Fail("git: repository path required");
  // Only managed folders can be removed, and removal is forced, so uncommitted changes in that
  // worktree are discarded.
  if (!ManagedWorktree(svc_.Repo, path)) return Fail("git: worktree path is outside .kolu/worktrees", kRefused);
  return svc_.Note(svc_.Locked(ctx, [&]() -> Status {
    auto r = svc_.Run(ctx, {"worktree", "remove", "--force", path});
    if (r) return {};
    (void)svc_.Run(ctx, {"worktree", "prune"});
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    return Fail(r.error());
  }));
}

}  // namespace kolu::git
