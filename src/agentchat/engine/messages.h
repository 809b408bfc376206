#pragma once
// Pure functions between the stored conversation and the model: stored
// messages to model messages, the system prompt and tails around them, the
// lint feedback of a self-heal round, and whether an answer given after tool
// use says anything.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/engine/prekeep.h"
#include "agentchat/providers/wire.h"
#include "agentchat/store/records.h"

namespace kolu::agentchat::engine {

using providers::ChatMessage;
using providers::ContentPart;

inline constexpr std::string_view kInterruptedToolOutput =
    R"({"ok":false,"error":"interrupted","message":"tool output unavailable"})";

std::vector<ChatMessage> ModelMessages(const Conversation& conv);

struct TurnMessageInput {
  std::string SystemPrompt;
  bool ToolsEnabled = false;
  bool MoreThanOneUserMessage = false;
  std::vector<ContentPart> Images;
  // Memory tails (facts, then playbooks); empty ones are left out.
  std::string EpistemicTail;
  std::string RecallTail;
};
std::vector<ChatMessage> AssembleTurnMessages(const TurnMessageInput& in, const std::vector<ChatMessage>& history);

std::vector<ChatMessage> MergeUserTail(std::vector<ChatMessage> messages, const ChatMessage& tail);
std::string FormatLintSelfHealPrompt(const std::vector<LintFinding>& findings);
bool HasMeaningfulPostToolAnswer(std::string_view text);
bool HasAnswerSubstance(std::string_view text);
bool ShouldTriggerPostToolRecovery(bool tools_ran, int mutation_count, std::string_view text);

// The streaming pacer of one model call: whether a streaming snapshot may go
// out now. The interval grows with the text so far, since each snapshot
// carries all of it.
struct StreamingFramePacer {
  bool Active = true;
  std::chrono::steady_clock::time_point last{};
  bool ShouldEmit(std::chrono::steady_clock::time_point now, size_t size);
};

}  // namespace kolu::agentchat::engine
