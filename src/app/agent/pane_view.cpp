/*
 * Turns engine turn snapshots and stored conversations into the chat pane's state and each tab's
 * saved state. ProjectTurnSnapshot records usage under mu_, updates the tab's saved state under
 * parity_->mu, then builds SnapshotHooks and hands off to ProjectSnapshotIntoPane. That function
 * either patches the streaming message or projects panels, logs, questions, drafts, hops, tokens
 * and delivery. It then reloads the conversation through SyncConversationIntoPane and
 * LoadConversationIntoPane. The hooks let the pure projection functions reach the approval table,
 * repair log, context window and redraw without owning them.
 */
#include "app/agent/pane_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "agentchat/providers/endpoints.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/diff.h"
#include "app/agent/agent_area.h"
#include "app/agent/state.h"
#include "base/text.h"
#include "i18n/i18n.h"

namespace kolu::app {
namespace ui_chat = ui::agentchat;
using agentchat::engine::TurnSnapshot;

namespace {

std::vector<ui_chat::StageNode> StagesOf(const TurnSnapshot& s) {
  std::vector<ui_chat::StageNode> out;
  for (const auto& st : s.Stages) out.push_back({st.ID, st.Title, st.Status, st.Verified});
  return out;
}

// An answer whose delivery failed, with the first lint findings; none when it was delivered.
std::optional<ui_chat::DeliveryNotice> DeliveryOf(const TurnSnapshot& s) {
  // Walks messages from newest back to the last assistant one, whose ID goes into the notice.
  // Findings are capped at five, each formatted like "a.cc:12: unused".
  if (s.Delivery.Status != "failed") return std::nullopt;
  constexpr size_t kShownFindings = 5;
  ui_chat::DeliveryNotice d;
  d.Reason = s.Delivery.Reason;
  for (auto m = s.Messages.rbegin(); m != s.Messages.rend() && d.MessageID.empty(); ++m)
    if (m->Role == "assistant") d.MessageID = m->ID;
  for (const auto& f : s.Lint.Findings) {
    if (d.Findings.size() == kShownFindings) break;
    d.Findings.push_back(fmt::format("{}:{}: {}", f.File, f.Line, f.Message));
  }
  return d;
}

std::vector<ui_chat::PlanStep> PlanOf(const TurnSnapshot& s) {
  std::vector<ui_chat::PlanStep> out;
  for (const auto& p : s.PlanSteps) out.push_back({p.ID, p.Title, p.Status});
  return out;
}

// The panels a pane and a tab's saved state share.
template <class Panels>
void ProjectPanels(const TurnSnapshot& s, Panels& p) {
  // Shared by PaneState and TabUIState. An empty collection in the snapshot leaves the earlier
  // panel in place rather than clearing it.
  if (!s.Stages.empty()) {
    p.Statechart = StagesOf(s);
    p.ShowStatechart = true;
  }
  if (!s.PendingChanges.empty()) {
    p.PendingChanges = FileChangeItems(s.PendingChanges, s.Lint);
    p.ShowChanges = true;
  }
  if (!s.PlanSteps.empty()) p.PlanSteps = PlanOf(s);
  // A finished turn clears the live status. An unfinished one overwrites each field only when the
  // snapshot carries it.
  if (s.Done) {
    p.LiveLiveness.clear();
    p.LivePhase.clear();
    p.LiveActiveTools.clear();
  } else {
    if (!s.Liveness.empty()) p.LiveLiveness = s.Liveness;
    if (!s.Phase.empty()) p.LivePhase = s.Phase;
    if (!s.ActiveTools.empty()) p.LiveActiveTools = s.ActiveTools;
    // The first time to first byte of a turn sticks.
    if (p.LiveTTFBMs == 0 && s.TTFBMs > 0) p.LiveTTFBMs = s.TTFBMs;
  }
}

void ApplyTokens(const TurnSnapshot& s, ui_chat::PaneState& pane, const SnapshotHooks& hooks) {
  pane.PromptTokens = s.Usage.PromptTokens;
  pane.CachedTokens = s.Usage.CachedTokens;
  // Without a contextWindow hook the window is 0, and ContextPercentFor keeps the previous
  // percent.
  const int64_t window = hooks.contextWindow ? hooks.contextWindow(pane.ModelID) : 0;
  pane.ContextPercent = ContextPercentFor(s.Usage.PromptTokens, window, pane.ContextPercent);
}

}  // namespace

void AppendPaneLog(std::vector<std::string>& log, std::string line) {
  log.push_back(std::move(line));
  // Keeps only the newest kExecutionLogKeep lines. With N kept, the push of line N+1 erases the
  // single oldest line.
  if (log.size() > kExecutionLogKeep) log.erase(log.begin(), log.end() - static_cast<long>(kExecutionLogKeep));
}

int64_t ContextPercentFor(int64_t prompt_tokens, int64_t window, int64_t previous) {
  // Missing data keeps the last percent instead of dropping to 0. For example, 50,000 prompt
  // tokens in a 128,000 window gives 5,000,000 / 128,000 = 39 after integer division, and anything
  // past the window caps at 100.
  if (window < 1 || prompt_tokens < 1) return previous;
  return std::min<int64_t>(100, prompt_tokens * 100 / window);
}

void LoadConversationIntoPane(const agentchat::Conversation& conv, ui_chat::PaneState& pane) {
  // Messages and queue are replaced wholesale, so nothing of the previous conversation's lists
  // remains.
  pane.Messages.clear();
  pane.Messages.reserve(conv.Messages.size());
  for (const auto& m : conv.Messages) {
    ui_chat::MessageItem item;
    item.ID = m.ID;
    item.Role = m.Role;
    item.Reasoning = m.Reasoning;
    item.Streaming = m.State == "running";
    item.Failed = m.State == "failed";
    (item.Failed ? item.Error : item.Text) = m.Content;
    // An answer cut off keeps what arrived and says it is not whole, with Retry.
    if (m.State == "interrupted" && m.Role != "user") {
      item.Failed = true;
      item.Error = i18n::T("chat.interrupted");
    }
    for (const auto& t : m.ToolEvents) {
      item.Tools.push_back({t.ID, t.Name, t.Args, t.Status == "complete" ? "done" : t.Status, t.Output, t.RepairHint,
                            t.DurationMs, t.LiveTail});
    }
    pane.Messages.push_back(std::move(item));
  }
  pane.QueuedFollowUps.clear();
  for (const auto& q : conv.Queue) pane.QueuedFollowUps.push_back({q.ID, q.Text});
  pane.IsStreaming = conv.InFlight;
  pane.Mode = conv.Mode;
}

void ProjectSnapshotIntoPane(const TurnSnapshot& s, ui_chat::PaneState& pane, const SnapshotHooks& hooks) {
  // Approvals are recorded before the tab check, so a background tab's request still reaches the
  // hook.
  if (s.PendingApproval && hooks.recordPendingApproval) hooks.recordPendingApproval(*s.PendingApproval);
  // A background tab's snapshot waits in its saved state.
  if (!s.ConversationID.empty() && !pane.ActiveTabID.empty() && s.ConversationID != pane.ActiveTabID) return;

  // Fast path for the newest message while it streams: only its text, reasoning and tokens change.
  // When the IDs don't match, the full projection below runs instead.
  if (s.StreamingOnly && !s.StreamingMsgID.empty() && !pane.Messages.empty() &&
      pane.Messages.back().ID == s.StreamingMsgID) {
    ui_chat::MessageItem& last = pane.Messages.back();
    last.Text = s.StreamingText;
    last.Reasoning = s.StreamingReasoning;
    last.Streaming = true;
    ApplyTokens(s, pane, hooks);
    if (hooks.invalidate) hooks.invalidate();
    return;
  }

  ProjectPanels(s, pane);
  if (!s.ExecutionLogs.empty()) {
    pane.ExecutionLogs.clear();
    // Incoming logs replace the pane's wholesale and are capped through AppendPaneLog.
    for (const auto& line : s.ExecutionLogs) AppendPaneLog(pane.ExecutionLogs, line);
  }
  for (const auto& r : s.ToolRepairs) {
    if (base::IsBlank(r.Hint)) continue;
    // A repair line is added only when markRepairLogged returns true; without that hook, no repair
    // line is added.
    if (hooks.markRepairLogged && hooks.markRepairLogged(s.ConversationID, r.ToolID, r.Hint)) {
      AppendPaneLog(pane.ExecutionLogs, fmt::format("[repair {}] {}", r.Name, r.Hint));
    }
  }
  if (s.PendingQuestion) {
    pane.PendingQuestion = std::make_shared<ui_chat::QuestionCard>(
        ui_chat::QuestionCard{s.PendingQuestion->ID, s.PendingQuestion->Question, s.PendingQuestion->Options});
  }
  // Drafts are replaced every time, so a snapshot without drafts clears them. Combo hops below
  // instead stay until a snapshot carries some.
  pane.SpeculativeDrafts.clear();
  for (const auto& d : s.SpeculativeDrafts) {
    pane.SpeculativeDrafts.push_back({d.Path, d.UnifiedDiff, d.AddedLines, d.RemovedLines, d.IsComplete});
  }
  if (!s.ComboHops.empty()) {
    pane.ComboHops.clear();
    for (const auto& h : s.ComboHops) pane.ComboHops.push_back({h.Slot, h.Model, h.Status, h.Detail});
  }
  if (s.Usage.PromptTokens > 0 || s.Usage.CachedTokens > 0) ApplyTokens(s, pane, hooks);
  // Set only on Done. DeliveryOf's nullopt then clears a notice left from an earlier turn.
  if (s.Done) pane.Delivery = DeliveryOf(s);
  if (hooks.invalidate) hooks.invalidate();
  // syncConversation reloads the messages, and LoadConversationIntoPane sets IsStreaming from
  // InFlight. IsStreaming is therefore assigned afterwards, so it follows this snapshot's Done
  // flag.
  if (!s.ConversationID.empty()) {
    if (hooks.syncConversation) hooks.syncConversation(s.ConversationID);
    pane.IsStreaming = !s.Done;
  }
}

void ProjectSnapshotIntoTabState(const TurnSnapshot& s, TabUIState& tab) {
  // The saved tab state gets panels, logs, question and token counts, but no messages and no
  // context percent.
  ProjectPanels(s, tab);
  if (!s.ExecutionLogs.empty()) {
    tab.ExecutionLogs.clear();
    for (const auto& line : s.ExecutionLogs) AppendPaneLog(tab.ExecutionLogs, line);
  }
  if (s.PendingQuestion) {
    tab.PendingQuestion =
        ui_chat::QuestionCard{s.PendingQuestion->ID, s.PendingQuestion->Question, s.PendingQuestion->Options};
  }
  if (s.Usage.PromptTokens > 0 || s.Usage.CachedTokens > 0) {
    tab.PromptTokens = s.Usage.PromptTokens;
    tab.CachedTokens = s.Usage.CachedTokens;
  }
}

// ---------------------------------------------------------------------------
// The agent area's side

std::optional<AgentArea::AgentTokenUsage> AgentArea::AgentUsageFor(const std::string& conversation_id) const {
  // Returns a copy taken under mu_, or nullopt for a conversation with no recorded usage.
  std::lock_guard lock(mu_);
  auto it = agent_usage_.find(conversation_id);
  if (it == agent_usage_.end()) return std::nullopt;
  return it->second;
}

void AgentArea::ProjectTurnSnapshot(const TurnSnapshot& s) {
  // Journaled before the pane check, so turns are checkpointed even when there is no pane.
  CheckpointJournalTurn(s);
  if (!agent_ui_) return;
  if (s.Usage.PromptTokens > 0 || s.Usage.TotalTokens > 0) {
    std::lock_guard lock(mu_);
    // Usage is kept per conversation under mu_ and replaced by each snapshot that reports prompt
    // or total tokens.
    agent_usage_[s.ConversationID] = {s.Usage.PromptTokens, s.Usage.CachedTokens, s.Usage.TotalTokens};
  }
  if (!s.ConversationID.empty() && parity_) {
    std::lock_guard lock(parity_->mu);
    // operator[] creates the tab's saved state on its first snapshot.
    TabUIState& tab = parity_->tabs[s.ConversationID];
    ProjectSnapshotIntoTabState(s, tab);
    // The repair lines go into the saved state with the log they belong to.
    if (!s.ExecutionLogs.empty()) {
      for (const auto& r : s.ToolRepairs) {
        if (parity_->MarkRepairLoggedLocked(s.ConversationID, r.ToolID, r.Hint)) {
          AppendPaneLog(tab.ExecutionLogs, fmt::format("[repair {}] {}", r.Name, r.Hint));
        }
      }
    }
  }
  SnapshotHooks hooks;
  // The engine files a waiting request when it starts to wait; a snapshot
  // only fills in one the table has never seen.
  hooks.recordPendingApproval = [this](const agentchat::ApprovalRequest& r) {
    if (!approval_table_.Knows(r.ID)) RecordPendingApproval(r);
  };
  hooks.markRepairLogged = [this](const std::string& c, const std::string& tool, const std::string& hint) {
    return MarkRepairLogged(c, tool, hint);
  };
  hooks.contextWindow = [](const std::string& model) { return agentchat::providers::ContextWindow(model); };
  hooks.syncConversation = [this](const std::string& c) { SyncConversationIntoPane(c); };
  hooks.invalidate = [this] { core_.ui.Invalidate(); };
  ProjectSnapshotIntoPane(s, *agent_ui_, hooks);
}

void AgentArea::SyncConversationIntoPane(const std::string& tab_id) {
  if (!agent_ui_ || tab_id.empty()) return;
  if (!core_.agent_store) {
    // With no store, loading an empty conversation clears the pane. An ID the store doesn't return
    // leaves the pane unchanged.
    LoadConversationIntoPane(agentchat::Conversation{}, *agent_ui_);
    return;
  }
  auto conv = core_.agent_store->Get(tab_id);
  if (!conv) return;
  LoadConversationIntoUIWith(*conv);
}

void AgentArea::LoadConversationIntoUIWith(const agentchat::Conversation& conversation) {
  if (!agent_ui_) return;
  LoadConversationIntoPane(conversation, *agent_ui_);
  ProjectConversationEnrichmentsWith(conversation.ID, conversation);  // inline diffs
}

}  // namespace kolu::app
