// The tool calls of one answer: a one-line summary that opens into a card per call, with the
// live output of a running call, its output, its repair hint and, while it waits for the user,
// the approval buttons.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/agentchat/timeline.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// Output longer than this is shown cut (the wiring keeps the whole of it).
inline constexpr size_t kToolOutputShown = 32 * 1024;

// "Read 2 file(s) · Ran 1 command(s)"; "Tools · 0" for no calls.
std::string SummarizeToolGroup(const std::vector<ToolEvent>& tools);
// Line feeds become blanks, ends are trimmed, and more than `limit` runes are cut with "…".
std::string TruncatePreview(std::string_view text, int limit);
// The catalogue key of a known status ("done"/"complete", "failed", "running", "awaiting"),
// any other status unchanged.
std::string ToolStatusLabel(std::string_view status);

void RenderToolSpine(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                     const TimelineItem& item);
void RenderToolRow(kit::Ui& ui, PaneState& state, const Callbacks& cb, std::string_view message_id,
                   const theme::Resolved& r, const ToolEvent& tool, std::string_view key);

}  // namespace kolu::ui::agentchat
