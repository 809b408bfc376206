#pragma once
// The one door to the git program for one repository. Every run goes the
// same way: in the repository folder, with a time-out that ends git's whole
// process group, 8 MiB of output kept per stream (the exit status is kept),
// no terminal prompts, paths taken literally and, unless the workspace is
// trusted, no program the repository names (safe_git.h). Values that come
// from callers are checked before git sees them: paths are repository-relative
// and always follow "--", and anything that git could read as an option is refused. Operations that
// change the repository run one at a time per repository (refused, never
// queued, when another runs), then drop the cached status and announce the
// change on the event bus.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/records.h"

namespace kolu::eventbus {
class Bus;
}

namespace kolu::git {

// Error codes of this package.
inline constexpr std::string_view kCommandFailed = "git_command_failed";
inline constexpr std::string_view kRefused = "git_refused";  // a caller's value was refused before git ran

inline constexpr int64_t kMaxOutputBytes = 8'388'608;
inline constexpr auto kDefaultTimeout = std::chrono::seconds(30);
inline constexpr auto kSyncTimeout = std::chrono::seconds(120);

// The caller's end of an operation: a stop request or a deadline.
struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The context's own error once it has ended.
  Status Ended() const;
};

// A failed run of a program, as an error value.
struct CommandError {
  std::string Tool;
  std::vector<std::string> Args;
  int ExitCode = 0;
  std::string Stderr;  // trimmed, first 500 bytes
  std::string Stdout;
  std::string Message() const;
  Error ToError() const { return Error(Message(), kCommandFailed); }
};

// One per repository folder for the life of the registry.
class ActionGate {
 public:
  bool TryEnter(bool reentrant);
  void Leave();
  bool Busy() const;

 private:
  mutable std::mutex mu_;
  bool busy_ = false;
  int depth_ = 0;
};

class Registry;

// One run's raw result.
struct RunResult {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
  bool Truncated = false;
};

using CommitEnhancer = std::function<Result<std::string>(const Context&, const std::string& repo,
                                                         const std::string& draft, const std::string& diff)>;

class Service {
 public:
  // repo is made absolute and cleaned; blank = no repository. A null
  // registry means the process's own.
  static Service New(std::string_view repo, std::shared_ptr<Registry> registry = nullptr);

  std::string Repo;
  eventbus::Bus* Bus = nullptr;
  CommitEnhancer Enhancer;
  std::chrono::nanoseconds Timeout{0};  // positive: replaces every operation's own
  // Hooks and the programs the repository's configuration names run only
  // for a trusted workspace (see safe_git.h).
  bool Trusted = false;
  // Sees the arguments of every git run before it starts (tests count runs).
  std::function<void(const std::vector<std::string>& args)> OnRun;

  std::shared_ptr<ActionGate> Gate() const;
  Registry& Registry_() const { return *registry_; }

  // Runs git with the caller's arguments after the option checks below; a
  // non-zero exit gives the output with a CommandError.
  Result<std::string> Git(const Context& ctx, const std::vector<std::string>& args) const;

  // --- status (status.cpp, cache.cpp) ---
  Result<RepoStatus> ProbeLive(const Context& ctx) const;
  Result<RepoStatus> CachedStatus(const Context& ctx) const;
  void InvalidateStatusCache() const;
  Result<std::vector<Branch>> CachedBranches(const Context& ctx, bool remote) const;

  // --- diffs (diff.cpp) ---
  Result<std::string> Diff(const Context& ctx, std::string_view path, bool staged) const;

  // --- index and working tree (index.cpp) ---
  Status StageFile(const Context& ctx, std::string_view path) const;
  Status UnstageFile(const Context& ctx, std::string_view path) const;
  Status UnstageRename(const Context& ctx, std::string_view old_path, std::string_view new_path) const;
  Status StageAll(const Context& ctx) const;
  Status UnstageAll(const Context& ctx) const;
  Status DiscardFile(const Context& ctx, std::string_view path) const;
  Status DiscardRename(const Context& ctx, std::string_view path, std::string_view old_path) const;
  Status ResolveConflict(const Context& ctx, std::string_view path, std::string_view strategy) const;
  Status StageHunk(const Context& ctx, const std::string& patch) const;
  Status UnstageHunk(const Context& ctx, const std::string& patch) const;
  Status DiscardHunk(const Context& ctx, const std::string& patch) const;
  Result<std::string> ShowFileAtHEAD(const Context& ctx, std::string_view path) const;
  Result<std::string> ShowFileAtIndex(const Context& ctx, std::string_view path) const;

  // --- commits (commit.cpp) ---
  Status Commit(const Context& ctx, std::string_view message, bool amend) const;
  Result<std::string> LastCommitMessage(const Context& ctx) const;
  Result<std::string> DraftCommitMessage(const Context& ctx, std::string_view repo) const;

  // --- branches, remotes, sync (branches.cpp) ---
  Result<std::vector<Branch>> Branches(const Context& ctx) const { return CachedBranches(ctx, false); }
  Result<std::vector<Branch>> RemoteBranches(const Context& ctx) const { return CachedBranches(ctx, true); }
  Result<std::vector<Branch>> AllBranches(const Context& ctx) const;
  Status CreateBranch(const Context& ctx, std::string_view name, std::string_view start, bool checkout) const;
  Status DeleteBranch(const Context& ctx, std::string_view name, bool force) const;
  Status Checkout(const Context& ctx, std::string_view ref) const;
  Status CheckoutRemote(const Context& ctx, std::string_view name) const;
  Result<std::vector<Remote>> Remotes(const Context& ctx) const;
  Status Fetch(const Context& ctx) const;
  Status Pull(const Context& ctx) const;
  Status Push(const Context& ctx, bool set_upstream) const;
  Status Merge(const Context& ctx, std::string_view ref) const;
  Status MergeAbort(const Context& ctx) const;
  Status MergeContinue(const Context& ctx) const;
  Status RebaseContinue(const Context& ctx) const;
  Status RebaseAbort(const Context& ctx) const;
  std::string ResolveDefaultBaseBranch(const Context& ctx) const;
  Result<std::string> BaseBranchDiff(const Context& ctx, std::string_view base) const;

  // --- stashes and history (history.cpp) ---
  Result<std::vector<Stash>> Stashes(const Context& ctx) const;
  Result<std::string> StashShow(const Context& ctx, std::string_view name) const;
  Status StashPush(const Context& ctx, const std::string& message, bool include_untracked) const;
  Status StashPop(const Context& ctx, std::string_view name) const;
  Status StashApply(const Context& ctx, std::string_view name) const;
  Status StashDrop(const Context& ctx, std::string_view name) const;
  Result<std::vector<CommitEntry>> Log(const Context& ctx, int64_t limit, int64_t skip) const;
  Result<std::string> CommitDiff(const Context& ctx, std::string_view id) const;
  Status CherryPick(const Context& ctx, std::string_view id) const;
  Status RevertCommit(const Context& ctx, std::string_view id) const;

  // --- worktrees (worktree.cpp) ---
  Result<std::vector<Worktree>> WorktreeList(const Context& ctx) const;
  Result<Worktree> WorktreeAdd(const Context& ctx, std::string_view path, std::string_view branch,
                               bool new_branch) const;
  Status WorktreeRemove(const Context& ctx, std::string_view path, bool force) const;
  Status AbortMergeIfNeeded(const Context& ctx) const;
  Status PromoteWithConflictAbort(const Context& ctx, std::string_view source) const;

  // --- pull requests through gh (pull_requests.cpp) ---
  Result<GHStatus> GetGHStatus(const Context& ctx) const;
  Result<std::vector<PullRequest>> PRList(const Context& ctx) const;
  Result<PullRequest> PRStatus(const Context& ctx, int64_t number) const;
  Result<std::string> PRDiff(const Context& ctx, int64_t number) const;
  Result<PullRequest> PRCreateWithOptions(const Context& ctx, std::string_view title, const std::string& body,
                                          std::string_view base, bool draft) const;
  Result<PullRequest> PRCreate(const Context& ctx, std::string_view title, const std::string& body,
                               std::string_view base) const {
    return PRCreateWithOptions(ctx, title, body, base, false);
  }
  Status PRMerge(const Context& ctx, int64_t number, std::string_view method) const;

  // --- package steps (used across the package's files) ---
  // One run, no interpretation. timeout zero or less: the service's rule.
  Result<RunResult> Raw(const Context& ctx, std::chrono::nanoseconds timeout, const std::string& input,
                        const std::vector<std::string>& args) const;
  // The time a run may take: the service's Timeout when set, else the
  // operation's own (kDefaultTimeout when not positive), cut to the
  // context's deadline (then *by_deadline is set).
  std::chrono::nanoseconds RunTimeout(const Context& ctx, std::chrono::nanoseconds timeout, bool* by_deadline) const;
  // Run and finish: output, or the run's error.
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args,
                          std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0)) const;
  Result<std::string> RunWithStdin(const Context& ctx, const std::string& input,
                                   const std::vector<std::string>& args) const;
  // The action gate around a changing action, then the after-action step.
  Status Locked(const Context& ctx, const std::function<Status()>& action) const;
  Status Note(Status result) const;
  Service At(std::string_view repo) const;
  bool HasHeadCommit(const Context& ctx) const;
  bool RefExists(const Context& ctx, const std::string& ref) const;
  bool PathInHEAD(const Context& ctx, const std::string& path) const;
  bool PathInIndex(const Context& ctx, const std::string& path) const;
  bool HasUpstream(const Context& ctx) const;
  // A caller's repository-relative path, cleaned and checked against links
  // that lead out of the repository.
  Result<std::string> CheckedRel(std::string_view path) const;
  Result<std::string> AbsInRepo(std::string_view rel) const;

 private:
  bool Probe(const Context& ctx, const std::vector<std::string>& args, bool want_output = false) const;
  std::shared_ptr<Registry> registry_;
  mutable std::shared_ptr<ActionGate> gate_;
};

// This process's environment with git's terminal prompts and optional index locks turned off.
std::vector<std::string> ChildEnvironment();

// "%s %s: timed out".
Error TimedOutError(std::string_view tool, const std::vector<std::string>& args);
// Turns a run into output or its error.
Result<std::string> Finish(std::string_view tool, const std::vector<std::string>& args, Result<RunResult> run);

// A run's output dropped: only its error counts.
inline Status Done(const Result<std::string>& r) { return r ? Status{} : Fail(r.error()); }

// --- checks of callers' values ---
// Absolute and lexically clean ("." and ".." resolved, no trailing "/").
std::string Canonical(std::string_view path);
// A repository-relative path: "git: invalid path", "git: path escapes repository".
Result<std::string> CleanRel(std::string_view path);
// Begins with "-" or holds a control character, a blank or DEL.
bool UnsafeGitToken(std::string_view text);
Status ValidateBranch(std::string_view name);
// The raw argument list of Git: a known subcommand first (no aliases, no
// global options) and no option that makes git start another program or
// write outside the repository.
Status CheckGitArgs(const std::vector<std::string>& args);

// --- shared text functions ---
std::vector<std::string> SplitLines(std::string_view text);
bool LessFold(std::string_view a, std::string_view b);

}  // namespace kolu::git
