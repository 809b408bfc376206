#pragma once
// The static architecture guard ("kolulint"): parses the Go files a turn
// changed and checks four fixed rules (layer imports, hard-coded UI colours,
// writes into other coding agents' home folders, console windows of child
// processes on Windows). Never fails: unusable input gives fewer findings.

#include <string>
#include <string_view>
#include <vector>

#include "agentchat/engine/prekeep.h"

namespace kolu::agentchat::engine {

inline constexpr std::string_view kGuardTool = "kolulint";

// Empty changed paths: every non-test Go file of the workspace.
std::vector<LintFinding> RunStaticArchGuard(std::string_view workspace, const std::vector<std::string>& changed);

}  // namespace kolu::agentchat::engine
