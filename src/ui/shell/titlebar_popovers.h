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
UpdatePill updatePillFor(const State& s);
// The bell's count: the status count when positive, else the unread entries.
long long bellUnreadCount(const State& s);

void renderTitlebarUpdatePill(kit::Ui& ui, State& s, bool compact, const Callbacks& cb, const theme::Resolved& r);
void renderBell(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r);
void renderMobileButton(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r);
void renderMobileActionButtons(kit::Ui& ui, State& s, std::string_view prefix, const Callbacks& cb,
                               const theme::Resolved& r);

}  // namespace kolu::ui::shell
