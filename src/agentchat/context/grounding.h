#pragma once
// Grounding checks of a final answer (an ignored request to repair supplied
// code; claims about files the turn could not look at) and the detection of a
// project's test command from marker files in the workspace root.

#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat::context {

inline constexpr std::string_view kIssueMissingRepair = "missing_supplied_code_repair";
inline constexpr std::string_view kIssueCapabilityDisclaimer = "capability_disclaimer";
inline constexpr std::string_view kIssueUnverifiedFile = "unverified_file_observation";

std::string ChatRecoveryIssue(std::string_view prompt, std::string_view answer, bool tools_available);
std::vector<std::string> UnresolvedPaths(std::string_view answer, std::string_view root);
std::vector<std::string> FileLikeTokens(std::string_view text);
bool LooksLikeFileToken(std::string_view token);

struct VerifyMarkers {
  bool UnitScript = false;
  bool SwiftPackage = false;
  bool PackageJSON = false;
  bool NPMTest = false;
  std::string NPMScript;
  bool Cargo = false;
  bool GoModule = false;
  bool Pytest = false;
};

VerifyMarkers DetectVerifyMarkers(std::string_view root);
std::string VerifyCommand(const VerifyMarkers& markers);
std::string DetectVerifyCommand(std::string_view root);

}  // namespace kolu::agentchat::context
