#pragma once
// JSON form of Settings. Decoding merges over the record given: members
// present replace, absent ones keep their value, nested objects and maps merge
// member by member, lists and texts replace whole, unknown members are
// ignored. A member of the wrong type throws nlohmann::json::exception.

#include <nlohmann/json_fwd.hpp>

#include "config/settings.h"

namespace kolu::config {

void to_json(nlohmann::ordered_json& j, const Settings& s);
void MergeFromJSON(const nlohmann::json& j, Settings& s);
void MergeFromJSON(const nlohmann::json& j, ProjectOverlay& o);

}  // namespace kolu::config
