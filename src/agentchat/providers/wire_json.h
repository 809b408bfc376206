#pragma once
// JSON forms of the wire records that have one.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "agentchat/providers/wire.h"

namespace kolu::agentchat::providers {

void to_json(nlohmann::ordered_json& j, const ToolCall& c);          // id, name, arguments
void to_json(nlohmann::ordered_json& j, const ChatMessage& m);       // role, content
void to_json(nlohmann::ordered_json& j, const ContentPart& p);       // type + non-empty fields
void to_json(nlohmann::ordered_json& j, const ToolSchema& s);        // name, description?, parameters?
void to_json(nlohmann::ordered_json& j, const TokenUsage& u);        // non-zero counts only
void to_json(nlohmann::ordered_json& j, const RateLimitCapture& r);  // headers, retryAfter?
void to_json(nlohmann::ordered_json& j, const PlanStep& s);

// A count read from a peer: integers as they are, fractions truncated, and
// anything beyond the 64-bit range (1e300, a huge unsigned) held at its
// limit instead of an undefined conversion. Not a number at all: 0.
int64_t CountFromJSON(const nlohmann::json& v);

}  // namespace kolu::agentchat::providers
