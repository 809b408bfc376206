/*
 * Turns a palette into the widget toolkit's theme and caches the result. BuildWidgetTheme starts
 * from the appearance's toolkit defaults, resolves the palette and overwrites every slot a palette
 * can affect, deriving hover, pressed, border and selection colours by compositing or mixing
 * resolved colours. WidgetThemeCache keys each theme by appearance, built-in palette index and the
 * bit pattern of the clamped font size. A palette that is not exactly one of the built-ins is
 * built afresh on every call. BuildUIThemeWithFontSize goes through one function-local cache
 * shared by the whole process.
 */
#include "theme/widget_theme.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

namespace kolu::theme {
namespace {

// Equality covers the whole palette, so a built-in copy with even one field changed gives −1 and
// is never cached.
int BuiltinIndex(const Palette& p) {
  const Palette* builtins[] = {&Monochrome(), &GraphiteBlue(), &BrandCyan()};
  for (int i = 0; i < 3; ++i) {
    if (p == *builtins[i]) return i;
  }
  return -1;
}

// The key uses the exact bits of the already clamped size, so NaN never reaches it (it becomes
// 13), and sizes like 7 and 8 that clamp alike share one key.
uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

}  // namespace

// Supplies the slots no palette changes, such as InverseBackground and InverseText, because
// BuildWidgetTheme starts from this value.
WidgetTheme DefaultWidgetTheme(bool dark) {
  WidgetTheme t;
  t.Dark = dark;
  if (dark) {
    t.Background = {30, 30, 30, 255};
    t.Surface = {45, 45, 45, 255};
    t.SurfaceHover = {58, 58, 58, 255};
    t.SurfacePressed = {70, 70, 70, 255};
    t.Border = {64, 64, 64, 255};
    t.Text = {235, 235, 235, 255};
    t.MutedText = {160, 160, 160, 255};
    t.InverseBackground = {235, 235, 235, 255};
    t.InverseText = {30, 30, 30, 255};
  } else {
    t.Background = {255, 255, 255, 255};
    t.Surface = {245, 245, 245, 255};
    t.SurfaceHover = {232, 232, 232, 255};
    t.SurfacePressed = {220, 220, 220, 255};
    t.Border = {210, 210, 210, 255};
    t.Text = {25, 25, 25, 255};
    t.MutedText = {100, 100, 100, 255};
    t.InverseBackground = {40, 40, 40, 255};
    t.InverseText = {250, 250, 250, 255};
  }
  t.Accent = t.AccentHover = t.AccentPressed = {0, 120, 212, 255};
  t.TextOnAccent = kWhite;
  t.InactiveAccent = t.SurfacePressed;
  t.Danger = {196, 43, 28, 255};
  t.Warning = {168, 90, 0, 255};
  t.Success = {47, 122, 95, 255};
  t.Selection = {0, 120, 212, 80};
  t.Focus = {0, 120, 212, 255};
  t.ScrollBar = dark ? Color{255, 255, 255, 60} : Color{0, 0, 0, 60};
  return t;
}

float ClampFontSize(float size) {
  // NaN and infinity fail isfinite and take the 13 default, the same as zero and negative sizes; 7
  // becomes 8 and 100 becomes 48.
  if (!std::isfinite(size) || size <= 0) return 13;
  if (size < 8) return 8;
  if (size > 48) return 48;
  return size;
}

WidgetTheme BuildWidgetTheme(bool dark, float font_size, const Palette& palette) {
  // An unnamed palette is treated as Monochrome, as Get also does, so both paths build the same
  // theme.
  const Palette& p = palette.Name.empty() ? Monochrome() : palette;
  const Resolved r = Resolve(dark, p);
  WidgetTheme t = DefaultWidgetTheme(dark);
  t.Dark = dark;
  t.Background = r.Canvas;
  t.Surface = r.PanelElevated;
  // Hover and pressed fills lay the sidebar's translucent states over the opaque elevated panel;
  // dark Monochrome gives white α14 over #222222 = {46,46,46}.
  t.SurfaceHover = CompositeOver(r.SidebarHover, r.PanelElevated);
  t.SurfacePressed = CompositeOver(r.SidebarSelected, r.PanelElevated);
  t.Border = CompositeOver(r.Separator, r.Canvas);
  t.Text = r.TextPrimary;
  t.MutedText = r.TextSecondary;
  t.Accent = r.AccentFill;
  // Hover moves 12% of the way toward the text colour, and pressed moves 16% toward the canvas.
  t.AccentHover = MixToward(r.AccentFill, r.TextPrimary, 0.12);
  t.AccentPressed = MixToward(r.AccentFill, r.Canvas, 0.16);
  t.TextOnAccent = r.OnAccent;
  t.InactiveAccent = CompositeOver(r.SidebarSelected, r.Sidebar);
  t.Danger = r.Danger;
  t.Warning = r.Warning;
  t.Success = r.Success;
  t.Selection = CompositeOver(r.AccentMuted, r.Canvas);
  t.Focus = r.FocusRing;
  t.FocusRingWidth = 1.5f;
  t.FocusRingOffset = 1.0f;
  // Scroll bar alphas are fixed per appearance rather than taken from the palette.
  t.ScrollBar = dark ? WithAlpha(kWhite, 71) : WithAlpha(kBlack, 61);
  t.ScrollBarWidth = 6;
  t.CornerRadius = 6;
  t.Spacing = 4;
  t.FontSize = ClampFontSize(font_size);
  return t;
}

struct WidgetThemeCache::State {
  using Key = std::tuple<bool, int, uint32_t>;  // dark, built-in palette, font size bits
  mutable std::shared_mutex mu;
  std::map<Key, std::shared_ptr<const WidgetTheme>> themes;
};

// The state sits behind a pointer so the header need not include the mutex or map types.
WidgetThemeCache::WidgetThemeCache(size_t capacity) : capacity_(capacity), state_(std::make_unique<State>()) {}
WidgetThemeCache::~WidgetThemeCache() = default;

std::shared_ptr<const WidgetTheme> WidgetThemeCache::Get(bool dark, float font_size, const Palette& palette) {
  const Palette& p = palette.Name.empty() ? Monochrome() : palette;
  const float size = ClampFontSize(font_size);
  const int builtin = BuiltinIndex(p);
  // A non-built-in palette skips the cache entirely, so size() is unchanged and every call returns
  // a new object.
  if (builtin < 0) return std::make_shared<const WidgetTheme>(BuildWidgetTheme(dark, size, p));
  const State::Key key{dark, builtin, FloatBits(size)};
  {
    // Lookups take only the shared lock, so readers run concurrently; building then happens with
    // no lock held.
    std::shared_lock lock(state_->mu);
    if (auto it = state_->themes.find(key); it != state_->themes.end()) return it->second;
  }
  auto theme = std::make_shared<const WidgetTheme>(BuildWidgetTheme(dark, size, p));
  std::unique_lock lock(state_->mu);
  // With capacity 64 this clears only when 65 entries are already stored, so the 66th distinct key
  // empties the map and is stored alone.
  if (state_->themes.size() > capacity_) state_->themes.clear();
  state_->themes[key] = theme;
  return theme;
}

size_t WidgetThemeCache::size() const {
  std::shared_lock lock(state_->mu);
  return state_->themes.size();
}

std::shared_ptr<const WidgetTheme> BuildUIThemeWithFontSize(bool dark, float font_size, const Palette& palette) {
  // A function-local static, so it is created on first use and that initialisation is thread-safe.
  static WidgetThemeCache cache;
  return cache.Get(dark, font_size, palette);
}

}  // namespace kolu::theme
