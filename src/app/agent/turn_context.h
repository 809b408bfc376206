#pragma once
// What the workbench shows the agent at the start of a turn: the operator
// view of the selected workspace (its panes and their CLIs), the file of the
// active editor tab with an excerpt, and the work tree's git status.

#include <stop_token>
#include <string>

#include "agentchat/context/prompt.h"

namespace kolu::model {
struct Workspace;
}

namespace kolu::app {

// Counts the workspace's panes by kind; the git fields are left to the caller.
agentchat::context::OperatorView OperatorViewOf(const model::Workspace& ws);

// The file of the focused pane's active tab (else of its first file tab),
// when it lies inside root; empty otherwise.
std::string ActiveFileOf(const model::Workspace& ws, const std::string& root);

struct RepoContext {
  std::string Summary;  // `git status --short --branch`, at most 64 KiB
  std::string Branch;
  bool Dirty = false;
};
// Runs git in root through git::Service (blocking, bounded in time and
// output; no repository program runs). Outside a work tree, or when git
// cannot run: empty.
RepoContext QueryRepoContext(std::stop_token stop, const std::string& root);

// The excerpt of the active file around line (1-based; 0: its start), read
// with the bounded reader; empty when the file cannot be read.
std::string ActiveFileExcerpt(const std::string& path, int64_t line);

}  // namespace kolu::app
