#pragma once
// Git worktrees for subagents: made with `git worktree` in the data folder's
// worktree area, then prepared by the project's setup commands
// (".kolu/worktrees.json"), which run only in a workspace the user trusts.

#include <stop_token>
#include <string>

#include "agentchat/tools/bridges.h"
#include "base/error.h"

namespace kolu::agentchat {

class WorkspaceTrust;

// "skipped", "no_config", "skipped_untrusted", "failed" or "succeeded".
using WorktreeSetupStatus = std::string;

struct WorktreeSetupResult {
  WorktreeSetupStatus Status;
  std::string ConfigPath;
  int CommandsRun = 0;
  std::string FailedCommand;
  std::string Output;
};

inline constexpr const char* kWorktreeSetupFile = "worktrees.json";

// Runs the setup commands of root's setup file in dir, one after another with
// 30 s each, stopping at the first failure. Never an error: every outcome is a status.
WorktreeSetupResult RunWorktreeSetup(std::stop_token stop, const std::string& root, const std::string& dir,
                                     const std::string& branch, bool trusted);

// Whether the first word of a setup command may run (no ".." climbing out).
bool ValidSetupCommand(std::string_view command);

// The worktree area of a data folder: "<data>/worktrees".
std::string WorktreeArea(const std::string& data_dir);

// Makes "<area>/<name>" on the new branch "kolu/<name>" from the repository's
// HEAD, then runs the setup; a failed setup fails the creation ("worktree setup
// failed: ...") and leaves the worktree on disk. trust decides for the setup
// commands (null: none run).
Result<CreatedWorktree> CreateAgentWorktree(std::stop_token stop, const std::string& repo_root, const std::string& area,
                                            const std::string& name, WorkspaceTrust* trust);

// A runner's WorktreeCreate over CreateAgentWorktree. trust is not owned and
// must outlive the function.
WorktreeCreateFunc MakeWorktreeCreate(std::string repo_root, std::string data_dir, WorkspaceTrust* trust);

}  // namespace kolu::agentchat
