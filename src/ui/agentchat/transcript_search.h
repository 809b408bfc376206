#pragma once
// Find in transcript: the search over the active conversation's messages (texts, reasoning, tool
// names, arguments and outputs), its cache in PaneState, and the find bar that steps through the
// matches and frames the message of the current one.

#include <cstdint>
#include <string>
#include <vector>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

struct SearchMatch {
  std::string MessageID;
  std::string Field;  // "text", "reasoning", "tool:" + call ID, "toolOutput:" + call ID
  bool operator==(const SearchMatch&) const = default;
};

struct TranscriptSearchEngine {
  std::string Query;  // lower-cased
  std::vector<SearchMatch> Matches;
  int64_t Current = 0;  // 0-based

  // Cyclic steps; each returns the new 1-based current match (0 without matches).
  int64_t Next();
  int64_t Prev();
  int64_t CurrentMatch() const;
};

// Case-folded substring search; an empty query matches nothing. A field counts once.
TranscriptSearchEngine NewTranscriptSearchEngine(std::string_view query, const std::vector<MessageItem>& messages);
// FNV-1a 64 over the searched fields; reads each once and allocates nothing.
uint64_t TranscriptSearchFingerprint(const std::vector<MessageItem>& messages);
// The engine for state.FindQuery over state.Messages, rebuilt only when either changed.
const TranscriptSearchEngine& CachedSearchEngine(PaneState& state);

// Draws the find bar while ShowFindBar is set and keeps FindCurrent, FindMatchCount and
// FindActiveMessageID in line; a step scrolls the transcript to the found message.
void RenderFindBar(kit::Ui& ui, PaneState& state, const theme::Resolved& r);

}  // namespace kolu::ui::agentchat
