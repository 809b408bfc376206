/*
 * Recalls earlier prompts into the composer. CyclePromptHistory walks PromptHistory using
 * historyIdx and historyActive, and RememberPrompt appends a sent prompt and resets the walk.
 */
#include "ui/agentchat/history.h"

#include "ui/agentchat/triggers.h"

namespace kolu::ui::agentchat {

std::optional<std::string> CyclePromptHistory(PaneState& s, bool up, std::string_view current) {
  const auto& h = s.PromptHistory;
  if (h.empty()) return std::nullopt;
  const int64_t last = static_cast<int64_t>(h.size()) - 1;
  // Walking continues only while the field still holds exactly the recalled entry, so any edit
  // ends it.
  const bool showing =
      s.historyActive && s.historyIdx >= 0 && s.historyIdx <= last && h[static_cast<size_t>(s.historyIdx)] == current;
  if (!showing) s.historyActive = false;
  if (showing) {
    if (up) {
      if (s.historyIdx <= 0) {
        s.historyIdx = 0;
        return h.front();
      }
      return h[static_cast<size_t>(--s.historyIdx)];
    }
    if (s.historyIdx < last) return h[static_cast<size_t>(++s.historyIdx)];
    // Down past the newest entry clears the field by returning an empty string.
    s.historyIdx = -1;
    s.historyActive = false;
    return std::string();
  }
  // A walk starts only with Up on a blank field, at the newest entry.
  if (TrimUnicodeSpace(current).empty() && up) {
    s.historyActive = true;
    s.historyIdx = last;
    return h.back();
  }
  return std::nullopt;
}

void RememberPrompt(PaneState& s, std::string_view text) {
  std::string_view t = TrimUnicodeSpace(text);
  if (t.empty()) return;
  auto& h = s.PromptHistory;
  if (h.empty() || h.back() != t) {
    h.emplace_back(t);
    // Keeps the newest 50; a 51st entry drops the oldest.
    if (h.size() > kPromptHistoryLimit) h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(kPromptHistoryLimit));
  }
  s.historyIdx = -1;
  s.historyActive = false;
}

}  // namespace kolu::ui::agentchat
