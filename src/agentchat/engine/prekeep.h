#pragma once
// The lint gate before changed files are kept: plans the project's own
// linters from the changed files' types and the configuration files in the
// workspace root, runs each as a child process with a time limit and an
// output cap, and turns its output into uniform findings. A linter that
// cannot be found or started is a skip, never an error.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat::engine {

using LintTool = std::string;  // "go vet", "eslint", "ruff", "tsc"; "kolulint" for the guard

struct LintPlan {
  LintTool Tool;
  std::string Bin;
  std::vector<std::string> Args;
  bool operator==(const LintPlan&) const = default;
};

struct LintSkip {
  LintTool Tool;
  std::string Reason;
  bool operator==(const LintSkip&) const = default;
};

struct LintFinding {
  LintTool Tool;
  std::string File;
  int64_t Line = 0;
  int64_t Column = 0;
  std::string Rule;
  std::string Message;
  bool operator==(const LintFinding&) const = default;
};

struct LintReport {
  std::vector<LintFinding> Findings;
  std::vector<LintTool> Ran;
  std::vector<LintSkip> Skips;
  bool operator==(const LintReport&) const = default;
};

// Executable lookup: name -> full path. Unset: every lookup fails.
using LookFunc = std::function<Result<std::string>(std::string_view name)>;
// The PATH search of this system.
Result<std::string> LookPath(std::string_view name);

inline constexpr std::string_view kNotInstalled = "not installed";

struct PlannedLinters {
  std::vector<LintPlan> plans;
  std::vector<LintSkip> skips;
};
PlannedLinters PlanLinters(std::string_view workspace, const std::vector<std::string>& changed, const LookFunc& look);

// Runs the plans one after another (30 s each, 256 KiB per stream). Never fails.
LintReport RunPreKeep(std::stop_token stop, std::string_view workspace, const std::vector<std::string>& changed,
                      const LookFunc& look);

std::vector<LintFinding> ParseLintOutput(std::string_view tool, std::string_view output);

}  // namespace kolu::agentchat::engine
