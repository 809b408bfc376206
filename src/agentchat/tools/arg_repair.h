#pragma once
// Tolerant reading of tool argument text, call fingerprints, and the repair
// hint that every failed tool result carries.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kolu::agentchat {

struct ParsedArgs {
  nlohmann::json Args = nlohmann::json::object();
  bool Changed = false;
  // "empty", "empty_fenced", "direct", "extracted", "repaired"; empty on failure.
  std::string Mode;
  std::string Raw;
  bool Ok = false;
};

ParsedArgs ParseToolArgumentsResult(std::string_view raw);
// Index of the "}" closing the first object, or -1.
long MatchingObjectEnd(std::string_view text);
// Closes open strings and brackets and drops trailing commas; empty when refused.
std::string RepairJSON(std::string_view text);

struct FailureClass {
  std::string Code;  // "ok" for a success
  std::string Hint;
};
FailureClass ClassifyToolFailure(std::string_view tool, std::string_view result);

std::string Fingerprint(std::string_view tool, std::string_view args);

using FailureCounts = std::map<std::string, int>;
// The result with its "kolu.repair" member, or unchanged when it is no failure.
std::string EnrichFailureOutput(std::string_view tool, std::string_view args, std::string_view result,
                                const FailureCounts* failures);

}  // namespace kolu::agentchat
