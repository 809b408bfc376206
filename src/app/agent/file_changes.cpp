// The review of the agent's file changes: every change a turn's runner
// reports is merged into its tab's record, which keeps what each file was
// before the agent first touched it; the changes panel lists the active
// tab's files, and the user keeps a file (staged in git), drops it (its old
// text back, or no file where the agent made one) or rejects a single hunk.
// Git and restores run on tasks in the window and at once when headless.
#include "app/agent/file_changes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "agentchat/tools/diff.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/trust.h"
#include "app/agent/agent_area.h"
#include "app/agent/inline_diffs.h"
#include "app/agent/state.h"
#include "app/path_identity.h"
#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/text.h"
#include "editor/diffreview/diff_review.h"
#include "editor/document.h"
#include "git/service.h"
#include "git/source_control.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "ui/agentchat/state.h"

namespace kolu::app {

namespace fs = std::filesystem;

namespace {
// Git steps of keep and drop give up after this long.
constexpr auto kGitDeadline = std::chrono::seconds(8);
// The largest file a hunk rejection reads back.
constexpr size_t kMaxReviewedFileBytes = 64 << 20;

// Each call starts its own deadline from now, so every git step gets the full eight seconds.
git::Context GitDeadline() {
  git::Context ctx;
  ctx.deadline = std::chrono::steady_clock::now() + kGitDeadline;
  return ctx;
}

// Never less than 1: a diff in which no hunks parse still counts as one hunk for the review.
int HunkCountOf(const std::string& diff) {
  return std::max<int>(1, static_cast<int>(ParseUnifiedDiffHunks(diff).size()));
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

// Trims the path; blank input gives an empty result. A relative path is joined onto the root
// unless the root is blank, so "src/a.c" with root "/w" becomes "/w/src/a.c".
std::string AgentFilePath(std::string_view root, std::string_view path) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return {};
  fs::path p(trimmed);
  if (p.is_relative() && !base::IsBlank(root)) p = fs::path(root) / p;
  return p.string();
}

bool SameAgentPath(std::string_view root, std::string_view a, std::string_view b) {
  // Both sides are resolved against the root and then canonicalised, so a relative and an absolute
  // spelling of one file compare equal.
  return CanonicalPath(AgentFilePath(root, a)) == CanonicalPath(AgentFilePath(root, b));
}

// Keeps what the file was before the agent first touched it, takes everything else from the latest
// change, and recomputes the diff from that first Before to the latest After. The diff and the
// counts therefore cover all of the agent's edits to the file, not just the last one.
agentchat::FileChange MergeFileChange(const agentchat::FileChange& first, const agentchat::FileChange& latest) {
  agentchat::FileChange merged = latest;
  merged.Before = first.Before;
  merged.Existed = first.Existed;
  agentchat::UnifiedDiffResult d = agentchat::UnifiedDiff(latest.Path, first.Before, latest.After);
  merged.Diff = std::move(d.Diff);
  merged.Added = d.Added;
  merged.Removed = d.Removed;
  return merged;
}

// The first entry for the same file is merged in place and a copy of it is returned. With no match
// the change is appended as it is.
agentchat::FileChange UpsertFileChange(std::vector<agentchat::FileChange>& list, std::string_view root,
                                       const agentchat::FileChange& change) {
  for (auto& entry : list) {
    if (!SameAgentPath(root, entry.Path, change.Path)) continue;
    entry = MergeFileChange(entry, change);
    return entry;
  }
  list.push_back(change);
  return change;
}

std::string RelativeInside(std::string_view path, std::string_view dir) {
  // Both paths are normalised lexically before relating them, without touching the filesystem.
  // Example: "/w/a/b" inside "/w" gives "a/b", while "/x" gives "../x", which is rejected.
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(dir).lexically_normal());
  // An empty relation means the two paths could not be related lexically, for instance one
  // absolute and one relative.
  if (rel.empty()) return {};
  std::string s = rel.generic_string();
  if (s.starts_with("..")) return {};
  return s;
}

// True when the file existed before and now holds its original text again, so nothing is left to
// review.
bool BackToBefore(const agentchat::FileChange& change) { return change.Existed && change.After == change.Before; }

bool ApplyHunkRejection(std::vector<agentchat::FileChange>& list, std::string_view root,
                        const agentchat::FileChange& updated) {
  // Returns false when the list has no entry for the file, and leaves the list unchanged.
  auto it = std::ranges::find_if(list, [&](const auto& e) { return SameAgentPath(root, e.Path, updated.Path); });
  if (it == list.end()) return false;
  if (BackToBefore(updated)) {
    list.erase(it);
  } else {
    // The updated change replaces the entry, but the entry's message ID is kept so it stays tied
    // to the message that first reported it.
    std::string message = it->MessageID;
    *it = updated;
    it->MessageID = std::move(message);
  }
  return true;
}

std::vector<std::string> ChangedSinceAgent(const std::vector<agentchat::FileChange>& changes, std::string_view root,
                                           const std::vector<std::string>& paths) {
  // Only paths the agent has a recorded change for are checked. A path with no record is never
  // reported.
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    auto it = std::ranges::find_if(changes, [&](const auto& c) { return SameAgentPath(root, c.Path, path); });
    if (it == changes.end()) continue;
    // The read is capped at kMaxReviewedFileBytes, the same 64 MiB limit hunk rejection uses.
    auto now = base::ReadRegularFile(AgentFilePath(root, path), kMaxReviewedFileBytes);
    // A file the agent left that is gone differs too; one that cannot be read
    // is taken as changed rather than overwritten unasked.
    const bool differs = now ? *now != it->After : !base::IsNotExist(now.error()) || !it->After.empty();
    if (differs) out.push_back(path);
  }
  return out;
}

ui::agentchat::FileChangeItem PendingChangeItem(const agentchat::FileChange& change) {
  // No verdict yet means no linter has run on it: saying "clean" would claim one did.
  return {change.Path, change.Added, change.Removed, base::IsBlank(change.Lint) ? "skipped" : change.Lint,
          change.LintSummary};
}

// An absolute path inside the repository becomes relative to it. A relative path, a blank
// repository, or a path outside the repository is passed on as it is.
std::string PathForGit(std::string_view repo, std::string_view path) {
  const std::string p(path);
  if (base::IsBlank(repo) || !fs::path(p).is_absolute()) return p;
  std::string rel = RelativeInside(p, repo);
  return rel.empty() ? p : rel;
}

// ---------------------------------------------------------------------------
// The agent area's side

void AgentArea::NoteAgentFileChange(const std::string& tab_id, const agentchat::FileChange& change) {
  // A change without a path is ignored entirely.
  if (change.Path.empty()) return;
  // The agent's own write is no conflict; an open document without edits takes the new text.
  if (deps_.documents) {
    deps_.documents->NotifyExternalFileWrite(change.Path);
    (void)deps_.documents->ReloadIfUnmodified(change.Path);
  }
  // The last workspace root is the base for relative paths, both in the tab's record and in the
  // review.
  const std::string root = core_.roots.Last();
  agentchat::FileChange merged;
  {
    // mu_ guards agent_file_changes_; only the merge happens under it.
    std::lock_guard lock(mu_);
    merged = UpsertFileChange(agent_file_changes_[tab_id], root, change);
  }
  RecordMessageFileChange(tab_id, merged);
  RegisterHunkCount(root, merged);
  // Changes of a background tab reach the pane when the user switches to it.
  core_.ui.RunOnUI([this, tab_id, merged] {
    // An empty tab ID reaches whichever tab is active. A change for another tab waits in that
    // tab's record.
    if (!agent_ui_ || (!tab_id.empty() && tab_id != agent_ui_->ActiveTabID)) return;
    UpsertPendingChange(merged);
    ProjectConversationEnrichments(tab_id);
    core_.ui.Invalidate();
  });
}

// Nothing is registered without a review service, a root, or a path.
void AgentArea::RegisterHunkCount(const std::string& root, const agentchat::FileChange& change) {
  if (!deps_.review || base::IsBlank(root) || change.Path.empty()) return;
  const int count = HunkCountOf(change.Diff);
  deps_.review->SetHunkCount(root, change.Path, count);
  // Editor diff views name the file relative to the workspace, through its links or not.
  std::error_code ec;
  // The root is canonicalised so its links are followed. If that fails, the root as written is
  // used.
  std::string resolved = fs::canonical(root, ec).string();
  if (ec || resolved.empty()) resolved = root;
  // A file under the resolved root is registered both by its relative name and by its absolute
  // name under the resolved root. Otherwise it is registered relative to the root as written, when
  // it lies inside it.
  if (std::string rel = RelativeInside(change.Path, resolved); !rel.empty()) {
    deps_.review->SetHunkCount(root, rel, count);
    deps_.review->SetHunkCount(root, (fs::path(resolved) / rel).string(), count);
  } else if (std::string rel_root = RelativeInside(change.Path, root); !rel_root.empty()) {
    deps_.review->SetHunkCount(root, rel_root, count);
  }
}

void AgentArea::UpsertPendingChange(const agentchat::FileChange& change) {
  if (!agent_ui_) return;
  const std::string root = core_.roots.Last();
  auto& items = agent_ui_->PendingChanges;
  // Replaces the row for the same file or appends a new one, so each file has one row at most.
  auto it = std::ranges::find_if(items, [&](const auto& i) { return SameAgentPath(root, i.Path, change.Path); });
  if (it != items.end()) {
    *it = PendingChangeItem(change);
  } else {
    items.push_back(PendingChangeItem(change));
  }
}

std::vector<agentchat::FileChange> AgentArea::AgentFileChanges(const std::string& tab_id) const {
  // Returns a copy taken under the lock, so callers on task threads never share the live record.
  std::lock_guard lock(mu_);
  auto it = agent_file_changes_.find(tab_id);
  return it == agent_file_changes_.end() ? std::vector<agentchat::FileChange>{} : it->second;
}

void AgentArea::ReviewHunk(const std::string& path, int64_t index, bool accept) {
  const std::string root = core_.roots.Last();
  // The hunk index is clamped to the range from -1 to INT32_MAX before it goes to the review, and
  // accepting only tells the review.
  const int hunk = static_cast<int>(std::clamp<int64_t>(index, -1, INT32_MAX));
  if (accept) {
    if (deps_.review) deps_.review->AcceptHunk(root, path, hunk);
    return;
  }
  if (deps_.review) deps_.review->RejectHunk(root, path, hunk);
  const std::string tab = agent_ui_ ? agent_ui_->ActiveTabID : std::string();
  std::optional<agentchat::FileChange> entry;
  {
    std::lock_guard lock(mu_);
    // Finds the active tab's record for this file. A file that has no record ends the rejection
    // after the review step.
    if (auto it = agent_file_changes_.find(tab); it != agent_file_changes_.end())
      for (const auto& e : it->second)
        if (SameAgentPath(root, e.Path, path)) {
          entry = e;
          break;
        }
  }
  if (!entry) return;
  // With fewer than two hunks, rejecting one amounts to rejecting the whole change, so the file is
  // dropped instead.
  if (ParseUnifiedDiffHunks(entry->Diff).size() < 2) {
    DropAgentFile(path);
    return;
  }
  const std::string file = AgentFilePath(root, entry->Path);
  // Any failure to read, revert or write stops here without a toast, and the file and the records
  // stay as they were.
  auto current = base::ReadRegularFile(file, kMaxReviewedFileBytes);
  if (!current) return;
  auto reverted = agentchat::RevertUnifiedDiffHunk(*current, entry->Diff, hunk);
  if (!reverted) return;
  if (!atomicfile::WriteFilePreserve(file, *reverted, 0644)) return;

  // The new diff runs from the original Before to the text left after removing the hunk, so the
  // counts show only the hunks still kept.
  agentchat::FileChange updated = *entry;
  updated.After = *reverted;
  agentchat::UnifiedDiffResult d = agentchat::UnifiedDiff(entry->Path, entry->Before, *reverted);
  updated.Diff = std::move(d.Diff);
  updated.Added = d.Added;
  updated.Removed = d.Removed;
  {
    std::lock_guard lock(mu_);
    if (auto it = agent_file_changes_.find(tab); it != agent_file_changes_.end())
      ApplyHunkRejection(it->second, root, updated);
  }
  {
    // The per-message lists sit behind their own mutex and get the same update, so message
    // enrichments agree with the panel.
    std::lock_guard lock(parity_->mu);
    if (auto it = parity_->msgChanges.find(tab); it != parity_->msgChanges.end())
      for (auto& [message, list] : it->second) ApplyHunkRejection(list, root, updated);
  }
  if (deps_.review && !base::IsBlank(root)) deps_.review->SetHunkCount(root, entry->Path, HunkCountOf(updated.Diff));
  RevertOpenDocument(file);
  if (agent_ui_) {
    // A file back to its original text drops out of the panel; otherwise its row shows the smaller
    // change.
    if (BackToBefore(updated)) {
      std::erase_if(agent_ui_->PendingChanges, [&](const auto& i) { return SameAgentPath(root, i.Path, path); });
    } else {
      UpsertPendingChange(updated);
    }
    ProjectConversationEnrichments(tab);
  }
  RefreshSourceControl();
  core_.notices.Toast("info", i18n::T("toast.revertedAgent"), BaseName(entry->Path));
  core_.ui.Invalidate();
}

std::optional<git::Service> AgentArea::AgentGitService() const {
  // The source-control panel's current repository wins when it has one.
  if (deps_.source_control)
    if (auto svc = deps_.source_control->CurrentService()) return svc;
  // The panel points at a repository only once it has been shown: the workspace's own serves until then.
  const std::string root = core_.roots.Last();
  if (base::IsBlank(root)) return std::nullopt;
  git::Service svc = git::Service::New(root);
  svc.Bus = &core_.bus;
  // The fallback service trusts the repository only when a trust store exists and marks its path
  // trusted.
  svc.Trusted = core_.trust != nullptr && core_.trust->IsTrusted(svc.Repo);
  return svc;
}

void AgentArea::RevertOpenDocument(const std::string& file) {
  // Only documents that are open are reverted; files that are not open are left alone.
  if (deps_.documents && deps_.documents->Get(file)) (void)deps_.documents->Revert(file);
}

void AgentArea::RefreshSourceControl() {
  // No refresh when headless, or when the panel has no invalidate hook to redraw with.
  if (deps_.source_control && !core_.headless && deps_.source_control->OnInvalidate)
    deps_.source_control->RefreshAsync();
}

void AgentArea::MarkAgentFileDecided(const std::string& root, const std::string& path, const std::string& decision) {
  // Without an active tab there are no message records to mark.
  if (!agent_ui_ || agent_ui_->ActiveTabID.empty()) return;
  DecideMessageFileChanges(*parity_, root, agent_ui_->ActiveTabID, path, decision);
  ProjectConversationEnrichments(agent_ui_->ActiveTabID);
}

void AgentArea::KeepAgentFile(const std::string& path) {
  const std::string root = core_.roots.Last();
  // The decision is recorded and the row removed before any git work, so the panel changes at once
  // even though staging runs later.
  MarkAgentFileDecided(root, path, "kept");
  if (deps_.review) deps_.review->AcceptAll(root, path);
  if (agent_ui_)
    std::erase_if(agent_ui_->PendingChanges, [&](const auto& i) { return SameAgentPath(root, i.Path, path); });
  std::optional<git::Service> svc = AgentGitService();
  if (!svc) return;
  const std::string rel = PathForGit(svc->Repo, AgentFilePath(root, path));
  // A file git refuses stays unstaged; there is nothing to tell.
  if (core_.headless) {
    // agent_git_mu_ makes the agent's git calls run one at a time, whether headless or on tasks.
    std::lock_guard lock(agent_git_mu_);
    (void)svc->StageFile(GitDeadline(), rel);
    return;
  }
  perf::GoSafe(core_.tasks, "agent.keep-file", nullptr, [this, svc = std::move(*svc), rel] {
    {
      std::lock_guard lock(agent_git_mu_);
      (void)svc.StageFile(GitDeadline(), rel);
    }
    // After staging, the panel is asked to reload so the staged state shows.
    core_.ui.RunOnUI([this] {
      if (deps_.source_control && deps_.source_control->OnInvalidate) deps_.source_control->RefreshAsync();
    });
  });
}

void AgentArea::DropAgentFile(const std::string& path) {
  const std::string root = core_.roots.Last();
  // The tab is read now because restoring may run later on a task, when the active tab could be
  // different.
  const std::string tab = agent_ui_ ? agent_ui_->ActiveTabID : std::string();
  MarkAgentFileDecided(root, path, "dropped");
  if (agent_ui_)
    std::erase_if(agent_ui_->PendingChanges, [&](const auto& i) { return SameAgentPath(root, i.Path, path); });
  if (deps_.review) deps_.review->RejectAll(root, path);
  // Runs on the UI thread after the restore: it reloads the open document, refreshes source
  // control and shows a toast naming the file.
  auto after = [this, root, path] {
    RevertOpenDocument(AgentFilePath(root, path));
    RefreshSourceControl();
    core_.notices.Toast("info", i18n::T("toast.revertedAgent"), BaseName(path));
    core_.ui.Invalidate();
  };
  if (core_.headless) {
    RestoreAgentPathFor(tab, root, path);
    after();
    return;
  }
  perf::GoSafe(core_.tasks, "agent.drop-file", nullptr, [this, tab, root, path, after] {
    RestoreAgentPathFor(tab, root, path);
    core_.ui.RunOnUI(after);
  });
}

void AgentArea::KeepAllAgentFiles() {
  if (!agent_ui_) return;
  // The list is emptied first. Each KeepAgentFile then removes from an empty list, and the loop
  // works on its own copy of the rows.
  const auto items = std::exchange(agent_ui_->PendingChanges, {});
  for (const auto& item : items) KeepAgentFile(item.Path);
}

void AgentArea::DropAllAgentFiles() {
  if (!agent_ui_) return;
  const std::string root = core_.roots.Last();
  const std::string tab = agent_ui_->ActiveTabID;
  std::vector<std::string> paths;
  // Paths are collected before the list is cleared, because the restore and the follow-up steps
  // need them after the rows are gone.
  for (const auto& item : std::exchange(agent_ui_->PendingChanges, {})) paths.push_back(item.Path);
  for (const auto& p : paths) MarkAgentFileDecided(root, p, "dropped");
  if (deps_.review)
    for (const auto& p : paths) deps_.review->RejectAll(root, p);
  auto restore = [this, tab, root, paths] {
    for (const auto& p : paths) RestoreAgentPathFor(tab, root, p);
  };
  auto after = [this, tab, root, paths] {
    for (const auto& p : paths) RevertOpenDocument(AgentFilePath(root, p));
    RefreshSourceControl();
    // The active conversation is synced again, so its messages show the dropped state.
    if (syncConversationUI && !tab.empty()) syncConversationUI(tab);
    core_.notices.Toast("info", i18n::T("toast.revertedAgent"), "");
    core_.ui.Invalidate();
  };
  if (core_.headless) {
    restore();
    after();
    return;
  }
  perf::GoSafe(core_.tasks, "agent.drop-all", nullptr, [this, restore, after] {
    restore();
    core_.ui.RunOnUI(after);
  });
}

void AgentArea::RestoreAgentPathFor(const std::string& tab_id, const std::string& root, const std::string& path) {
  // The tab's record comes before the runner's current changes, so the earliest Before wins when
  // both hold the same file.
  std::vector<agentchat::FileChange> candidates = AgentFileChanges(tab_id);
  if (agent_runner_)
    for (auto& c : agent_runner_->FileChanges()) candidates.push_back(std::move(c));
  for (const auto& c : candidates) {
    if (!SameAgentPath(root, c.Path, path)) continue;
    const std::string file = AgentFilePath(root, c.Path);
    std::error_code ec;
    // A file that existed gets its original text back, with missing parent directories made first.
    // A file the agent created is removed. Errors are ignored.
    if (c.Existed) {
      fs::create_directories(fs::path(file).parent_path(), ec);
      (void)atomicfile::WriteFilePreserve(file, c.Before, 0644);
    } else {
      fs::remove(file, ec);
    }
    // Only the first matching change is restored.
    return;
  }
  // Not the agent's: git puts back the committed copy (an untracked file goes).
  if (std::optional<git::Service> svc = AgentGitService()) {
    std::lock_guard lock(agent_git_mu_);
    (void)svc->DiscardFile(GitDeadline(), PathForGit(svc->Repo, AgentFilePath(root, path)));
  }
}

// ---------------------------------------------------------------------------
// The pane's hooks. Each runs after the frame: the pane draws from the very
// lists (and passes the very paths) these operations change.

void AgentArea::WireFileReviewCallbacks(ui::agentchat::Callbacks& cb) {
  // Defers the work to the UI queue and redraws afterwards, so the lists the pane is drawing from
  // are never changed mid-frame.
  const auto later = [this](std::function<void()> fn) {
    core_.ui.RunOnUI([this, fn = std::move(fn)] {
      fn();
      core_.ui.Invalidate();
    });
  };
  cb.OnAcceptHunk = [this, later](std::string path, int64_t index) {
    later([this, path = std::move(path), index] { ReviewHunk(path, index, true); });
  };
  cb.OnRejectHunk = [this, later](std::string path, int64_t index) {
    later([this, path = std::move(path), index] { ReviewHunk(path, index, false); });
  };
  cb.OnKeepFile = [this, later](std::string path) { later([this, path = std::move(path)] { KeepAgentFile(path); }); };
  cb.OnDropFile = [this, later](std::string path) { later([this, path = std::move(path)] { DropAgentFile(path); }); };
  cb.OnKeepAll = [this, later] { later([this] { KeepAllAgentFiles(); }); };
  cb.OnDropAll = [this, later] { later([this] { DropAllAgentFiles(); }); };
}

}  // namespace kolu::app
