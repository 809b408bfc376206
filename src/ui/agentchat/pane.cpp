/*
 * Draws one frame of the chat pane from PaneState and the callbacks record, inside a clipped
 * column keyed agentchat-pane. The header stack is always drawn first; with a plugin tab active,
 * only that tab's view follows it. Otherwise the context strip, find bar and statechart sit in a
 * pinned stack, then changes, plan, the scrolling transcript, drafts and drawers, and last a
 * pinned stack of inbox and composer. Confirms are drawn after the pane's box closes, and the
 * palette in force on entry is put back at the end.
 */
#include "ui/agentchat/pane.h"

#include "i18n/i18n.h"
#include "ui/agentchat/composer.h"
#include "ui/agentchat/drawers.h"
#include "ui/agentchat/fleet_drawer.h"
#include "ui/agentchat/header.h"
#include "ui/agentchat/inbox.h"
#include "ui/agentchat/rows.h"
#include "ui/agentchat/side_drawers.h"
#include "ui/agentchat/transcript.h"
#include "ui/agentchat/transcript_search.h"

namespace kolu::ui::agentchat {
namespace {

using i18n::T;

// Closing the bar also drops the query, the current match and the count, so reopening it starts
// empty.
void ToggleFindBar(PaneState& s) {
  const bool was_open = s.ShowFindBar;
  s.ShowFindBar = !s.ShowFindBar;
  if (was_open) {
    s.FindQuery.clear();
    s.FindCurrent = 0;
    s.FindMatchCount = 0;
  }
}

}  // namespace

void Pane(kit::Ui* ui, PaneState* s, const Callbacks* cb_in) {
  if (ui == nullptr || s == nullptr) return;
  const Callbacks& cb = CallbacksOrNone(cb_in);
  RegisterTexts();

  // Rebuilt every frame from the current callbacks; the init-capture copies OnOpenLink and calls
  // it only if set, so without the hook a link click does nothing.
  s->Markdown.OnLink = [open = cb.OnOpenLink](const std::string& url) {
    if (open) open(url);
  };
  // Created on the first frame that finds them missing; later frames keep the same maps and their
  // entries.
  if (!s->toolExpanded) s->toolExpanded = std::make_unique<std::unordered_map<std::string, bool>>();
  if (!s->thinkingExpanded) s->thinkingExpanded = std::make_unique<std::unordered_map<std::string, bool>>();
  // An empty mode becomes "agent" before its index is looked up.
  if (s->Mode.empty()) s->Mode = "agent";
  s->modeIdx = ModeIndex(s->Mode);

  // The palette in force before Paint installs the pane's own; restored at the very end.
  const kit::Palette outer = ui->Colors();
  const theme::Resolved r = Paint(ui, s);
  // A positive ColumnWidth wins; otherwise last frame's pane width, or 380 before there is one.
  const float width = s->ColumnWidth > 0 ? s->ColumnWidth : PaneWidth(ui);

  // Ctrl+F and Meta+F bind the same toggle; the redraw request makes the bar appear or vanish
  // without waiting for other input.
  for (unsigned mods : {unsigned(kit::kCtrl), unsigned(kit::kMeta)}) {
    ui->Hotkey(mods, kit::Key::kF, [s, ui] {
      ToggleFindBar(*s);
      ui->RequestRedraw();
    });
  }

  kit::Style root = kit::Style{}.Key("agentchat-pane").Column().Fill().MinW(0).MinH(0).Clip();
  root.background = C(r.Canvas);
  root.role = "region";  // "pane" names the stage's panes
  root.label = "agentchat";
  ui->Box(root, [&] {
    PinChromeStack(
        ui, "chat-header-stack", 3, [&] { RenderHeader(ui, s, cb, width, r); }, r);
    // Returning from the lambda only ends the box's contents, so the confirms and the palette
    // restore below still run.
    if (!s->ActivePluginTab.empty()) {
      RenderPluginTabView(ui, s, cb, r);
      return;
    }
    PinChromeStack(
        ui, "chat-top-stack", 2,
        [&] {
          RenderContextStrip(ui, s, &cb, r);
          RenderFindBar(*ui, *s, r);
          RenderStatechart(ui, s, width, r);
        },
        r);
    RenderChanges(ui, s, &cb, r);
    RenderPlan(ui, s, &cb, r);
    PinScrollBody(ui, [&] { RenderTranscriptBody(ui, s, &cb, r); });
    RenderSpeculativeDrafts(ui, s, r);
    RenderExternal(ui, s, &cb, r);
    RenderFleetDrawer(ui, s, &cb, r);
    RenderComboDrawer(ui, s, &cb, r);
    RenderCheckpointsDrawer(ui, s, &cb, r);
    RenderLogDrawer(ui, s, r);
    PinChromeStack(
        ui, "chat-composer-stack", 3,
        [&] {
          RenderInbox(ui, s, &cb, width, r);
          RenderComposer(*ui, *s, cb, r);
        },
        r);
  });
  // Drawn after the pane's box is closed, while the pane palette is still installed; the outer
  // palette comes back only after them.
  RenderConfirms(ui, s, &cb);
  ui->SetPalette(outer);
}

}  // namespace kolu::ui::agentchat
