/*
 * Draws the transcript rows for a user prompt and an agent answer, plus the pane's modal
 * confirmations, keeping all interaction state in PaneState. A user row shows either its bubble
 * with copy and edit buttons, or an inline editor when editUserMsgID names it. Submitting or
 * resending that editor passes the trimmed draft to OnEditAndResend. An answer row draws its
 * optional reasoning disclosure, then its Markdown through the timeline cache, then hover actions
 * once streaming ends. Rewind, and regenerate of an older answer, only set a confirm flag and an
 * ID; RenderConfirms, run later in the frame, shows the alert and calls the callback.
 */
#include "ui/agentchat/rows.h"

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/agentchat/markdown.h"
#include "ui/agentchat/pane.h"

namespace kolu::ui::agentchat {
namespace {

// True only while this ID is the last one copied, a deadline is set, and the clock has not reached
// it. A default-constructed time_point means no deadline.
bool ShowsCopied(kit::Ui& ui, const PaneState& s, std::string_view id) {
  return s.copiedID == id && s.copiedUntil != kit::Clock::time_point{} && ui.Now() < s.copiedUntil;
}

// Copies once per confirmation: a click while the caption says "Copied" does nothing.
void CopyClicked(kit::Ui& ui, PaneState& s, const Callbacks& cb, const std::string& message_id, std::string copied_id) {
  if (ShowsCopied(ui, s, copied_id)) return;
  if (cb.OnCopyMessage) cb.OnCopyMessage(message_id);
  // Only one ID is stored, so copying another message moves the confirmation caption to that
  // button.
  s.copiedID = std::move(copied_id);
  // With kCopiedFor at 1500 ms, a click at time t keeps the confirmation showing until t + 1.5 s.
  s.copiedUntil = ui.Now() + kCopiedFor;
  // Schedules a frame at the deadline, so the caption can change back without any input.
  ui.RequestRedrawAt(s.copiedUntil);
}

std::string CopyCaption(kit::Ui& ui, const PaneState& s, std::string_view copied_id) {
  // Each frame the confirmation shows, this re-requests a redraw at the same deadline.
  if (!ShowsCopied(ui, s, copied_id)) return i18n::T("common.copy");
  ui.RequestRedrawAt(s.copiedUntil);  // the caption reverts by itself
  return "\xE2\x9C\x93 " + i18n::T("chat.copied");
}

// Closes the editor before calling back. If the draft trims to nothing, the editor just closes and
// nothing is sent.
void Resend(PaneState& s, const Callbacks& cb) {
  std::string text(base::TrimSpace(s.editUserDraft));
  // The clear after the move is needed because a moved-from string is left valid but unspecified.
  std::string id = std::move(s.editUserMsgID);
  s.editUserMsgID.clear();
  s.editUserDraft.clear();
  if (!text.empty() && cb.OnEditAndResend) cb.OnEditAndResend(id, text);
}

// kNothing means the alert is closed or was not touched this frame, kDismissed means Modal
// reported a dismissal, and the other two name the button pressed.
enum class AlertOutcome { kNothing, kDismissed, kCancel, kConfirm };

// A modal alert with a title, a body and [cancel, confirm]; a press or a dismissal closes it.
AlertOutcome Alert(kit::Ui& ui, std::string_view key, bool* open, std::string_view title, std::string_view body,
                   std::string_view confirm, const theme::Resolved& r) {
  // A closed alert draws nothing, so callers skip their handling for it.
  if (!*open) return AlertOutcome::kNothing;
  AlertOutcome out = AlertOutcome::kNothing;
  kit::ModalOptions mo;
  mo.card.Column().W(340).Pad(16).Gap(10).Radius(10).Bg(C(r.PanelElevated)).Border(1, C(r.Separator));
  const std::string k(key);
  // The buttons are drawn inside the modal body and set `out` by reference; Modal's return value
  // is read as a dismissal.
  bool dismissed = ui.Modal(k, open, mo, [&] {
    kit::TextStyle t;
    t.size = 14;
    t.weight = kit::Weight::kBold;
    t.color = C(r.TextPrimary);
    t.max_lines = 0;
    ui.Text(title, t, kit::Style{}.FullWidth());
    t.size = 12;
    t.weight = kit::Weight::kRegular;
    t.color = C(r.TextSecondary);
    ui.Text(body, t, kit::Style{}.Key(k + "-body").Role("text").FullWidth());
    ui.Box(kit::Style{}.Row().FullWidth().Gap(6).JustifyContent(kit::Justify::kEnd), [&] {
      if (TextButton(ui, k + "-cancel", i18n::T("common.cancel"), false, r)) out = AlertOutcome::kCancel;
      if (TextButton(ui, k + "-confirm", confirm, true, r)) out = AlertOutcome::kConfirm;
    });
  });
  // A dismissal takes precedence over a button press in the same frame.
  if (dismissed) return AlertOutcome::kDismissed;
  // After a button press, the code closes the alert itself and asks for a frame so the closed
  // state shows.
  if (out != AlertOutcome::kNothing) {
    *open = false;
    ui.RequestRedraw();
  }
  return out;
}

}  // namespace

void RenderUserRow(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                   const TimelineItem& item) {
  const std::string& id = item.MessageID;
  ui.Box(kit::Style{}.Column().FullWidth().Gap(3).AlignItems(kit::Align::kEnd), [&] {
    // The emptiness check stops a message with an empty ID from matching when no edit is open.
    if (!state.editUserMsgID.empty() && state.editUserMsgID == id) {
      kit::Style card;
      card.Column().FullWidth().MaxW(420).Gap(4).Radius(10).Pad(8).Bg(C(r.PanelElevated)).Border(1, C(r.Separator));
      ui.Box(card, [&] {
        kit::InputOptions in;
        in.key = "edit-user-input-" + id;
        in.label = "edit-user:" + id;
        in.style.FullWidth();
        in.text.size = 13;
        in.text.color = C(r.TextPrimary);
        // Pressing submit in the field counts the same as the resend button.
        bool submitted = ui.TextInput(in, &state.editUserDraft).submitted;
        bool cancel = false, resend = false;
        ui.Box(kit::Style{}.Row().FullWidth().Gap(6).JustifyContent(kit::Justify::kEnd), [&] {
          cancel = TextButton(ui, "edit-user-cancel-" + id, i18n::T("common.cancel"), false, r);
          resend = TextButton(ui, "edit-user-resend-" + id, i18n::T("chat.resend"), true, r);
        });
        // Submit or resend takes precedence over cancel if both happen in one frame.
        if (submitted || resend) {
          Resend(state, cb);
        } else if (cancel) {
          state.editUserMsgID.clear();
          state.editUserDraft.clear();
        }
      });
      // While editing, the bubble and its action row are not drawn.
      return;
    }
    ui.Box(kit::Style{}.Row().FullWidth(), [&] {
      ui.Spacer();
      kit::TextStyle t;
      t.size = 13;
      t.color = C(r.TextPrimary);
      t.max_lines = 0;
      t.ellipsis = false;
      t.selectable = true;
      kit::Style bubble;
      bubble.Key("user-bubble-" + id).MaxW(420).MinW(0).Radius(10).Pad(7, 11);
      bubble.Bg(kit::Over(C(r.SidebarHover), C(r.PanelElevated)));
      ui.Text(item.Text, t, bubble);
    });
    ui.Box(kit::Style{}.Row().H(20).Gap(4).AlignItems(kit::Align::kCenter), [&] {
      // The "user:" prefix keeps this button's confirmation separate from an answer's copy button,
      // which uses the bare message ID.
      const std::string copied_id = "user:" + id;
      if (LabeledButton(ui, "copy-user-btn-" + id, CopyCaption(ui, state, copied_id), "copy-user:" + id, r))
        CopyClicked(ui, state, cb, id, copied_id);
      // Only one editUserMsgID is stored, so opening an edit here discards any draft open on
      // another message.
      if (LabeledButton(ui, "edit-user-btn-" + id, i18n::T("chat.edit"), "edit-user:" + id, r)) {
        state.editUserMsgID = id;
        state.editUserDraft = item.Text;
      }
    });
  });
}

// The map is created on first use. operator[] inserts false for an unseen ID, so every disclosure
// starts collapsed.
void RenderThinkingDisclosure(kit::Ui& ui, PaneState& state, std::string_view message_id, std::string_view reasoning,
                              const theme::Resolved& r) {
  if (!state.thinkingExpanded) state.thinkingExpanded = std::make_unique<std::unordered_map<std::string, bool>>();
  const std::string id(message_id);
  const bool open = (*state.thinkingExpanded)[id];
  kit::Style box;
  box.Key("thinking-" + id).Column().FullWidth().Gap(4).Radius(6).Pad(4, 6);
  box.Bg(Alpha(r.SidebarHover, 0.5f)).Border(1, C(r.Separator));
  ui.Box(box, [&] {
    std::string caption = (open ? "\xE2\x96\xBE " : "\xE2\x96\xB8 ") + i18n::T("chat.thinking");
    // `open` was read before the toggle, so the body below follows the old value until the next
    // frame.
    if (LabeledButton(ui, "thinking-toggle-" + id, caption, "thinking-toggle:" + id, r))
      (*state.thinkingExpanded)[id] = !open;
    if (open) {
      kit::TextStyle t;
      t.size = 10;
      t.color = C(r.TextSecondary);
      t.max_lines = 0;
      t.ellipsis = false;
      t.selectable = true;
      ui.Text(reasoning, t, kit::Style{}.Key("thinking-text-" + id).FullWidth());
    }
  });
}

namespace {
// An empty message list also counts as "last", so regenerate then runs without asking.
bool IsLastMessage(const PaneState& state, std::string_view id) {
  return state.Messages.empty() || state.Messages.back().ID == id;
}
}  // namespace

// `hovered` only tints the row; the buttons are drawn either way.
void RenderHoverActions(kit::Ui& ui, PaneState& state, const Callbacks& cb, std::string_view message_id, bool hovered,
                        const theme::Resolved& r) {
  const std::string id(message_id);
  kit::Style row;
  row.Row().H(22).Gap(4).AlignItems(kit::Align::kCenter).Radius(6);
  if (hovered) row.Bg(Alpha(r.SidebarHover, 0.35f));
  ui.Box(row, [&] {
    if (TextButton(ui, "copy-msg-" + id, CopyCaption(ui, state, id), false, r)) CopyClicked(ui, state, cb, id, id);
    // Without an OnRegenerate hook, a click neither regenerates nor opens a confirmation.
    if (TextButton(ui, "regenerate-" + id, i18n::T("chat.regenerate"), false, r) && cb.OnRegenerate) {
      // Only the last answer goes without asking: an older one takes every later message with it.
      if (IsLastMessage(state, id)) {
        cb.OnRegenerate(id);
      } else {
        state.confirmRegenerateID = id;
        state.confirmRegenerate = true;
      }
    }
    // Rewind always asks first. The file list from an earlier ask is cleared before OnRewindAsked
    // is notified.
    if (TextButton(ui, "rewind-" + id, i18n::T("chat.rewind"), false, r)) {
      state.confirmRewindID = id;
      state.confirmRewindFiles.clear();
      state.confirmRewind = true;
      if (cb.OnRewindAsked) cb.OnRewindAsked(id);
    }
  });
}

void RenderAnswerBody(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                      const TimelineItem& item, bool hovered, const AnswerPlace& place) {
  if (!item.Reasoning.empty()) RenderThinkingDisclosure(ui, state, item.MessageID, item.Reasoning, r);
  // Markdown is drawn while streaming even with empty text, and skipped for a finished answer with
  // no text.
  if (item.Streaming || !item.Text.empty()) {
    TimelineCache& tc = TimelineCacheOf(state);
    const TimelineRowText text = GetTimelineRowText(tc, item);
    // The cache entry is looked up by item.Key, with the row text's revision and append offset
    // passed along.
    MarkdownEntry& entry = tc.markdown.Get(item.Key, item.Text, text.revision, text.append_since);
    MarkdownViewOptions o;
    o.key = item.MessageID;
    // When the transcript has not measured the column yet (width 0), the display width is used.
    o.width = place.width > 0 ? place.width : ui.DisplaySize().x;
    o.band_top = place.band_top;
    o.band_bottom = place.band_bottom;
    o.streaming = item.Streaming;
    o.copy_label = i18n::T("common.copy");
    o.copied_label = i18n::T("chat.copied");
    // A link handler set in the pane's Markdown options takes precedence over the OnOpenLink
    // callback.
    if (state.Markdown.OnLink)
      o.on_link = state.Markdown.OnLink;
    else if (cb.OnOpenLink)
      o.on_link = cb.OnOpenLink;
    DrawMarkdown(ui, tc.markdown, entry, MarkdownThemeFrom(r), o);
  }
  // Copy, regenerate and rewind are withheld while the answer is still streaming.
  if (!item.Streaming) RenderHoverActions(ui, state, cb, item.MessageID, hovered, r);
}

// Returns early without a ui or a state. The four alerts are checked in a fixed order, each driven
// by its own flag in the state.
void RenderConfirms(kit::Ui* ui, PaneState* state, const Callbacks* callbacks) {
  if (ui == nullptr || state == nullptr) return;
  const Callbacks& cb = CallbacksOrNone(callbacks);
  const theme::Resolved r = Paint(nullptr, state);
  if (Alert(*ui, "confirm-drop", &state->confirmDrop, i18n::T("chat.confirm.dropTitle"),
            i18n::T("chat.confirm.dropBody"), i18n::T("chat.dropAll"), r) == AlertOutcome::kConfirm &&
      cb.OnDropAll)
    cb.OnDropAll();
  AlertOutcome del = Alert(*ui, "confirm-delete", &state->confirmDelete, i18n::T("chat.confirm.deleteTitle"),
                           i18n::T("chat.confirm.deleteBody"), i18n::T("chat.delete"), r);
  // Any outcome other than kNothing consumes the stored ID, so a later alert cannot act on a stale
  // one.
  if (del != AlertOutcome::kNothing) {
    std::string id = std::move(state->confirmDeleteID);
    state->confirmDeleteID.clear();
    if (del == AlertOutcome::kConfirm && !id.empty()) {
      // OnDeleteTab is preferred; OnCloseTab is the fallback when it is unset.
      if (cb.OnDeleteTab)
        cb.OnDeleteTab(id);
      else if (cb.OnCloseTab)
        cb.OnCloseTab(id);
    }
  }
  // Each edited file is appended as its own bulleted line below a heading, e.g. two files add
  // three lines after a blank line.
  std::string rewind_body = i18n::T("chat.confirm.rewindBody");
  if (!state->confirmRewindFiles.empty()) {
    rewind_body += "\n\n" + i18n::T("chat.confirm.rewindEdited");
    for (const std::string& f : state->confirmRewindFiles) rewind_body += "\n\xE2\x80\xA2 " + f;
  }
  AlertOutcome rew = Alert(*ui, "confirm-rewind", &state->confirmRewind, i18n::T("chat.confirm.rewindTitle"),
                           rewind_body, i18n::T("chat.rewind"), r);
  if (rew != AlertOutcome::kNothing) {
    std::string id = std::move(state->confirmRewindID);
    state->confirmRewindID.clear();
    if (rew == AlertOutcome::kConfirm && !id.empty() && cb.OnRewind) {
      cb.OnRewind(id);  // the wiring asks again should another file have changed meanwhile
    } else {
      state->confirmRewindFiles.clear();
    }
  }
  AlertOutcome regen =
      Alert(*ui, "confirm-regenerate", &state->confirmRegenerate, i18n::T("chat.confirm.regenerateTitle"),
            i18n::T("chat.confirm.regenerateBody"), i18n::T("chat.regenerate"), r);
  if (regen != AlertOutcome::kNothing) {
    std::string id = std::move(state->confirmRegenerateID);
    state->confirmRegenerateID.clear();
    if (regen == AlertOutcome::kConfirm && !id.empty() && cb.OnRegenerate) cb.OnRegenerate(id);
  }
}

}  // namespace kolu::ui::agentchat
