// The source-control panel's actions. Each copies what it needs from the
// record when it is called and runs as a job of the job model; without
// OnInvalidate they run on the caller's thread.

#include <set>

#include "base/text.h"
#include "git/diff.h"
#include "git/source_control.h"
#include "i18n/i18n.h"

namespace kolu::git {
namespace {

// Merge and pull-request creation get this 120-second limit; the other actions use
// kPanelJobTimeout.
constexpr auto kLongActionTimeout = std::chrono::seconds(120);

// Builds the deadline context used when an action runs directly on the caller's thread.
Context Deadline(std::chrono::nanoseconds limit) { return Context{{}, std::chrono::steady_clock::now() + limit}; }

// Removes any run of trailing '\n' and '\r', so "fix\r\n\n" becomes "fix".
std::string WithoutTrailingBreaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Ids of eight or more characters are cut to seven, so "0123456789" gives "0123456"; shorter ids
// are returned whole.
std::string ShortID(const std::string& id) { return id.size() >= 8 ? id.substr(0, 7) : id; }

}  // namespace

// Banner is always set, even to empty text; the toast fires only when OnToast is set and the text
// is non-empty.
void SourceControl::ShowError(const std::string& text) {
  Banner = text;
  if (OnToast && !text.empty()) OnToast("error", text);
}

// A blank message is allowed only when amending. Staged changes or amend commit at once; with only
// unstaged or untracked changes StageCommitOpen is set instead of committing, and with no changes
// at all an error is shown.
void SourceControl::Commit() {
  if (IsActing()) return;
  if (base::IsBlank(Message) && !Amend) {
    ShowError(i18n::T("git.commitEmpty"));
    return;
  }
  if (!Status.Staged.empty() || Amend) {
    CommitNow(false);
  } else if (!Status.Unstaged.empty() || !Status.Untracked.empty()) {
    StageCommitOpen = true;
  } else {
    ShowError(i18n::T("git.nothingToCommit"));
  }
}

// stage_all makes the job run StageAll first; a staging failure is returned and no commit is
// attempted. Message and Amend are copied into the lambda at this call.
void SourceControl::CommitNow(bool stage_all) {
  RunOpts opts;
  opts.clearMsg = true;
  RunOpt(
      kPanelJobTimeout,
      [message = Message, amend = Amend, stage_all](const Context& ctx, const Service& s) -> kolu::Status {
        if (stage_all) {
          if (kolu::Status st = s.StageAll(ctx); !st) return st;
        }
        return s.Commit(ctx, message, amend);
      },
      i18n::T("git.toast.commit"), opts);
}

// Does nothing unless amending with a blank message.
void SourceControl::PreloadLastCommit() {
  if (!Amend || !base::IsBlank(Message)) return;
  if (OnInvalidate) {
    SpawnTimeout(kPanelJobTimeout, [](const Context& ctx, const Service& s) -> std::pair<GitMail, kolu::Status> {
      auto last = s.LastCommitMessage(ctx);
      if (!last) return {GitMail{}, Fail(last.error())};
      GitMail m;
      m.hasMessage = true;
      // messageIfEmpty is set on the mail alongside the message itself.
      m.messageIfEmpty = true;
      m.message = WithoutTrailingBreaks(std::move(*last));
      return {std::move(m), {}};
    });
    return;
  }
  std::optional<Service> svc = CurrentService();
  if (!svc) {
    ShowError(i18n::T("git.noRepository"));
    return;
  }
  auto last = svc->LastCommitMessage(Deadline(kPanelJobTimeout));
  if (!last) {
    ShowError(last.error().Message());
  } else if (Amend && base::IsBlank(Message)) {
    // The direct path overwrites Message only while Amend is still set and Message is still blank.
    Message = WithoutTrailingBreaks(std::move(*last));
  }
}

void SourceControl::Draft() {
  std::optional<Service> svc = CurrentService();
  if (!svc) {
    Banner = i18n::T("git.noRepository");
    return;
  }
  // The service check runs before either path, so a missing repository sets Banner without a toast
  // and spawns nothing.
  if (OnInvalidate) {
    SpawnTimeout(
        kPanelJobTimeout,
        [enhancer = DefaultEnhancer](const Context& ctx, const Service& s) -> std::pair<GitMail, kolu::Status> {
          Service svc = s;
          // The job works on a copy of the service and fills in DefaultEnhancer only when the copy
          // has no Enhancer of its own; the direct path does the same on its optional copy.
          if (!svc.Enhancer && enhancer) svc.Enhancer = enhancer;
          auto draft = svc.DraftCommitMessage(ctx, svc.Repo);
          if (!draft) return {GitMail{}, Fail(draft.error())};
          GitMail m;
          m.hasMessage = true;
          m.message = std::move(*draft);
          m.hasBanner = true;
          return {std::move(m), {}};
        });
    return;
  }
  if (!svc->Enhancer && DefaultEnhancer) svc->Enhancer = DefaultEnhancer;
  auto draft = svc->DraftCommitMessage(Deadline(kPanelJobTimeout), svc->Repo);
  if (!draft) {
    Banner = draft.error().Message();
    return;
  }
  // On success the draft replaces Message and the banner is cleared.
  Message = std::move(*draft);
  Banner.clear();
}

// Searches Unstaged, then Staged, for the first entry with this path and a non-empty OriginalPath;
// a match is discarded as a rename, anything else as a single file.
void SourceControl::DiscardNow(const std::string& path) {
  std::string old_path;
  for (const auto* list : {&Status.Unstaged, &Status.Staged}) {
    for (const auto& f : *list) {
      if (f.Path == path && !f.OriginalPath.empty()) {
        old_path = f.OriginalPath;
        break;
      }
    }
    if (!old_path.empty()) break;
  }
  RunOpt(kPanelJobTimeout,
         [path, old_path](const Context& ctx, const Service& s) {
           return old_path.empty() ? s.DiscardFile(ctx, path) : s.DiscardRename(ctx, path, old_path);
         },
         "", {});
}

// Paths are gathered from all four lists at call time; a file listed twice, such as staged and
// unstaged at once, is discarded only once thanks to the set.
void SourceControl::DiscardAllNow() {
  std::vector<std::string> paths;
  for (const auto* list : {&Status.Staged, &Status.Unstaged, &Status.Untracked, &Status.Conflicts}) {
    for (const auto& f : *list) paths.push_back(f.Path);
  }
  RunOpt(kPanelJobTimeout,
         [paths = std::move(paths)](const Context& ctx, const Service& s) -> kolu::Status {
           // Every file gets its turn; the first failure names its file.
           std::set<std::string> done;
           kolu::Status first;
           for (const auto& p : paths) {
             if (!done.insert(p).second) continue;
             // first stays a success until the first failure, so later failures are not recorded
             // while the loop still tries every remaining path.
             if (kolu::Status st = s.DiscardFile(ctx, p); !st && first)
               first = Fail(base::Quote(p) + ": " + st.error().Message(), st.error().Code());
           }
           return first;
         },
         "", {});
}

void SourceControl::Merge() {
  // MergeRef is trimmed and copied at call time.
  RunOpt(kLongActionTimeout,
         [ref = base::TrimSpaceCopy(MergeRef)](const Context& ctx, const Service& s) { return s.Merge(ctx, ref); },
         i18n::T("git.toast.merge"), {});
}

void SourceControl::MergeAbort() {
  RunOpt(kPanelJobTimeout, [](const Context& ctx, const Service& s) { return s.MergeAbort(ctx); }, "", {});
}

void SourceControl::PRCreate() {
  RunOpts opts;
  opts.closePR = true;
  RunOpt(
      kLongActionTimeout,
      [title = PRTitle, body = PRBody, base = PRBase, draft = PRDraft](const Context& ctx,
                                                                       const Service& s) -> kolu::Status {
        auto created = s.PRCreateWithOptions(ctx, title, body, base, draft);
        return created ? kolu::Status{} : Fail(created.error());
      },
      i18n::T("git.toast.pr"), opts);
}

// A missing repository or a number at or below zero returns without doing anything.
void SourceControl::InspectPR(int64_t number) {
  std::optional<Service> svc = CurrentService();
  if (!svc || number <= 0) return;
  auto work = [number](const Context& ctx, const Service& s) -> std::pair<GitMail, kolu::Status> {
    auto pr = s.PRStatus(ctx, number);
    if (!pr) return {GitMail{}, Fail(pr.error())};
    GitMail m;
    m.hasActivePR = true;
    m.activePR = std::move(*pr);
    // A failed diff is not an error: the PR status is still delivered, just without activePRDiff.
    if (auto diff = s.PRDiff(ctx, number)) m.activePRDiff = std::move(*diff);
    return {std::move(m), {}};
  };
  if (OnInvalidate) {
    SpawnTimeout(kPanelJobTimeout, std::move(work), /*read=*/true);
    return;
  }
  // The direct path runs the same work with a fresh deadline and applies the mail at once.
  auto [mail, err] = work(Deadline(kPanelJobTimeout), *svc);
  if (!err) {
    ShowError(err.error().Message());
    return;
  }
  ApplyDirect(std::move(mail));
}

// selected, staged and is_file label the mail; on the direct path toast_errors chooses between
// ShowError and setting Banner alone, and direct_done runs only there.
void SourceControl::LoadDiff(DiffLoad load, std::string selected, bool staged, bool is_file, bool toast_errors,
                             std::function<void(const std::string& diff)> direct_done) {
  std::optional<Service> svc = CurrentService();
  if (!svc) return;
  auto work = [load = std::move(load), selected, staged, is_file](
                  const Context& ctx, const Service& s) -> std::pair<GitMail, kolu::Status> {
    auto diff = load(ctx, s);
    if (!diff) return {GitMail{}, Fail(diff.error())};
    GitMail m;
    m.hasBanner = true;
    m.hasDiff = true;
    m.selected = selected;
    m.staged = staged;
    m.isFileDiff = is_file;
    m.hunks = ParseUnifiedDiffHunks(*diff);
    m.diffText = std::move(*diff);
    return {std::move(m), {}};
  };
  if (OnInvalidate) {
    SpawnTimeout(kPanelJobTimeout, std::move(work), /*read=*/true);
    return;
  }
  auto [mail, err] = work(Deadline(kPanelJobTimeout), *svc);
  if (!err) {
    if (toast_errors) {
      ShowError(err.error().Message());
    } else {
      Banner = err.error().Message();
    }
    return;
  }
  // The diff text is copied before mail is moved into ApplyDirect, so direct_done still receives
  // it.
  const std::string diff_text = mail.diffText;
  ApplyDirect(std::move(mail));
  if (direct_done) direct_done(diff_text);
}

// File diffs report errors through Banner only; OnDiff fires only on the direct path, after the
// diff has been applied.
void SourceControl::OpenDiff(const std::string& path, bool staged) {
  LoadDiff([path, staged](const Context& ctx, const Service& s) { return s.Diff(ctx, path, staged); }, path, staged,
           true, false,
           [this, path, staged](const std::string&) {
             if (OnDiff) OnDiff(path, staged);
           });
}

void SourceControl::OpenCommitDiff(const std::string& id) {
  // Blank ids are ignored; otherwise the commit diff is labelled with ShortID and its errors are
  // toasted.
  if (base::IsBlank(id)) return;
  LoadDiff([id](const Context& ctx, const Service& s) { return s.CommitDiff(ctx, id); }, ShortID(id), false, false,
           true, nullptr);
}

void SourceControl::OpenStashDiff(const std::string& name) {
  if (base::IsBlank(name)) return;
  LoadDiff([name](const Context& ctx, const Service& s) { return s.StashShow(ctx, name); }, name, false, false, true,
           nullptr);
}

void SourceControl::LoadMoreHistory() {
  std::optional<Service> svc = CurrentService();
  if (!svc) return;
  // The next page skips as many entries as History already holds: with 50 loaded, git log runs
  // with --skip=50 and -n25.
  const auto skip = static_cast<int64_t>(History.size());
  if (OnInvalidate) {
    SpawnTimeout(
        kPanelJobTimeout,
        [skip](const Context& ctx, const Service& s) -> std::pair<GitMail, kolu::Status> {
          auto page = s.Log(ctx, 25, skip);
          if (!page) return {GitMail{}, Fail(page.error())};
          GitMail m;
          m.hasHistory = true;
          m.appendHistory = true;
          m.history = std::move(*page);
          return {std::move(m), {}};
        },
        /*read=*/true);
    return;
  }
  // On the direct path a failed page is ignored and History stays as it was.
  if (auto page = svc->Log(Deadline(kPanelJobTimeout), 25, skip)) {
    History.insert(History.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
  }
}

// Merges into any pending mail under mu_, overwriting only its diff fields, so other fields
// already mailed survive until the mail is taken.
void SourceControl::MailFileDiff(const std::string& path, bool staged, std::string diff) {
  std::lock_guard lock(mu_);
  if (!mail_) mail_.emplace();
  mail_->hasDiff = true;
  mail_->selected = path;
  mail_->staged = staged;
  mail_->isFileDiff = true;
  mail_->hunks = ParseUnifiedDiffHunks(diff);
  mail_->diffText = std::move(diff);
}

void SourceControl::ApplyHunkAction(int64_t index, const std::string& action) {
  // Discarding the hunk of an untracked file deletes the file: the same question as its ↩ first.
  if (action == "discard" && SelectedIsFile && !SelectedStaged) {
    // A match only opens the discard question with DiscardUntracked set; no patch is built or
    // applied.
    for (const auto& u : Status.Untracked) {
      if (u.Path != Selected) continue;
      DiscardPath = Selected;
      DiscardUntracked = true;
      DiscardOpen = true;
      return;
    }
  }
  // The patch is cut from the DiffText currently shown, using the hunk index.
  auto patch = BuildHunkPatch(DiffText, index);
  if (!patch) {
    ShowError(patch.error().Message());
    return;
  }
  const bool direct = !OnInvalidate;
  RunOpt(kPanelJobTimeout,
         [this, patch = std::move(*patch), action, path = Selected, staged = SelectedStaged, direct](
             const Context& ctx, const Service& s) -> kolu::Status {
           // An action other than stage, unstage or discard leaves st a success, so the diff is
           // still refreshed.
           kolu::Status st;
           if (action == "stage") {
             st = s.StageHunk(ctx, patch);
           } else if (action == "unstage") {
             st = s.UnstageHunk(ctx, patch);
           } else if (action == "discard") {
             st = s.DiscardHunk(ctx, patch);
           }
           if (!st) return st;
           // After a successful change the selected path is diffed again, and a failed refresh is
           // ignored; on the direct path Hunks and DiffText are updated in place as well as
           // mailed.
           if (!path.empty()) {
             if (auto diff = s.Diff(ctx, path, staged)) {
               if (direct) {
                 Hunks = ParseUnifiedDiffHunks(*diff);
                 DiffText = *diff;
               }
               MailFileDiff(path, staged, std::move(*diff));
             }
           }
           return {};
         },
         "", {});
}

void SourceControl::StageFile(const std::string& path) {
  RunOpt(kPanelJobTimeout, [path](const Context& ctx, const Service& s) { return s.StageFile(ctx, path); }, "", {});
}

void SourceControl::UnstageFile(const std::string& path, const std::string& old_path) {
  RunOpt(kPanelJobTimeout,
         [path, old_path](const Context& ctx, const Service& s) {
           // UnstageRename takes the old path first, then the new one.
           return old_path.empty() ? s.UnstageFile(ctx, path) : s.UnstageRename(ctx, old_path, path);
         },
         "", {});
}

void SourceControl::ResolveConflict(const std::string& path, const std::string& strategy) {
  RunOpt(kPanelJobTimeout,
         [path, strategy](const Context& ctx, const Service& s) { return s.ResolveConflict(ctx, path, strategy); }, "",
         {});
}

void SourceControl::StageAll() {
  RunOpt(kPanelJobTimeout, [](const Context& ctx, const Service& s) { return s.StageAll(ctx); }, "", {});
}

void SourceControl::UnstageAll() {
  RunOpt(kPanelJobTimeout, [](const Context& ctx, const Service& s) { return s.UnstageAll(ctx); }, "", {});
}

}  // namespace kolu::git
