#pragma once
// The JSON form of a runtime mark. The seal is never written, and a decoded
// mark never has one: a mark that went through JSON is not host-made.

#include <nlohmann/json_fwd.hpp>

#include "agentchat/tools/security.h"

namespace kolu::agentchat {

void to_json(nlohmann::json& j, const RuntimeMark& m);
// Replaces the whole target, seal empty; on an error (which it throws, as
// nlohmann's readers do) the target is left as it was.
void from_json(const nlohmann::json& j, RuntimeMark& m);

}  // namespace kolu::agentchat
