#pragma once
// The agent's file changes as the chat reviews them: one entry per file and
// tab holding what the file was before the agent first touched it, the
// changes panel's row of an entry, and the identity two paths must share to
// name one file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/tools/file_changes.h"
#include "ui/agentchat/state.h"

namespace kolu::app {

// The path trimmed and, when relative, joined to root (when root is not
// blank); empty for a blank path.
std::string AgentFilePath(std::string_view root, std::string_view path);

// Whether a and b name one file under root: both made absolute with
// AgentFilePath and compared in their canonical form, so two blank paths
// are the same file.
bool SameAgentPath(std::string_view root, std::string_view a, std::string_view b);

// The latest change of a file merged over its first one: the first's Before
// and Existed, the latest's rest, with the diff and counts recomputed from
// the first Before to the latest After.
agentchat::FileChange MergeFileChange(const agentchat::FileChange& first, const agentchat::FileChange& latest);

// The change filed in a one-entry-per-file list: merged over the file's
// entry, else appended. Returns what the list now holds for the file.
agentchat::FileChange UpsertFileChange(std::vector<agentchat::FileChange>& list, std::string_view root,
                                       const agentchat::FileChange& change);

// A hunk rejection brought the file back to what it was: it existed and
// holds its old text again. Its entry then leaves the record.
bool BackToBefore(const agentchat::FileChange& change);

// The entry after a hunk rejection applied to a list: dropped when back to
// before, else replaced (keeping the list entry's message). False when the
// list has no entry of the file.
bool ApplyHunkRejection(std::vector<agentchat::FileChange>& list, std::string_view root,
                        const agentchat::FileChange& updated);

// Of the paths a rewind would put back, those whose content on disk is no
// longer what the agent left there (someone edited them since), in the
// order given. A path without a recorded change is not known to differ.
std::vector<std::string> ChangedSinceAgent(const std::vector<agentchat::FileChange>& changes, std::string_view root,
                                           const std::vector<std::string>& paths);

// The changes panel's row of a change: lint "skipped" while none is known.
ui::agentchat::FileChangeItem PendingChangeItem(const agentchat::FileChange& change);

// The path relative to dir ("/"-separated) when it lies inside it; empty otherwise.
std::string RelativeInside(std::string_view path, std::string_view dir);

// The path as git is given it: relative to repo when it lies inside it, else
// unchanged.
std::string PathForGit(std::string_view repo, std::string_view path);

}  // namespace kolu::app
