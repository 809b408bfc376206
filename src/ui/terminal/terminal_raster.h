// A terminal's pixels composed on the CPU from the glyph pages into one image of its own, drawn as
// a single textured rectangle. Only the rows whose drawing changed since the last frame are
// composed again and handed to the renderer: a software renderer pays for every small glyph quad,
// so a full screen of text as thousands of them cost more than a frame.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/kit/fonts.h"
#include "ui/terminal/terminal_view.h"

namespace kolu::ui::termview {

class TerminalRaster {
 public:
  TerminalRaster() = default;
  ~TerminalRaster();
  TerminalRaster(const TerminalRaster&) = delete;
  TerminalRaster& operator=(const TerminalRaster&) = delete;

  // Composes the rows of plan (rows x cols cells of the given size over background) that differ
  // from the last call, and hands them to the renderer's texture. False when there is no
  // renderer (headless) or no image could be made: the caller draws the plan itself.
  bool Update(kit::FontSystem& fonts, const DrawPlan& plan, int cols, int rows, CellSize cell, float font_px,
              kit::Color background);

  void* Texture() const { return texture_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // The composed pixels (RGBA, row by row), for tests.
  const std::vector<uint32_t>& Pixels() const { return pixels_; }
  // Rows composed by the last Update, for tests and benchmarks.
  int RowsComposed() const { return rows_composed_; }

  // The blink of the cursor restarts whenever the content changes (output, a key's echo).
  void NoteContent(uint64_t version, kit::Clock::time_point now) {
    if (version != blink_version_) blink_since_ = now;
    blink_version_ = version;
  }
  kit::Clock::time_point BlinkSince() const { return blink_since_; }

  // Composes without a renderer (tests): Update's work minus the texture.
  void Compose(kit::FontSystem& fonts, const DrawPlan& plan, int cols, int rows, CellSize cell, float font_px,
               kit::Color background);

 private:
  void Resize(int width, int height, int rows);
  void ComposeRow(kit::FontSystem& fonts, int row, const DrawPlan& plan, CellSize cell, float font_px,
                  kit::Color background, bool* complete);
  void FillRect(float x0, float y0, float x1, float y1, int band_y0, int band_y1, kit::Color color);
  void DrawGlyph(kit::FontSystem& fonts, const DrawPlan::Glyph& g, CellSize cell, float font_px, int band_y0,
                 int band_y1, bool* complete);

  kit::GlyphTextures textures_;
  void* texture_ = nullptr;
  int width_ = 0, height_ = 0;
  std::vector<uint32_t> pixels_;
  // Per row: a digest of what it drew last (0: compose again), and the plan's items on it.
  std::vector<uint64_t> row_digest_;
  uint64_t layout_digest_ = 0;
  struct RowItems {
    std::vector<int> backgrounds, shapes, glyphs, decorations, cursor_glyphs;
  };
  std::vector<RowItems> items_;
  std::vector<bool> dirty_;
  int rows_composed_ = 0;
  uint64_t blink_version_ = 0;
  kit::Clock::time_point blink_since_{};
};

}  // namespace kolu::ui::termview
