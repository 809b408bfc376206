/*
 * Defines the three built-in accent palettes and resolves a palette plus an appearance into the
 * full set of named colours the views use. Fixed neutral and git colours are chosen by appearance.
 * Accent, fill and status colours come from the palette's hex texts, and a text that fails to
 * parse takes the monochrome colour of the same slot. The six built-in resolutions are computed
 * once into a table, and Resolve returns from it whenever the palette equals a built-in. WCAG
 * luminance and contrast helpers pick the text colour drawn on the accent fill.
 */
#include "theme/palette.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.h"

namespace kolu::theme {
namespace {

// Every palette made here shares the same success, warning and danger pairs; only the name, accent
// and accent fill differ.
Palette MakePalette(std::string name, Pair accent, Pair accent_fill) {
  return Palette{std::move(name),
                 std::move(accent),
                 std::move(accent_fill),
                 Pair{"#2F7A5F", "#5AC8A8"},
                 Pair{"#A85A00", "#E8A33D"},
                 Pair{"#C42B1C", "#FF6B5E"}};
}

// Converts an sRGB channel fraction to linear light, using the WCAG 2 threshold of 0.03928.
double Linear(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// The chosen side of a pair; an unparsable text falls back to the
// monochrome palette's colour of the same slot and side.
Color PairColor(const Pair& pair, const Pair& fallback, bool dark) {
  if (auto c = ParseHexColor(pair.Hex(dark))) return *c;
  return *ParseHexColor(fallback.Hex(dark));
}

Color Hex(std::string_view text) { return *ParseHexColor(text); }

// Scaled accents keep the accent's colour and lower its alpha: the light graphiteBlue accent
// #2F64D8 at 0.12 gives alpha floor(0.12·255 + 0.5) = 31.
Resolved ResolveUncached(bool dark, const Palette& p) {
  const Palette& mono = Monochrome();
  const Color accent = PairColor(p.Accent, mono.Accent, dark);
  const Color white = kWhite;
  const Color black = kBlack;
  Resolved r;
  r.Dark = dark;
  r.Palette = p;
  r.Canvas = dark ? Hex("#1A1A1A") : Hex("#FFFFFF");
  r.Sidebar = dark ? Hex("#181818") : Hex("#F3F3F3");
  r.PanelElevated = dark ? Hex("#222222") : Hex("#F7F7F8");
  // The hover, selection and text colours are black or white overlays with partial alpha, so the
  // surface underneath shows through.
  r.SidebarHover = dark ? WithAlpha(white, 14) : WithAlpha(black, 10);
  r.SidebarSelected = dark ? WithAlpha(white, 26) : WithAlpha(black, 15);
  r.SidebarFocused = dark ? WithAlpha(white, 46) : WithAlpha(black, 23);
  r.SidebarSelectionBorder = dark ? WithAlpha(white, 71) : WithAlpha(black, 56);
  r.Separator = dark ? WithAlpha(white, 17) : Hex("#E5E5E5");
  r.TextPrimary = dark ? WithAlpha(white, 232) : WithAlpha(black, 224);
  r.TextSecondary = dark ? WithAlpha(white, 133) : Hex("#616161");
  r.TextTertiary = dark ? WithAlpha(white, 122) : WithAlpha(black, 143);
  r.Link = accent;
  r.Accent = accent;
  r.AccentMuted = ScaleAlpha(accent, dark ? 0.16f : 0.12f);
  r.AccentFill = PairColor(p.AccentFill, mono.AccentFill, dark);
  r.SelectionStroke = ScaleAlpha(accent, 0.8f);
  r.SelectionFill = ScaleAlpha(accent, 0.12f);
  r.FocusRing = ScaleAlpha(accent, 0.8f);
  r.Success = PairColor(p.Success, mono.Success, dark);
  r.Warning = PairColor(p.Warning, mono.Warning, dark);
  r.Danger = PairColor(p.Danger, mono.Danger, dark);
  // The fills take the light side in both appearances.
  r.SuccessFill = PairColor(p.Success, mono.Success, false);
  r.WarningFill = PairColor(p.Warning, mono.Warning, false);
  r.DangerFill = PairColor(p.Danger, mono.Danger, false);
  r.GitModified = dark ? Hex("#E2A66A") : Hex("#C47B2B");
  r.GitUntracked = dark ? Hex("#89B48A") : Hex("#3F7A46");
  r.GitAdded = dark ? Hex("#73C991") : Hex("#2E8B57");
  r.GitDeleted = dark ? Hex("#E06C75") : Hex("#C23B4A");
  // The on-accent colour is judged against AccentFill, not Accent, because it is drawn on the
  // fill.
  r.OnAccent = OnAccent(r.AccentFill);
  return r;
}

// Light then dark for monochrome, graphiteBlue, brandCyan.
const std::array<Resolved, 6>& BuiltinTable() {
  // Built once on first use; the entry for palette i is at 2i for light and 2i+1 for dark, which
  // is the index Resolve computes.
  static const std::array<Resolved, 6> kTable = [] {
    std::array<Resolved, 6> t;
    const Palette* palettes[] = {&Monochrome(), &GraphiteBlue(), &BrandCyan()};
    for (int i = 0; i < 3; ++i) {
      t[2 * i] = ResolveUncached(false, *palettes[i]);
      t[2 * i + 1] = ResolveUncached(true, *palettes[i]);
    }
    return t;
  }();
  return kTable;
}

}  // namespace

const Palette& Monochrome() {
  static const Palette kP = MakePalette("monochrome", {"#2B2B2B", "#E6E6E6"}, {"#2B2B2B", "#757575"});
  return kP;
}
const Palette& GraphiteBlue() {
  static const Palette kP = MakePalette("graphiteBlue", {"#2F64D8", "#6B9EFF"}, {"#2F64D8", "#3B6FE0"});
  return kP;
}
const Palette& BrandCyan() {
  static const Palette kP = MakePalette("brandCyan", {"#0B6E99", "#3CCBF4"}, {"#0B6E99", "#1B7DB0"});
  return kP;
}

// The threshold is on channel spread. Monochrome's #2B2B2B has spread 0, so it is neutral.
// GraphiteBlue's #2F64D8 spreads 0.847 − 0.184 = 0.663, so it is not.
bool Palette::AccentIsNeutral() const { return Chroma(Accent.Light) < 0.12 && Chroma(Accent.Dark) < 0.12; }

Palette PaletteByName(std::string_view name) {
  // " Blue " trims and lowercases to "blue" and selects GraphiteBlue. Any other text selects
  // Monochrome.
  const std::string key = base::ToLowerASCII(base::TrimSpace(name));
  if (key == "graphiteblue" || key == "graphite-blue" || key == "blue") return GraphiteBlue();
  if (key == "brandcyan" || key == "brand-cyan" || key == "cyan") return BrandCyan();
  return Monochrome();
}

Resolved Resolve(bool dark, const Palette& palette) {
  // An empty name replaces the whole palette with monochrome, whatever colours it carries.
  const Palette& p = palette.Name.empty() ? Monochrome() : palette;
  const Palette* builtins[] = {&Monochrome(), &GraphiteBlue(), &BrandCyan()};
  for (int i = 0; i < 3; ++i) {
    // Equality covers the name and every pair, so a palette with a single changed colour misses
    // the table and is computed fresh.
    if (p == *builtins[i]) return BuiltinTable()[2 * i + (dark ? 1 : 0)];
  }
  return ResolveUncached(dark, p);
}

Color OnAccent(Color fill) {
  const std::string hex = HexRGB(fill);
  // For the dark monochrome fill #757575 (luminance about 0.178), white contrasts about 4.6 and
  // #141414 about 4.0, so white is chosen.
  const double with_white = Contrast(hex, "#FFFFFF").value_or(0);
  const double with_grey = Contrast(hex, "#141414").value_or(0);
  if (with_white >= with_grey) return kWhite;
  // This is #141414, the grey measured against above.
  return Color{20, 20, 20, 255};
}

std::optional<RGB> ParseRGB(std::string_view text) {
  const auto c = ParseHexColor(text);
  if (!c) return std::nullopt;
  return RGB{c->R / 255.0, c->G / 255.0, c->B / 255.0};
}

std::optional<double> Luminance(std::string_view text) {
  const auto rgb = ParseRGB(text);
  if (!rgb) return std::nullopt;
  return 0.2126 * Linear(rgb->R) + 0.7152 * Linear(rgb->G) + 0.0722 * Linear(rgb->B);
}

std::optional<double> Contrast(std::string_view a, std::string_view b) {
  const auto la = Luminance(a);
  const auto lb = Luminance(b);
  if (!la || !lb) return std::nullopt;
  const double hi = std::max(*la, *lb);
  const double lo = std::min(*la, *lb);
  // The 0.05 terms keep the ratio finite for black: white against black gives 1.05/0.05 = 21, and
  // any colour against itself gives 1.
  return (hi + 0.05) / (lo + 0.05);
}

double Chroma(std::string_view text) {
  const auto rgb = ParseRGB(text);
  if (!rgb) return 0;
  // Grey texts give 0, and pure red gives 1.
  return std::max({rgb->R, rgb->G, rgb->B}) - std::min({rgb->R, rgb->G, rgb->B});
}

std::string BadgeText(long long n) {
  // Zero and negative counts both show "0", and anything from 100 up shows "99+", so the badge is
  // at most three characters.
  if (n <= 0) return "0";
  if (n >= 100) return "99+";
  return std::to_string(n);
}

}  // namespace kolu::theme
