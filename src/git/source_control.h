#pragma once
// The source-control panel's record and its job model. The panel never waits
// for git or gh on the UI thread: a refresh or an action runs as one
// background job under a time limit, fills a GitMail and posts it into a
// one-slot mailbox that the UI thread applies at the start of the next frame.
// One job at a time: a refresh asked for meanwhile runs once the job ends,
// any other request is dropped. A generation counter ties a job to the
// repository it started for, so results for a repository the panel has left
// are thrown away. Without OnInvalidate (nothing could redraw the panel)
// everything runs on the caller's thread instead.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "git/records.h"
#include "git/service.h"

namespace kolu::perf {
class Executor;
class TaskGroup;
}  // namespace kolu::perf

namespace kolu::git {

inline constexpr auto kPanelJobTimeout = std::chrono::seconds(45);

// One job's result. Each group carries a has-flag; a group whose flag is
// false leaves that part of the panel as it is.
struct GitMail {
  RepoStatus status;
  bool hasStatus = false;
  std::string banner;
  bool hasBanner = false;
  std::vector<Branch> branches;
  bool hasBranches = false;
  std::vector<Branch> remoteBranches;
  bool hasRemoteBranches = false;
  std::vector<Stash> stashes;
  bool hasStashes = false;
  std::vector<CommitEntry> history;
  bool hasHistory = false;
  bool appendHistory = false;
  std::vector<Worktree> worktrees;
  bool hasWorktrees = false;
  bool clearWorktree = false;
  std::vector<PullRequest> prs;
  bool hasPRs = false;
  bool gh = false;
  bool hasGH = false;
  std::string prError;
  bool hasPRError = false;
  std::optional<PullRequest> activePR;
  std::string activePRDiff;
  bool hasActivePR = false;
  std::string selected;
  std::string diffText;
  std::vector<DiffHunk> hunks;
  bool hasDiff = false;
  bool staged = false;
  bool isFileDiff = false;
  bool clearMessage = false;
  std::string message;
  bool hasMessage = false;
  std::string toastKind;  // "error" or "success"
  std::string toast;
  bool hasToast = false;
  bool clearStash = false;
  bool closePR = false;
  bool closeBranch = false;
  bool clearBranch = false;
  bool messageIfEmpty = false;
  bool untrusted = false;  // the job was refused until the workspace is trusted
};

// Of two results not yet applied the newer wins every group it carries;
// nothing else either carries is lost, and the one-shot clears are or-ed.
GitMail MergeMail(GitMail older, GitMail newer);

// What a successful action clears besides refreshing.
struct RunOpts {
  std::string toast;  // the success text; empty for none
  bool clearStash = false;
  bool closePR = false;
  bool closeBranch = false;
  bool clearBranch = false;
  bool clearMsg = false;
  bool clearWorktree = false;
};

// A job's work: runs on the job's task with its deadline.
using JobWork = std::function<std::pair<GitMail, kolu::Status>(const Context&, const Service&)>;
// A repository operation that runRepoOp follows with a full refresh.
using RepoOp = std::function<kolu::Status(const Context&, const Service&)>;

// The refresh work: status, branches, stashes, the first history page,
// worktrees and, unless switched off, pull requests.
std::pair<GitMail, kolu::Status> Collect(const Context& ctx, const Service* svc, bool disable_prs);

class SourceControl {
 public:
  // Jobs run on executor (tasks of the record's own when null); the
  // record's destructor stops its running jobs and waits for them.
  explicit SourceControl(perf::Executor* executor = nullptr);
  ~SourceControl();
  SourceControl(const SourceControl&) = delete;
  SourceControl& operator=(const SourceControl&) = delete;

  // --- what the wiring sets and the panel draws (UI thread) ---
  bool Dark = false;
  RepoStatus Status;
  std::string Message;
  bool Amend = false;
  bool Tree = false;
  std::string StashNote;
  bool IncludeUntracked = false;
  std::vector<Branch> Branches;
  std::vector<Branch> RemoteBranches;
  std::vector<Stash> Stashes;
  std::vector<CommitEntry> History;
  std::vector<Worktree> Worktrees;
  std::string NewWorktreeKey;
  std::vector<PullRequest> PRs;
  std::optional<PullRequest> ActivePR;
  std::string ActivePRDiff;
  std::vector<DiffHunk> ActivePRHunks;  // parsed from ActivePRDiff once, when it is applied
  int PRMergeMethod = 0;                // 0 merge, 1 squash, 2 rebase
  bool GHAvailable = false;
  bool DisablePRs = false;
  std::string PRError;
  std::string Banner;
  bool BranchOpen = false;
  std::string BranchFilter;
  std::string NewBranch;
  std::map<std::string, bool> HiddenSections;
  std::map<std::string, bool> CollapsedFolders;  // "<section>\0<folder path>"
  std::string Selected;
  bool SelectedStaged = false;
  bool SelectedIsFile = false;
  std::string DiffText;
  std::vector<DiffHunk> Hunks;
  std::function<void(const std::string& path, bool staged)> OnDiff;
  std::function<void(const std::string& folder)> OnOpenWorkspace;
  CommitEnhancer DefaultEnhancer;
  std::string PaletteName;
  // Its presence selects the background mode.
  std::function<void()> OnInvalidate;
  std::function<void(const RepoStatus&)> OnStatusUpdated;
  std::function<void(const std::string& kind, const std::string& text)> OnToast;
  std::function<void(const std::string& url)> OnOpenURL;
  // An operation was refused until the workspace is trusted (UI thread): the place to offer the trust.
  std::function<void()> OnUntrusted;
  // Copy Hash of a history row; absent: nothing is copied.
  std::function<void(const std::string& text)> OnCopyText;

  // --- the panel's own state: dialogs, the merge input, the pull-request form ---
  bool DiscardOpen = false;
  std::string DiscardPath;
  bool DiscardUntracked = false;
  bool DiscardAllOpen = false;
  bool DropOpen = false;
  std::string DropRef;
  bool AbortOpen = false;
  bool AbortRebaseOpen = false;
  bool MergeOpen = false;
  bool MergePROpen = false;
  int64_t MergePRNumber = 0;
  bool StageCommitOpen = false;
  bool DeleteBranchOpen = false;
  std::string DeleteBranchName;
  bool RemoveWTOpen = false;
  std::string RemoveWTPath;
  std::string MergeRef;
  // The history row whose context menu is open.
  bool CommitMenuOpen = false;
  std::string CommitMenuHash;
  bool PROpen = false;
  std::string PRTitle;
  std::string PRBody;
  std::string PRBase;
  bool PRDraft = false;

  // --- the job model ---
  // Any thread. A refresh while a job runs is remembered and runs after it.
  void RefreshAsync();
  // On the caller's thread; applies what it read and answers collect's error.
  kolu::Status Refresh(const Context& ctx);
  // The panel's refresh button (UI thread).
  void RefreshFromPanel();
  // Points the panel at another repository (or none): a new generation, no
  // job running, no pending refresh, no waiting mail. Starts no refresh.
  void SetService(std::optional<Service> service);
  std::optional<Service> CurrentService() const;
  // A job runs (a refresh or an action).
  bool IsBusy() const;
  // An action's job runs, or a request already waits behind a read: further
  // actions are dropped. An action asked for while only a refresh runs waits
  // for it instead (one at most), so a refresh started in the background
  // never swallows a click.
  bool IsActing() const;
  // Stops the running job's git or gh program; the job ends without an
  // error banner, and the panel keeps what it showed.
  void CancelJob();
  // A job that produces its own result; dropped while an action runs, and waiting (one at most)
  // behind a read. A read (a diff load) changes nothing, so the panel's actions stay enabled while
  // it runs.
  void SpawnTimeout(std::chrono::nanoseconds limit, JobWork work, bool read = false);
  // A repository operation and then a full refresh; on success the options
  // are applied and the success toast shown.
  void RunOpt(std::chrono::nanoseconds limit, RepoOp op, std::string success, RunOpts opts);
  // --- the panel's actions (UI thread; panel_actions.cpp) ---
  // Commits what is staged (or amends); with only unstaged or untracked
  // changes it opens the stage-all-and-commit dialog instead.
  void Commit();
  void CommitNow(bool stage_all);
  // The last commit's message into a blank composer while amending.
  void PreloadLastCommit();
  void Draft();
  void DiscardNow(const std::string& path);
  void DiscardAllNow();
  void Merge();
  void MergeAbort();
  void PRCreate();
  void InspectPR(int64_t number);
  void OpenDiff(const std::string& path, bool staged);
  void OpenCommitDiff(const std::string& id);
  void OpenStashDiff(const std::string& name);
  void LoadMoreHistory();
  // action: "stage", "unstage" or "discard".
  void ApplyHunkAction(int64_t index, const std::string& action);
  void StageFile(const std::string& path);
  void UnstageFile(const std::string& path, const std::string& old_path);
  void ResolveConflict(const std::string& path, const std::string& strategy);
  void StageAll();
  void UnstageAll();

  // Start of every frame (UI thread).
  void ApplyMail();
  // Writes a job result into the record (UI thread, or the direct mode).
  void ApplyDirect(GitMail mail);

 private:
  void RunWork(std::chrono::nanoseconds limit, std::optional<Service> svc, uint64_t gen, JobWork work);
  void Post(uint64_t gen, GitMail mail);
  void ApplyOpts(GitMail& mail, const RunOpts& opts) const;
  // Shows an error as banner and error toast (no toast for an empty text).
  void ShowError(const std::string& text);
  // The hunk action's reloaded file diff, put into the waiting mail.
  void MailFileDiff(const std::string& path, bool staged, std::string diff);
  // A diff job (file, commit or stash) in either mode.
  using DiffLoad = std::function<Result<std::string>(const Context&, const Service&)>;
  // direct_done runs after a direct-mode load with the diff text.
  void LoadDiff(DiffLoad load, std::string selected, bool staged, bool is_file, bool toast_errors,
                std::function<void(const std::string& diff)> direct_done);

  std::unique_ptr<perf::TaskGroup> own_tasks_;
  perf::Executor* executor_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable jobs_done_;
  int running_jobs_ = 0;
  std::shared_ptr<std::stop_source> job_stop_;  // the current job's
  std::optional<Service> service_;
  uint64_t gen_ = 0;
  uint64_t busy_gen_ = 0;
  bool busy_ = false;
  bool busy_refresh_ = false;  // the running job only reads: a refresh or a diff load
  bool pending_refresh_ = false;
  struct PendingAction {
    std::chrono::nanoseconds limit;
    JobWork work;
    bool read = false;
  };
  std::optional<PendingAction> pending_action_;
  std::optional<GitMail> mail_;
};

}  // namespace kolu::git
