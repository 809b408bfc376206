/*
 * Small controls built on the Ui element tree. Each control reads pointer state for its key
 * through ui.State, opens a box with Begin, adds text, an icon or custom drawing, and closes it
 * with End, so Begin and End calls must stay paired. Pointer state is looked up by key, so
 * controls react only when given keys that stay the same from frame to frame. Spinner draws
 * straight into an ImGui draw list and schedules its own redraws.
 */
#include "ui/kit/widgets.h"

#include <imgui.h>

#include <chrono>
#include <cmath>

namespace kolu::ui::kit {

bool Segmented(Ui& ui, const SegmentedOptions& o, int* value) {
  const int count = static_cast<int>(o.labels.size());
  const int current = value == nullptr ? -1 : *value;
  // A value outside the labels leaves *value as it is. With three labels and *value 5, segment 0
  // is highlighted when first_when_unset is set; otherwise no segment is highlighted.
  const int chosen = (o.first_when_unset && (current < 0 || current >= count)) ? 0 : current;
  bool changed = false;
  Style track = o.track;
  track.key = o.key;
  track.axis = Axis::kRow;
  ui.Begin(track);
  for (int i = 0; i < count; ++i) {
    // For example, key "mode" with separator ":" gives "mode:0", "mode:1", and so on.
    const std::string key = o.key + o.separator + std::to_string(i);
    const Interaction st = ui.State(key);
    const bool on = i == chosen;
    Style seg = Style{}
                    .Key(key)
                    .Role("tab", o.labels[i])
                    .Pad(o.segment_padding)
                    .Radius(o.segment_radius)
                    .Center()
                    .WithCursor(Cursor::kPointer);
    if (o.grow_segments)
      seg.Grow();
    else
      seg.FullHeight();
    if (on)
      seg.background = o.chosen_background;
    else if (st.hovered)
      seg.background = o.hover_background;
    TextStyle t = o.text;
    if (on) t.color = o.chosen_text;
    ui.Box(seg, [&] { ui.Text(o.labels[i], t); });
    // Clicking the segment already stored does nothing. Clicking segment 0 while *value is 5 does
    // write 0, even though segment 0 was already drawn as chosen.
    if (st.clicked && value != nullptr && *value != i) {
      *value = i;
      changed = true;
    }
  }
  ui.End();
  return changed;
}

Interaction Button(Ui& ui, const ButtonOptions& o) {
  const Palette& pal = ui.Colors();
  Interaction st = ui.State(o.key);
  Style s = o.style;
  s.key = o.key;
  s.axis = Axis::kRow;
  s.align = Align::kCenter;
  // kStart is treated as unset and becomes centred.
  if (s.justify == Justify::kStart) s.justify = Justify::kCenter;
  // Defaults fill in only fields left at zero: padding of 5 vertical and 12 horizontal, a gap of
  // 6, and a radius of 6.
  if (s.padding.Horizontal() == 0 && s.padding.Vertical() == 0) s.padding = Edges::VH(5, 12);
  if (s.gap == 0) s.gap = 6;
  if (s.radius == 0) s.radius = 6;
  s.interactive = true;
  s.enabled = o.enabled;
  if (s.role.empty()) s.role = "button";
  if (s.label.empty()) s.label = o.label;
  if (!o.tooltip.empty()) s.tooltip = o.tooltip;
  if (o.enabled) {
    s.cursor = Cursor::kPointer;
    if (st.held)
      s.background = Over(o.pressed_background.Visible() ? o.pressed_background : pal.pressed, s.background);
    else if (st.hovered)
      s.background = Over(o.hover_background.Visible() ? o.hover_background : pal.hover, s.background);
  }
  TextStyle ts = o.text;
  if (!ts.color.Visible()) ts.color = pal.text;
  if (!o.enabled) ts.color = pal.text_disabled;
  ui.Begin(s);
  if (!o.icon.empty()) ui.Icon(o.icon, std::round(ui.TextSize(ts.size)), ts.color);
  if (!o.label.empty()) {
    Style t;
    t.min_width = 0;
    ui.Text(o.label, ts, t);
  }
  ui.End();
  // A disabled button passes on only hover and mouse, so clicked and held stay at their defaults
  // and callers cannot activate it.
  if (!o.enabled) {
    Interaction idle;
    idle.hovered = st.hovered;
    idle.mouse = st.mouse;
    return idle;
  }
  return st;
}

Interaction IconButton(Ui& ui, std::string_view key, std::string_view icon, std::string_view label, float size,
                       float icon_size, Color icon_color, Color hover_background) {
  Interaction st = ui.State(key);
  Style s;
  s.key = std::string(key);
  s.width = size;
  s.height = size;
  s.shrink = 0;
  s.radius = 6;
  s.align = Align::kCenter;
  s.justify = Justify::kCenter;
  s.cursor = Cursor::kPointer;
  s.interactive = true;
  s.role = "button";
  s.label = std::string(label);
  if (!label.empty()) s.tooltip = std::string(label);
  // The hover fill also stays on while the button is held.
  if (st.hovered || st.held) s.background = hover_background;
  ui.Begin(s);
  ui.Icon(icon, icon_size, icon_color);
  ui.End();
  return st;
}

void Pill(Ui& ui, std::string_view text, Color text_color, Color background, float text_size) {
  Style s;
  s.padding = Edges::VH(1, 5);
  s.radius = 8;
  s.background = background;
  s.shrink = 0;
  s.role = "pill";
  s.label = std::string(text);
  TextStyle ts;
  ts.size = text_size;
  ts.color = text_color;
  ui.Begin(s);
  ui.Text(text, ts);
  ui.End();
}

void HairlineH(Ui& ui, float width, Color color) {
  Style s;
  s.height = 1;
  s.shrink = 0;
  // A negative width stretches the line to 100% of its parent.
  if (width >= 0)
    s.width = width;
  else
    s.width_pct = 100;
  s.background = color;
  ui.Spacer(s);
}

void HairlineV(Ui& ui, float height, Color color) {
  Style s;
  s.width = 1;
  s.shrink = 0;
  if (height >= 0)
    s.height = height;
  else
    s.height_pct = 100;
  s.background = color;
  ui.Spacer(s);
}

void Spinner(Ui& ui, float size, Color color, std::string_view key) {
  using namespace std::chrono;
  // Elapsed seconds wrap every 100 s. At 2.5 s, a0 is 15 rad, and the arc spans 4.2 rad from
  // there.
  float t = static_cast<float>(duration_cast<milliseconds>(ui.Now().time_since_epoch()).count() % 100000) / 1000.0f;
  Style s;
  s.key = std::string(key);
  s.width = size;
  s.height = size;
  s.shrink = 0;
  s.role = "spinner";
  ui.Custom(s, nullptr, [t, color](ImDrawList* dl, Rect r) {
    // The radius is inset by 1.5 so the 2 px stroke stays inside the box.
    float radius = std::min(r.w, r.h) / 2 - 1.5f;
    ImVec2 c(r.x + r.w / 2, r.y + r.h / 2);
    float a0 = t * 6.0f;
    dl->PathArcTo(c, radius, a0, a0 + 4.2f, 24);
    dl->PathStroke(color.ToImU32(), 0, 2.0f);
  });
  // A frame is requested about every 33 ms, only while Spinner keeps being called.
  ui.RequestRedrawIn(milliseconds(33));
}

}  // namespace kolu::ui::kit
