/*
 * Pure conversions between stored messages and the model's message list. ModelMessages flattens
 * the stored conversation: each assistant message with tool events becomes one assistant message
 * with calls, followed by one tool message per call, and consecutive user messages merge.
 * AssembleTurnMessages puts the system prompt first, adds images to the last user message and
 * appends the memory tails through MergeUserTail. The post-tool helpers decide whether a final
 * answer after tools is only a preamble, which drives one recovery call. StreamingFramePacer
 * throttles streaming snapshots by elapsed time and text size.
 */
#include "agentchat/engine/messages.h"

#include <array>

#include <fmt/format.h>

#include "agentchat/context/compaction.h"
#include "agentchat/store/store.h"
#include "base/text.h"

namespace kolu::agentchat::engine {
namespace {

// Matching is by substring on the lower-cased answer. An answer that contains any of these phrases
// anywhere, even inside a long reply, counts as a preamble.
constexpr std::array<std::string_view, 17> kPreamblePhrases = {
    "let me answer",      "i'll answer",  "i will answer", "now let me", "let me now", "i have the file",
    "got the first part", "now i need",   "now i'll",      "now i will", "让我回答",   "让我来回答",
    "现在回答",           "现在开始回答", "我来回答",      "接下来回答", "接下来我"};

}  // namespace

std::vector<ChatMessage> ModelMessages(const Conversation& conv) {
  std::vector<ChatMessage> out;
  for (const Message& m : conv.Messages) {
    if (m.Role == "assistant") {
      // A placeholder for a turn that has produced nothing yet would otherwise go out as an empty
      // assistant message.
      if (m.State == "running" && m.Content.empty() && m.ToolEvents.empty()) continue;
      ChatMessage a;
      a.Role = "assistant";
      a.Content = StripThinkingTags(m.Content);
      std::vector<ChatMessage> results;
      for (const ToolEvent& t : m.ToolEvents) {
        providers::ToolCall call;
        // The fallback ID keeps the call and its tool result linked when the stored event has no
        // ID.
        call.ID = t.ID.empty() ? "call_" + t.Name : t.ID;
        call.Name = t.Name;
        call.Args = t.Args;
        ChatMessage r;
        r.Role = "tool";
        r.ToolCallID = call.ID;
        // A blank output, for example from an interrupted tool, is replaced so every call still
        // has a non-empty result.
        r.Content = base::TrimSpace(t.Output).empty() ? std::string(kInterruptedToolOutput) : t.Output;
        a.ToolCalls.push_back(std::move(call));
        results.push_back(std::move(r));
      }
      // The assistant message goes first and its results follow in call order, so each result
      // comes after the call that asked for it.
      out.push_back(std::move(a));
      for (auto& r : results) out.push_back(std::move(r));
      continue;
    }
    // Consecutive user prompts are sent as one, joined by a blank line. Empty ones are dropped.
    if (m.Role == "user" && !out.empty() && out.back().Role == "user") {
      if (m.Content.empty()) continue;
      std::string& prev = out.back().Content;
      prev = prev.empty() ? m.Content : prev + "\n\n" + m.Content;
      continue;
    }
    ChatMessage c;
    c.Role = m.Role;
    c.Content = m.Content;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ChatMessage> AssembleTurnMessages(const TurnMessageInput& in, const std::vector<ChatMessage>& history) {
  std::vector<ChatMessage> out;
  if (!base::TrimSpace(in.SystemPrompt).empty()) {
    ChatMessage sys;
    sys.Role = "system";
    sys.Content = std::string(base::TrimSpace(in.SystemPrompt));
    // Only the system message is flagged Cache here.
    sys.Cache = true;
    out.push_back(std::move(sys));
  }
  out.insert(out.end(), history.begin(), history.end());
  if (!in.Images.empty()) {
    // Images go onto the last user message only. If there is no user message, they are dropped.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      if (it->Role != "user") continue;
      it->Parts.insert(it->Parts.end(), in.Images.begin(), in.Images.end());
      break;
    }
  }
  // Tails are added only when tools are on or the history has more than one user message. Facts go
  // first, then playbooks, each appended to the last user message. MergeUserTail skips an empty
  // tail.
  if (in.ToolsEnabled || in.MoreThanOneUserMessage) {
    ChatMessage tail;
    tail.Role = "user";
    tail.Content = in.EpistemicTail;
    out = MergeUserTail(std::move(out), tail);
    tail.Content = in.RecallTail;
    out = MergeUserTail(std::move(out), tail);
  }
  return out;
}

std::vector<ChatMessage> MergeUserTail(std::vector<ChatMessage> messages, const ChatMessage& tail) {
  // A blank tail leaves the list unchanged rather than adding an empty user message.
  if (base::TrimSpace(tail.Content).empty()) return messages;
  if (!messages.empty() && messages.back().Role == "user") {
    std::string& c = messages.back().Content;
    c = c.empty() ? tail.Content : c + "\n\n" + tail.Content;
    return messages;
  }
  ChatMessage add = tail;
  if (add.Role.empty()) add.Role = "user";
  messages.push_back(std::move(add));
  return messages;
}

std::string FormatLintSelfHealPrompt(const std::vector<LintFinding>& findings) {
  std::string out = "[Auto-Lint Feedback — fix these diagnostics before finishing]\n";
  // At most 12 findings are listed. With 15 findings, 12 lines are shown and then "... (3 more
  // findings)".
  const size_t shown = std::min<size_t>(findings.size(), 12);
  for (size_t i = 0; i < shown; ++i) {
    const auto& f = findings[i];
    out += fmt::format("- {}:{}:{} [{}]: {}\n", f.File, f.Line, f.Column, f.Tool, f.Message);
  }
  if (findings.size() > shown) out += fmt::format("... ({} more findings)", findings.size() - shown);
  // The trim removes the trailing newline of the last listed finding when nothing follows it.
  return std::string(base::TrimSpace(out));
}

// Any text is an answer: a correct answer can be a few words ("It says ok.").
bool HasAnswerSubstance(std::string_view text) { return !base::TrimSpace(text).empty(); }

bool HasMeaningfulPostToolAnswer(std::string_view text) {
  const std::string stripped = StripThinkingTags(text);
  if (stripped.empty()) return false;
  const std::string lower = base::ToLowerASCII(stripped);
  for (std::string_view phrase : kPreamblePhrases) {
    // Any phrase found is enough to reject the text. English phrases match through the lower-cased
    // copy.
    if (lower.find(phrase) != std::string::npos || stripped.find(phrase) != std::string::npos) return false;
  }
  return HasAnswerSubstance(stripped);
}

bool ShouldTriggerPostToolRecovery(bool tools_ran, int mutation_count, std::string_view text) {
  // Recovery is asked for only when tools ran, no file was changed and the text is empty or a
  // preamble. A turn that edited files is never re-asked here.
  return tools_ran && mutation_count == 0 && !HasMeaningfulPostToolAnswer(text);
}

bool StreamingFramePacer::ShouldEmit(std::chrono::steady_clock::time_point now, size_t size) {
  using std::chrono::milliseconds;
  milliseconds interval{150};
  // An inactive pacer waits 150 ms. An active one waits 32 ms under 16 KiB, 50 ms under 64 KiB and
  // 85 ms above that. For example, 20000 bytes gives 50 ms.
  if (Active) interval = size < 16384 ? milliseconds(32) : size < 65536 ? milliseconds(50) : milliseconds(85);
  // The first call always emits, since last starts at the epoch value.
  if (last != std::chrono::steady_clock::time_point{}) {
    const auto since = now - last;
    // A negative gap (now earlier than last) emits instead of waiting.
    if (since >= std::chrono::nanoseconds(0) && since < interval) return false;
  }
  last = now;
  return true;
}

}  // namespace kolu::agentchat::engine
