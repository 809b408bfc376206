/*
 * Runs the source-control panel's git reads and actions, either as background jobs or directly on
 * the caller's thread, and writes their results into the record's public fields. In background
 * mode, RefreshAsync, SpawnTimeout and RunOpt claim the single busy slot under mu_ and hand their
 * work to RunWork. RunWork runs it on the executor under a deadline and posts a GitMail. Post
 * merges that mail into the one-slot mailbox and starts whatever was waiting. On the UI thread,
 * ApplyMail moves the mailbox into the fields through ApplyDirect. SetService bumps the generation
 * so Post drops stale results, and the destructor stops every job and waits for it.
 */
#include "git/source_control.h"

#include "base/text.h"
#include "git/diff.h"
#include "git/safe_git.h"
#include "git/worktree.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"

namespace kolu::git {
namespace {

Error NoRepository() { return Error(i18n::T("git.noRepository")); }

// A non-positive limit falls back to the panel default. For example, a limit of 0 gives a deadline
// of now plus 45 seconds. The stop token lets a cancel or the destructor end the context early.
Context WithDeadline(std::stop_token stop, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) limit = kPanelJobTimeout;
  return Context{std::move(stop), std::chrono::steady_clock::now() + limit};
}

}  // namespace

// Each group is filled from older only when newer lacks it. For example, if older carries only
// status and newer carries only a banner, the result carries both. The one-shot clear and close
// flags are or-ed, so neither side's request is lost.
GitMail MergeMail(GitMail older, GitMail newer) {
  GitMail m = std::move(newer);
  // A single lambda handles every group: it sets the has-flag and runs the moves only when the
  // group is taken, so a group newer already carries is never overwritten.
  auto take = [](bool& flag, bool older_flag, auto&&... moves) {
    if (!flag && older_flag) {
      flag = true;
      (moves(), ...);
    }
  };
  take(m.hasStatus, older.hasStatus, [&] { m.status = std::move(older.status); });
  take(m.hasBanner, older.hasBanner, [&] { m.banner = std::move(older.banner); });
  take(m.hasBranches, older.hasBranches, [&] { m.branches = std::move(older.branches); });
  take(m.hasRemoteBranches, older.hasRemoteBranches, [&] { m.remoteBranches = std::move(older.remoteBranches); });
  take(m.hasStashes, older.hasStashes, [&] { m.stashes = std::move(older.stashes); });
  take(m.hasHistory, older.hasHistory, [&] {
    m.history = std::move(older.history);
    m.appendHistory = older.appendHistory;
  });
  take(m.hasWorktrees, older.hasWorktrees, [&] { m.worktrees = std::move(older.worktrees); });
  take(m.hasPRs, older.hasPRs, [&] { m.prs = std::move(older.prs); });
  take(m.hasActivePR, older.hasActivePR, [&] {
    m.activePR = std::move(older.activePR);
    m.activePRDiff = std::move(older.activePRDiff);
  });
  take(m.hasGH, older.hasGH, [&] { m.gh = older.gh; });
  take(m.hasPRError, older.hasPRError, [&] { m.prError = std::move(older.prError); });
  take(m.hasDiff, older.hasDiff, [&] {
    m.selected = std::move(older.selected);
    m.diffText = std::move(older.diffText);
    m.hunks = std::move(older.hunks);
    m.staged = older.staged;
    m.isFileDiff = older.isFileDiff;
  });
  take(m.hasMessage, older.hasMessage, [&] {
    m.message = std::move(older.message);
    m.messageIfEmpty = older.messageIfEmpty;
  });
  take(m.hasToast, older.hasToast, [&] {
    m.toastKind = std::move(older.toastKind);
    m.toast = std::move(older.toast);
  });
  m.clearWorktree = m.clearWorktree || older.clearWorktree;
  m.untrusted = m.untrusted || older.untrusted;
  m.clearMessage = m.clearMessage || older.clearMessage;
  m.clearStash = m.clearStash || older.clearStash;
  m.closePR = m.closePR || older.closePR;
  m.closeBranch = m.closeBranch || older.closeBranch;
  m.clearBranch = m.clearBranch || older.clearBranch;
  return m;
}

// A missing service or a failed status read ends early, and only the banner is set. The other
// reads are best effort: a failure there leaves that group unset, so the panel keeps its old
// value.
std::pair<GitMail, kolu::Status> Collect(const Context& ctx, const Service* svc, bool disable_prs) {
  GitMail m;
  if (svc == nullptr) return {std::move(m), Fail(NoRepository())};
  auto status = svc->CachedStatus(ctx);
  if (!status) {
    m.hasBanner = true;
    m.banner = status.error().Message();
    return {std::move(m), Fail(status.error())};
  }
  m.status = std::move(*status);
  m.hasStatus = true;
  // A read clears no banner: the error of a failed action stays until the next action or Refresh.
  if (auto local = svc->CachedBranches(ctx, false)) {
    m.branches = std::move(*local);
    m.hasBranches = true;
  } else {
    m.banner = local.error().Message();
  }
  if (auto remote = svc->CachedBranches(ctx, true)) {
    m.remoteBranches = std::move(*remote);
    m.hasRemoteBranches = true;
  }
  if (auto stashes = svc->Stashes(ctx)) {
    m.stashes = std::move(*stashes);
    m.hasStashes = true;
  } else if (m.banner.empty()) {
    m.banner = stashes.error().Message();
  }
  if (auto log = svc->Log(ctx, 25, 0)) {
    m.history = std::move(*log);
    m.hasHistory = true;
  }
  if (auto worktrees = WorktreeManager(*svc).List(ctx)) {
    m.worktrees = std::move(*worktrees);
    m.hasWorktrees = true;
  }
  // hasBanner is set only when some read failed. A fully successful Collect therefore leaves the
  // shown banner untouched.
  m.hasBanner = !m.banner.empty();
  if (!disable_prs) {
    // prError is marked as carried even when it stays empty, so a successful read wipes an earlier
    // pull-request error.
    m.hasGH = true;
    m.hasPRError = true;
    auto gh = svc->GetGHStatus(ctx);
    if (!gh) {
      m.gh = false;
      m.prError = gh.error().Message();
    } else {
      m.gh = gh->Available;
      if (m.gh) {
        // The PR list is marked as carried even if PRList fails, so the panel then shows an empty
        // list next to the error.
        m.hasPRs = true;
        if (auto prs = svc->PRList(ctx)) {
          m.prs = std::move(*prs);
        } else {
          m.prError = prs.error().Message();
        }
      }
    }
  }
  return {std::move(m), {}};
}

// With no executor the record owns a task group. own_tasks_ is declared before executor_, so it
// already exists when executor_ takes its address.
SourceControl::SourceControl(perf::Executor* executor)
    : own_tasks_(executor ? nullptr : std::make_unique<perf::TaskGroup>()),
      executor_(executor ? executor : own_tasks_.get()) {}

// Stopping stop_ fires each job's stop_callback, which ends its context. The wait then lasts until
// every job's Done guard has counted down.
SourceControl::~SourceControl() {
  stop_.request_stop();
  std::unique_lock lock(mu_);
  jobs_done_.wait(lock, [this] { return running_jobs_ == 0; });
}

void SourceControl::RefreshAsync() {
  // Without a redraw hook nothing would ever show a posted mail, so the refresh runs here and now.
  if (!OnInvalidate) {
    Context ctx = WithDeadline(stop_.get_token(), kPanelJobTimeout);
    (void)Refresh(ctx);
    return;
  }
  std::optional<Service> svc;
  uint64_t gen = 0;
  bool disable_prs = false;
  {
    std::lock_guard lock(mu_);
    if (!service_) {
      Banner = i18n::T("git.noRepository");
      return;
    }
    // Only one job runs at a time, so a refresh asked for meanwhile is remembered once and started
    // by Post.
    if (busy_) {
      pending_refresh_ = true;
      return;
    }
    busy_ = true;
    busy_refresh_ = true;
    busy_gen_ = gen_;
    gen = gen_;
    // The service and DisablePRs are snapshotted under the lock so the job never reads fields the
    // UI thread may change.
    svc = service_;
    disable_prs = DisablePRs;
  }
  RunWork(kPanelJobTimeout, std::move(svc), gen,
          [disable_prs](const Context& ctx, const Service& s) { return Collect(ctx, &s, disable_prs); });
}

// Runs and applies on the caller's thread, touching the public fields directly. It is used by the
// direct mode and by RunOpt's direct path.
kolu::Status SourceControl::Refresh(const Context& ctx) {
  std::optional<Service> svc = CurrentService();
  if (!svc) return Fail(NoRepository());
  // Asked for by name: what the tree holds now, not a status cached a moment ago.
  svc->InvalidateStatusCache();
  auto [mail, err] = Collect(ctx, &*svc, DisablePRs);
  ApplyDirect(std::move(mail));
  return err;
}

void SourceControl::RefreshFromPanel() {
  Banner.clear();  // asked for by the user: a fresh look
  if (OnInvalidate) {
    RefreshAsync();
    return;
  }
  Context ctx = WithDeadline(stop_.get_token(), kPanelJobTimeout);
  (void)Refresh(ctx);
}

void SourceControl::SetService(std::optional<Service> service) {
  std::lock_guard lock(mu_);
  // A service without its own enhancer inherits the record's default.
  if (service && !service->Enhancer && DefaultEnhancer) service->Enhancer = DefaultEnhancer;
  service_ = std::move(service);
  // The new generation makes Post drop any running job's mail. Clearing busy_ lets a job start for
  // the new repository while the old one finishes. The old job's Post then resets busy_ only if
  // its generation still matches busy_gen_.
  ++gen_;
  busy_ = false;
  pending_refresh_ = false;
  pending_action_.reset();
  mail_.reset();
}

std::optional<Service> SourceControl::CurrentService() const {
  std::lock_guard lock(mu_);
  return service_;
}

bool SourceControl::IsBusy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

bool SourceControl::IsActing() const {
  std::lock_guard lock(mu_);
  // A request already waits behind the read: the next one would be dropped.
  return busy_ && (!busy_refresh_ || pending_action_.has_value());
}

void SourceControl::SpawnTimeout(std::chrono::nanoseconds limit, JobWork work, bool read) {
  if (!work) return;
  std::optional<Service> svc;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (busy_) {
      // A request is queued only behind a read, and only if none is already waiting. Behind an
      // action, or behind an occupied queue, it is silently dropped.
      if (busy_refresh_ && !pending_action_) pending_action_ = PendingAction{limit, std::move(work), read};
      return;
    }
    busy_ = true;
    busy_refresh_ = read;
    busy_gen_ = gen_;
    gen = gen_;
    svc = service_;
  }
  RunWork(limit, std::move(svc), gen, std::move(work));
}

void SourceControl::CancelJob() {
  std::lock_guard lock(mu_);
  if (busy_ && job_stop_) job_stop_->request_stop();
}

// running_jobs_ is counted before the job is scheduled, so the destructor also waits for jobs not
// yet started. job_stop_ is replaced, so CancelJob always targets the newest job.
void SourceControl::RunWork(std::chrono::nanoseconds limit, std::optional<Service> svc, uint64_t gen, JobWork work) {
  auto job_stop = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(mu_);
    ++running_jobs_;
    job_stop_ = job_stop;
  }
  auto job = [this, limit, svc = std::move(svc), gen, work = std::move(work), job_stop] {
    // The guard decrements the count on every way out of the lambda, including an exception from
    // work.
    struct Done {
      SourceControl* self;
      ~Done() {
        std::lock_guard lock(self->mu_);
        if (--self->running_jobs_ == 0) self->jobs_done_.notify_all();
      }
    } done{this};
    // The record's own stop (its destructor) ends the job too.
    std::stop_callback closing(stop_.get_token(), [job_stop] { job_stop->request_stop(); });
    const Context ctx = WithDeadline(job_stop->get_token(), limit);
    GitMail mail;
    kolu::Status err;
    if (!svc) {
      err = Fail(NoRepository());
    } else {
      std::tie(mail, err) = work(ctx, *svc);
    }
    // A job the user cancelled is no failure to report.
    if (!err && job_stop->stop_requested() && err.error().Is(base::kCanceled)) err = {};
    // A failure becomes both banner and error toast. A cancelled job reaches here with err already
    // cleared and posts an empty mail, so the panel keeps what it showed.
    if (!err) {
      mail.hasBanner = true;
      mail.banner = err.error().Message();
      mail.hasToast = true;
      mail.toastKind = "error";
      mail.toast = err.error().Message();
      mail.untrusted = err.error().Is(kUntrusted);
    }
    Post(gen, std::move(mail));
  };
  perf::GoSafe(*executor_, "git.panel.job", nullptr, std::move(job));
}

// The callbacks are copied under the lock and called after it is released. The callbacks may call
// back into RefreshAsync, which locks the same non-recursive mutex.
void SourceControl::Post(uint64_t gen, GitMail mail) {
  std::function<void()> invalidate;
  std::function<void(const RepoStatus&)> status_updated;
  std::optional<RepoStatus> status;
  bool refresh = false;
  std::optional<PendingAction> action;
  std::optional<Service> next;
  {
    std::lock_guard lock(mu_);
    invalidate = OnInvalidate;
    if (gen != gen_) {
      // Started for a repository the panel has left: dropped.
      if (gen == busy_gen_) busy_ = false;
    } else {
      // Only the job that owns the busy slot hands it on. A post from an older job of the same
      // generation merges its mail but leaves the slot alone.
      if (gen == busy_gen_) {
        refresh = std::exchange(pending_refresh_, false);
        action = std::exchange(pending_action_, std::nullopt);
        // The waiting request takes the slot here, under the lock: freed even for a moment, a
        // click could take it first and the request that waited would be dropped.
        busy_ = action.has_value();
        if (action) {
          busy_refresh_ = action->read;
          next = service_;
        }
      }
      // Mail not yet applied is merged rather than replaced, so an earlier job's groups survive
      // until the next frame.
      mail_ = mail_ ? MergeMail(std::move(*mail_), std::move(mail)) : std::move(mail);
      if (mail_->hasStatus) status = mail_->status;
      status_updated = OnStatusUpdated;
    }
  }
  if (status && status_updated) status_updated(*status);
  if (invalidate) invalidate();
  // The waiting action first; a pending refresh then runs after it.
  if (action) RunWork(action->limit, std::move(next), gen, std::move(action->work));
  if (refresh) RefreshAsync();
}

void SourceControl::ApplyMail() {
  std::optional<GitMail> mail;
  {
    std::lock_guard lock(mu_);
    // The mailbox is emptied under the lock and applied outside it, so jobs can post again while
    // the fields are written.
    mail.swap(mail_);
  }
  if (!mail) return;
  // These are read before the mail is moved away. OnDiff fires after the fields are set, so its
  // handler sees the new diff.
  const bool file_diff = mail->hasDiff && mail->isFileDiff;
  const std::string selected = mail->selected;
  const bool staged = mail->staged;
  ApplyDirect(std::move(*mail));
  if (file_diff && OnDiff) OnDiff(selected, staged);
}

void SourceControl::ApplyDirect(GitMail m) {
  if (m.hasStatus) Status = std::move(m.status);
  if (m.hasBanner) Banner = std::move(m.banner);
  if (m.hasBranches) Branches = std::move(m.branches);
  if (m.hasRemoteBranches) RemoteBranches = std::move(m.remoteBranches);
  if (m.hasStashes) Stashes = std::move(m.stashes);
  if (m.hasHistory) {
    // Appending is how later history pages extend the list; otherwise the first page replaces it.
    if (m.appendHistory) {
      History.insert(History.end(), std::make_move_iterator(m.history.begin()),
                     std::make_move_iterator(m.history.end()));
    } else {
      History = std::move(m.history);
    }
  }
  if (m.hasWorktrees) Worktrees = std::move(m.worktrees);
  if (m.clearWorktree) NewWorktreeKey.clear();
  if (m.hasPRs) PRs = std::move(m.prs);
  if (m.hasActivePR) {
    ActivePR = std::move(m.activePR);
    ActivePRDiff = std::move(m.activePRDiff);
    ActivePRHunks = ParseUnifiedDiffHunks(ActivePRDiff);
  }
  if (m.hasGH) GHAvailable = m.gh;
  if (m.hasPRError) PRError = std::move(m.prError);
  if (m.hasDiff) {
    Selected = std::move(m.selected);
    SelectedStaged = m.staged;
    SelectedIsFile = m.isFileDiff;
    DiffText = std::move(m.diffText);
    Hunks = std::move(m.hunks);
  }
  if (m.clearMessage) Message.clear();
  // A message marked messageIfEmpty lands only while amending into a blank composer. Any other
  // message always replaces the composer text.
  if (m.hasMessage && (!m.messageIfEmpty || (Amend && base::IsBlank(Message)))) Message = std::move(m.message);
  if (m.clearStash) StashNote.clear();
  if (m.closePR) {
    PROpen = false;
    PRTitle.clear();
    PRBody.clear();
    PRBase.clear();
    PRDraft = false;
  }
  if (m.closeBranch) BranchOpen = false;
  if (m.clearBranch) NewBranch.clear();
  if (m.hasToast && OnToast && !m.toast.empty()) OnToast(m.toastKind, m.toast);
  if (m.untrusted && OnUntrusted) OnUntrusted();
}

void SourceControl::ApplyOpts(GitMail& mail, const RunOpts& opts) const {
  mail.clearStash = mail.clearStash || opts.clearStash;
  mail.closePR = mail.closePR || opts.closePR;
  mail.closeBranch = mail.closeBranch || opts.closeBranch;
  mail.clearBranch = mail.clearBranch || opts.clearBranch;
  mail.clearMessage = mail.clearMessage || opts.clearMsg;
  mail.clearWorktree = mail.clearWorktree || opts.clearWorktree;
}

void SourceControl::RunOpt(std::chrono::nanoseconds limit, RepoOp op, std::string success, RunOpts opts) {
  std::optional<Service> svc;
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    svc = service_;
    // Only a running action blocks here. While a refresh runs, SpawnTimeout queues the action
    // instead.
    busy = busy_ && !busy_refresh_;
  }
  if (!svc) {
    Banner = i18n::T("git.noRepository");
    if (OnToast) OnToast("error", Banner);
    return;
  }
  if (busy || !op) return;
  if (OnInvalidate) {
    const bool disable_prs = DisablePRs;
    SpawnTimeout(limit,
                 [this, op = std::move(op), success = std::move(success), opts = std::move(opts), disable_prs](
                     const Context& ctx, const Service& s) -> std::pair<GitMail, kolu::Status> {
                   const kolu::Status st = op(ctx, s);
                   // A stopped job reads nothing more.
                   if (!st && !ctx.Ended()) return {GitMail{}, st};
                   // Success or failure, the panel shows the repository as the action left it.
                   auto [mail, err] = Collect(ctx, &s, disable_prs);
                   if (!st) return {std::move(mail), st};
                   // err is truthy when the refresh succeeded. Only then are the banner cleared,
                   // the options applied and the success toast set. A failed refresh returns its
                   // error, which RunWork turns into banner and toast.
                   if (err) {
                     mail.hasBanner = true;
                     mail.banner.clear();
                     ApplyOpts(mail, opts);
                     if (!success.empty()) {
                       mail.hasToast = true;
                       mail.toastKind = "success";
                       mail.toast = success;
                     }
                   }
                   return {std::move(mail), err};
                 });
    return;
  }
  Context ctx = WithDeadline(stop_.get_token(), limit);
  if (kolu::Status st = op(ctx, *svc); !st) {
    (void)Refresh(ctx);
    Banner = st.error().Message();
    if (OnToast) OnToast("error", Banner);
    if (st.error().Is(kUntrusted) && OnUntrusted) OnUntrusted();
    return;
  }
  // Cleared before the refresh, so a failing read can still set its own banner.
  Banner.clear();
  (void)Refresh(ctx);
  if (opts.clearStash) StashNote.clear();
  if (opts.closePR) PROpen = false;  // the form keeps its texts here
  if (opts.closeBranch) BranchOpen = false;
  if (opts.clearBranch) NewBranch.clear();
  if (opts.clearMsg) Message.clear();
  if (opts.clearWorktree) NewWorktreeKey.clear();
  if (!success.empty() && OnToast) OnToast("success", success);
}

}  // namespace kolu::git
