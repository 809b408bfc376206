#pragma once
// The short text a failed agent turn shows in place of its answer, and the
// catalogue entries of the agent texts.

#include <string>

#include "base/error.h"
#include "i18n/i18n.h"

namespace kolu::agentchat::context {

inline constexpr std::string_view kOperatorViewHeaderKey = "agentchat.operatorView.header";
inline constexpr std::string_view kOperatorViewHeaderEn =
    "Operator view snapshot (read-only context — visibility is context only, never an implicit write grant):";

// The entries: the operator-view header, the seven error classes and the
// two ends of a turn without an answer.
const i18n::Entries& AgentTexts();
// Hands AgentTexts to the catalogue; called once at start-up.
void RegisterAgentTexts();

// Sorts err into quota, DNS, proxy, TLS, time-out, network, upstream or
// authentication and gives the localised text of its class; an error of no
// class comes back as its own trimmed text. Null: the empty text.
std::string FormatUserFacingError(const Error* err);
inline std::string FormatUserFacingError(const Error& err) { return FormatUserFacingError(&err); }

}  // namespace kolu::agentchat::context
