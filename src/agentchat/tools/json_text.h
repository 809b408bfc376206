#pragma once
// The JSON text conventions of the agent tools: compact, object keys in
// ascending byte order, "<", ">" and "&" escaped; the canonical form used to
// compare tool arguments; and the size limit of tool results.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kolu::agentchat {

inline constexpr int kToolOutputLimit = 65536;

// The compact text of the value's canonical form (CanonicalJSON of the
// conversation store): object keys in ascending byte order at every depth.
std::string CanonicalText(const nlohmann::json& value);

// Encodes a value; on failure the fixed text {"error":"encode","ok":false}.
std::string MustJSON(const nlohmann::json& value);
// A text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);
// {"error":code,"message":message,"ok":false}
std::string ToolError(std::string_view code, std::string_view message);

// Keeps the head and the tail of a long text around an omission marker.
std::string TruncateToolOutputHeadTail(std::string_view text, int limit);
// For one JSON value, cuts only its over-long strings (so it stays JSON);
// otherwise the head-and-tail cut of the whole text.
std::string TruncateToolOutput(std::string_view text, int limit);
// Replaces strings longer than limit at any depth; true when one was replaced.
bool TruncateJSONStrings(nlohmann::json& value, int limit);

}  // namespace kolu::agentchat
