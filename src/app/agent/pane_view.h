#pragma once
// What the chat pane shows of the agent: a stored conversation copied into
// the pane's timeline, and the turn engine's snapshots projected into the
// pane's panels while a turn runs. Plain functions over the pane's state,
// so they run (and are tested) without a window.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agentchat/engine/snapshot.h"
#include "agentchat/store/records.h"
#include "app/agent/state.h"
#include "ui/agentchat/state.h"

namespace kolu::app {

inline constexpr size_t kExecutionLogKeep = 500;

// Appends one line and keeps the newest kExecutionLogKeep.
void AppendPaneLog(std::vector<std::string>& log, std::string line);

// The context percentage for the prompt tokens in a window: floor, at most
// 100; previous when either count is below 1.
int64_t ContextPercentFor(int64_t prompt_tokens, int64_t window, int64_t previous);

// The conversation's messages, tool rows, queued prompts, streaming flag
// and mode replace the pane's; nothing else of the pane changes.
void LoadConversationIntoPane(const agentchat::Conversation& conversation, ui::agentchat::PaneState& pane);

// What the projection calls out to; an unset hook is skipped.
struct SnapshotHooks {
  std::function<void(const agentchat::ApprovalRequest&)> recordPendingApproval;
  // True when the (tool-call ID, hint) pair is new for the conversation.
  std::function<bool(const std::string& conversation, const std::string& tool_id, const std::string& hint)>
      markRepairLogged;
  std::function<int64_t(const std::string& model_id)> contextWindow;
  std::function<void(const std::string& conversation)> syncConversation;
  std::function<void()> invalidate;
};

// A snapshot into the pane: the pending approval is filed for any tab; the
// rest only for the active tab (or a snapshot without a conversation). A
// streaming-only snapshot of the pane's last message patches just that
// message and the token counters.
void ProjectSnapshotIntoPane(const agentchat::engine::TurnSnapshot& snapshot, ui::agentchat::PaneState& pane,
                             const SnapshotHooks& hooks);

// A snapshot's panels into a tab's saved state, so a background tab shows
// them when it is switched to.
void ProjectSnapshotIntoTabState(const agentchat::engine::TurnSnapshot& snapshot, TabUIState& tab);

}  // namespace kolu::app
