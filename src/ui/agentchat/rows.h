// The rows that carry message text: the user's prompt (copy, edit and send again) and the
// agent's answer (reasoning, Markdown, copy, regenerate, rewind), and the pane's three
// confirmation dialogs.
#pragma once

#include <cstdint>
#include <string_view>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/agentchat/timeline.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// How long "Copied" stays on a copy button.
inline constexpr auto kCopiedFor = std::chrono::milliseconds(1500);

// Where an answer sits in the transcript list this frame, so its Markdown builds only the part
// the list shows. The band is in the answer's own coordinates.
struct AnswerPlace {
  float width = 0;  // width of the answer's column (0: not known yet)
  float band_top = -kit::kInf, band_bottom = kit::kInf;
};

void RenderUserRow(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                   const TimelineItem& item);
// The answer inside the column the transcript opened for it; `hovered` is that column's.
void RenderAnswerBody(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                      const TimelineItem& item, bool hovered, const AnswerPlace& place);
void RenderThinkingDisclosure(kit::Ui& ui, PaneState& state, std::string_view message_id, std::string_view reasoning,
                              const theme::Resolved& r);
void RenderHoverActions(kit::Ui& ui, PaneState& state, const Callbacks& cb, std::string_view message_id, bool hovered,
                        const theme::Resolved& r);
// The drop-all, delete and rewind dialogs; called once at the end of every frame.
void RenderConfirms(kit::Ui* ui, PaneState* state, const Callbacks* cb);

}  // namespace kolu::ui::agentchat
