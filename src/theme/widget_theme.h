#pragma once
// The widget toolkit's theme (buttons, inputs, menus, scroll bars, focus
// rings) recoloured from a resolved colour set at the user's font size.

#include <cstddef>
#include <memory>

#include "theme/color.h"
#include "theme/palette.h"

namespace kolu::theme {

struct WidgetTheme {
  bool Dark = false;
  Color Background, Surface, SurfaceHover, SurfacePressed, Border, Text, MutedText, Accent, AccentHover, AccentPressed,
      TextOnAccent, InactiveAccent, Danger, Warning, Success, Selection, Focus;
  float FocusRingWidth = 1.5f;
  float FocusRingOffset = 1.0f;
  Color ScrollBar;
  float ScrollBarWidth = 6;
  float CornerRadius = 6;
  float Spacing = 4;
  float FontSize = 13;
  // Slots no palette changes: they keep the defaults of the appearance.
  Color InverseBackground, InverseText;
  bool ScrollBarOverlay = true;
  int TooltipDelayMs = 500;
  bool DimWhenInactive = false;
  friend bool operator==(const WidgetTheme&, const WidgetTheme&) = default;
};

// The toolkit's own theme for an appearance, before any palette is applied.
WidgetTheme DefaultWidgetTheme(bool dark);

// Font size clamped to 8..48; not finite or <= 0 gives 13.
float ClampFontSize(float size);

// Builds the theme without any cache.
WidgetTheme BuildWidgetTheme(bool dark, float font_size, const Palette& palette);

// Built themes by key; emptied whole when storing would take it past
// capacity + 1 entries.
class WidgetThemeCache {
 public:
  explicit WidgetThemeCache(size_t capacity = 64);
  ~WidgetThemeCache();
  WidgetThemeCache(const WidgetThemeCache&) = delete;
  WidgetThemeCache& operator=(const WidgetThemeCache&) = delete;

  // Built-in palettes are cached; a caller-made palette is built anew every call.
  std::shared_ptr<const WidgetTheme> Get(bool dark, float font_size, const Palette& palette);
  size_t size() const;

 private:
  struct State;
  size_t capacity_;
  std::unique_ptr<State> state_;
};

// The process-wide cache's answer; callers share the theme and only read it.
std::shared_ptr<const WidgetTheme> BuildUIThemeWithFontSize(bool dark, float font_size, const Palette& palette);

}  // namespace kolu::theme
