/*
 * Converts a RuntimeMark to and from JSON through nlohmann's to_json and from_json hooks. Writing
 * always emits id, admitted, verifier and recordedAt in RFC 3339 with nanoseconds, and adds
 * artifactRef and detail only when they are non-empty. Reading gives missing fields their defaults
 * and throws std::invalid_argument when recordedAt does not parse.
 */
#include "agentchat/tools/runtime_mark_json.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kolu::agentchat {

void to_json(nlohmann::json& j, const RuntimeMark& m) {
  j = nlohmann::json{{"id", m.ID},
                     {"admitted", m.Admitted},
                     {"verifier", m.Verifier},
                     {"recordedAt", base::FormatRFC3339Nano(m.RecordedAt)}};
  if (!m.ArtifactRef.empty()) j["artifactRef"] = m.ArtifactRef;
  if (!m.Detail.empty()) j["detail"] = m.Detail;
}

void from_json(const nlohmann::json& j, RuntimeMark& m) {
  RuntimeMark decoded;  // built apart, so a failure leaves m untouched
  decoded.ID = j.value("id", std::string());
  decoded.Admitted = j.value("admitted", false);
  decoded.Verifier = j.value("verifier", std::string());
  decoded.ArtifactRef = j.value("artifactRef", std::string());
  decoded.Detail = j.value("detail", std::string());
  // An absent recordedAt keeps the default-constructed time.
  if (const auto at = j.find("recordedAt"); at != j.end()) {
    auto t = base::ParseRFC3339(at->get<std::string>());
    if (!t) throw std::invalid_argument("runtime mark: recordedAt: " + t.error().Message());
    decoded.RecordedAt = *t;
  }
  m = std::move(decoded);
}

}  // namespace kolu::agentchat
