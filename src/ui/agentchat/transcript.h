// The transcript area of the chat pane: the projected rows in a virtualised list that follows
// the newest row, the live status above it, "Jump to latest" when scrolled up, and the
// dispatch of every row to its drawing.
#pragma once

#include "theme/palette.h"
#include "ui/agentchat/rows.h"
#include "ui/agentchat/state.h"
#include "ui/agentchat/timeline.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// Key of the transcript's list element.
inline constexpr std::string_view kTranscriptListKey = "chat-transcript";

// Draws the transcript into the current layout region for one frame (the empty view when there
// are no messages). A null ui or state draws nothing; a null callbacks record counts as one
// with every hook unset.
void RenderTranscriptBody(kit::Ui* ui, PaneState* state, const Callbacks* callbacks, const theme::Resolved& r);

// One row: inside the find bar's highlight when it belongs to the found message.
void RenderTimelineRow(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                       const TimelineItem& item, const AnswerPlace& place = {});
// One row's content, by kind.
void RenderTimelineRowInner(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                            const TimelineItem& item, const AnswerPlace& place = {});

}  // namespace kolu::ui::agentchat
