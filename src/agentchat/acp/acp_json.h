#pragma once
// JSON forms of the ACP records that callers pass on (the control API, the
// chat pane): members in field order, empty ones left out.

#include <nlohmann/json_fwd.hpp>

#include "agentchat/acp/acp_extensions.h"
#include "agentchat/acp/acp_fleet.h"

namespace kolu::agentchat::acp {

void to_json(nlohmann::ordered_json& j, const BriselACPCapabilities& c);
void to_json(nlohmann::ordered_json& j, const BriselTurnSummary& s);
void to_json(nlohmann::ordered_json& j, const BriselCheckpointSummary& c);
void to_json(nlohmann::ordered_json& j, const BriselRewindResult& r);
void to_json(nlohmann::ordered_json& j, const MultiACPWorkerState& s);
void to_json(nlohmann::ordered_json& j, const MultiACPFleetSnapshot& s);

}  // namespace kolu::agentchat::acp
