#pragma once
// The secret redaction lives with the request builders (providers/redact.h);
// the context code names it here.

#include "agentchat/providers/redact.h"

namespace kolu::agentchat::context {

using providers::IsEnvFileName;
using providers::kRedacted;
using providers::RedactFileText;
using providers::RedactJSONText;
using providers::RedactSecrets;

}  // namespace kolu::agentchat::context
