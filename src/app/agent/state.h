#pragma once
// The agent bookkeeping of the workbench that outlives frames, tab switches and
// turns: each chat tab's saved panels, steering inbox, question gate and
// session approval gate, the ACP agent pool, turn numbers, the repairs
// already logged, the active-file switch and the caches other parts of the
// chat wiring fill. One record behind one leaf mutex: the agent area's locks may
// be held while it is taken, never the reverse, and nothing slow runs under it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agentchat/engine/snapshot.h"
#include "agentchat/tools/approval.h"
#include "agentchat/tools/file_changes.h"  // inline diffs
#include "agentchat/tools/questions.h"
#include "ui/agentchat/state.h"

namespace kolu::agentchat::acp {
class ACPConnectionPool;
class ACPProcess;
}  // namespace kolu::agentchat::acp

namespace kolu::app {

// The pane's per-tab panels, kept while another tab is shown.
struct TabUIState {
  std::vector<ui::agentchat::StageNode> Statechart;
  std::vector<ui::agentchat::FileChangeItem> PendingChanges;
  std::vector<ui::agentchat::PlanStep> PlanSteps;
  std::vector<std::string> ExecutionLogs;
  bool ShowStatechart = false;
  bool ShowChanges = false;
  std::optional<ui::agentchat::QuestionCard> PendingQuestion;
  std::string LiveLiveness;
  std::string LivePhase;
  std::vector<std::string> LiveActiveTools;
  int64_t LiveTTFBMs = 0;
  int64_t LiveElapsedMs = 0;
  int64_t ContextPercent = 0;
  int64_t PromptTokens = 0;
  int64_t CachedTokens = 0;
};

// Whether a lint finding's file ("./main.go", "pkg/a.go" relative to the
// workspace, or absolute) names the changed file's absolute path.
bool LintNamesFile(std::string_view finding_file, std::string_view changed_path);

// The pane's rows for a turn's changed files, one per file with the turn's
// total: lines added and removed, "warn" with the count of the findings that
// name the file, "clean" when a linter ran, else "skipped" with the reason.
std::vector<ui::agentchat::FileChangeItem> FileChangeItems(const std::vector<agentchat::engine::FileChange>& changes,
                                                           const agentchat::engine::LintReport& lint);

// A turn snapshot merged into a tab's saved panels: what the snapshot carries
// replaces the saved value, what it lacks leaves it. Repairs not yet logged
// for the tab (mark answers whether one is new) follow its log lines.
void MergeSnapshotIntoPanels(TabUIState& saved, const agentchat::engine::TurnSnapshot& snap,
                             const std::function<bool(const std::string& tool_id, const std::string& hint)>& mark);

// The saved panels of a pane, and the pane's panels set from a saved record
// (all cleared for none).
TabUIState SaveTabPanels(const ui::agentchat::PaneState& pane);
void RestoreTabPanels(ui::agentchat::PaneState& pane, const TabUIState* saved);

struct AgentParityState {
  AgentParityState();
  ~AgentParityState();
  AgentParityState(const AgentParityState&) = delete;
  AgentParityState& operator=(const AgentParityState&) = delete;

  std::mutex mu;  // guards every field below
  std::map<std::string, TabUIState> tabs;
  std::string activeTabSynced;
  std::map<std::string, std::shared_ptr<agentchat::SteerInbox>> steers;
  std::map<std::string, std::shared_ptr<agentchat::UserQuestionGate>> questions;
  std::map<std::string, std::shared_ptr<agentchat::ApprovalGate>> sessionApprovals;
  std::shared_ptr<agentchat::acp::ACPConnectionPool> acpPool;  // made on first use
  std::map<std::string, uint64_t> turnSeq;
  std::map<std::string, std::set<std::string>> seenRepairs;
  bool includeActiveFile = true;
  // inline diffs (inline_diffs.cpp): tab -> message -> one change per
  // file ("" for changes made outside any message), and the parsed diff of a
  // change by DiffCacheKey, kept for the area's life.
  std::map<std::string, std::map<std::string, std::vector<agentchat::FileChange>>> msgChanges;
  std::map<std::string, std::vector<ui::agentchat::InlineDiff>> diffCache;
  // Workspaces whose repository code was held back untrusted, and those the user answered.
  std::set<std::string> untrustedTold, trustDecided;
  // Why a turn's answer was cut off, while the program runs: tab -> message -> reason.
  std::map<std::string, std::map<std::string, std::string>> interruptions;
  // The user's decision on a message's change: tab -> (message, path as
  // recorded) -> "kept" or "dropped".
  std::map<std::string, std::map<std::pair<std::string, std::string>, std::string>> decisions;

  // With mu held: false for an empty tab or a blank hint, or when the
  // (tool-call ID, hint) pair was marked for the tab before.
  bool MarkRepairLoggedLocked(const std::string& tab_id, const std::string& tool_id, const std::string& hint);
};

}  // namespace kolu::app
