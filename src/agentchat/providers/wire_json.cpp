/*
 * Serialises the wire records to nlohmann::ordered_json through overloads found by
 * argument-dependent lookup, keeping keys in insertion order and leaving out most empty or zero
 * fields. It also converts any JSON value into a 64-bit count held within range.
 */
#include "agentchat/providers/wire_json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_read.h"

namespace kolu::agentchat::providers {

void to_json(nlohmann::ordered_json& j, const ToolCall& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["arguments"] = c.Args;
}

void to_json(nlohmann::ordered_json& j, const ChatMessage& m) {
  j = nlohmann::ordered_json::object();
  j["role"] = m.Role;
  j["content"] = m.Content;
}

void to_json(nlohmann::ordered_json& j, const ContentPart& p) {
  j = nlohmann::ordered_json::object();
  j["type"] = p.Type;
  if (!p.Text.empty()) j["text"] = p.Text;
  if (!p.URL.empty()) j["url"] = p.URL;
  if (!p.MIME.empty()) j["mime"] = p.MIME;
  if (!p.Data.empty()) j["data"] = p.Data;
}

void to_json(nlohmann::ordered_json& j, const ToolSchema& s) {
  j = nlohmann::ordered_json::object();
  j["name"] = s.Name;
  if (!s.Description.empty()) j["description"] = s.Description;
  if (!s.Parameters.empty()) {
    nlohmann::ordered_json params;
    // Parameters that parse are embedded as a JSON value; text that does not parse is kept as a
    // plain string.
    if (base::ParseJSONBounded(s.Parameters, params)) {
      j["parameters"] = std::move(params);
    } else {
      j["parameters"] = s.Parameters;
    }
  }
}

void to_json(nlohmann::ordered_json& j, const TokenUsage& u) {
  j = nlohmann::ordered_json::object();
  if (u.PromptTokens) j["promptTokens"] = u.PromptTokens;
  if (u.CompletionTokens) j["completionTokens"] = u.CompletionTokens;
  if (u.CachedTokens) j["cachedTokens"] = u.CachedTokens;
  if (u.CacheCreationTokens) j["cacheCreationTokens"] = u.CacheCreationTokens;
  if (u.TotalTokens) j["totalTokens"] = u.TotalTokens;
}

void to_json(nlohmann::ordered_json& j, const RateLimitCapture& r) {
  j = nlohmann::ordered_json::object();
  // The headers object is written even when the capture has no headers.
  j["headers"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : r.Headers) j["headers"][k] = v;
  if (!r.RetryAfter.empty()) j["retryAfter"] = r.RetryAfter;
}

void to_json(nlohmann::ordered_json& j, const PlanStep& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.ID;
  j["title"] = s.Title;
  j["status"] = s.Status;
}

int64_t CountFromJSON(const nlohmann::json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // This is checked before is_number_integer, which nlohmann also reports for unsigned values;
  // 2^64-1 would otherwise wrap to a negative number through get<int64_t>.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return 0;
  const double d = v.get<double>();
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; every double below it converts.
  if (d >= 9223372036854775808.0) return kMax;
  // -2^63 itself is exact and converts to the minimum, so only values below it clamp; -3.7
  // truncates to -3 and 1e300 gives the maximum.
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

}  // namespace kolu::agentchat::providers
