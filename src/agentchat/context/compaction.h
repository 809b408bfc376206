#pragma once
// Keeping a model history inside the model's context window. Pure functions
// over copies of the history: a token estimate, atomic groups (an assistant
// message with its tool results is never split), eviction of old media,
// collapsing of old read-only outputs, and a summary of the older turns when
// the light steps are not enough.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/providers/wire.h"
#include "base/error.h"

namespace kolu::agentchat::context {

using providers::ChatMessage;
using providers::ToolCall;
using Messages = std::vector<ChatMessage>;

inline constexpr std::string_view kCompactedHeader =
    "[Compacted conversation context — earlier turns summarized to stay within context window]";
inline constexpr std::string_view kCompactedPrefix = "[Compacted conversation context ";
inline constexpr std::string_view kMediaEvicted = "[media evicted to save context]";
inline constexpr std::string_view kCollapsedOutput = "[collapsed read-only tool output]";

int64_t EstimateTextTokens(std::string_view text);
int64_t EstimateTokens(const Messages& messages);

struct AtomicGroup {
  Messages msgs;
};
struct SplitHistory {
  Messages leading_system;
  std::vector<AtomicGroup> groups;
};
SplitHistory SplitAtomicGroups(const Messages& messages);

std::string StripCompactedHeader(std::string_view text);

struct Rewritten {
  Messages messages;
  int count = 0;
};
// Media parts of all but the last `keep` messages become a short text part.
Rewritten EvictOldMediaPayloads(const Messages& messages, int keep);
// Read-only tool outputs of 160 bytes or more, outside the last `keep` groups, collapse.
Rewritten CollapseToolBursts(const Messages& messages, int keep);

std::string CompactionNormalizeToolName(std::string_view name);
bool CompactionIsReadOnlyTool(std::string_view name);
bool CompactionPathLike(std::string_view text);
std::string CompactionExtractPathArg(std::string_view args);
std::string CompactionFirstUserGoal(const Messages& messages);
std::vector<std::string> CompactionRecentErrorLines(const Messages& messages);
// "Goal: ...", "Mutated files: ...", "Recent errors:" lines; empty when nothing to say.
std::string ExtractContextAnchors(const Messages& messages);

struct Compacted {
  Messages messages;
  bool changed = false;
};
// The history against the window of `model` (ContextWindow of the provider
// table). The latest user message always stays verbatim.
Compacted CompactMessagesWithUsage(const Messages& messages, std::string_view model, int64_t reported_tokens,
                                   bool force);
// The same with an explicit window (below 1: 128000).
Compacted CompactMessagesForWindow(const Messages& messages, int64_t window, int64_t reported_tokens, bool force);

bool IsContextOverflowError(const Error* err);

std::string ShortHash6(std::string_view text);

struct PseudoCalls {
  std::vector<ToolCall> calls;
  std::string rest;
};
// Tool calls a model wrote as text (tags or fenced JSON) naming a known tool.
PseudoCalls ExtractPseudoToolCalls(std::string_view text, const std::set<std::string, std::less<>>& known_tools);

// Sorted-key compact JSON of a JSON text; nullopt-like empty when it does not parse.
bool CanonicalJSONText(std::string_view json_text, std::string& out);

// Helpers on code points shared by the builders of this package.
std::string CutRunes(std::string_view text, size_t max_runes);
size_t CountRunes(std::string_view text);

}  // namespace kolu::agentchat::context
