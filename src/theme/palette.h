#pragma once
// Accent palettes and the 29 resolved colours every view draws with.

#include <optional>
#include <string>
#include <string_view>

#include "theme/color.h"

namespace kolu::theme {

// One colour for each appearance, as "#RRGGBB".
struct Pair {
  std::string Light;
  std::string Dark;
  const std::string& Hex(bool dark) const { return dark ? Dark : Light; }
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct Palette {
  std::string Name;
  Pair Accent;
  Pair AccentFill;
  Pair Success;
  Pair Warning;
  Pair Danger;
  friend bool operator==(const Palette&, const Palette&) = default;

  // True when the accent carries no hue in either appearance.
  bool AccentIsNeutral() const;
  // Links are underlined exactly when the accent is neutral.
  bool LinksUnderlined() const { return AccentIsNeutral(); }
};

const Palette& Monochrome();
const Palette& GraphiteBlue();
const Palette& BrandCyan();

// Trimmed, case-insensitive; a few aliases; anything unknown is monochrome.
Palette PaletteByName(std::string_view name);

struct Resolved {
  bool Dark = false;
  theme::Palette Palette;
  Color Canvas, Sidebar, PanelElevated, SidebarHover, SidebarSelected, SidebarFocused, SidebarSelectionBorder,
      Separator, TextPrimary, TextSecondary, TextTertiary, Link, Accent, AccentMuted, AccentFill, SelectionStroke,
      SelectionFill, FocusRing, Success, Warning, Danger, SuccessFill, WarningFill, DangerFill, GitModified,
      GitUntracked, GitAdded, GitDeleted, OnAccent;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Built-in palettes come from a table made once; others are computed. A
// colour text that does not parse takes the monochrome colour of its slot.
Resolved Resolve(bool dark, const Palette& palette);

// White or the dark grey #141414, whichever contrasts more with the fill
// (white wins ties).
Color OnAccent(Color fill);

struct RGB {
  double R = 0, G = 0, B = 0;  // fractions 0..1
};
// Exactly six hex digits after an optional "#", blanks around allowed.
std::optional<RGB> ParseRGB(std::string_view text);
// WCAG 2 relative luminance.
std::optional<double> Luminance(std::string_view text);
// WCAG 2 contrast ratio, 1..21.
std::optional<double> Contrast(std::string_view a, std::string_view b);
// Largest channel fraction minus the smallest; 0 when unparsable.
double Chroma(std::string_view text);

// "0" for n <= 0, the number up to 99, "99+" from 100.
std::string BadgeText(long long n);

}  // namespace kolu::theme
