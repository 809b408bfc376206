/*
 * Draws the pane's inbox of proposed actions that still await a decision, each with approve,
 * dismiss and defer buttons. RenderInbox keeps only the proposals that ProposalOpen accepts, then
 * draws each through RenderProposal. A narrow pane gets one-line rows and a wider pane gets cards.
 * DecisionButtons passes the proposal's ID and a decision word to OnDecideProposal.
 */
#include "ui/agentchat/inbox.h"

#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/text_style.h"

namespace kolu::ui::agentchat {
namespace {

using i18n::T;

void DecisionButtons(kit::Ui& ui, const Callbacks& cb, const theme::Resolved& r, const ProposedAction& p) {
  struct Decision {
    const char* text;
    const char* action;
    const char* decision;
  };
  static constexpr Decision kDecisions[] = {
      {"chat.approve", "approve:", "approved"},
      {"chat.dismiss", "dismiss:", "dismissed"},
      {"chat.defer", "defer:", "deferred"},
  };
  for (const Decision& d : kDecisions) {
    // For example, "approve:" plus ID "p7" gives "approve:p7". This string serves as both key and
    // label, which keeps the buttons of different proposals distinct.
    const std::string label = d.action + p.ID;
    if (LabeledButton(ui, label, T(d.text), label, r) && cb.OnDecideProposal) cb.OnDecideProposal(p.ID, d.decision);
  }
}

}  // namespace

// An empty status counts as pending; any other status keeps the proposal out of the inbox.
bool ProposalOpen(const ProposedAction& p) { return p.Status.empty() || p.Status == "pending"; }

void RenderProposal(kit::Ui& ui, const Callbacks& cb, bool compact, const theme::Resolved& r, const ProposedAction& p) {
  kit::TextStyle title = Font(12, C(r.TextPrimary));
  if (compact) {
    ui.Box(kit::Style{}.Row().FullWidth().H(22).Gap(6).AlignItems(kit::Align::kCenter), [&] {
      ui.Text(p.Title, title, kit::Style{}.Grow().MinW(0));
      DecisionButtons(ui, cb, r, p);
    });
    return;
  }
  kit::Style card = kit::Style{}.Column().FullWidth().Gap(2).Pad(4, 6).Radius(8).Border(1, C(r.Separator));
  card.background = C(r.PanelElevated);
  ui.Box(card, [&] {
    ui.Text(p.Title, title, kit::Style{}.MinW(0));
    if (!p.Detail.empty()) {
      kit::TextStyle detail = Font(10, C(r.TextSecondary));
      detail.max_lines = 0;
      ui.Text(p.Detail, detail, kit::Style{}.MinW(0));
    }
    ui.Box(kit::Style{}.Row().Gap(4), [&] { DecisionButtons(ui, cb, r, p); });
  });
}

void RenderInbox(kit::Ui* ui, PaneState* s, const Callbacks* callbacks, float pane_width, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr) return;
  // Copies: a decision's hook may replace the list while the rest is drawn.
  std::vector<ProposedAction> open;
  open.reserve(s->ProposedActions.size());
  for (const ProposedAction& p : s->ProposedActions)
    if (ProposalOpen(p)) open.push_back(p);
  // With no open proposals, nothing is drawn, not even the separator.
  if (open.empty()) return;
  const Callbacks& cb = CallbacksOrNone(callbacks);
  const bool compact = pane_width < kInboxCardWidth;
  // The inbox is capped at 140 px and clips whatever overflows.
  kit::Style inbox = kit::Style{}.Key("chat-inbox").Column().FullWidth().NoShrink().MaxH(140).Pad(4, 8).Gap(4).Clip();
  inbox.role = "region";
  inbox.label = T("chat.inbox");
  ui->Box(inbox, [&] {
    ui->Text(T("chat.inbox"), Font(10, C(r.TextTertiary)));
    for (const ProposedAction& p : open) {
      kit::Style item = kit::Style{}.Key("proposal-" + p.ID).FullWidth().NoShrink();
      item.role = "listitem";
      item.label = p.Title;
      ui->Box(item, [&] { RenderProposal(*ui, cb, compact, r, p); });
    }
  });
  ui->Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(C(r.Separator)));
}

}  // namespace kolu::ui::agentchat
