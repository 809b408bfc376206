#pragma once
// What the built-in agent is told at the start of every model turn: the static
// system prompt (identity, chat mode, workspace, rules, skills) and the dynamic
// context block (active editor, git status, operator view, recent files).
// Every free text from the workspace or terminals is redacted on the way.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/context/rules.h"

namespace kolu::agentchat::context {

struct OperatorView {
  int64_t Terminals = 0;
  int64_t Editors = 0;
  int64_t UnsavedEditors = 0;
  int64_t Browsers = 0;
  std::vector<std::string> ActiveCLIs;
  std::string GitBranch;
  bool GitDirty = false;
  std::vector<std::string> Proposals;
  std::string TerminalError;
  std::string DebugIngestURL;
  std::string DebugIngestLogPath;
  int64_t DebugIngestEntries = 0;
  std::vector<std::string> RecentlyViewedFiles;
};

// The agent ignore file of a workspace, as the listing and search tools apply
// it: rel is "/"-separated below the root. Absent: nothing is ignored.
using IgnoreFn = std::function<bool(std::string_view rel, bool is_dir)>;

struct SystemPromptInput {
  std::string Mode;
  std::string Workspace;
  std::string ActiveFile;
  int64_t ActiveLine = 0;
  std::string ActiveExcerpt;
  bool IncludeActiveFile = true;
  std::string GitSummary;
  OperatorView Operator;
  std::vector<Rule> Rules;
  std::vector<Skill> Skills;
  std::vector<std::string> MentionedPaths;
  // Hooks of the agent ignore file; loaded once per call by the caller.
  IgnoreFn Ignored;
  GlobMatchFn GlobMatch;
};

std::string BuildStaticSystemPrompt(const SystemPromptInput& in);
std::string BuildDynamicContextBlock(const SystemPromptInput& in);
std::string BuildSystemPrompt(const SystemPromptInput& in);
std::string OperatorViewSnapshot(const OperatorView& view);
std::string FormatActiveFileExcerpt(std::string_view content, int64_t line);
// Visible top-level names of the root, folders with "/", at most 60 plus a count.
std::string TopLevelListing(std::string_view root, const IgnoreFn& ignored);

}  // namespace kolu::agentchat::context
