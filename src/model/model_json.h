#pragma once
// JSON forms of the model records, with the keys, omit-empty rules and
// null-versus-[] choices of the state files. Writing uses ordered_json so
// members come out in field order; times are RFC 3339 (the zero time as
// "0001-01-01T00:00:00Z", always written).
//
// Reading accepts missing or null members (the field keeps its default) and
// throws nlohmann::json::exception for a member of the wrong type or a time
// that does not parse; catch it at your package edge.

#include <nlohmann/json_fwd.hpp>

#include "model/model.h"

namespace kolu::model {

#define KOLU_MODEL_JSON(Type)                             \
  void to_json(nlohmann::ordered_json& j, const Type& v); \
  void to_json(nlohmann::json& j, const Type& v);         \
  void from_json(const nlohmann::json& j, Type& v);       \
  void from_json(const nlohmann::ordered_json& j, Type& v);

KOLU_MODEL_JSON(Surface)
KOLU_MODEL_JSON(Pane)
KOLU_MODEL_JSON(SplitNode)
KOLU_MODEL_JSON(ActiveSession)
KOLU_MODEL_JSON(Workspace)
KOLU_MODEL_JSON(Notification)
KOLU_MODEL_JSON(ProposedAction)
KOLU_MODEL_JSON(ProviderQuota)
KOLU_MODEL_JSON(DiagnosticSummary)
KOLU_MODEL_JSON(EditorTelemetry)
KOLU_MODEL_JSON(StatusStripSnapshot)

#undef KOLU_MODEL_JSON

// The double whose shortest decimal form is the float's shortest form, so a
// float32 field such as 0.3f is written "0.3", not "0.30000001192092896".
double Float32ForJSON(float f);

}  // namespace kolu::model
