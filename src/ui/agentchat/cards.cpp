/*
 * Draws the cards that sit above the composer's box: the agent's pending question, the
 * untrusted-workspace notice, the quota or key warning, the notice for an undelivered answer, and
 * the queued follow-up prompts. Each renderer returns at once when its PaneState field is empty,
 * and otherwise builds nested kit::Ui boxes from the shared card, font and row helpers. The
 * question, delivery and queued cards note clicks in locals while the boxes are built and change
 * state or call back only once building is done. The trust and quota cards act inside the button
 * branch itself.
 */
#include "ui/agentchat/cards.h"

#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/triggers.h"

namespace kolu::ui::agentchat {
namespace {

// One line unless the caller asks for more; the question body passes 0.
kit::TextStyle CardFont(float size, theme::Color color, int max_lines = 1) {
  kit::TextStyle t;
  t.size = size;
  t.color = C(color);
  t.max_lines = max_lines;
  return t;
}

// Every card spans the full width on the elevated panel colour; the colour it signals with goes
// only into the border, through Alpha at 0.45.
kit::Style Card(float gap, theme::Color border, const theme::Resolved& r) {
  kit::Style s;
  s.width_pct = 100;
  s.gap = gap;
  s.padding = kit::Edges::All(8);
  s.radius = 8;
  s.background = C(r.PanelElevated);
  s.border_width = 1;
  s.border_color = Alpha(border, 0.45f);
  return s;
}

kit::Style CenteredRow(float gap) {
  kit::Style s;
  s.axis = kit::Axis::kRow;
  s.gap = gap;
  s.align = kit::Align::kCenter;
  return s;
}

}  // namespace

void AnswerQuestion(PaneState& s, const Callbacks& cb, std::string_view answer) {
  // text views into answer, which may be s.questionDraft, so the reply is copied before the draft
  // is cleared.
  std::string_view text = TrimUnicodeSpace(answer);
  if (text.empty() || s.PendingQuestion == nullptr) return;
  // The ID is copied before reset, since reset destroys the card it belongs to.
  const std::string id = s.PendingQuestion->ID;
  const std::string reply(text);
  s.PendingQuestion.reset();
  s.questionDraft.clear();
  // State is cleared even when no handler is set, so the card goes away either way.
  if (cb.OnAnswerQuestion) cb.OnAnswerQuestion(id, reply);
}

void RenderQuestionCard(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r) {
  if (s.PendingQuestion == nullptr) return;
  // A copy: answering clears the card while it is being built.
  const QuestionCard q = *s.PendingQuestion;
  kit::Style card = Card(6, r.Accent, r);
  // Keys carry the question ID, so a new question gets fresh widgets and input state.
  card.key = "question-card-" + q.ID;
  card.role = "card";
  card.label = "question";
  std::optional<std::string> answer;
  ui.Box(card, [&] {
    kit::TextStyle title = CardFont(10, r.Accent);
    title.weight = kit::Weight::kBold;
    ui.Text(i18n::T("chat.questionTitle"), title);
    kit::TextStyle body = CardFont(12, r.TextPrimary, 0);
    body.selectable = true;
    ui.Text(q.Question, body, kit::Style{}.FullWidth());
    if (!q.Options.empty()) {
      kit::Style opts = CenteredRow(6);
      opts.wrap = true;
      ui.Box(opts, [&] {
        for (size_t i = 0; i < q.Options.size(); ++i)
          if (TextButton(ui, "qopt-" + q.ID + "-" + std::to_string(i), q.Options[i], i == 0, r)) answer = q.Options[i];
      });
    }
    kit::Style row = CenteredRow(6);
    row.width_pct = 100;
    ui.Box(row, [&] {
      kit::InputOptions in;
      in.key = "qreply-input-" + q.ID;
      in.style.grow = 1;
      in.style.min_width = 0;
      in.text = CardFont(12, r.TextPrimary);
      in.placeholder = i18n::T("chat.replyPlaceholder");
      in.label = "question-reply";
      // Submitting the field and pressing Send both answer with the draft; a blank draft is
      // ignored by AnswerQuestion.
      if (ui.TextInput(in, &s.questionDraft).submitted) answer = s.questionDraft;
      if (TextButton(ui, "qreply-send-" + q.ID, i18n::T("chat.reply"), true, r)) answer = s.questionDraft;
    });
  });
  // Answering after the box is built keeps the card's own state intact while its children are
  // drawn.
  if (answer) AnswerQuestion(s, cb, *answer);
}

void RenderTrustNotice(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r) {
  // A root that is only whitespace counts as no notice.
  if (TrimUnicodeSpace(s.UntrustedRoot).empty()) return;
  kit::Style card = Card(8, r.Warning, r);
  card.key = "trust-card";
  card.role = "alert";
  card.label = s.UntrustedRoot;
  ui.Box(card, [&] {
    kit::Style top = CenteredRow(8);
    top.width_pct = 100;
    ui.Box(top, [&] {
      ui.Box(kit::Style{}.Size(8, 8).Radius(4).NoShrink().Bg(C(r.Warning)), [] {});
      ui.Text(i18n::T("chat.trust.notice"), CardFont(12, r.TextPrimary, 4), kit::Style{}.Grow().MinW(0));
    });
    kit::Style actions = CenteredRow(6);
    actions.wrap = true;
    ui.Box(actions, [&] {
      // The notice stays until the user decides either way.
      if (TextButton(ui, "trust-workspace", i18n::T("chat.trust.trust"), true, r) && cb.OnDecideTrust) {
        // The root is passed before it is cleared, and clearing it hides the notice on the next
        // frame.
        cb.OnDecideTrust(s.UntrustedRoot, true);
        s.UntrustedRoot.clear();
      } else if (TextButton(ui, "trust-keep-restricted", i18n::T("chat.trust.keep"), false, r) && cb.OnDecideTrust) {
        cb.OnDecideTrust(s.UntrustedRoot, false);
        s.UntrustedRoot.clear();
      }
    });
  });
}

void RenderQuotaRecovery(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r) {
  // Blank warning text hides the card; the kind goes into the accessibility label and chooses
  // which actions appear.
  if (TrimUnicodeSpace(s.QuotaWarning).empty()) return;
  kit::Style card = Card(8, r.Warning, r);
  card.key = "quota-card";
  card.role = "card";
  card.label = s.QuotaWarningKind;
  ui.Box(card, [&] {
    kit::Style top = CenteredRow(8);
    top.width_pct = 100;
    ui.Box(top, [&] {
      ui.Box(kit::Style{}.Size(8, 8).Radius(4).NoShrink().Bg(C(r.Warning)), [] {});
      ui.Text(s.QuotaWarning, CardFont(12, r.TextPrimary, 3), kit::Style{}.Grow().MinW(0));
      if (IconButton(ui, "quota-dismiss", i18n::T("chat.quota.dismiss"), "close", 18, r.TextTertiary, {}, r)) {
        // Dismissing clears the kind too, so a later warning does not inherit the guest option.
        s.QuotaWarning.clear();
        s.QuotaWarningKind.clear();
      }
    });
    kit::Style actions = CenteredRow(6);
    actions.wrap = true;
    ui.Box(actions, [&] {
      if (TextButton(ui, "quota-signin", i18n::T("chat.quota.signIn"), true, r) && cb.OnOpenAccount) cb.OnOpenAccount();
      // The kind is tested first, so the guest button is drawn only for "missing_key".
      if (s.QuotaWarningKind == "missing_key" && TextButton(ui, "quota-guest", i18n::T("chat.quota.guest"), false, r) &&
          cb.OnUseOfficialGuest)
        cb.OnUseOfficialGuest();
      if (TextButton(ui, "quota-configure", i18n::T("chat.quota.configure"), false, r) && cb.OnOpenSettings)
        cb.OnOpenSettings();
    });
  });
}

void RenderDeliveryNotice(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r) {
  if (!s.Delivery) return;
  const DeliveryNotice& d = *s.Delivery;
  // Any reason other than the two named ones shows the "ungrounded" message.
  const char* key = d.Reason == "missing_verify_evidence"     ? "chat.delivery.unverified"
                    : d.Reason == "complete_without_evidence" ? "chat.delivery.noEvidence"
                                                              : "chat.delivery.ungrounded";
  kit::Style card = Card(8, r.Danger, r);
  card.key = "delivery-card";
  card.role = "alert";
  card.label = d.Reason;
  // Set while the card is built and acted on afterwards.
  bool retry = false, dismiss = false;
  ui.Box(card, [&] {
    kit::Style top = CenteredRow(8);
    top.width_pct = 100;
    ui.Box(top, [&] {
      ui.Box(kit::Style{}.Size(8, 8).Radius(4).NoShrink().Bg(C(r.Danger)), [] {});
      ui.Text(i18n::T(key), CardFont(12, r.TextPrimary, 3), kit::Style{}.Grow().MinW(0));
      dismiss = IconButton(ui, "delivery-dismiss", i18n::T("chat.quota.dismiss"), "close", 18, r.TextTertiary, {}, r);
    });
    if (!d.Findings.empty()) {
      ui.Text(i18n::T("chat.delivery.lint"), CardFont(11, r.TextSecondary), kit::Style{}.MinW(0));
      // Findings are shown in the tertiary text colour, each limited to two lines.
      for (const auto& f : d.Findings) ui.Text(f, CardFont(11, r.TextTertiary, 2), kit::Style{}.MinW(0));
    }
    ui.Box(CenteredRow(6), [&] { retry = TextButton(ui, "delivery-retry", i18n::T("chat.retry"), true, r); });
  });
  // d refers into s.Delivery, so the message ID must be read before reset destroys it.
  if (retry && cb.OnRetry) cb.OnRetry(d.MessageID);
  // Retrying also closes the notice, as dismissing does.
  if (retry || dismiss) s.Delivery.reset();
}

void RenderQueued(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r) {
  if (s.QueuedFollowUps.empty()) return;
  // Positions are those drawn in this frame; hooks run after the list is built.
  std::optional<std::pair<int64_t, std::string>> save;
  std::optional<int64_t> remove;
  ui.Box(kit::Style{}.Key("queued-card").FullWidth().Gap(4).Role("card", "queued"), [&] {
    ui.Text(i18n::T("chat.queued"), CardFont(10, r.TextTertiary));
    for (size_t i = 0; i < s.QueuedFollowUps.size(); ++i) {
      const QueuedPrompt& q = s.QueuedFollowUps[i];
      // The index is the row's identity for editing and deleting, so editAt and the callbacks
      // refer to positions in this frame's list.
      const auto at = static_cast<int64_t>(i);
      kit::Style row = CenteredRow(6);
      // The index in the key keeps rows distinct even if two prompts share an ID.
      row.key = "queued-" + q.ID + "-" + std::to_string(i);
      row.width_pct = 100;
      row.radius = 6;
      row.padding = kit::Edges::VH(2, 6);
      row.background = C(r.SidebarHover);
      row.role = "queued";
      row.label = q.Text;
      ui.Box(row, [&] {
        // Only one row can be in edit mode, the one at editAt.
        if (s.editOn && s.editAt == at) {
          kit::InputOptions in;
          in.key = row.key + "-edit";
          in.style.grow = 1;
          in.style.min_width = 0;
          in.text = CardFont(12, r.TextPrimary);
          in.label = "queued-edit";
          in.on_key = [](kit::InputKeyEvent& ev) { return ev.key == kit::Key::kEnter; };  // Enter does nothing
          ui.TextInput(in, &s.editDraft);
          // The save records the position and the draft text; it is applied once the list is
          // built.
          if (TextButton(ui, row.key + "-save", i18n::T("chat.save"), true, r)) save.emplace(at, s.editDraft);
        } else {
          ui.Text(q.Text, CardFont(12, r.TextPrimary), kit::Style{}.Grow().MinW(0));
          if (TextButton(ui, row.key + "-edit-btn", i18n::T("chat.edit"), false, r)) {
            // Entering edit mode seeds the draft with the prompt's current text.
            s.editOn = true;
            s.editAt = at;
            s.editDraft = q.Text;
          }
        }
        // The third argument is a label built from the position, for example "delete-queued:2".
        if (LabeledButton(ui, row.key + "-delete", i18n::T("chat.delete"), "delete-queued:" + std::to_string(i), r))
          remove = at;
      });
    }
  });
  if (save) {
    // Edit mode ends even when there is no handler to receive the change.
    s.editOn = false;
    if (cb.OnEditQueued) cb.OnEditQueued(save->first, save->second);
  }
  // A save and a delete from the same frame are both delivered, save first.
  if (remove && cb.OnDeleteQueued) cb.OnDeleteQueued(*remove);
}

}  // namespace kolu::ui::agentchat
