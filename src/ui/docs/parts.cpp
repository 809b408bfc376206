/*
 * Builds the small widgets of the docs views on top of the kit. DocText fills a TextStyle.
 * ToolButton and Segmented fill the kit's option structs with sizes and colours from the resolved
 * theme and pass them to kit::Button and kit::Segmented.
 */
#include "ui/docs/parts.h"

#include "ui/kit/theme_palette.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::docs {
using kit::C;
using kit::Style;

kit::TextStyle DocText(float size, kit::Color color, kit::Weight weight, int lines) {
  kit::TextStyle t;
  t.size = size;
  t.color = color;
  t.weight = weight;
  t.max_lines = lines;
  return t;
}

// pad_h is the horizontal padding on each side. With enabled false, kit::Button is given disabled
// options, and the interaction it returns is passed back unchanged.
kit::Interaction ToolButton(kit::Ui& ui, const std::string& key, const std::string& label, kit::Color text,
                            const theme::Resolved& r, float pad_h, bool enabled) {
  kit::ButtonOptions b;
  b.key = key;
  b.label = label;
  b.style = Style{}.H(22).Pad(0, pad_h).Radius(6).WithCursor(kit::Cursor::kPointer).NoShrink().Center();
  // Gives the button the automation role "button" named after its label, so it can be found by
  // role as well as by key.
  b.style.Role("button", label);
  b.text = DocText(12, text);
  b.hover_background = C(r.SidebarHover);
  b.pressed_background = C(r.SidebarSelected);
  b.enabled = enabled;
  return kit::Button(ui, b);
}

// The kit call's return value is dropped. The only result a caller sees is the index written to
// *value.
void Segmented(kit::Ui& ui, const std::string& key, const std::vector<std::string>& labels, int* value, float height,
               const theme::Resolved& r) {
  kit::SegmentedOptions o;
  o.key = key;
  o.labels = labels;
  o.track = Style{}.H(height).Gap(2).Pad(2).Radius(6).Bg(C(r.Canvas)).NoShrink();
  o.segment_padding = kit::Edges::VH(0, 10);
  o.text = DocText(12, C(r.TextSecondary));
  o.chosen_text = C(r.TextPrimary);
  o.chosen_background = C(r.SidebarSelected);
  o.hover_background = C(r.SidebarHover);
  (void)kit::Segmented(ui, o, value);
}

}  // namespace kolu::ui::docs
