// The per-tab agent record and the agent area's operations on it.

#include "app/agent/state.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "agentchat/acp/acp_pool.h"
#include "agentchat/engine/static_guard.h"
#include "agentchat/tools/diff.h"
#include "app/agent/agent_area.h"
#include "base/text.h"

namespace kolu::app {

namespace fs = std::filesystem;

// ACP agent processes idle this long are closed.
inline constexpr auto kACPPoolIdleTTL = std::chrono::minutes(10);

AgentParityState::AgentParityState() = default;
AgentParityState::~AgentParityState() = default;

// Callers must already hold the parity mutex; MarkRepairLogged and StoreTabSnapshotState both do.
// The call returns true only the first time a (tool_id, hint) pair is seen for a tab. An empty tab
// ID or a hint of only spaces returns false, so nothing gets logged for it.
bool AgentParityState::MarkRepairLoggedLocked(const std::string& tab_id, const std::string& tool_id,
                                              const std::string& hint) {
  if (tab_id.empty() || base::TrimSpace(hint).empty()) return false;
  // The NUL byte between tool_id and hint keeps the pair "a" + "bc" apart from the pair "ab" +
  // "c".
  std::string key = tool_id;
  key.push_back('\0');
  key += hint;
  return seenRepairs[tab_id].insert(std::move(key)).second;
}

// Both names are lexically normalised before comparing. For example, "./main.go" becomes
// "main.go", which matches "/w/cmd/main.go" because a '/' comes before it there, but does not
// match "/w/xmain.go".
bool LintNamesFile(std::string_view finding_file, std::string_view changed_path) {
  const std::string f = fs::path(base::TrimSpace(finding_file)).lexically_normal().generic_string();
  const std::string c = fs::path(changed_path).lexically_normal().generic_string();
  // A finding with no file, or one naming only the current directory, matches no change.
  if (f.empty() || f == "." || c.empty()) return false;
  if (f == c) return true;
  // A linter run in the workspace names files relative to it ("./main.go"); such a name
  // matches the changed path's whole trailing elements, never a part of one.
  if (fs::path(f).is_absolute() || f.starts_with("../")) return false;
  // The size check comes first, so the index of the separator character stays in range.
  return c.size() > f.size() && c.ends_with(f) && c[c.size() - f.size() - 1] == '/';
}

std::vector<ui::agentchat::FileChangeItem> FileChangeItems(const std::vector<agentchat::engine::FileChange>& changes,
                                                           const agentchat::engine::LintReport& lint) {
  // One row per file: the first edit's before against the last one's after.
  struct Folded {
    std::string path, before, after;
  };
  // Rows keep the order in which each file first appears, found by a linear search.
  std::vector<Folded> files;
  for (const auto& c : changes) {
    // Keys are normalised, so "./a.txt" and "a.txt" fold into one row. For example, edits "x"→"y"
    // and then "y"→"z" give one row that diffs "x" against "z".
    const std::string key = fs::path(c.Path).lexically_normal().generic_string();
    auto it = std::ranges::find_if(files, [&](const Folded& f) { return f.path == key; });
    if (it == files.end())
      files.push_back({key, c.Before, c.After});
    else
      it->after = c.After;
  }
  // Lint counts as having run only if some tool other than the guard ran. A report from the guard
  // alone marks every row "skipped".
  const bool linted = std::ranges::any_of(lint.Ran, [](const auto& t) { return t != agentchat::engine::kGuardTool; });
  std::vector<ui::agentchat::FileChangeItem> out;
  for (const Folded& f : files) {
    const agentchat::UnifiedDiffResult d = agentchat::UnifiedDiff(f.path, f.before, f.after);
    ui::agentchat::FileChangeItem item{f.path, d.Added, d.Removed, linted ? "clean" : "skipped", ""};
    const auto findings =
        std::ranges::count_if(lint.Findings, [&](const auto& x) { return LintNamesFile(x.File, f.path); });
    // A row with findings becomes "warn" whether or not lint ran. Two findings give "2 lint
    // findings" and one gives "1 lint finding".
    if (findings > 0) {
      item.Lint = "warn";
      item.LintSummary = fmt::format("{} lint finding{}", findings, findings == 1 ? "" : "s");
    } else if (!linted) {
      // A skipped row shows the first skip reason, or an empty summary when there is none.
      item.LintSummary = lint.Skips.empty() ? std::string() : lint.Skips.front().Reason;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// The live fields are overwritten on every snapshot. The other panels are replaced only when the
// snapshot carries data for them, so an empty list leaves the earlier panel in place. Token counts
// change only when the snapshot reports some.
void MergeSnapshotIntoPanels(TabUIState& t, const agentchat::engine::TurnSnapshot& snap,
                             const std::function<bool(const std::string&, const std::string&)>& mark) {
  t.LiveLiveness = snap.Liveness;
  t.LivePhase = snap.Phase;
  t.LiveTTFBMs = snap.TTFBMs;
  t.LiveActiveTools = snap.ActiveTools;
  if (snap.Usage.PromptTokens > 0 || snap.Usage.TotalTokens > 0) {
    t.PromptTokens = snap.Usage.PromptTokens;
    t.CachedTokens = snap.Usage.CachedTokens;
  }
  if (!snap.Stages.empty()) {
    t.Statechart.clear();
    for (const auto& st : snap.Stages) t.Statechart.push_back({st.ID, st.Title, st.Status, st.Verified});
    t.ShowStatechart = true;
  }
  if (!snap.PendingChanges.empty()) {
    t.PendingChanges = FileChangeItems(snap.PendingChanges, snap.Lint);
    t.ShowChanges = true;
  }
  if (!snap.PlanSteps.empty()) {
    t.PlanSteps.clear();
    for (const auto& p : snap.PlanSteps) t.PlanSteps.push_back({p.ID, p.Title, p.Status});
  }
  if (!snap.ExecutionLogs.empty()) {
    t.ExecutionLogs = snap.ExecutionLogs;
    // Repair lines are added after the logs are copied. Because mark returns true once per (tool,
    // hint) for the tab, a hint is appended only by the first snapshot that carries it. With a
    // null mark, no repair lines are added.
    for (const auto& r : snap.ToolRepairs)
      if (!base::TrimSpace(r.Hint).empty() && mark && mark(r.ToolID, r.Hint))
        t.ExecutionLogs.push_back("[repair " + r.Name + "] " + r.Hint);
  }
  // The question is set when the snapshot has one and is never cleared here.
  if (snap.PendingQuestion)
    t.PendingQuestion = ui::agentchat::QuestionCard{snap.PendingQuestion->ID, snap.PendingQuestion->Question,
                                                    snap.PendingQuestion->Options};
}

// Snapshots without a conversation ID are dropped. operator[] creates the tab's record on first
// use.
void AgentArea::StoreTabSnapshotState(const agentchat::engine::TurnSnapshot& snap) {
  if (snap.ConversationID.empty()) return;
  std::lock_guard lock(parity_->mu);
  MergeSnapshotIntoPanels(parity_->tabs[snap.ConversationID], snap,
                          [&](const std::string& tool_id, const std::string& hint) {
                            // The Locked variant is used because the mutex is already held;
                            // calling MarkRepairLogged here would lock the non-recursive mutex
                            // twice.
                            return parity_->MarkRepairLoggedLocked(snap.ConversationID, tool_id, hint);
                          });
}

TabUIState SaveTabPanels(const ui::agentchat::PaneState& pane) {
  TabUIState t;
  t.Statechart = pane.Statechart;
  t.PendingChanges = pane.PendingChanges;
  t.PlanSteps = pane.PlanSteps;
  t.ExecutionLogs = pane.ExecutionLogs;
  t.ShowStatechart = pane.ShowStatechart;
  t.ShowChanges = pane.ShowChanges;
  // The pane's shared question is stored as a value copy.
  if (pane.PendingQuestion) t.PendingQuestion = *pane.PendingQuestion;
  t.LiveLiveness = pane.LiveLiveness;
  t.LivePhase = pane.LivePhase;
  t.LiveActiveTools = pane.LiveActiveTools;
  t.LiveTTFBMs = pane.LiveTTFBMs;
  t.LiveElapsedMs = pane.LiveElapsedMs;
  t.ContextPercent = pane.ContextPercent;
  t.PromptTokens = pane.PromptTokens;
  t.CachedTokens = pane.CachedTokens;
  return t;
}

// A null saved state resets every panel to its defaults. The question gets a fresh shared_ptr, so
// later edits in the pane do not reach the stored record.
void RestoreTabPanels(ui::agentchat::PaneState& pane, const TabUIState* saved) {
  const TabUIState empty;
  const TabUIState& t = saved ? *saved : empty;
  pane.Statechart = t.Statechart;
  pane.PendingChanges = t.PendingChanges;
  pane.PlanSteps = t.PlanSteps;
  pane.ExecutionLogs = t.ExecutionLogs;
  pane.ShowStatechart = t.ShowStatechart;
  pane.ShowChanges = t.ShowChanges;
  pane.PendingQuestion =
      t.PendingQuestion ? std::make_shared<ui::agentchat::QuestionCard>(*t.PendingQuestion) : nullptr;
  pane.LiveLiveness = t.LiveLiveness;
  pane.LivePhase = t.LivePhase;
  pane.LiveActiveTools = t.LiveActiveTools;
  pane.LiveTTFBMs = t.LiveTTFBMs;
  pane.LiveElapsedMs = t.LiveElapsedMs;
  pane.ContextPercent = t.ContextPercent;
  pane.PromptTokens = t.PromptTokens;
  pane.CachedTokens = t.CachedTokens;
}

AgentParityState& AgentArea::ParityState() { return *parity_; }

void AgentArea::SaveTabUIState(const std::string& tab_id) {
  if (!agent_ui_ || tab_id.empty()) return;
  TabUIState saved = SaveTabPanels(*agent_ui_);
  std::lock_guard lock(parity_->mu);
  parity_->tabs[tab_id] = std::move(saved);
}

// Before the pane is overwritten, its contents are saved under the tab that was synced last,
// unless that is the same tab. The saved record is copied while the lock is held, and the pane is
// filled after the lock is released.
void AgentArea::RestoreTabUIState(const std::string& tab_id) {
  if (!agent_ui_) return;
  std::optional<TabUIState> saved;
  {
    std::lock_guard lock(parity_->mu);
    if (!parity_->activeTabSynced.empty() && parity_->activeTabSynced != tab_id)
      parity_->tabs[parity_->activeTabSynced] = SaveTabPanels(*agent_ui_);
    if (auto it = parity_->tabs.find(tab_id); it != parity_->tabs.end()) saved = it->second;
    parity_->activeTabSynced = tab_id;
  }
  RestoreTabPanels(*agent_ui_, saved ? &*saved : nullptr);
}

// The per-tab counter starts from zero, so the first turn gets 1. Zero is returned only for an
// empty tab ID, and IsCurrentTurnSeq always rejects it.
uint64_t AgentArea::NextTurnSeq(const std::string& tab_id) {
  if (tab_id.empty()) return 0;
  std::lock_guard lock(parity_->mu);
  return ++parity_->turnSeq[tab_id];
}

// A sequence number is current only while no later NextTurnSeq has been taken for that tab.
bool AgentArea::IsCurrentTurnSeq(const std::string& tab_id, uint64_t seq) {
  if (tab_id.empty() || seq == 0) return false;
  std::lock_guard lock(parity_->mu);
  auto it = parity_->turnSeq.find(tab_id);
  return it != parity_->turnSeq.end() && it->second == seq;
}

bool AgentArea::MarkRepairLogged(const std::string& tab_id, const std::string& tool_id, const std::string& hint) {
  std::lock_guard lock(parity_->mu);
  return parity_->MarkRepairLoggedLocked(tab_id, tool_id, hint);
}

namespace {
// The object is created on the first request for a key, and every later request for that key
// returns the same shared instance. An empty key is treated like any other key.
template <class T>
std::shared_ptr<T> GetOrMake(std::mutex& mu, std::map<std::string, std::shared_ptr<T>>& m, const std::string& key) {
  std::lock_guard lock(mu);
  auto& slot = m[key];
  if (!slot) slot = std::make_shared<T>();
  return slot;
}
}  // namespace

std::shared_ptr<agentchat::SteerInbox> AgentArea::SteerInboxFor(const std::string& tab_id) {
  return GetOrMake(parity_->mu, parity_->steers, tab_id);
}
std::shared_ptr<agentchat::UserQuestionGate> AgentArea::QuestionGateFor(const std::string& tab_id) {
  return GetOrMake(parity_->mu, parity_->questions, tab_id);
}
std::shared_ptr<agentchat::ApprovalGate> AgentArea::SessionApprovalGateFor(const std::string& tab_id) {
  return GetOrMake(parity_->mu, parity_->sessionApprovals, tab_id);
}

// The pool is created lazily, with the idle timeout, and then shared by all callers until cleanup.
std::shared_ptr<agentchat::acp::ACPConnectionPool> AgentArea::AcpPoolFor() {
  std::lock_guard lock(parity_->mu);
  if (!parity_->acpPool) {
    agentchat::acp::ACPPoolOptions opts;
    opts.IdleTTL = kACPPoolIdleTTL;
    parity_->acpPool = agentchat::acp::ACPConnectionPool::New(std::move(opts));
  }
  return parity_->acpPool;
}

// The pool is moved out under the lock, and CloseAll runs after the lock is released. A later
// AcpPoolFor call builds a new pool.
void AgentArea::CleanupParityState() {
  std::shared_ptr<agentchat::acp::ACPConnectionPool> pool;
  {
    std::lock_guard lock(parity_->mu);
    pool = std::move(parity_->acpPool);
  }
  if (pool) pool->CloseAll();
}

}  // namespace kolu::app
