// Small widgets built from the element tree: buttons, icon buttons, pills, separators, spinner.
#pragma once

#include <string>
#include <string_view>

#include "ui/kit/ui.h"

namespace kolu::ui::kit {

struct ButtonOptions {
  std::string key;
  std::string label;
  std::string icon;  // optional leading icon name
  std::string tooltip;
  Style style;  // base box (size, padding, radius, background)
  TextStyle text;
  Color hover_background;    // zero = palette hover
  Color pressed_background;  // zero = palette pressed
  bool enabled = true;
};

// A pressable box with a label; returns what the pointer did (clicked = activate).
Interaction Button(Ui& ui, const ButtonOptions& options);

// A square button holding a tinted icon; the label is the accessible label and the tooltip.
Interaction IconButton(Ui& ui, std::string_view key, std::string_view icon, std::string_view label, float size,
                       float icon_size, Color icon_color, Color hover_background);

// A small badge: text on a rounded fill.
void Pill(Ui& ui, std::string_view text, Color text_color, Color background, float text_size = 10);

// 1 px separators.
void HairlineH(Ui& ui, float width, Color color);   // width kAuto = full width
void HairlineV(Ui& ui, float height, Color color);  // height kAuto = full height

// A rotating arc; keeps asking for frames while it is drawn.
void Spinner(Ui& ui, float size, Color color, std::string_view key = {});

}  // namespace kolu::ui::kit
