#pragma once
// Evidence that a turn's work was verified: the command that tests only the
// changed Go packages (else the project's test command), the test over the
// turn's counters, and whether a UI automation result proves a check.

#include <string>
#include <string_view>
#include <vector>

#include "agentchat/engine/snapshot.h"

namespace kolu::agentchat::engine {

// Empty when there is nothing to run.
std::string BuildIncrementalVerifyCommand(std::string_view workspace, const std::vector<std::string>& changed);
// Sorted "." / "./dir" patterns of the packages holding changed Go files.
std::vector<std::string> AffectedGoPackages(std::string_view workspace, const std::vector<std::string>& changed);
bool HasVerifyEvidence(const EvidenceFlags& flags);
bool IsValidComputerUseProof(std::string_view tool, std::string_view output);

}  // namespace kolu::agentchat::engine
