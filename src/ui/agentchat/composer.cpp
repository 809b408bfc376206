/*
 * Draws the chat composer for one frame. Files dropped on the window are first added as
 * attachments, then the cards from cards.h are stacked above the composer box. The box holds
 * attachment chips, the multiline text input and the dock, and is keyed with kComposerBoxKey so
 * the picker popovers can anchor to it. After the input reports its caret, UpdateComposerPickers
 * decides whether the slash-command or mention list opens above the box; choosing a row applies it
 * to the draft through ApplySlash or ApplyMention.
 */
#include "ui/agentchat/composer.h"

#include <algorithm>

#include "i18n/i18n.h"
#include "ui/agentchat/cards.h"
#include "ui/agentchat/composer_keys.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/suggestions.h"

namespace kolu::ui::agentchat {
namespace {

// Rows keep their natural height; once a list is taller than this, it scrolls.
constexpr float kPickerMaxHeight = 200;

kit::TextStyle RowText(const theme::Resolved& r) {
  kit::TextStyle t;
  t.size = 12;
  t.color = C(r.TextPrimary);
  return t;
}

// One picker row: highlighted when it is the picker's current row; true when clicked.
bool PickerRow(kit::Ui& ui, const std::string& key, const std::string& text, bool highlighted,
               const theme::Resolved& r) {
  // The row's interaction is read by key, and its click is what the function returns.
  const kit::Interaction st = ui.State(key);
  kit::Style s;
  s.key = key;
  s.axis = kit::Axis::kRow;
  s.align = kit::Align::kCenter;
  s.width_pct = 100;
  s.padding = kit::Edges::VH(4, 6);
  s.radius = 6;
  s.cursor = kit::Cursor::kPointer;
  s.role = "button";
  s.label = text;
  // The highlighted row keeps the selected fill and gets no hover pill, so pointer movement does
  // not change it.
  if (highlighted)
    s.background = C(r.SidebarSelected);
  else
    HoverPill(s, st, {}, r);
  ui.Box(s, [&] { ui.Text(text, RowText(r), kit::Style{}.MinW(0)); });
  return st.clicked;
}

// The popover that holds a picker: above the composer box, leaving the field's focus alone.
kit::PopoverOptions PickerPopover(std::string key, const theme::Resolved& r) {
  kit::PopoverOptions o;
  o.key = std::move(key);
  o.anchor_key = std::string(kComposerBoxKey);
  o.placement = kit::Placement::kAboveStart;
  // The popover leaves focus in the text field, so typing keeps filtering the list.
  o.take_focus = false;
  o.style = ComposerPopoverCard(r);
  return o;
}

}  // namespace

kit::Style ComposerPopoverCard(const theme::Resolved& r) {
  return kit::Style{}.Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
}

// Name and kind are ignored: a non-empty ID wins, then path plus index (for "/a/b.txt" at 2,
// "/a/b.txt-2"), then the index alone.
std::string AttachKey(std::string_view id, std::string_view, std::string_view, std::string_view path, size_t index) {
  if (!id.empty()) return std::string(id);
  if (!path.empty()) return std::string(path) + "-" + std::to_string(index);
  return std::to_string(index);
}

Attachment AttachmentForPath(const std::string& path) {
  // The name is the text after the last '/': "/a/b.txt" gives "b.txt", and a path with no slash is
  // its own name.
  size_t slash = path.rfind('/');
  return Attachment{path, slash == std::string::npos ? path : path.substr(slash + 1), "file", path};
}

void RenderAttachments(kit::Ui& ui, PaneState& s, const theme::Resolved& r) {
  if (s.Attachments.empty()) return;
  // Chips are collected into a new list rather than erased in place, so s.Attachments is not
  // changed while the loop walks it.
  std::vector<Attachment> kept;
  kept.reserve(s.Attachments.size());
  bool removed = false;
  kit::Style row;
  row.key = "attach-chips";
  row.axis = kit::Axis::kRow;
  row.wrap = true;
  row.gap = 4;
  row.width_pct = 100;
  ui.Box(row, [&] {
    for (size_t i = 0; i < s.Attachments.size(); ++i) {
      const Attachment& a = s.Attachments[i];
      const std::string key = "attach-" + AttachKey(a.ID, a.Name, a.Kind, a.Path, i);
      kit::Style chip;
      chip.key = key;
      chip.axis = kit::Axis::kRow;
      chip.gap = 4;
      chip.align = kit::Align::kCenter;
      chip.padding = kit::Edges::VH(2, 6);
      chip.radius = 10;
      chip.background = C(r.SidebarHover);
      chip.role = "chip";
      chip.label = a.Name.empty() ? a.Path : a.Name;
      bool drop = false;
      ui.Box(chip, [&] {
        kit::TextStyle t;
        t.size = 10;
        t.color = C(r.TextPrimary);
        ui.Text(chip.label, t, kit::Style{}.MinW(0));
        drop = IconButton(ui, key + "-remove", i18n::T("chat.remove") + " " + a.ID, "close", 16, r.TextTertiary, {}, r);
      });
      if (drop)
        removed = true;
      else
        kept.push_back(a);
    }
  });
  // The list is replaced only when a chip was removed, so an ordinary frame leaves it untouched.
  if (removed) s.Attachments = std::move(kept);
}

void RenderSlashList(kit::Ui& ui, PaneState& s, const ComposerTrigger& t, const std::vector<SlashOption>& opts,
                     const theme::Resolved& r) {
  // The highlight index is passed through ClampIndex with the current option count before any row
  // compares against it.
  s.pickerIndex = ClampIndex(s.pickerIndex, static_cast<int64_t>(opts.size()));
  std::optional<size_t> chosen;
  // The rows keep their height and the list scrolls: squeezed into the list's height they overlap.
  ui.Box(kit::Style{}.Key("slash-list").FullWidth().MaxH(kPickerMaxHeight).ScrollY(), [&] {
    ui.Box(kit::Style{}.MinW(220).FullWidth().Pad(4).Gap(2), [&] {
      for (size_t i = 0; i < opts.size(); ++i) {
        const SlashOption& o = opts[i];
        // A titled command shows as the command, two spaces, then the title.
        std::string text = o.Title.empty() ? o.Command : o.Command + "  " + o.Title;
        const std::string key = "slash-" + o.Command + "-" + std::to_string(i);
        if (PickerRow(ui, key, text, static_cast<int64_t>(i) == s.pickerIndex, r)) chosen = i;
        // This keeps the keyboard-highlighted row visible inside the scrolling list.
        if (static_cast<int64_t>(i) == s.pickerIndex) ui.ScrollIntoView(key);
      }
    });
  });
  // Applied after the list is built, so the draft and trigger change only once the frame's rows
  // are drawn.
  if (chosen) ApplySlash(s, t, opts[*chosen]);
}

void RenderMentionList(kit::Ui& ui, PaneState& s, const ComposerTrigger& t, const std::vector<MentionOption>& opts,
                       const theme::Resolved& r) {
  s.pickerIndex = ClampIndex(s.pickerIndex, static_cast<int64_t>(opts.size()));
  std::optional<size_t> chosen;
  ui.Box(kit::Style{}.Key("mention-list").FullWidth().MaxH(kPickerMaxHeight).ScrollY(), [&] {
    ui.Box(kit::Style{}.MinW(220).FullWidth().Pad(4).Gap(2), [&] {
      for (size_t i = 0; i < opts.size(); ++i) {
        const MentionOption& o = opts[i];
        const std::string key = "mention-" + o.Path + "-" + std::to_string(i);
        // A mention shows its label when it has one, and otherwise its path.
        if (PickerRow(ui, key, o.Label.empty() ? o.Path : o.Label, static_cast<int64_t>(i) == s.pickerIndex, r))
          chosen = i;
        if (static_cast<int64_t>(i) == s.pickerIndex) ui.ScrollIntoView(key);
      }
    });
  });
  if (chosen) ApplyMention(s, t, opts[*chosen]);
}

void RenderComposer(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r) {
  // Files dropped on the window while the composer shows become chips, each path once (the
  // path is the chip's identity).
  for (const std::string& path : ui.TakeDroppedFiles()) {
    // A path already attached is skipped, so dropping the same file twice adds one chip.
    if (std::ranges::none_of(s.Attachments, [&](const Attachment& a) { return a.Path == path; }))
      s.Attachments.push_back(AttachmentForPath(path));
  }

  kit::Style outer;
  outer.key = "composer";
  outer.width_pct = 100;
  outer.shrink = 0;
  outer.padding = kit::Edges::VH(6, 8);
  outer.gap = 6;
  // Opened here and closed by ui.End at the end of the function, so the cards, the box and the
  // popover all sit inside it.
  ui.Begin(outer);
  // Cards are drawn in this order, top to bottom, above the box.
  RenderQuestionCard(ui, s, cb, r);
  RenderTrustNotice(ui, s, cb, r);
  RenderQuotaRecovery(ui, s, cb, r);
  RenderDeliveryNotice(ui, s, cb, r);
  RenderQueued(ui, s, cb, r);

  kit::Style box;
  box.key = std::string(kComposerBoxKey);
  box.width_pct = 100;
  box.gap = 4;
  box.padding = kit::Edges::All(8);
  box.radius = 12;
  box.background = C(r.PanelElevated);
  box.border_width = 1;
  box.border_color = C(r.Separator);
  kit::InputResult field;
  ui.Box(box, [&] {
    RenderAttachments(ui, s, r);
    kit::InputOptions in;
    in.key = std::string(kComposerInputKey);
    in.multiline = true;
    in.min_height = 32;
    in.max_height = 140;
    in.style.width_pct = 100;
    in.style.background = C(r.PanelElevated);
    in.style.border_width = 1;  // an invisible frame: the box draws the composer's
    in.style.border_color = {};
    in.text.size = 13;
    in.text.color = C(r.TextPrimary);
    in.placeholder = i18n::T("chat.placeholder");
    in.label = "composer";
    in.focus = &s.composerFocus;
    // The handler captures the pane state and callbacks by reference, so keys act on the live
    // draft.
    in.on_key = [&s, &cb](kit::InputKeyEvent& ev) { return HandleComposerTextKey(s, cb, ev); };
    field = ui.TextInput(in, &s.ComposerText);
    RenderDock(ui, s, cb, r);
  });

  // Runs after the input is drawn, so the caret's character and byte positions already include
  // this frame's edit.
  PickerUpdate picker =
      UpdateComposerPickers(s, static_cast<int64_t>(field.caret), static_cast<int64_t>(field.caret_byte));
  // At most one picker is open, and the slash picker takes precedence over mentions.
  if (s.ShowSlashPicker) {
    ui.Popover(PickerPopover("slash-picker", r), &s.ShowSlashPicker,
               [&] { RenderSlashList(ui, s, picker.trigger, picker.slash, r); });
    // Popover clears the show flag when the user clicks outside it; recording that in
    // dismissPicker marks the picker as dismissed.
    if (!s.ShowSlashPicker && !s.dismissPicker) s.dismissPicker = true;  // clicked outside
  } else if (s.ShowMentionPicker) {
    ui.Popover(PickerPopover("mention-picker", r), &s.ShowMentionPicker,
               [&] { RenderMentionList(ui, s, picker.trigger, picker.mention, r); });
    if (!s.ShowMentionPicker && !s.dismissPicker) s.dismissPicker = true;
  }
  ui.End();
}

}  // namespace kolu::ui::agentchat
