// The title bar's small status controls: the update pill, the notification bell with its
// popover, and the phone-pairing actions (also shown on the dashboard).
#pragma once

#include <string>

#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

// The pill's text and tooltip for the update phase; empty text: no pill.
struct UpdatePill {
  std::string text;
  std::string tooltip;
  bool ready = false;
};
UpdatePill UpdatePillFor(const State& s);
// The bell's count: the status count when positive, else the unread entries.
long long BellUnreadCount(const State& s);

void RenderTitlebarUpdatePill(kit::Ui& ui, State& s, bool compact, const Callbacks& cb, const theme::Resolved& r);
void RenderBell(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r);
void RenderMobileButton(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r);
void RenderMobileActionButtons(kit::Ui& ui, State& s, std::string_view prefix, const Callbacks& cb,
                               const theme::Resolved& r);

}  // namespace kolu::ui::shell
