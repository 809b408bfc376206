// Small widgets built from the element tree: buttons, icon buttons, pills, separators, spinner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// A row of mutually exclusive choices on a track. The segment of index i has the key
// key + separator + i and the role "tab"; a value outside the labels shows the first one chosen
// when first_when_unset is set.
struct SegmentedOptions {
  std::string key;
  std::vector<std::string> labels;
  Style track;  // size, padding, radius, fill and border of the whole row
  Edges segment_padding = Edges::VH(0, 8);
  float segment_radius = 5;
  bool grow_segments = false;  // share the track's width rather than fit the labels
  std::string separator = ":";
  bool first_when_unset = false;
  TextStyle text;  // colour: an unchosen label
  Color chosen_text;
  Color chosen_background;
  Color hover_background;
};

// Returns true when a click chose another segment (written to *value).
bool Segmented(Ui& ui, const SegmentedOptions& options, int* value);

// A small badge: text on a rounded fill.
void Pill(Ui& ui, std::string_view text, Color text_color, Color background, float text_size = 10);

// 1 px separators.
void HairlineH(Ui& ui, float width, Color color);   // width kAuto = full width
void HairlineV(Ui& ui, float height, Color color);  // height kAuto = full height

// A rotating arc; keeps asking for frames while it is drawn.
void Spinner(Ui& ui, float size, Color color, std::string_view key = {});

}  // namespace kolu::ui::kit
