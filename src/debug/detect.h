#pragma once
// Ready-made launch configurations for the project files found at fixed places
// of a workspace (Go, Node, Python, Rust), and the generated launch file.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "debug/launch_config.h"

namespace kolu::debug {

// Values stay unexpanded ("${workspaceFolder}"). Never fails.
std::vector<LaunchConfig> DetectProjectTargets(std::string_view root);

// Writes <root>/.kolu/launch.json (0644) and answers its text.
Result<std::string> GenerateLaunchJSON(std::string_view root);

// Exposed for tests.
std::vector<std::string> OrderedScriptNames(const std::vector<std::string>& names);
std::string InferDevServerURL(std::string_view script, std::string_view command);

}  // namespace kolu::debug
