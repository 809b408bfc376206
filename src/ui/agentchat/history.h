// The composer's prompt history: prompts that left the composer, walked with Up and Down.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/agentchat/state.h"

namespace kolu::ui::agentchat {

inline constexpr size_t kPromptHistoryLimit = 50;

// The text Up or Down puts in the field, or none when walking does not apply (the field holds
// typed text that is not the entry shown, or Down with nothing recalled).
std::optional<std::string> CyclePromptHistory(PaneState& s, bool up, std::string_view current);
// Appends a trimmed, non-empty prompt unless it repeats the newest entry; ends walking.
void RememberPrompt(PaneState& s, std::string_view text);

}  // namespace kolu::ui::agentchat
