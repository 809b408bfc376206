/*
 * Turns the composer's draft into sends, queued follow-ups, steers or interrupts, and decides what
 * each text-field key does. HandleComposerTextKey is the field's key handler: it first copies the
 * field's text into ComposerText, then routes the key to the open "/" or "@" picker, to prompt
 * history or the queue, and finally to TakeComposerEnter. UpdateComposerPickers runs once per
 * frame and keeps the derived state in PaneState: seenComposer, composerCaret, pickerQuery,
 * pickerIndex and the Show flags. The key handler compares seenComposer with ComposerText to catch
 * text typed since that update. ApplySlash and ApplyMention leave seenComposer equal to the new
 * text, so a picker that has just been applied stays shut.
 */
#include "ui/agentchat/composer_keys.h"

#include <utility>

#include "ui/agentchat/history.h"
#include "ui/agentchat/suggestions.h"
#include "ui/kit/text_diff.h"

namespace kolu::ui::agentchat {
namespace {

using kit::Key;

// An empty Mode is sent as "ask".
std::string SendMode(const PaneState& s) { return s.Mode.empty() ? std::string("ask") : std::string(s.Mode); }

// The rest of a prompt after a steering or interrupt prefix, when it has one.
std::string_view AfterPrefix(std::string_view text, std::string_view lower, std::string_view prefix) {
  // The prefix is matched against the lowercased copy, but the rest is cut from the original text,
  // so its case is kept. For example, "/STEER use the cache" yields "use the cache". With no match
  // the result is an empty view.
  if (!lower.starts_with(prefix)) return {};
  return TrimUnicodeSpace(text.substr(prefix.size()));
}

// Lowercases only A–Z in at most the first n bytes, so a long prompt is never copied whole just to
// test a prefix.
std::string LowerASCIIPrefix(std::string_view s, size_t n) {
  std::string out(s.substr(0, std::min(n, s.size())));
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

}  // namespace

// Any index below 0 becomes the last row and any index at or past count becomes the first: (-1,3)
// gives 2, (3,3) gives 0, and with no rows (5,0) gives 0.
int64_t ClampIndex(int64_t index, int64_t count) {
  if (count <= 0) return 0;
  if (index < 0) return count - 1;
  if (index >= count) return 0;
  return index;
}

bool ComposerHasPayload(const PaneState& s) {
  // Blanks alone are not a payload, but a single attachment with empty text is.
  return !s.Attachments.empty() || !TrimUnicodeSpace(s.ComposerText).empty();
}

// Besides the text and chips, this resets the picker flags and the history walk, so nothing
// recalled or dismissed carries over into the next draft.
void ClearComposerDraft(PaneState& s) {
  s.ComposerText.clear();
  s.Attachments.clear();
  s.seenComposer.clear();
  s.dismissPicker = false;
  s.ShowSlashPicker = false;
  s.ShowMentionPicker = false;
  s.historyIdx = -1;
  s.historyActive = false;
}

void ApplySlash(PaneState& s, const ComposerTrigger& t, const SlashOption& opt) {
  std::string command = opt.Command;
  // With no command on the option, the typed query is used instead, without its own leading "/".
  // For example, query "/foo" gives "/foo".
  if (command.empty()) {
    std::string_view q = t.Query;
    if (!q.empty() && q.front() == '/') q.remove_prefix(1);
    command = "/" + std::string(q);
  }
  // Guarantees exactly one leading "/" before the command is inserted with a trailing blank.
  if (command.empty() || command.front() != '/') command.insert(0, "/");
  s.ComposerText = ApplyTrigger(s.ComposerText, t, command + " ");
  // seenComposer matches the new text, so the next UpdateComposerPickers sees no change and leaves
  // dismissPicker set. This keeps the picker closed over the command just inserted.
  s.seenComposer = s.ComposerText;
  s.dismissPicker = true;
  s.ShowSlashPicker = false;
}

void ApplyMention(PaneState& s, const ComposerTrigger& t, const MentionOption& opt) {
  // Inserts "@", the path and a blank in place of the trigger, then closes the picker the same way
  // ApplySlash does.
  s.ComposerText = ApplyTrigger(s.ComposerText, t, "@" + opt.Path + " ");
  s.seenComposer = s.ComposerText;
  s.dismissPicker = true;
  s.ShowMentionPicker = false;
}

void EnqueueComposer(PaneState& s, const Callbacks& cb) {
  if (!ComposerHasPayload(s)) return;
  const std::string text(TrimUnicodeSpace(s.ComposerText));
  // The prompt is remembered before routing, so steering and interrupting texts enter the history
  // too.
  RememberPrompt(s, text);
  // 11 bytes cover "/interrupt ", the longest prefix tested below.
  const std::string lower = LowerASCIIPrefix(text, 11);
  // A bare "!" or a missing OnSteer falls through to the later checks, and the text then queues
  // unchanged. For example, "!" is queued as "!".
  if (text.starts_with('!')) {
    std::string_view rest = TrimUnicodeSpace(std::string_view(text).substr(1));
    if (!rest.empty() && cb.OnSteer) {
      cb.OnSteer(std::string(rest));
      ClearComposerDraft(s);
      return;
    }
  }
  if (std::string_view rest = AfterPrefix(text, lower, "/steer "); !rest.empty() && cb.OnSteer) {
    cb.OnSteer(std::string(rest));
    ClearComposerDraft(s);
    return;
  }
  if (std::string_view rest = AfterPrefix(text, lower, "/interrupt "); !rest.empty() && cb.OnInterrupt) {
    cb.OnInterrupt(std::string(rest));
    ClearComposerDraft(s);
    return;
  }
  // Copied before ClearComposerDraft empties Attachments.
  std::vector<Attachment> attachments = s.Attachments;
  // queueSeq only ever grows, so IDs stay distinct (q1, q2, q3) even after the wiring clears
  // QueuedFollowUps.
  ++s.queueSeq;
  s.QueuedFollowUps.push_back(QueuedPrompt{"q" + std::to_string(s.queueSeq), text});
  // The local queue entry is added whichever hook is set, even when neither is.
  if (cb.OnEnqueueWithAttachments)
    cb.OnEnqueueWithAttachments(text, std::move(attachments));
  else if (cb.OnEnqueue)
    cb.OnEnqueue(text);
  ClearComposerDraft(s);
}

void SendComposer(PaneState& s, const Callbacks& cb) {
  if (!ComposerHasPayload(s)) return;
  // While a reply streams, every send is routed through the steer, interrupt and queue rules.
  if (s.IsStreaming) {
    EnqueueComposer(s, cb);
    return;
  }
  const std::string text(TrimUnicodeSpace(s.ComposerText));
  std::vector<Attachment> attachments = s.Attachments;
  RememberPrompt(s, text);
  // The plain OnSend hook never sees the attachments; they are dropped with the draft.
  if (cb.OnSendWithAttachments)
    cb.OnSendWithAttachments(text, SendMode(s), s.DeepThink, std::move(attachments));
  else if (cb.OnSend)
    cb.OnSend(text, SendMode(s), s.DeepThink);
  ClearComposerDraft(s);
}

void ClearQueued(PaneState& s, const Callbacks& cb) {
  if (cb.OnDeleteQueued) {
    // Deletes from the last index down, so each index still names the same item if the hook
    // removes entries as it goes. When the hook is set, the local list is left for the wiring to
    // empty.
    for (int64_t i = static_cast<int64_t>(s.QueuedFollowUps.size()) - 1; i >= 0; --i) cb.OnDeleteQueued(i);
  } else {
    s.QueuedFollowUps.clear();
  }
  s.editOn = false;
}

bool TakeComposerEnter(PaneState& s, const Callbacks& cb, kit::InputKeyEvent& ev) {
  // Only unmodified Enter is taken; Shift+Enter returns false so the field can insert a line
  // break.
  if (ev.key != Key::kEnter || ev.mods != kit::kModNone) return false;
  if (ev.Text().data() != s.ComposerText.data()) s.ComposerText = std::string(ev.Text());
  // The trigger is parsed at the end of the text, not at the caret. So "fix this @ma" completes
  // the mention even with the caret inside "fix".
  ComposerTrigger t = ParseComposerTrigger(s.ComposerText);
  if (!s.dismissPicker && t.Kind == "slash") {
    std::vector<SlashOption> list = FilterSlash(s.SlashSuggestions, t.Query);
    if (!list.empty()) {
      ApplySlash(s, t, list[static_cast<size_t>(ClampIndex(s.pickerIndex, static_cast<int64_t>(list.size())))]);
      ev.SetText(s.ComposerText);
      return true;
    }
  }
  if (!s.dismissPicker && t.Kind == "mention") {
    std::vector<MentionOption> list = FilterMention(s.MentionSuggestions, t.Query);
    if (!list.empty()) {
      ApplyMention(s, t, list[static_cast<size_t>(ClampIndex(s.pickerIndex, static_cast<int64_t>(list.size())))]);
      ev.SetText(s.ComposerText);
      return true;
    }
  }
  // With nothing to send, the key still counts as used, and the field is left as it is.
  if (TrimUnicodeSpace(s.ComposerText).empty() && s.Attachments.empty()) return true;
  if (s.IsStreaming)
    EnqueueComposer(s, cb);
  else
    SendComposer(s, cb);
  // The field is emptied after a send or enqueue.
  ev.SetText(std::string());
  return true;
}

bool HandleComposerTextKey(PaneState& s, const Callbacks& cb, kit::InputKeyEvent& ev) {
  // The field is normally bound to ComposerText itself: no copy then.
  if (ev.Text().data() != s.ComposerText.data()) s.ComposerText = std::string(ev.Text());
  // Keys typed since the last frame (fast typing, paste) changed the text the
  // pickers and caret were worked out from: work them out again from the text
  // as it is now, the caret after the typed text.
  if (s.seenComposer != s.ComposerText) UpdateComposerPickers(s, -1, static_cast<int64_t>(s.ComposerText.size()));
  int64_t caret = s.composerCaret;
  // A caret outside the text, such as the initial -1, is taken as the end of the text.
  if (caret < 0 || caret > static_cast<int64_t>(s.ComposerText.size()))
    caret = static_cast<int64_t>(s.ComposerText.size());
  const ComposerTrigger t = ParseComposerTriggerAt(s.ComposerText, caret);
  const bool plain = ev.mods == kit::kModNone;
  // The field still pastes the text itself (the key stays unused).
  if (ev.key == Key::kV && ev.mods == kit::kCtrl && cb.OnPasteImage) cb.OnPasteImage();
  // Only the open picker's list is needed: no trigger, no list.
  std::vector<SlashOption> slash;
  std::vector<MentionOption> mention;
  if (!s.dismissPicker && t.Kind == "slash") slash = FilterSlash(s.SlashSuggestions, t.Query);
  if (!s.dismissPicker && t.Kind == "mention") mention = FilterMention(s.MentionSuggestions, t.Query);
  // A picker counts as open only when its filtered list has rows, so a trigger with no matches
  // lets the keys through.
  const bool slash_open = !slash.empty();
  const bool mention_open = !mention.empty();

  if (plain && (slash_open || mention_open)) {
    switch (ev.key) {
      case Key::kEnter:
      case Key::kTab:
        if (slash_open)
          ApplySlash(s, t, slash[static_cast<size_t>(ClampIndex(s.pickerIndex, static_cast<int64_t>(slash.size())))]);
        else
          ApplyMention(s, t,
                       mention[static_cast<size_t>(ClampIndex(s.pickerIndex, static_cast<int64_t>(mention.size())))]);
        ev.SetText(s.ComposerText);
        return true;
      case Key::kEscape:
        s.dismissPicker = true;
        s.ShowSlashPicker = false;
        s.ShowMentionPicker = false;
        return true;
      case Key::kUp:
        // The index may run past either end of the list; ClampIndex wraps it when it is applied,
        // so Up on the first row selects the last.
        --s.pickerIndex;
        return true;
      case Key::kDown:
        ++s.pickerIndex;
        return true;
      default:
        break;
    }
  } else if (plain) {
    // Escape clears the queue only when the queue has entries. Otherwise it falls through to
    // TakeComposerEnter, which returns false for it.
    if (ev.key == Key::kEscape && !s.QueuedFollowUps.empty()) {
      ClearQueued(s, cb);
      return true;
    }
    if (ev.key == Key::kUp || ev.key == Key::kDown) {
      // A recalled prompt sets dismissPicker and seenComposer, so recalling "/review x" does not
      // pop up the slash picker.
      if (auto shown = CyclePromptHistory(s, ev.key == Key::kUp, ev.Text())) {
        s.ComposerText = *shown;
        s.seenComposer = *shown;
        s.dismissPicker = true;
        ev.SetText(std::move(*shown));
        return true;
      }
    }
  }
  // Ctrl+Enter sends past an open picker. With no payload, both send paths return early and the
  // field keeps its text.
  if (ev.key == Key::kEnter && ev.mods == kit::kCtrl) {
    if (s.IsStreaming)
      EnqueueComposer(s, cb);
    else
      SendComposer(s, cb);
    ev.SetText(s.ComposerText);
    return true;
  }
  return TakeComposerEnter(s, cb, ev);
}

PickerUpdate UpdateComposerPickers(PaneState& s, int64_t caret_code_points, int64_t caret_byte) {
  PickerUpdate out;
  // The copy is brought up to the text by writing only what changed (a key's worth).
  if (kit::AssignChanged(s.seenComposer, s.ComposerText)) s.dismissPicker = false;
  // The byte caret is used only when it lies within the text and does not land on a UTF-8
  // continuation byte (10xxxxxx). For example, in "é" byte 1 is rejected and the code-point caret
  // is converted instead.
  const bool byte_ok = caret_byte >= 0 && caret_byte <= static_cast<int64_t>(s.ComposerText.size()) &&
                       (caret_byte == static_cast<int64_t>(s.ComposerText.size()) ||
                        (static_cast<unsigned char>(s.ComposerText[static_cast<size_t>(caret_byte)]) & 0xC0) != 0x80);
  s.composerCaret = byte_ok ? caret_byte : ByteOffset(s.ComposerText, caret_code_points);
  out.trigger = ParseComposerTriggerAt(s.ComposerText, s.composerCaret);
  // A new query resets the highlight to the first row; an unchanged query keeps it, even while the
  // picker is dismissed.
  if (out.trigger.Query != s.pickerQuery) {
    s.pickerQuery = out.trigger.Query;
    s.pickerIndex = 0;
  }
  if (!s.dismissPicker) {
    if (out.trigger.Kind == "slash")
      out.slash = FilterSlash(s.SlashSuggestions, out.trigger.Query);
    else if (out.trigger.Kind == "mention")
      out.mention = FilterMention(s.MentionSuggestions, out.trigger.Query);
  }
  // The flags follow the lists, so dismissal or no match hides both pickers.
  s.ShowSlashPicker = !out.slash.empty();
  s.ShowMentionPicker = !out.mention.empty();
  return out;
}

}  // namespace kolu::ui::agentchat
