#pragma once
// What the chat pane's external-sessions, checkpoints and fleet drawers show,
// made from what the ACP layer reports: plain conversions, kept apart from the
// tasks that fetch their input so that each can be checked on its own.

#include <optional>
#include <string>
#include <vector>

#include "agentchat/acp/acp_client.h"
#include "agentchat/acp/acp_extensions.h"
#include "agentchat/acp/acp_fleet.h"
#include "agentchat/acp/external_sessions.h"
#include "ui/agentchat/state.h"

namespace kolu::app {

// One drawer row per session, in the same order; an untitled session shows its ID.
std::vector<ui::agentchat::ExternalSessionItem> ExternalSessionItems(
    const std::vector<agentchat::acp::ExternalSession>& sessions);

// The local assistant message of an opened session: "[source] title", a blank line, the transcript.
std::string ExternalSessionMessage(const ui::agentchat::ExternalSessionItem& item, const std::string& transcript);

std::vector<ui::agentchat::ACPCheckpointItem> CheckpointItems(
    const std::vector<agentchat::acp::BriselCheckpointSummary>& checkpoints);

// "verdict: … · files: …" of a run receipt; empty without one.
std::string ReceiptSummaryText(const std::optional<agentchat::acp::BriselTurnSummary>& receipt);

// The agents a fleet run uses: each requested name (trimmed, any case) that
// names a discovered agent, in request order and repeats kept; all discovered
// agents when none matched.
std::vector<agentchat::acp::ACPTarget> ChooseFleetTargets(const std::vector<agentchat::acp::ACPTarget>& discovered,
                                                          const std::vector<std::string>& requested);

// What a fleet worker's output shows in the drawer at most.
inline constexpr size_t kFleetOutputPreviewBytes = 160;

std::vector<ui::agentchat::MultiACPWorkerItem> FleetWorkerItems(const agentchat::acp::MultiACPFleetSnapshot& snapshot);

}  // namespace kolu::app
