/*
 * Rasterizes a terminal DrawPlan into a CPU pixel buffer and keeps a texture in step with it,
 * uploading only changed rows. Update calls Compose, which sizes the buffer through Resize,
 * buckets the plan's fills and glyphs by row, hashes each row's items and repaints through
 * ComposeRow only the rows whose hash differs from the stored one. FillRect and DrawGlyph paint
 * into that row's band of pixels. Update then sends each run of repainted rows to the texture as
 * one band. Row digests, the layout digest and the dirty flags carry state between calls, and a
 * stored digest of 0 forces that row to be composed again.
 */
#include "ui/terminal/terminal_raster.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kolu::ui::termview {
namespace {

// Folds v into h with shifts of h, then multiplies to spread the bits; the digests below chain it,
// so the order of items changes the result.
uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdull;
}
// Hashes a float by its exact bit pattern, so any change to a coordinate changes the digest;
// shifting one result by 32 packs two floats into one 64-bit input.
uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t ColorBits(kit::Color c) { return c.ToImU32(); }

uint64_t FillDigest(uint64_t h, const DrawPlan::Fill& f) {
  h = Mix(h, Bits(f.rect.x) << 32 | Bits(f.rect.y));
  h = Mix(h, Bits(f.rect.w) << 32 | Bits(f.rect.h));
  return Mix(h, ColorBits(f.color));
}

uint64_t GlyphDigest(uint64_t h, const DrawPlan::Glyph& g) {
  h = Mix(h, Bits(g.x) << 32 | Bits(g.y));
  // Colour takes the high half, while width, bold and italic share the low bits.
  h = Mix(h, ColorBits(g.color) << 32 | uint64_t(g.width) << 2 | uint64_t(g.bold) << 1 | uint64_t(g.italic));
  for (char32_t c : g.chars) h = Mix(h, c);
  return Mix(h, g.chars.size());
}

// Pixels are in the renderer's byte order: R, G, B, A.
uint32_t Pack(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16 | 0xff000000u; }

// Blends r, g, b at coverage a (0 to 255) over dst with integer rounding. For example, 255 over a
// black dst at a = 128 gives (255·128 + 127) / 255 = 128. The result is always fully opaque.
uint32_t Blend(uint32_t dst, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  if (a == 0) return dst;
  if (a >= 255) return Pack(r, g, b);
  const uint32_t k = 255 - a;
  const uint32_t dr = dst & 0xff, dg = dst >> 8 & 0xff, db = dst >> 16 & 0xff;
  return Pack((r * a + dr * k + 127) / 255, (g * a + dg * k + 127) / 255, (b * a + db * k + 127) / 255);
}

// Rounds half up: 2.5 gives 3 and −0.5 gives 0.
int Round(float v) { return static_cast<int>(std::floor(v + 0.5f)); }

}  // namespace

// The texture is freed only through the destroy hook captured in Update.
TerminalRaster::~TerminalRaster() {
  if (texture_ != nullptr && textures_.destroy) textures_.destroy(texture_);
}

// Nothing happens when the size and row count are unchanged. Otherwise the texture is dropped for
// Update to recreate, the pixels are zeroed and every row digest becomes 0, a value Compose never
// stores for a finished row, so all rows are composed again.
void TerminalRaster::Resize(int width, int height, int rows) {
  if (width == width_ && height == height_ && static_cast<int>(row_digest_.size()) == rows) return;
  if (texture_ != nullptr && textures_.destroy) textures_.destroy(texture_);
  texture_ = nullptr;
  width_ = width;
  height_ = height;
  pixels_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  row_digest_.assign(static_cast<size_t>(rows), 0);
}

// Returns false when the font system cannot create or update textures, when the grid is empty, or
// when texture creation fails.
bool TerminalRaster::Update(kit::FontSystem& fonts, const DrawPlan& plan, int cols, int rows, CellSize cell,
                            float font_px, kit::Color background) {
  const kit::GlyphTextures& t = fonts.Textures();
  if (!t.create || !t.update || cols <= 0 || rows <= 0) return false;
  // The texture hooks are captured on the first usable call, so the destructor and Resize can free
  // the texture later.
  if (!textures_.destroy) textures_ = t;
  Compose(fonts, plan, cols, rows, cell, font_px, background);
  // The texture is created after Compose because Compose may resize the buffer and drop the
  // texture. A new texture holds nothing yet, so every row is marked dirty.
  if (texture_ == nullptr) {
    texture_ = t.create_opaque ? t.create_opaque(width_, height_) : t.create(width_, height_, true);
    if (texture_ == nullptr) return false;
    std::fill(dirty_.begin(), dirty_.end(), true);
  }
  // Runs of changed rows go up as one band each.
  const float ch = cell.height;
  for (int row = 0; row < rows;) {
    if (!dirty_[static_cast<size_t>(row)]) {
      ++row;
      continue;
    }
    int end = row;
    while (end < rows && dirty_[static_cast<size_t>(end)]) ++end;
    // Rows map to pixel lines by rounding the cell edges. For example, rows 2 to 4 at a 17.5 px
    // cell height cover y 35 to 88, which is uploaded as 53 lines from pixel row 35 with a stride
    // of width × 4 bytes.
    const int y0 = std::clamp(Round(row * ch), 0, height_), y1 = std::clamp(Round(end * ch), 0, height_);
    if (y1 > y0) {
      t.update(texture_, true, 0, y0, width_, y1 - y0,
               reinterpret_cast<const uint8_t*>(pixels_.data() + static_cast<size_t>(y0) * width_), width_ * 4);
    }
    row = end;
  }
  return true;
}

void TerminalRaster::Compose(kit::FontSystem& fonts, const DrawPlan& plan, int cols, int rows, CellSize cell,
                             float font_px, kit::Color background) {
  const float cw = cell.width, ch = cell.height;
  // For example, 80 columns of 8.4 px and 24 rows of 17.5 px give a 672 × 420 buffer; each side is
  // at least 1.
  Resize(std::max(1, static_cast<int>(std::ceil(cols * cw))), std::max(1, Round(rows * ch)), rows);
  // Cell size, font size, background and column count change every row's pixels without changing
  // the plan items, so a change in any of them clears all row digests.
  uint64_t layout = Mix(Mix(Mix(Bits(cw) << 32 | Bits(ch), Bits(font_px)), ColorBits(background)), cols);
  if (layout != layout_digest_) {
    layout_digest_ = layout;
    std::fill(row_digest_.begin(), row_digest_.end(), 0);
  }
  items_.resize(static_cast<size_t>(rows));
  for (RowItems& r : items_) {
    r.backgrounds.clear();
    r.shapes.clear();
    r.glyphs.clear();
    r.decorations.clear();
    r.cursor_glyphs.clear();
  }
  // The 0.01 of slack sends a y that falls just short of a row edge through float error, such as
  // 34.999 at a 17.5 px cell, to row 2. Values out of range clamp to the first or last row.
  auto row_of = [&](float y) { return std::clamp(static_cast<int>(std::floor((y + 0.01f) / ch)), 0, rows - 1); };
  // Items are bucketed by index and by their top edge only. Fills carry a rect while glyphs carry
  // y directly, and the requires check picks which one to read.
  auto bucket = [&](const auto& list, std::vector<int> RowItems::*member) {
    for (size_t i = 0; i < list.size(); ++i) {
      if constexpr (requires { list[i].rect; }) {
        (items_[static_cast<size_t>(row_of(list[i].rect.y))].*member).push_back(static_cast<int>(i));
      } else {
        (items_[static_cast<size_t>(row_of(list[i].y))].*member).push_back(static_cast<int>(i));
      }
    }
  };
  bucket(plan.backgrounds, &RowItems::backgrounds);
  bucket(plan.shapes, &RowItems::shapes);
  bucket(plan.glyphs, &RowItems::glyphs);
  bucket(plan.decorations, &RowItems::decorations);
  bucket(plan.cursor_glyphs, &RowItems::cursor_glyphs);

  dirty_.assign(static_cast<size_t>(rows), false);
  rows_composed_ = 0;
  for (int row = 0; row < rows; ++row) {
    const RowItems& it = items_[static_cast<size_t>(row)];
    // The row hash follows drawing order. Decorations and cursor glyphs are mixed with a tag
    // first, so they hash differently from the same shapes in another list.
    uint64_t h = 0x51ed270b27f3a6c1ull;
    for (int i : it.backgrounds) h = FillDigest(h, plan.backgrounds[static_cast<size_t>(i)]);
    for (int i : it.shapes) h = FillDigest(h, plan.shapes[static_cast<size_t>(i)]);
    for (int i : it.glyphs) h = GlyphDigest(h, plan.glyphs[static_cast<size_t>(i)]);
    for (int i : it.decorations) h = FillDigest(Mix(h, 1), plan.decorations[static_cast<size_t>(i)]);
    for (int i : it.cursor_glyphs) h = GlyphDigest(Mix(h, 2), plan.cursor_glyphs[static_cast<size_t>(i)]);
    // 0 is reserved to mean the row must be redrawn, so a computed 0 becomes 1.
    if (h == 0) h = 1;
    if (h == row_digest_[static_cast<size_t>(row)]) continue;
    bool complete = true;
    ComposeRow(fonts, row, plan, cell, font_px, background, &complete);
    // A row drawn while some of its glyphs wait for the atlas is composed again next time.
    row_digest_[static_cast<size_t>(row)] = complete ? h : 0;
    dirty_[static_cast<size_t>(row)] = true;
    ++rows_composed_;
  }
}

void TerminalRaster::ComposeRow(kit::FontSystem& fonts, int row, const DrawPlan& plan, CellSize cell, float font_px,
                                kit::Color background, bool* complete) {
  const int y0 = std::clamp(Round(row * cell.height), 0, height_);
  const int y1 = std::clamp(Round((row + 1) * cell.height), 0, height_);
  const uint32_t bg = Pack(background.r, background.g, background.b);
  // The row's band is reset to the background first, so nothing of its earlier content survives.
  std::fill(pixels_.begin() + static_cast<ptrdiff_t>(y0) * width_,
            pixels_.begin() + static_cast<ptrdiff_t>(y1) * width_, bg);
  const RowItems& it = items_[static_cast<size_t>(row)];
  auto fill = [&](const DrawPlan::Fill& f) {
    FillRect(f.rect.x, f.rect.y, f.rect.Right(), f.rect.Bottom(), y0, y1, f.color);
  };
  // Paint order is backgrounds, shapes, glyphs, decorations, then cursor glyphs on top. Every item
  // is clipped to this row's band.
  for (int i : it.backgrounds) fill(plan.backgrounds[static_cast<size_t>(i)]);
  for (int i : it.shapes) fill(plan.shapes[static_cast<size_t>(i)]);
  for (int i : it.glyphs) DrawGlyph(fonts, plan.glyphs[static_cast<size_t>(i)], cell, font_px, y0, y1, complete);
  for (int i : it.decorations) fill(plan.decorations[static_cast<size_t>(i)]);
  for (int i : it.cursor_glyphs)
    DrawGlyph(fonts, plan.cursor_glyphs[static_cast<size_t>(i)], cell, font_px, y0, y1, complete);
}

// Rounds the rectangle to whole pixels and clips it to the buffer width and the band. Empty or
// fully transparent rectangles draw nothing, opaque ones overwrite the pixels and the rest are
// blended.
void TerminalRaster::FillRect(float fx0, float fy0, float fx1, float fy1, int band_y0, int band_y1, kit::Color c) {
  const int x0 = std::clamp(Round(fx0), 0, width_), x1 = std::clamp(Round(fx1), 0, width_);
  const int y0 = std::clamp(Round(fy0), band_y0, band_y1), y1 = std::clamp(Round(fy1), band_y0, band_y1);
  if (x1 <= x0 || y1 <= y0 || c.a == 0) return;
  for (int y = y0; y < y1; ++y) {
    uint32_t* p = pixels_.data() + static_cast<size_t>(y) * width_;
    if (c.a == 255) {
      std::fill(p + x0, p + x1, Pack(c.r, c.g, c.b));
    } else {
      for (int x = x0; x < x1; ++x) p[x] = Blend(p[x], c.r, c.g, c.b, c.a);
    }
  }
}

void TerminalRaster::DrawGlyph(kit::FontSystem& fonts, const DrawPlan::Glyph& g, CellSize cell, float font_px,
                               int band_y0, int band_y1, bool* complete) {
  if (g.chars.empty() || g.color.a == 0) return;
  // Placed as the draw-list path places it.
  const kit::FontRef f = fonts.Get(true, g.bold ? kit::Weight::kBold : kit::Weight::kRegular, font_px, g.italic);
  // The line height always comes from the regular upright face at this size, whatever the run's
  // weight or slant.
  const float line = fonts.LineHeight(fonts.Get(true, kit::Weight::kRegular, font_px));
  const GlyphPlace at = PlaceGlyph(fonts, f, line, g, cell);
  const kit::FontRef& use = at.font;
  const float baseline = g.y + at.dy + fonts.Ascent(use);
  float pen = g.x + at.dx;
  for (char32_t cp : g.chars) {
    std::optional<kit::FontSystem::GlyphBitmap> b = fonts.Bitmap(use, cp);
    // A missing bitmap marks the row incomplete, and the pen advances by 0.6 × the font's px.
    if (!b) {
      *complete = false;
      pen += use.px * 0.6f;
      continue;
    }
    const float s = b->scale;
    if (b->page >= 0 && b->w > 0 && b->h > 0) {
      const kit::FontSystem::PageView page = fonts.PageAt(b->page);
      if (page.pixels == nullptr) continue;
      const float gx = pen + b->left * s, gy = baseline - b->top * s;
      const bool color = page.bytes_per_pixel == 4;
      const uint32_t tint_a = g.color.a;
      // One destination pixel from the source box it covers (a plain copy at scale 1).
      const int dx0 = Round(gx), dy0 = Round(gy);
      // A w × h bitmap at scale s covers round(w·s) × round(h·s) destination pixels, with at least
      // 1 in each direction.
      const int dw = std::max(1, Round(b->w * s)), dh = std::max(1, Round(b->h * s));
      const float inv = 1.0f / s;
      for (int j = 0; j < dh; ++j) {
        const int y = dy0 + j;
        if (y < band_y0 || y >= band_y1) continue;
        uint32_t* out = pixels_.data() + static_cast<size_t>(y) * width_;
        // Destination row j averages the source rows from j/s up to (j+1)/s, at least one of them.
        // For example, at s = 0.5, j = 1 covers source rows 2 and 3.
        const int sy0 = std::min(b->h - 1, static_cast<int>(j * inv));
        const int sy1 = std::clamp(static_cast<int>((j + 1) * inv), sy0 + 1, b->h);
        for (int i = 0; i < dw; ++i) {
          const int xx = dx0 + i;
          if (xx < 0 || xx >= width_) continue;
          const int sx0 = std::min(b->w - 1, static_cast<int>(i * inv));
          const int sx1 = std::clamp(static_cast<int>((i + 1) * inv), sx0 + 1, b->w);
          uint32_t sum[4] = {0, 0, 0, 0};
          for (int sy = sy0; sy < sy1; ++sy) {
            const uint8_t* src = page.pixels + (static_cast<size_t>(b->y + sy) * page.width + b->x) *
                                                   static_cast<size_t>(page.bytes_per_pixel);
            for (int sx = sx0; sx < sx1; ++sx) {
              // Four-byte pages hold alpha in the fourth byte, and their channels are summed
              // weighted by that alpha. Other pages are read as one coverage byte per pixel.
              if (color) {
                const uint8_t* px = src + static_cast<size_t>(sx) * 4;
                sum[0] += px[0] * px[3];
                sum[1] += px[1] * px[3];
                sum[2] += px[2] * px[3];
                sum[3] += px[3];
              } else {
                sum[3] += src[sx];
              }
            }
          }
          const uint32_t n = static_cast<uint32_t>((sy1 - sy0) * (sx1 - sx0));
          // The average coverage over the box; at zero nothing is drawn.
          const uint32_t a = sum[3] / n;
          if (a == 0) continue;
          if (color) {
            // Straight alpha: the average colour weighted by coverage, faded by the text's alpha.
            out[xx] = Blend(out[xx], sum[0] / sum[3], sum[1] / sum[3], sum[2] / sum[3], a * tint_a / 255);
          } else {
            out[xx] = Blend(out[xx], g.color.r, g.color.g, g.color.b, a * tint_a / 255);
          }
        }
      }
    }
    // The advance is scaled like the bitmap.
    pen += b->advance * s;
  }
}

}  // namespace kolu::ui::termview
