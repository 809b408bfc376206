// The files an answer changed, one card per file with its hunks and a Keep and Reject button
// per hunk, and the files it produced, one row each with an Open button.
#pragma once

#include <cstdint>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/agentchat/timeline.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// The number a hunk reports: its Index, or its position when Index is 0 and it has no header.
int64_t HunkNumber(const DiffHunk& hunk, size_t position);

void RenderInlineDiff(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                      const TimelineItem& item);
void RenderGeneratedFile(kit::Ui* ui, const Callbacks& cb, const theme::Resolved& r, const TimelineItem& item);

}  // namespace kolu::ui::agentchat
