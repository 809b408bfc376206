// Fonts for the toolkit: FreeType faces over memory-mapped font files, glyphs rasterised on
// first use into our own texture pages.
//
// Every font file is mapped once and shared by all the faces and sizes drawn from it; a face
// is opened the first time a character needs it (a Latin-only frame never opens the CJK
// collection). A glyph is rasterised the first time text measures or draws it and packed
// into a page beside the glyphs already there: nothing baked before is moved or baked again.
// Before the frame is drawn, PrepareFrame() hands the pages' changed regions to the host's
// renderer. Glyphs beyond a per-frame time budget wait for the next frame (HasPendingWork).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct ImDrawList;
struct ImFontAtlas;

namespace kolu::ui::kit {

enum class Weight { kRegular, kBold };

// Which regional glyph forms the CJK collection draws with: one hanzi looks different in
// Simplified Chinese, Traditional Chinese, Japanese and Korean typography.
enum class CjkRegion { kSimplifiedChinese, kTraditionalChinese, kHongKong, kJapanese, kKorean };
// "zh-Hans", "zh_CN.UTF-8", "zh-TW", "zh-Hant-HK", "ja", "ko-KR", ...; anything else:
// Simplified Chinese.
CjkRegion CjkRegionForLocale(std::string_view locale);

struct FontFiles {
  std::string sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::string sans_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  std::string mono = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf";
  std::string mono_bold = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Bold.ttf";
  // Optional: without them italic monospace text draws upright.
  std::string mono_italic = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Italic.ttf";
  std::string mono_bold_italic = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-BoldItalic.ttf";
  // Optional too: without them italic prose draws upright.
  std::string sans_italic = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf";
  std::string sans_bold_italic = "/usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf";
  std::string cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  std::string cjk_bold = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
  // Last in every fallback chain; optional (a missing file draws no emoji). Colour bitmap
  // faces (CBDT) are drawn in colour, outline faces in the text colour.
  std::string emoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
  CjkRegion cjk_region = CjkRegion::kSimplifiedChinese;
};

// The renderer side of the glyph pages, supplied by the host. Without it (headless) pages
// live in memory only and draw lists name them by an id no renderer reads.
struct GlyphTextures {
  // A zero-filled page. color false: one byte of coverage per pixel, drawn as white with that
  // alpha; true: RGBA with straight alpha.
  std::function<void*(int width, int height, bool color)> create;
  // Replaces a region of a page; pixels start at the region's first pixel, rows row_bytes apart.
  std::function<void(void* texture, bool color, int x, int y, int width, int height, const uint8_t* pixels,
                     int row_bytes)>
      update;
  std::function<void(void* texture)> destroy;
  // Optional: an RGBA image whose every pixel is opaque, updated as a color page is (a view's
  // own composed pixels); the renderer may skip what lies under it.
  std::function<void*(int width, int height)> create_opaque;
};

struct FontInstance;  // one style at one baked pixel size

// A font ready to draw: the style at its baked size and the pixel size to draw it at.
struct FontRef {
  FontInstance* font = nullptr;
  float px = 13;
};

// What the atlas holds, for tests and benchmarks.
struct AtlasStats {
  int pages = 0;
  size_t glyphs = 0;
  uint64_t uploaded_bytes = 0;  // pixels handed to the renderer since the start
  int faces_open = 0;           // FreeType faces opened so far
};

class FontSystem {
 public:
  // The atlas is normally ImGui::GetIO().Fonts: it keeps ImGui's own small default font for
  // shapes (white pixel, anti-aliased lines) and is built here. Fails when a required font
  // file is missing.
  static Result<std::unique_ptr<FontSystem>> New(ImFontAtlas* atlas, FontFiles files = {}, GlyphTextures textures = {});
  ~FontSystem();
  FontSystem(const FontSystem&) = delete;
  FontSystem& operator=(const FontSystem&) = delete;

  // Interface font size (13 = neutral); TextScale() = size / 13 held to 0.75..2.
  void SetUIFontSize(float size);
  float TextScale() const;

  // Before a frame: bakes glyphs left over from the last frame's budget and uploads every
  // region baked since the last upload. True when any page changed.
  bool PrepareFrame();
  // After the content ran, before its draw lists are rendered: uploads what it baked.
  bool UploadGlyphs();
  void SetAtlasChangedCallback(std::function<void()> callback);
  bool HasPendingWork() const;  // glyphs wait for the next frame's budget
  // Rasterising time one frame may spend (25 ms unless set).
  void SetBakeBudget(std::chrono::microseconds budget);
  // Advances handed out for glyphs still waiting: a layout during which this grew holds
  // stand-ins and is laid out again next frame.
  uint64_t StandInCount() const;

  // The font for a style at a pixel size (already scaled).
  FontRef Get(bool mono, Weight weight, float px, bool italic = false);
  // Horizontal advance of a code point, baking it when new.
  float Advance(const FontRef& f, char32_t cp);
  float LineHeight(const FontRef& f) const;
  float Ascent(const FontRef& f) const;
  // True when a face of the chain has the character (not the missing-glyph box).
  bool HasGlyph(const FontRef& f, char32_t cp);

  // Draws UTF-8 text with its top-left at (x, y).
  void DrawText(ImDrawList* dl, const FontRef& f, float x, float y, uint32_t color, std::string_view text);

  // A glyph's bitmap in its page, for a view that composes its own pixels from the pages: the
  // region, its offset from the pen (left) and the baseline (top, upwards), the advance, all at
  // the baked size (scale takes them to f.px). Empty while the glyph waits for a later frame's
  // budget (HasPendingWork); page -1 when it has no pixels (a space).
  struct GlyphBitmap {
    int page = -1;
    int x = 0, y = 0, w = 0, h = 0;
    int left = 0, top = 0;
    float advance = 0;
    float scale = 1;
    bool color = false;  // RGBA with straight alpha; else one byte of coverage
  };
  std::optional<GlyphBitmap> Bitmap(const FontRef& f, char32_t cp);
  // The host's texture functions (empty without a renderer), for a view's own images.
  const GlyphTextures& Textures() const;

  AtlasStats Stats() const;
  // Pixels of one page (tests): width, height, bytes per pixel and the data.
  struct PageView {
    int width = 0, height = 0, bytes_per_pixel = 0;
    const uint8_t* pixels = nullptr;
  };
  PageView PageAt(int index) const;

 private:
  struct Impl;
  explicit FontSystem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::ui::kit
