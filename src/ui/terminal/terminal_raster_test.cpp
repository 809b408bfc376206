/*
 * Checks that the raster composes again only the rows whose drawing changed and that the result
 * matches an image composed from scratch, that box-drawing rules stay unbroken across cells and a
 * wide emoji stays in its two cells, and the cursor blink timing. Lines builds a snapshot from
 * plain text, and the fixture's Compose runs it through the same PlanFrame the view uses, so
 * pixels are compared against the theme background as the raster stores it.
 */
#include "ui/terminal/terminal_raster.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::termview {
namespace {

using terminal::GridCell;
using terminal::GridSnapshot;

constexpr float kPx = 13;

// One row per string, cols wide; characters past cols are dropped, unset cells stay default, and
// the cursor is hidden so it adds nothing to the plan.
GridSnapshot Lines(int cols, std::vector<std::u32string> rows) {
  GridSnapshot s;
  s.cols = cols;
  s.rows = static_cast<int>(rows.size());
  s.cells.assign(static_cast<size_t>(cols) * rows.size(), GridCell{});
  s.cursor.visible = false;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size() && c < static_cast<size_t>(cols); ++c) {
      s.cells[r * cols + c].ch = rows[r][c];
    }
  }
  return s;
}

class TerminalRasterTest : public kit::testing::KitTest {
 protected:
  // Plans the snapshot as a focused view with the cursor on, at kPx, and composes it without a
  // texture.
  void Compose(TerminalRaster& raster, const GridSnapshot& snap) {
    const CellSize cell = MeasureCell(*fonts_, kPx);
    raster.Compose(*fonts_, PlanFrame(snap, colors_, cell, true), snap.cols, snap.rows, cell, kPx, colors_.background);
  }
  // A background pixel as the raster stores it: red in the low byte, then green and blue, with
  // full alpha in the top byte.
  uint32_t Background() const {
    const kit::Color b = colors_.background;
    return b.r | b.g << 8 | b.b << 16 | 0xff000000u;
  }
  ViewColors colors_;
};

TEST_F(TerminalRasterTest, OnlyChangedRowsAreComposedAgainAndTheImageMatchesAFreshOne) {
  GridSnapshot a = Lines(24, {U"first line", U"second line", U"third line", U"fourth line"});
  TerminalRaster raster;
  Compose(raster, a);
  EXPECT_EQ(raster.RowsComposed(), 4);
  Compose(raster, a);
  EXPECT_EQ(raster.RowsComposed(), 0);  // nothing changed: nothing drawn

  // New text on one row, a selection on another, the cursor on a third.
  GridSnapshot b = a;
  b.cells[2 * 24 + 0].ch = U'X';
  b.selected = {{1, 0}, {0, 3}, {1, 0}, {1, 0}};
  b.cursor = {3, 5};
  b.cursor.visible = true;
  Compose(raster, b);
  // Three rows change: the edited one, the selected one and the cursor's; the fourth keeps its
  // digest and is not composed.
  EXPECT_EQ(raster.RowsComposed(), 3);

  TerminalRaster fresh;
  Compose(fresh, b);
  ASSERT_EQ(fresh.Width(), raster.Width());
  ASSERT_EQ(fresh.Height(), raster.Height());
  // The rows kept from before plus the rows composed again must equal one image composed whole.
  EXPECT_TRUE(fresh.Pixels() == raster.Pixels()) << "the row-by-row image differs from one drawn whole";
  // Guards against a trivial pass: the new image must also differ from the image of the first
  // snapshot.
  EXPECT_NE(fresh.Pixels(), [&] {
    TerminalRaster old;
    Compose(old, a);
    return old.Pixels();
  }());
}

TEST_F(TerminalRasterTest, BoxLinesRunUnbrokenAndAnEmojiStaysInItsTwoCells) {
  const int cols = 12;
  // A horizontal rule across a row, a vertical one down three rows, and an emoji in cells 8-9.
  GridSnapshot s = Lines(cols, {U"────────────", U"  │", U"  │", U"  │      "});
  s.cells[3 * cols + 8].ch = U'😀';
  s.cells[3 * cols + 8].width = 2;
  s.cells[3 * cols + 9].width = 0;
  TerminalRaster raster;
  Compose(raster, s);
  const CellSize cell = MeasureCell(*fonts_, kPx);
  const int w = raster.Width();
  const auto& px = raster.Pixels();
  auto at = [&](int x, int y) { return px[static_cast<size_t>(y) * w + x]; };
  const int row_h = static_cast<int>(cell.height);

  // Some pixel row of the first text row is stroke from the first column to the last.
  bool rule = false;
  for (int y = 0; y < row_h && !rule; ++y) {
    rule = true;
    // Stops one pixel short of the grid's right edge, so a fractional cell width does not demand a
    // pixel beyond the last cell.
    for (int x = 0; x < static_cast<int>(cols * cell.width) - 1; ++x) rule = rule && at(x, y) != Background();
  }
  EXPECT_TRUE(rule) << "the horizontal rule has a gap";
  // Some pixel column of cell 2 is stroke from the top of row 1 to the bottom of row 3.
  bool down = false;
  for (int x = static_cast<int>(2 * cell.width); x < static_cast<int>(3 * cell.width) && !down; ++x) {
    down = true;
    for (int y = row_h; y < 4 * row_h; ++y) down = down && at(x, y) != Background();
  }
  EXPECT_TRUE(down) << "the vertical rule breaks between rows";

  // Without an emoji face there is nothing to measure, so the emoji half is skipped.
  if (!fonts_->HasGlyph(fonts_->Get(true, kit::Weight::kRegular, kPx), U'😀')) GTEST_SKIP() << "no emoji face";
  int inside = 0, outside = 0;
  const float left = 8 * cell.width, right = 10 * cell.width;
  for (int y = 3 * row_h; y < 4 * row_h; ++y) {
    // Starts past cell 2 so the vertical rule's pixels are not counted; inside spans floor(8w) to
    // ceil(10w).
    for (int x = static_cast<int>(std::ceil(3 * cell.width)); x < w; ++x) {  // past the vertical rule
      if (at(x, y) == Background()) continue;
      (x >= std::floor(left) && x < std::ceil(right) ? inside : outside)++;
    }
  }
  EXPECT_GT(inside, 20) << "the emoji was not drawn";
  EXPECT_EQ(outside, 0) << "the emoji spills out of its two cells";
}

// The cases pin a half period of 530 ms and a blinking span of 5000 ms: at 1100 ms two halves have
// passed, so it is on and the next change is at 3 x 530 = 1590; at 4999 ms nine halves make it off
// until 5300; from 5000 ms it is steady with no next frame.
TEST(CursorBlink, OnForTheFirstHalfOfEachPeriodAfterTheLastChangeThenSteady) {
  // An hour past the clock's epoch, so the -5 ms case is still a valid time point.
  const kit::Clock::time_point t0 = kit::Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    int ms;
    bool on;
    int next_ms;  // -1: no further frame
  } cases[] = {{0, true, 530},  {529, true, 530},    {530, false, 1060}, {1100, true, 1590},
               {-5, true, 530}, {4999, false, 5300}, {5000, true, -1},   {60000, true, -1}};
  for (const Case& c : cases) {
    const BlinkPhase p = BlinkAt(t0, t0 + std::chrono::milliseconds(c.ms));
    EXPECT_EQ(p.on, c.on) << c.ms;
    if (c.next_ms < 0) {
      EXPECT_FALSE(p.next.has_value()) << c.ms;
    } else {
      EXPECT_EQ(p.next, t0 + std::chrono::milliseconds(c.next_ms)) << c.ms;
    }
  }
}

}  // namespace
}  // namespace kolu::ui::termview
