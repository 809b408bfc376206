#pragma once
// What each assistant message changed on disk, in the pane's form: the
// agent's file changes kept per tab and message, unified diff text turned
// into the pane's hunks (cached, the same diffs are projected on every
// reload), and the pane's messages enriched with reasoning, inline diffs and
// chips for the files the agent created.

#include <string>
#include <string_view>
#include <vector>

#include "agentchat/store/records.h"
#include "agentchat/tools/file_changes.h"
#include "ui/agentchat/state.h"

namespace kolu::app {

struct AgentParityState;

// The hunks of one file's unified diff: file headers, "\" markers and blank
// lines skipped, CR LF read as LF; a hunk header with nothing after it at the
// end gives no hunk.
std::vector<ui::agentchat::DiffHunk> ParseUnifiedDiffHunks(std::string_view diff);

// Path, the diff's length and its first 64 bytes: the key of one change's
// cached inline diff.
std::string DiffCacheKey(const agentchat::FileChange& change);

// The chips of the files the changes created, in order, named by base name.
std::vector<ui::agentchat::GeneratedFile> ProjectChangesToInline(const std::string& root,
                                                                 const std::vector<agentchat::FileChange>& changes);

// One change filed under its tab and message; a later change of a file the
// message already holds keeps the first one's Before and Existed and gets its
// diff recomputed from there. Takes the record's lock.
void RecordMessageFileChange(AgentParityState& state, const std::string& tab_id, const agentchat::FileChange& change);

// The user kept or dropped a file: every change of it filed for the tab so
// far carries that decision. Takes the record's lock.
void DecideMessageFileChanges(AgentParityState& state, const std::string& root, const std::string& tab_id,
                              const std::string& path, const std::string& decision);

// The inline diff of one change (none when its diff has no hunks), its path
// relative to root when it lies inside; cached in the record.
std::vector<ui::agentchat::InlineDiff> CachedInlineDiff(AgentParityState& state, const std::string& root,
                                                        const agentchat::FileChange& change);

// The pane's messages given the conversation's reasoning and the tab's
// recorded changes; changes without a message go to the last answer unless
// it already shows diffs. The record's lock is never held while the pane is
// written.
void EnrichPaneMessages(AgentParityState& state, const std::string& root, const std::string& tab_id,
                        const agentchat::Conversation& conversation, std::vector<ui::agentchat::MessageItem>& messages);

}  // namespace kolu::app
