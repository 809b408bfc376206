/*
 * Decides whether a control-API caller runs inside an agent tool's process tree and turns that
 * into the refusal error that approval and question methods return. The free functions take a
 * ProcessGroupRegistry. AgentArea's members forward to them with its own agent_tool_groups_, and
 * WireAgentSide connects the snapshot and conversation-sync callbacks to this area.
 */
#include "app/agent/peer.h"

#include "app/agent/agent_area.h"

namespace kolu::app {

bool CallerDescendsFromAgentTool(pid_t pid, const procutil::ProcessGroupRegistry& groups) {
  // Any lineage other than kOutside counts, so a caller that cannot be traced is treated as an
  // agent's.
  return procutil::TraceLineage(pid, groups) != procutil::Lineage::kOutside;
}

std::optional<sdk::wire::RpcError> RefuseAgentToolCaller(const sdk::wire::CallContext& ctx,
                                                         const procutil::ProcessGroupRegistry& groups) {
  // Without peer information the caller cannot be traced at all, so it is refused with its own
  // message.
  if (!ctx.peer) return sdk::wire::RpcError{sdk::wire::kCodeAuthFailed, kUnknownCallerRefused, {}};
  if (CallerDescendsFromAgentTool(ctx.peer->pid, groups)) {
    return sdk::wire::RpcError{sdk::wire::kCodeAuthFailed, kAgentCallerRefused, {}};
  }
  return std::nullopt;
}

void AgentArea::WireAgentSide() {
  WireRuntimeMCP();
  // The callbacks capture this, so they must not outlive the AgentArea.
  applyTurnSnapshot = [this](const agentchat::engine::TurnSnapshot& s) { ProjectTurnSnapshot(s); };
  syncConversationUI = [this](const std::string& tab) { SyncConversationIntoPane(tab); };
}

bool AgentArea::CallerDescendsFromAgentTool(pid_t pid) const {
  return app::CallerDescendsFromAgentTool(pid, *agent_tool_groups_);
}

std::optional<sdk::wire::RpcError> AgentArea::RefuseAgentToolCaller(const sdk::wire::CallContext& ctx) const {
  return app::RefuseAgentToolCaller(ctx, *agent_tool_groups_);
}

}  // namespace kolu::app
