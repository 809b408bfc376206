/*
 * Tests for the theme module, covering palette lookup by name, how a palette resolves to a light
 * or dark colour set, and the colour arithmetic beneath it: WCAG-style luminance and contrast, hex
 * parsing, alpha scaling, compositing and mixing. The widget-theme tests build themes through the
 * process-wide cache and check its sharing, its bypass for caller-made palettes and its
 * whole-cache emptying. The icon tests rasterise the icon table and the brand logo to RGBA images
 * and check their sizes, coverage, white masks and per-size caching.
 */
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "theme/color.h"
#include "theme/icons.h"
#include "theme/palette.h"
#include "theme/widget_theme.h"

namespace kolu::theme {
namespace {

// Dereferences the parse result without checking it, so only well-formed six-digit literals are
// passed here.
Color Hex(const char* text) { return *ParseHexColor(text); }

// Lookup trims spaces, ignores case and hyphens, and accepts short aliases; an empty or unknown
// name falls back to Monochrome rather than failing.
TEST(Palette, ByNameAndNeutrality) {
  const struct {
    const char* name;
    const Palette& want;
  } cases[] = {
      {"  Graphite-Blue ", GraphiteBlue()},
      {"graphiteblue", GraphiteBlue()},
      {"BLUE", GraphiteBlue()},
      {"brandCyan", BrandCyan()},
      {"brand-cyan", BrandCyan()},
      {"cyan", BrandCyan()},
      {"monochrome", Monochrome()},
      {"", Monochrome()},
      {"purple", Monochrome()},
  };
  for (const auto& c : cases) EXPECT_EQ(PaletteByName(c.name), c.want) << c.name;
  // Neutrality and link underlining are per-palette flags: Monochrome has both, while the coloured
  // palettes have an accent and no underlines.
  EXPECT_TRUE(Monochrome().AccentIsNeutral());
  EXPECT_TRUE(Monochrome().LinksUnderlined());
  EXPECT_FALSE(GraphiteBlue().AccentIsNeutral());
  EXPECT_FALSE(BrandCyan().LinksUnderlined());
}

TEST(Resolve, DarkGraphiteBlue) {
  const Resolved r = Resolve(true, PaletteByName("Graphite-Blue"));
  EXPECT_TRUE(r.Dark);
  // The alphas below are the ScaleAlpha results checked in ColorMath: 0.12·255 = 30.6 → 31,
  // 0.16·255 = 40.8 → 41 and 0.8·255 = 204.
  EXPECT_EQ(r.Accent, Hex("#6B9EFF"));
  EXPECT_EQ(r.SelectionFill, WithAlpha(Hex("#6B9EFF"), 31));
  EXPECT_EQ(r.AccentMuted.A, 41);
  EXPECT_EQ(r.SelectionStroke.A, 204);
  EXPECT_EQ(r.OnAccent, kWhite);
  // The fill differs from the dark accent because fills take the pair's light-side value.
  EXPECT_EQ(r.AccentFill, Hex("#3B6FE0"));
}

TEST(Resolve, LightMonochromeAndFillsTakeLightSide) {
  const Resolved light = Resolve(false, Monochrome());
  EXPECT_EQ(light.Canvas, Hex("#FFFFFF"));
  EXPECT_EQ(light.Separator, Hex("#E5E5E5"));
  EXPECT_EQ(light.TextPrimary, WithAlpha(kBlack, 224));
  // SuccessFill is the same in both appearances, and so is DangerFill, because fills always use
  // the light entry of their pair.
  EXPECT_EQ(light.SuccessFill, Hex("#2F7A5F"));
  EXPECT_EQ(light.AccentMuted.A, 31);
  const Resolved dark = Resolve(true, Monochrome());
  EXPECT_EQ(dark.Success, Hex("#5AC8A8"));
  EXPECT_EQ(dark.SuccessFill, Hex("#2F7A5F"));
  EXPECT_EQ(dark.DangerFill, Hex("#C42B1C"));
  EXPECT_EQ(dark.Separator, WithAlpha(kWhite, 17));
}

// A default-constructed palette with an empty name resolves exactly as Monochrome does.
TEST(Resolve, EmptyNameIsMonochromeAndChangedCopyIsComputed) {
  Palette unnamed;
  EXPECT_EQ(Resolve(true, unnamed), Resolve(true, Monochrome()));

  for (bool dark : {false, true}) {
    Palette changed = GraphiteBlue();
    // Pair holds the light value first and the dark value second, so Danger follows the appearance
    // while DangerFill stays on the first entry.
    changed.Danger = Pair{"#112233", "#445566"};
    Resolved got = Resolve(dark, changed);
    EXPECT_EQ(got.Danger, Hex(dark ? "#445566" : "#112233"));
    EXPECT_EQ(got.DangerFill, Hex("#112233"));
    // Everything else as for the built-in palette.
    Resolved want = Resolve(dark, GraphiteBlue());
    // The expected value starts from the built-in result and overwrites only the fields that are
    // meant to change, so any other field that came out differently would fail the whole-struct
    // equality.
    want.Palette = changed;
    want.Danger = got.Danger;
    want.DangerFill = got.DangerFill;
    EXPECT_EQ(got, want) << dark;
  }
}

TEST(Resolve, EveryBuiltinPutsWhiteOnItsAccentFill) {
  for (const Palette* p : {&Monochrome(), &GraphiteBlue(), &BrandCyan()}) {
    // Checked in both appearances for every built-in, so no built-in accent fill needs the dark
    // text colour.
    for (bool dark : {false, true}) EXPECT_EQ(Resolve(dark, *p).OnAccent, kWhite) << p->Name << dark;
  }
}

TEST(Contrast, KnownValues) {
  // The ratio does not depend on argument order: white against black gives 21 either way, and
  // equal colours give 1.
  EXPECT_NEAR(*Contrast("#FFFFFF", "#000000"), 21.0, 1e-9);
  EXPECT_NEAR(*Contrast("#000000", "#FFFFFF"), 21.0, 1e-9);
  EXPECT_NEAR(*Contrast("#777777", "#777777"), 1.0, 1e-9);
  EXPECT_NEAR(*Contrast("#757575", "#FFFFFF"), 4.61, 0.005);
  EXPECT_NEAR(*Contrast("#757575", "#141414"), 4.00, 0.005);
  EXPECT_NEAR(*Luminance("#FFFFFF"), 1.0, 1e-12);
  EXPECT_NEAR(*Luminance("#808080"), 0.21586, 1e-5);
  // Pure red gives exactly the red weight 0.2126, and #808080 gives 0.21586 after the sRGB
  // linearisation of 128/255.
  EXPECT_NEAR(*Luminance("#FF0000"), 0.2126, 1e-12);
  // Three-digit shorthand is not parsed, so the contrast is empty rather than a guess.
  EXPECT_FALSE(Contrast("#FFF", "#000000").has_value());

  EXPECT_EQ(OnAccent(Hex("#757575")), kWhite);
  // A light fill such as #E6E6E6 gets near-black {20,20,20} text instead of white; the colour's
  // alpha has no effect on the choice.
  EXPECT_EQ(OnAccent(Hex("#E6E6E6")), (Color{20, 20, 20, 255}));
  EXPECT_EQ(OnAccent(WithAlpha(Hex("#E6E6E6"), 10)), (Color{20, 20, 20, 255})) << "alpha is ignored";

  // Chroma is the largest channel minus the smallest, over 255: 0xD8 − 0x2F = 169 → 0.663; greys
  // and unparsable text give 0.
  EXPECT_NEAR(Chroma("#2F64D8"), (0xD8 - 0x2F) / 255.0, 1e-12);
  EXPECT_EQ(Chroma("#E6E6E6"), 0);
  EXPECT_EQ(Chroma("nonsense"), 0);
}

// A single optional '#' and surrounding spaces are allowed, with exactly six hex digits in either
// case; a doubled '#', a 0x prefix, a sign or a seventh digit are rejected.
TEST(ParseRGB, AcceptsOnlySixHexDigits) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"#0B6E99", true},   {"0B6E99", true},    {"  0b6e99  ", true}, {"#FFF", false},    {"#0B6E9G", false},
               {"##0B6E99", false}, {"0x0B6E99", false}, {"", false},          {"#+B6E99", false}, {"#0B6E990", false}};
  for (const auto& c : cases) EXPECT_EQ(ParseRGB(c.text).has_value(), c.ok) << c.text;
  const RGB rgb = *ParseRGB(" 0B6E99 ");
  // Channels are stored as fractions of 255: 0x0B = 11, 0x6E = 110, 0x99 = 153.
  EXPECT_DOUBLE_EQ(rgb.R, 11 / 255.0);
  EXPECT_DOUBLE_EQ(rgb.G, 110 / 255.0);
  EXPECT_DOUBLE_EQ(rgb.B, 153 / 255.0);
}

TEST(ColorMath, AlphaScaleCompositeAndMix) {
  EXPECT_EQ(ScaleAlpha(kWhite, 0.8f).A, 204);
  EXPECT_EQ(ScaleAlpha(kWhite, 0.16f).A, 41);
  EXPECT_EQ(ScaleAlpha(kWhite, 0.12f).A, 31);
  // The scale factor is clamped to 0..1, so −1 gives alpha 0 and 2 gives 255.
  EXPECT_EQ(ScaleAlpha(kWhite, -1).A, 0);
  EXPECT_EQ(ScaleAlpha(kWhite, 2).A, 255);
  // White α 14 over #222222: 255·14/255 + 34·241/255 = 46.13 → 46.
  EXPECT_EQ(CompositeOver(WithAlpha(kWhite, 14), Hex("#222222")), (Color{46, 46, 46, 255}));
  // The composite keeps the background's alpha, which is 7 here, rather than producing an opaque
  // result.
  EXPECT_EQ(CompositeOver(WithAlpha(kWhite, 14), WithAlpha(Hex("#222222"), 7)).A, 7);
  // The mix blends every channel including alpha, and rounds half up: 127.5 → 128.
  EXPECT_EQ(MixToward(Color{0, 0, 0, 0}, Color{255, 255, 255, 255}, 0.5), (Color{128, 128, 128, 128}));
}

TEST(BadgeText, Table) {
  const std::pair<long long, const char*> cases[] = {{-1, "0"},  {0, "0"},     {7, "7"},
                                                     {99, "99"}, {100, "99+"}, {5000, "99+"}};
  // Negative counts show "0" and anything from 100 up shows "99+".
  for (const auto& [n, want] : cases) EXPECT_EQ(BadgeText(n), want) << n;
}

// ---- widget theme -----------------------------------------------------------

TEST(WidgetTheme, DarkMonochromeSlots) {
  // Background and Surface come from the resolved canvas and elevated panel, not from the toolkit
  // defaults of 30 and 45.
  const auto t = BuildUIThemeWithFontSize(true, 14, Monochrome());
  EXPECT_TRUE(t->Dark);
  EXPECT_EQ(t->Background, Hex("#1A1A1A"));
  EXPECT_EQ(t->Surface, Hex("#222222"));
  EXPECT_EQ(t->Accent, Hex("#757575"));
  EXPECT_EQ(t->TextOnAccent, kWhite);
  EXPECT_EQ(t->ScrollBar, WithAlpha(kWhite, 71));
  EXPECT_EQ(t->CornerRadius, 6);
  EXPECT_EQ(t->Spacing, 4);
  EXPECT_EQ(t->FocusRingWidth, 1.5f);
  EXPECT_EQ(t->FocusRingOffset, 1.0f);
  EXPECT_EQ(t->FontSize, 14);
  // This is the composite of white α14 over #222222 worked out in the ColorMath test.
  EXPECT_EQ(t->SurfaceHover, (Color{46, 46, 46, 255}));
  // Slots the palette does not touch keep the appearance's defaults.
  EXPECT_EQ(t->InverseText, DefaultWidgetTheme(true).InverseText);
  // The light scroll bar uses black at alpha 61, against white at alpha 71 in dark.
  EXPECT_EQ(BuildUIThemeWithFontSize(false, 14, Monochrome())->ScrollBar, WithAlpha(kBlack, 61));
}

TEST(WidgetTheme, FontSizeClampAndSharing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Non-finite or non-positive sizes become 13, values outside 8..48 are pulled to the nearest
  // bound, and fractional sizes inside the range stay as they are.
  const std::pair<float, float> cases[] = {{0, 13}, {-2, 13},  {nan, 13}, {inf, 13},
                                           {7, 8},  {100, 48}, {14, 14},  {12.5f, 12.5f}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(BuildUIThemeWithFontSize(false, in, GraphiteBlue())->FontSize, want) << in;
  }
  // Compared by pointer: 7 clamps to 8, so both calls hit the same cache key and get the same
  // object.
  EXPECT_EQ(BuildUIThemeWithFontSize(true, 7, BrandCyan()), BuildUIThemeWithFontSize(true, 8, BrandCyan()))
      << "sizes clamping to the same key share one theme";
  EXPECT_NE(BuildUIThemeWithFontSize(true, 9, BrandCyan()), BuildUIThemeWithFontSize(false, 9, BrandCyan()));
}

TEST(WidgetThemeCache, CallerPalettesAreNeverCached) {
  WidgetThemeCache cache;
  Palette custom = GraphiteBlue();
  custom.Accent.Dark = "#00FF00";
  const auto a = cache.Get(true, 13, custom);
  const auto b = cache.Get(true, 13, custom);
  // Each call builds a fresh object, so the pointers differ while the contents are equal, and
  // nothing is stored.
  EXPECT_NE(a, b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(cache.size(), 0u);
  // The focus colour is the custom dark accent at 0.8 alpha, which is 204.
  EXPECT_EQ(a->Focus, WithAlpha(Hex("#00FF00"), 204));
}

TEST(WidgetThemeCache, EmptiesWholeWhenFull) {
  WidgetThemeCache cache;
  const auto first = cache.Get(false, 10, Monochrome());
  // This adds 64 further sizes from 10.25 to 26 in quarter steps, all inside 8..48, so each one is
  // a distinct key.
  for (int i = 1; i < 65; ++i) cache.Get(false, 10 + i * 0.25f, Monochrome());
  // The cache stores with 65 entries because it clears only when it already holds more than its
  // capacity of 64.
  ASSERT_EQ(cache.size(), 65u);
  EXPECT_EQ(cache.Get(false, 10, Monochrome()), first) << "still cached";
  // This is a new key arriving with 65 entries already stored, so the cache is cleared and then
  // holds only this theme.
  cache.Get(true, 20, BrandCyan());  // the 66th key empties the cache first
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.Get(false, 10, Monochrome()), first) << "built again after the emptying";
}

// ---- icons and logo -----------------------------------------------------------

size_t OpaquePixels(const Image& img) {
  // Byte 3 of each four-byte RGBA pixel is alpha; a pixel counts when its alpha is non-zero.
  size_t n = 0;
  for (size_t i = 3; i < img.RGBA.size(); i += 4) n += img.RGBA[i] > 0;
  return n;
}

TEST(Icon, RasterisedAtTwoSizesAndCached) {
  for (int size : {16, 48}) {
    const auto img = Icon("terminal", size);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->Width, size);
    EXPECT_EQ(img->Height, size);
    ASSERT_EQ(img->RGBA.size(), static_cast<size_t>(size * size * 4));
    // More opaque pixels than the side length and fewer than the full area means a drawing was
    // made that does not fill its square.
    EXPECT_GT(OpaquePixels(*img), static_cast<size_t>(size));
    EXPECT_LT(OpaquePixels(*img), static_cast<size_t>(size * size)) << "a line drawing, not a block";
    for (size_t i = 0; i < img->RGBA.size(); i += 4) {
      if (img->RGBA[i + 3] == 0) continue;
      ASSERT_EQ(img->RGBA[i], 255);  // a white mask, tinted by the view
    }
    // Images are cached per name and size, so a repeated request returns the same pointer.
    EXPECT_EQ(Icon("terminal", size), img) << "second request is the cached image";
  }
  EXPECT_GT(OpaquePixels(*Icon("terminal", 48)), OpaquePixels(*Icon("terminal", 16)));
  // A size of zero or a very large size yields no image at all instead of an error object.
  EXPECT_EQ(Icon("terminal", 0), nullptr);
  EXPECT_EQ(Icon("terminal", 5000), nullptr);
}

TEST(Icon, UnknownNameDrawsTheFileIcon) {
  const auto unknown = Icon("no-such-icon", 24);
  const auto file = Icon("file", 24);
  ASSERT_NE(unknown, nullptr);
  // The pixels are compared rather than the pointers, because the unknown name is only required to
  // look like the file icon.
  EXPECT_EQ(unknown->RGBA, file->RGBA);
  EXPECT_EQ(Icon("no-such-icon", 24), unknown);
  EXPECT_NE(Icon("folder", 24)->RGBA, file->RGBA);
}

TEST(Icon, EveryTableEntryDrawsSomethingDistinct) {
  // Each of the 66 names must produce different pixels; the set collapses any identical drawings.
  ASSERT_EQ(IconNames().size(), 66u);
  std::set<std::vector<uint8_t>> drawings;
  for (std::string_view name : IconNames()) {
    const auto img = Icon(name, 20);
    ASSERT_NE(img, nullptr) << name;
    EXPECT_GT(OpaquePixels(*img), 4u) << name;
    drawings.insert(img->RGBA);
  }
  EXPECT_EQ(drawings.size(), 66u) << "two names share one drawing";
  // The SVG source of the plus icon is generated with a stroke width of 1.8.
  EXPECT_NE(IconSvg("plus").find(R"(stroke-width="1.8")"), std::string::npos);
}

TEST(BrandLogo, SquareWithTransparentCorners) {
  const auto logo = BrandLogo();
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->Width, 128);
  EXPECT_EQ(logo->Height, 128);
  EXPECT_EQ(logo->RGBA[3], 0) << "top-left corner is transparent";
  // Row-major layout: row 64, column 30 starts at byte (64·128 + 30)·4 = 32888.
  const size_t centre = (64 * 128 + 30) * 4;
  EXPECT_EQ(logo->RGBA[centre + 3], 255);
  // The logo is built once and returned as the same pointer each time.
  EXPECT_EQ(BrandLogo(), logo);
}

TEST(RasterizeSvg, RejectsBrokenDocument) {
  // A truncated document produces an error carrying kCorrupt instead of an image.
  auto r = RasterizeSvg("<svg", 10, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kCorrupt));
}

}  // namespace
}  // namespace kolu::theme
