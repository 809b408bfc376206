#include "app/agent/peer.h"

#include "app/agent/agent_area.h"

namespace kolu::app {

bool CallerDescendsFromAgentTool(pid_t pid, const procutil::ProcessGroupRegistry& groups) {
  return procutil::TraceLineage(pid, groups) != procutil::Lineage::kOutside;
}

std::optional<sdk::wire::RpcError> RefuseAgentToolCaller(const sdk::wire::CallContext& ctx,
                                                         const procutil::ProcessGroupRegistry& groups) {
  if (!ctx.peer) return sdk::wire::RpcError{sdk::wire::kCodeAuthFailed, kUnknownCallerRefused, {}};
  if (CallerDescendsFromAgentTool(ctx.peer->pid, groups)) {
    return sdk::wire::RpcError{sdk::wire::kCodeAuthFailed, kAgentCallerRefused, {}};
  }
  return std::nullopt;
}

void AgentArea::wireAgentSide() {
  wireRuntimeMCP();
  applyTurnSnapshot = [this](const agentchat::engine::TurnSnapshot& s) { projectTurnSnapshot(s); };
  syncConversationUI = [this](const std::string& tab) { syncConversationIntoPane(tab); };
}

bool AgentArea::CallerDescendsFromAgentTool(pid_t pid) const {
  return app::CallerDescendsFromAgentTool(pid, *agentToolGroups_);
}

std::optional<sdk::wire::RpcError> AgentArea::refuseAgentToolCaller(const sdk::wire::CallContext& ctx) const {
  return RefuseAgentToolCaller(ctx, *agentToolGroups_);
}

}  // namespace kolu::app
