/*
 * Shared drawing helpers for the source-control panel, following one pattern: build a Style keyed
 * by a string, draw it through c.ui, then read c.ui.State for that key to get hover and click. A
 * helper that acts returns true only on an enabled click, so callers can run a job inline. Keys
 * must be unique within a frame, because they alone link a drawn box to its interaction state.
 * DiffRows draws hunk headers and lines, and for staged or unstaged hunks it sends per-hunk
 * actions to the SourceControl record.
 */
#include "ui/scm/parts.h"

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::scm {

using kit::C;
using kit::Style;

// Sets only size, colour and weight; every other TextStyle field keeps its default, and callers
// adjust those, such as mono or max_lines, on the result.
kit::TextStyle Txt(float size, kit::Color color, kit::Weight weight) {
  kit::TextStyle t;
  t.size = size;
  t.color = color;
  t.weight = weight;
  return t;
}

// The id is both the key and the accessible label. The hover background comes from the state on
// record for that key when the style is built.
Style HoverRow(const Ctx& c, const std::string& id) {
  Style s = Style{}.Key(id).Row().AlignItems(kit::Align::kCenter).WithCursor(kit::Cursor::kPointer);
  s.role = "button";
  s.label = id;
  if (c.ui.State(id).hovered) s.background = C(c.r.SidebarHover);
  return s;
}

// Clearing the background when disabled hides the hover look. The result stays false for a
// disabled button even if the ui reports a click.
bool TextBtn(const Ctx& c, bool disabled, const std::string& id, const std::string& text) {
  Style s = HoverRow(c, id).H(18).Radius(6).Pad(0, 4).NoShrink().Enabled(!disabled);
  if (disabled) s.background = {};
  c.ui.Box(s, [&] { c.ui.Text(text, Txt(12, C(disabled ? c.r.TextTertiary : c.r.TextPrimary))); });
  return !disabled && c.ui.State(id).clicked;
}

// The key is built from the icon name alone; the label feeds only the tooltip and the accessible
// label.
bool IconBtn(const Ctx& c, const std::string& label, const std::string& icon, bool disabled) {
  Style s = Style{}
                .Key("scm-icon:" + icon)
                .Size(22, 22)
                .Radius(6)
                .Center()
                .WithCursor(kit::Cursor::kPointer)
                .Tooltip(label)
                .Enabled(!disabled);
  s.role = "button";
  s.label = label;
  // Read once and used for both the hover background and the return value, so the two always agree
  // within a call.
  const kit::Interaction st = c.ui.State(s.key);
  if (st.hovered && !disabled) s.background = C(c.r.SidebarHover);
  c.ui.Box(s, [&] { c.ui.Icon(icon, 14, C(disabled ? c.r.TextTertiary : c.r.TextSecondary)); });
  return !disabled && st.clicked;
}

// Accent buttons use the accent fill with on-accent text and an empty hover colour. Plain ones get
// the elevated panel fill, a one-pixel separator border and the sidebar hover colour.
bool FlatButton(const Ctx& c, const std::string& key, const std::string& text, bool disabled, bool accent, float height,
                float size) {
  kit::ButtonOptions o;
  o.key = key;
  o.label = text;
  o.enabled = !disabled;
  o.text = Txt(size, C(accent ? c.r.OnAccent : c.r.TextPrimary));
  o.style = Style{}.H(height).Pad(0, 6).Radius(6).NoShrink().Bg(C(accent ? c.r.AccentFill : c.r.PanelElevated));
  if (!accent) o.style.Border(1, C(c.r.Separator));
  o.hover_background = accent ? kit::Color{} : C(c.r.SidebarHover);
  return kit::Button(c.ui, o).clicked && !disabled;
}

// Only padding (3, 6) and 12-point primary text are set.
kit::InputOptions LineInput(const Ctx& c, const std::string& key, const std::string& placeholder) {
  kit::InputOptions in;
  in.key = key;
  in.placeholder = placeholder;
  in.text = Txt(12, C(c.r.TextPrimary));
  in.style = Style{}.Pad(3, 6);
  return in;
}

// State is read before drawing, so on a click frame the box still shows the old value. The toggle
// happens afterwards, and true is returned only on that frame. value must point to a live bool.
bool Checkbox(const Ctx& c, const std::string& key, const std::string& label, bool* value, float size) {
  const kit::Interaction st = c.ui.State(key);
  Style row = Style{}.Key(key).Row().Gap(6).AlignItems(kit::Align::kCenter).WithCursor(kit::Cursor::kPointer);
  row.role = "checkbox";
  row.label = label;
  c.ui.Box(row, [&] {
    Style box = Style{}.Size(12, 12).Radius(3).Border(1, C(c.r.TextSecondary)).NoShrink().Center();
    if (*value) box.Bg(C(c.r.AccentFill)).Border(1, C(c.r.AccentFill));
    c.ui.Box(box, [&] {
      if (*value) c.ui.Icon("check", 10, C(c.r.OnAccent));
    });
    c.ui.Text(label, Txt(size, C(st.hovered ? c.r.TextPrimary : c.r.TextSecondary)));
  });
  if (!st.clicked) return false;
  *value = !*value;
  return true;
}

// The result of kit::Segmented is discarded; the choice reaches the caller only through *value.
// first_when_unset is on.
void Segmented(const Ctx& c, const std::string& key, const std::vector<std::string>& labels, int* value) {
  kit::SegmentedOptions o;
  o.key = key;
  o.labels = labels;
  o.track = Style{}.H(22).Gap(2).Pad(2).Radius(6).Bg(C(c.r.Canvas)).NoShrink();
  o.first_when_unset = true;
  o.text = Txt(11, C(c.r.TextSecondary));
  o.chosen_text = C(c.r.TextPrimary);
  o.chosen_background = C(c.r.SidebarSelected);
  o.hover_background = C(c.r.SidebarHover);
  (void)kit::Segmented(c.ui, o, value);
}

// An id absent from HiddenSections counts as open. A click flips the stored flag and returns the
// new open state: with hidden true, a click stores false and returns true, so the caller draws the
// body in the same frame.
bool SectionHeader(const Ctx& c, const std::string& id, const std::string& title, size_t count, bool grow_title) {
  git::SourceControl& sc = c.sc;
  const bool hidden = sc.HiddenSections.contains(id) && sc.HiddenSections.at(id);
  const std::string header = "section:" + id;
  c.ui.Box(HoverRow(c, header).FullWidth().H(24).Pad(0, 2).Gap(4).Radius(4), [&] {
    c.ui.Icon(hidden ? "chevronRight" : "chevronDown", 12, C(c.r.TextTertiary));
    Style t = Style{}.MinW(0);
    if (grow_title) t.Grow();
    c.ui.Text(fmt::format("{} {}", title, count), Txt(12, C(c.r.TextSecondary)), t);
  });
  if (c.ui.State(header).clicked) {
    sc.HiddenSections[id] = !hidden;
    return hidden;
  }
  return !hidden;
}

// drawn counts header rows and line rows together against one budget. The check runs before each
// increment, so with max_rows 30 a row is still drawn at drawn 30, making 31 rows before the next
// check returns.
void DiffRows(const Ctx& c, const std::vector<git::DiffHunk>& hunks, int max_rows, bool hunk_buttons) {
  git::SourceControl& sc = c.sc;
  int drawn = 0;
  for (size_t i = 0; i < hunks.size(); ++i) {
    if (drawn > max_rows) return;
    const auto& h = hunks[i];
    ++drawn;
    c.ui.Box(Style{}.Row().FullWidth().Gap(2).AlignItems(kit::Align::kCenter), [&] {
      c.ui.Text(fmt::format("@@ -{},{} +{},{} @@ {}", h.OldStart, h.OldCount, h.NewStart, h.NewCount, h.Header),
                Txt(10, C(c.r.TextTertiary)), Style{}.Grow().MinW(0));
      if (!hunk_buttons) return;
      const std::string n = std::to_string(i);
      // Each hunk's buttons are keyed by its position i, and that same position is the index
      // ApplyHunkAction receives. SelectedStaged decides between offering unstage alone or stage
      // and discard.
      const auto index = static_cast<int64_t>(i);
      if (sc.SelectedStaged) {
        if (TextBtn(c, c.busy, "unstage-hunk:" + n, i18n::T("git.hunk.unstage"))) sc.ApplyHunkAction(index, "unstage");
      } else {
        if (TextBtn(c, c.busy, "stage-hunk:" + n, i18n::T("git.hunk.stage"))) sc.ApplyHunkAction(index, "stage");
        if (TextBtn(c, c.busy, "discard-hunk:" + n, i18n::T("git.hunk.discard"))) sc.ApplyHunkAction(index, "discard");
      }
    });
    for (const auto& line : h.Lines) {
      if (drawn > max_rows) return;
      ++drawn;
      // '+' lines take the added colour and '-' lines the deleted one; any other kind, such as
      // context, is secondary. The kind character is drawn again as the line's first column.
      const theme::Color tint = line.Kind == '+' ? c.r.GitAdded : line.Kind == '-' ? c.r.GitDeleted : c.r.TextSecondary;
      kit::TextStyle t = Txt(10, C(tint));
      t.mono = true;
      c.ui.Text(std::string(1, line.Kind) + line.Text, t, Style{}.FullWidth().MinW(0));
    }
  }
}

}  // namespace kolu::ui::scm
