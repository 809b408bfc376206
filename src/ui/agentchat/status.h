#pragma once
// The transcript views that are not message text: the live status pill of a
// running turn, the empty transcript with its account card, and the error
// banner of a failed message.

#include <cstdint>
#include <string>
#include <string_view>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// "" for 0 or less, "250ms" below a second, else "1.2s".
std::string FormatDurationMs(int64_t ms);

// The pill's parts joined with " · ", and whether its class is a warning.
struct LiveStatusText {
  std::string label;  // localised liveness class
  std::string text;   // everything joined
  bool warning = false;
};
LiveStatusText GetLiveStatusText(const PaneState& state);
// Whether the transcript shows the pill this frame.
bool ShowsLiveStatus(const PaneState& state);

void RenderLiveStatus(kit::Ui* ui, const PaneState* state, const theme::Resolved& r);
void RenderEmptyTimeline(kit::Ui* ui, PaneState* state, const Callbacks& cb, const theme::Resolved& r);
void RenderGuestCard(kit::Ui* ui, PaneState* state, const Callbacks& cb, const theme::Resolved& r);
// The banner of a failed message; Retry reports the message ID.
void RenderErrorBanner(kit::Ui* ui, const Callbacks& cb, const theme::Resolved& r, std::string_view message_id,
                       std::string_view error);
// A raw transport error becomes the plain DNS or network text; anything else
// comes back trimmed.
std::string SanitizeBannerError(std::string_view error);

}  // namespace kolu::ui::agentchat
