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

kit::Interaction ToolButton(kit::Ui& ui, const std::string& key, const std::string& label, kit::Color text,
                            const theme::Resolved& r, float pad_h, bool enabled) {
  kit::ButtonOptions b;
  b.key = key;
  b.label = label;
  b.style = Style{}.H(22).Pad(0, pad_h).Radius(6).WithCursor(kit::Cursor::kPointer).NoShrink().Center();
  b.style.Role("button", label);
  b.text = DocText(12, text);
  b.hover_background = C(r.SidebarHover);
  b.pressed_background = C(r.SidebarSelected);
  b.enabled = enabled;
  return kit::Button(ui, b);
}

void Segmented(kit::Ui& ui, const std::string& key, const std::vector<std::string>& labels, int* value, float height,
               const theme::Resolved& r) {
  ui.Box(Style{}.Key(key).Row().H(height).Gap(2).Pad(2).Radius(6).Bg(C(r.Canvas)).NoShrink(), [&] {
    for (size_t i = 0; i < labels.size(); ++i) {
      const std::string k = key + ":" + std::to_string(i);
      const kit::Interaction st = ui.State(k);
      const bool on = value != nullptr && *value == static_cast<int>(i);
      Style seg = Style{}.Key(k).FullHeight().Pad(0, 10).Radius(5).Center().WithCursor(kit::Cursor::kPointer);
      seg.Role("tab", labels[i]);
      if (on) {
        seg.background = C(r.SidebarSelected);
      } else if (st.hovered) {
        seg.background = C(r.SidebarHover);
      }
      ui.Box(seg, [&] { ui.Text(labels[i], DocText(12, C(on ? r.TextPrimary : r.TextSecondary))); });
      if (st.clicked && value != nullptr) *value = static_cast<int>(i);
    }
  });
}

}  // namespace kolu::ui::docs
