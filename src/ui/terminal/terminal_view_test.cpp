/*
 * Tests the terminal view from two sides. The pure helpers (colour resolution, frame planning,
 * cell shapes, key and chord translation, cell hit-testing and the scrollbar thumb) are called
 * directly and their output is compared with worked numbers. Interaction goes through
 * TerminalViewTest::Draw, which renders one fixed 10x3 snapshot in a 400x300 box for each frame
 * and records every callback in a Seen. A Seen lives across frames and also feeds state back into
 * the next snapshot: alternate screen, scrollback and scroll offset, and it holds the menu flag.
 * Each interaction test draws an empty frame before sending events, so the view already has a box
 * when the input arrives.
 */
#include "ui/terminal/terminal_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::termview {
namespace {

using terminal::GridCell;
using terminal::GridColor;
using terminal::GridSnapshot;

// Every cell is default, and cells are row-major (cells[col] is row 0), so tests set only what
// they check. The cursor is hidden so that it adds no decorations unless a test asks for one.
GridSnapshot Blank(int cols, int rows) {
  GridSnapshot s;
  s.cols = cols;
  s.rows = rows;
  s.cells.assign(static_cast<size_t>(cols) * rows, GridCell{});
  s.cursor.visible = false;
  return s;
}

// Defaults come from ViewColors: foreground d4d4d4, background 1e1e1e. Indices 16-231 are the
// 6x6x6 cube, so 196 = 16 + 5*36 is full red and 21 = 16 + 5 is full blue. Indices 232-255 are
// greys from 8 in steps of 10: 232 gives 0x08, 255 gives 8 + 23*10 = 0xee.
TEST(TerminalColors, ResolvesEachKind) {
  ViewColors colors;
  struct Case {
    GridColor in;
    bool fg;
    uint32_t want;
  } cases[] = {
      {GridColor::Default(), true, 0xd4d4d4},
      {GridColor::Default(), false, 0x1e1e1e},
      {GridColor::Indexed(9), true, 0xf14c4c},
      {GridColor::Indexed(16), true, 0x000000},
      {GridColor::Indexed(196), true, 0xff0000},
      {GridColor::Indexed(21), true, 0x0000ff},
      {GridColor::Indexed(232), true, 0x080808},
      {GridColor::Indexed(255), true, 0xeeeeee},
      {GridColor::RGB(0x12, 0x34, 0x56), false, 0x123456},
  };
  for (const auto& c : cases) {
    // The raw bits are printed in hex so a failing case can be identified.
    EXPECT_EQ(ResolveColor(c.in, c.fg, colors), kit::Color::RGB(c.want)) << std::hex << c.in.bits;
  }
}

// Row 0 holds a bold, underlined 'a', then 中 over columns 1-2 (column 2 is its zero-width right
// half), then a reverse-video 'z' with colour 1. Columns 0-2 share a blue background.
TEST(TerminalPlan, MergesBackgroundRunsAndPlacesWideGlyphs) {
  GridSnapshot s = Blank(6, 2);
  const GridColor blue = GridColor::RGB(0, 0, 0xff);
  for (int col = 0; col < 3; ++col) s.cells[col].bg = blue;
  s.cells[0].ch = U'a';
  s.cells[0].attrs = terminal::kAttrBold | terminal::kAttrUnderline;
  s.cells[1].ch = U'中';
  s.cells[1].width = 2;
  s.cells[2].width = 0;
  s.cells[3].ch = U'z';
  s.cells[3].fg = GridColor::Indexed(1);
  s.cells[3].attrs = terminal::kAttrReverse;
  CellSize cell{10, 20};
  // With 10x20 cells, a column c starts at x = 10c.
  DrawPlan plan = PlanFrame(s, ViewColors{}, cell, true);

  // The blue run over a, the wide character and its right half is one rectangle; the inverse
  // cell paints its foreground as background; default cells paint nothing.
  ASSERT_EQ(plan.backgrounds.size(), 2u);
  // Three blue cells are merged into one 30-px rectangle, including the continuation cell.
  EXPECT_EQ(plan.backgrounds[0].rect, (kit::Rect{0, 0, 30, 20}));
  EXPECT_EQ(plan.backgrounds[0].color, kit::Color::RGB(0x0000ff));
  // Reverse swaps the colours, so z's foreground, Indexed(1), becomes its background.
  EXPECT_EQ(plan.backgrounds[1].rect, (kit::Rect{30, 0, 10, 20}));
  EXPECT_EQ(plan.backgrounds[1].color, kit::Color::RGB(0xcd3131));

  // Only a, 中 and z give glyphs; the continuation cell and blank cells add none.
  ASSERT_EQ(plan.glyphs.size(), 3u);
  EXPECT_TRUE(plan.glyphs[0].bold);
  EXPECT_EQ(plan.glyphs[1].chars, U"中");
  // The wide glyph starts at its first cell (column 1, x 10) and spans two cells.
  EXPECT_EQ(plan.glyphs[1].x, 10);
  EXPECT_EQ(plan.glyphs[1].width, 2);
  EXPECT_EQ(plan.glyphs[2].x, 30);
  // Under reverse, the glyph takes the default background as its colour.
  EXPECT_EQ(plan.glyphs[2].color, ViewColors{}.background);

  // Bold adds no decoration; the underline is one cell wide and sits in the lower half of the
  // 20-px cell.
  ASSERT_EQ(plan.decorations.size(), 1u);  // a's underline, one cell wide at the bottom
  EXPECT_EQ(plan.decorations[0].rect.w, 10);
  EXPECT_GT(plan.decorations[0].rect.y, 10);
}

TEST(TerminalPlan, CursorCoversAWideCellAndShowsFocus) {
  GridSnapshot s = Blank(4, 1);
  s.cells[1].ch = U'字';
  s.cells[1].width = 2;
  s.cells[2].width = 0;
  // A visible block cursor on row 0, column 1, the first cell of the wide character.
  s.cursor = {0, 1, true, false, terminal::GridCursor::kBlock};
  CellSize cell{8, 16};
  DrawPlan focused = PlanFrame(s, ViewColors{}, cell, true);
  ASSERT_EQ(focused.decorations.size(), 1u);
  // The block covers both cells of the wide character: x 8, width 2 * 8 = 16.
  EXPECT_EQ(focused.decorations[0].rect, (kit::Rect{8, 0, 16, 16}));
  ASSERT_EQ(focused.cursor_glyphs.size(), 1u);
  // The character under a focused block cursor is redrawn in the background colour so it stays
  // readable.
  EXPECT_EQ(focused.cursor_glyphs[0].color, ViewColors{}.background);

  DrawPlan unfocused = PlanFrame(s, ViewColors{}, cell, false);
  // Unfocused, the cursor is four edge rectangles and the character keeps its own glyph.
  EXPECT_EQ(unfocused.decorations.size(), 4u);  // hollow box
  EXPECT_TRUE(unfocused.cursor_glyphs.empty());

  s.cursor.visible = false;
  // A hidden cursor adds no decorations at all.
  EXPECT_TRUE(PlanFrame(s, ViewColors{}, cell, true).decorations.empty());
}

TEST(TerminalPlan, ShortSnapshotDrawsNothing) {
  GridSnapshot s = Blank(4, 2);
  // Three cells instead of 4 * 2 = 8: the plan must come out empty rather than index past the
  // vector.
  s.cells.resize(3);
  DrawPlan plan = PlanFrame(s, ViewColors{}, {8, 16}, true);
  EXPECT_TRUE(plan.backgrounds.empty());
  EXPECT_TRUE(plan.glyphs.empty());
}

// Which pixels of a w x h cell the shapes of a character cover.
std::vector<std::string> Coverage(char32_t c, float w, float h) {
  std::vector<DrawPlan::Fill> fills;
  // Every character passed here must be one AddCellShape draws.
  EXPECT_TRUE(AddCellShape(c, {0, 0, w, h}, kit::Color::RGB(0xffffff), fills));
  // The pixel grid is the cell rounded to whole pixels.
  const int iw = static_cast<int>(std::lround(w)), ih = static_cast<int>(std::lround(h));
  std::vector<std::string> px(static_cast<size_t>(ih), std::string(static_cast<size_t>(iw), '.'));
  for (const auto& f : fills) {
    // Each fill is rasterised by truncating its edges to ints. Pixels outside the cell are
    // dropped, so a stroke that overshoots does not change the picture.
    for (int y = static_cast<int>(f.rect.y); y < static_cast<int>(f.rect.Bottom()); ++y) {
      for (int x = static_cast<int>(f.rect.x); x < static_cast<int>(f.rect.Right()); ++x) {
        if (y >= 0 && y < ih && x >= 0 && x < iw) px[static_cast<size_t>(y)][static_cast<size_t>(x)] = '#';
      }
    }
  }
  // One string per pixel row, top to bottom, with '#' where a fill covers.
  return px;
}

TEST(TerminalShapes, BoxAndBlockCharactersFillTheirCellsAndJoin) {
  // A vertical line reaches the top and bottom edge (rows of it join); a horizontal one the sides.
  auto v = Coverage(U'│', 8, 16);
  EXPECT_NE(v.front().find('#'), std::string::npos);
  EXPECT_NE(v.back().find('#'), std::string::npos);
  // Identical top and bottom rows mean a column of these cells forms one unbroken line.
  EXPECT_EQ(v.front(), v.back());
  auto h = Coverage(U'─', 8, 16);
  for (const auto& row : h) EXPECT_TRUE(row.front() == row.back());
  // Row 8 is the middle of a 16-px cell; all 8 pixels of it are covered.
  EXPECT_EQ(std::count(h[8].begin(), h[8].end(), '#'), 8);
  // Corners and tees keep every stroke and meet at the centre.
  struct Case {
    char32_t c;
    bool left, right, up, down;
  } cases[] = {{U'└', false, true, true, false}, {U'┴', true, true, true, false},  {U'┘', true, false, true, false},
               {U'┼', true, true, true, true},   {U'┏', false, true, false, true}, {U'┃', false, false, true, true}};
  for (const auto& c : cases) {
    auto px = Coverage(c.c, 8, 16);
    // Each stroke is probed where it must reach its edge: the middle row at the left and right
    // columns, and anything in the top and bottom rows.
    EXPECT_EQ(px[8][0] == '#', c.left) << static_cast<uint32_t>(c.c);
    EXPECT_EQ(px[8][7] == '#', c.right) << static_cast<uint32_t>(c.c);
    EXPECT_EQ(px[0].find('#') != std::string::npos, c.up) << static_cast<uint32_t>(c.c);
    EXPECT_EQ(px[15].find('#') != std::string::npos, c.down) << static_cast<uint32_t>(c.c);
  }
  // Double lines nest at corners and junctions: in a 16x32 cell the strokes are 2 px wide with a
  // 2 px gap (columns 5-6 and 9-10, rows 13-14 and 17-18); an inner stroke stops at the gap.
  struct Double {
    char32_t c;
    bool top_over_gap, bottom_over_gap, left_over_gap, right_over_gap;
  } doubles[] = {
      {U'═', true, true, false, false},  {U'║', false, false, true, true},   {U'╔', true, false, true, false},
      {U'╗', true, false, false, true},  {U'╚', false, true, true, false},   {U'╝', false, true, false, true},
      {U'╦', true, false, false, false}, {U'╩', false, true, false, false},  {U'╠', false, false, true, false},
      {U'╣', false, false, false, true}, {U'╬', false, false, false, false},
  };
  for (const auto& d : doubles) {
    auto px = Coverage(d.c, 16, 32);
    // Column 7 lies in the gap between the vertical strokes (5-6 and 9-10). Rows 13 and 17 are the
    // tops of the upper and lower horizontal strokes, so a '#' there means that stroke crosses the
    // gap.
    EXPECT_EQ(px[13][7] == '#', d.top_over_gap) << static_cast<uint32_t>(d.c);
    EXPECT_EQ(px[17][7] == '#', d.bottom_over_gap) << static_cast<uint32_t>(d.c);
    // Row 15 is in the gap between the horizontal strokes. Columns 5 and 9 are the left and right
    // vertical strokes, so a '#' there means that stroke crosses the gap.
    EXPECT_EQ(px[15][5] == '#', d.left_over_gap) << static_cast<uint32_t>(d.c);
    EXPECT_EQ(px[15][9] == '#', d.right_over_gap) << static_cast<uint32_t>(d.c);
    EXPECT_EQ(px[15][7], '.') << "the centre between the strokes stays open: " << static_cast<uint32_t>(d.c);
  }
  // The full block covers the cell exactly, the halves half of it; fractional cell edges are
  // rounded the same way on both sides of a boundary, so neighbours leave no gap.
  EXPECT_EQ(Coverage(U'█', 8, 16), std::vector<std::string>(16, std::string(8, '#')));
  auto lower = Coverage(U'▄', 8, 16);
  // The lower half block starts exactly at row 8 of 16.
  EXPECT_EQ(lower[7], "........");
  EXPECT_EQ(lower[8], "########");
  std::vector<DrawPlan::Fill> a, b;
  // Cells of 7.6 px end and start at 15.2. Both sides must round that shared edge to the same
  // pixel, or a seam or overlap appears.
  ASSERT_TRUE(AddCellShape(U'█', {7.6f, 0, 7.6f, 16}, kit::Color::RGB(0), a));
  ASSERT_TRUE(AddCellShape(U'█', {15.2f, 0, 7.6f, 16}, kit::Color::RGB(0), b));
  EXPECT_EQ(a[0].rect.Right(), b[0].rect.x);
  // Other characters are left to the font, and a plan draws box lines as shapes, not glyphs.
  std::vector<DrawPlan::Fill> none;
  EXPECT_FALSE(AddCellShape(U'a', {0, 0, 8, 16}, kit::Color::RGB(0), none));
  // Diagonals are left to the font, as are letters.
  EXPECT_FALSE(AddCellShape(U'╱', {0, 0, 8, 16}, kit::Color::RGB(0), none));
  GridSnapshot s = Blank(3, 1);
  s.cells[0].ch = U'┌';
  s.cells[1].ch = U'x';
  s.cells[1].attrs = terminal::kAttrItalic;
  s.cells[2].ch = U'▒';
  // ┌ and ▒ go to shapes, so 'x' is the only glyph.
  DrawPlan plan = PlanFrame(s, {}, {8, 16}, false);
  ASSERT_EQ(plan.glyphs.size(), 1u);
  EXPECT_EQ(plan.glyphs[0].chars, U"x");
  EXPECT_TRUE(plan.glyphs[0].italic);  // drawn with the italic face
  EXPECT_FALSE(plan.shapes.empty());
}

TEST(TerminalKeys, TranslatesForTheTerminal) {
  using terminal::KeyEvent;
  struct Case {
    kit::Key key;
    unsigned mods;
    bool taken;
    KeyEvent want;
  } cases[] = {
      {kit::Key::kEnter, 0, true, KeyEvent::Special(terminal::Key::kEnter)},
      {kit::Key::kUp, kit::kShift, true, KeyEvent::Special(terminal::Key::kUp, terminal::kModShift)},
      {kit::Key::kF5, 0, true, KeyEvent::F(5)},
      {kit::Key::kC, kit::kCtrl, true, KeyEvent::Char(U'c', terminal::kModCtrl)},
      {kit::Key::kA, 0, false, {}},                         // arrives as text
      {kit::Key::kF, kit::kCtrl | kit::kShift, false, {}},  // the window's chord
  };
  for (const auto& c : cases) {
    KeyEvent got;
    ASSERT_EQ(TranslateKey(c.key, c.mods, &got), c.taken) << static_cast<int>(c.key);
    // The output is only compared when the key was taken.
    if (!c.taken) continue;
    EXPECT_EQ(got.key, c.want.key);
    EXPECT_EQ(got.ch, c.want.ch);
    EXPECT_EQ(got.function, c.want.function);
    EXPECT_EQ(got.mods, c.want.mods);
  }
}

class TerminalViewTest : public kit::testing::KitTest {
 protected:
  // Everything the callbacks saw across frames, plus the inputs that shape each snapshot.
  struct Seen {
    std::vector<std::pair<CellPos, int>> presses;
    std::vector<std::pair<CellPos, CellPos>> drags;
    std::vector<terminal::MouseEvent> reports;
    int copies = 0, pastes = 0, menu_runs = 0, selects_done = 0, primary_pastes = 0;
    // alt_screen, scrollback and scroll_offset are copied into the next snapshot. A test changes
    // them to mirror what a session would do after a callback.
    bool alt_screen = false;
    int64_t scrollback = 0;
    int scroll_offset = 0;
    // The view gets a pointer to this flag, so opening and closing the menu lasts from frame to
    // frame.
    bool menu_open = false;
    std::vector<terminal::KeyEvent> keys;
    std::vector<int> scrolls;
    int cols = 0, rows = 0;
    int focus = 0;
    // These are registered with ui_->Hotkey in the same box before the view renders, so the view
    // sees them as the window's chords.
    std::vector<std::pair<unsigned, kit::Key>> hotkeys;  // the workbench's chords this frame
    std::vector<std::pair<int, bool>> zooms;
  };

  void Draw(bool focused, std::vector<kit::InputEvent> events, Seen& seen,
            terminal::MouseReporting mouse = terminal::MouseReporting::kNone) {
    // A 10x3 grid with 中 over cells 0-1; the box is far larger, so on_resize reports the box's
    // fit, not 10x3.
    GridSnapshot snap = Blank(10, 3);
    snap.mouse = mouse;
    snap.alt_screen = seen.alt_screen;
    snap.scroll_offset = seen.scroll_offset;
    snap.scrollback_lines = seen.scrollback;
    snap.cells[0].ch = U'中';
    snap.cells[0].width = 2;
    snap.cells[1].width = 0;
    // o.events is a span and the original vector is moved into Frame. The copy keeps storage alive
    // for the span until Draw returns.
    std::vector<kit::InputEvent> copy = events;
    Frame(
        [&] {
          // The box sits at the window origin, so tests use window points as box points, for
          // example with CellAt.
          ui_->Box(kit::Style{}.Size(400, 300), [&] {
            ViewOptions o;
            o.key = "term-1";
            o.focused = focused;
            o.events = copy;
            o.on_key = [&](const terminal::KeyEvent& k) { seen.keys.push_back(k); };
            o.on_scroll = [&](int lines) { seen.scrolls.push_back(lines); };
            o.on_resize = [&](int c, int r) { seen.cols = c, seen.rows = r; };
            o.on_focus = [&] { ++seen.focus; };
            o.on_select_press = [&](CellPos at, int clicks) { seen.presses.push_back({at, clicks}); };
            o.on_select_drag = [&](CellPos from, CellPos to) { seen.drags.push_back({from, to}); };
            o.on_mouse = [&](const terminal::MouseEvent& ev) { seen.reports.push_back(ev); };
            o.on_copy = [&] { ++seen.copies; };
            o.on_paste = [&] { ++seen.pastes; };
            o.on_select_done = [&] { ++seen.selects_done; };
            o.on_paste_primary = [&] { ++seen.primary_pastes; };
            o.on_zoom = [&](int steps, bool reset) { seen.zooms.push_back({steps, reset}); };
            // The single menu entry's key "one" becomes the element "term-1-menu-one" that the
            // menu test clicks.
            o.menu_open = &seen.menu_open;
            o.menu = {{"one", "One", false, false, [&] { ++seen.menu_runs; }}};
            for (auto [mods, key] : seen.hotkeys) ui_->Hotkey(mods, key, [] {});
            RenderTerminal(*ui_, snap, o);
          });
        },
        std::move(events));
  }
};

TEST_F(TerminalViewTest, FillsItsBoxAndReportsTheCellsItHolds) {
  Seen seen;
  Draw(false, {}, seen);
  Draw(false, {}, seen);
  const kit::AutomationEntry* e = ui_->FindAutomation("term-1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->role, "terminal");
  EXPECT_EQ(e->rect.w, 400);
  CellSize cell = MeasureCell(*fonts_, 13);
  // The text keeps an inset from the box's edges.
  EXPECT_EQ(seen.cols, static_cast<int>((400 - kTextInsetX) / cell.width));
  EXPECT_EQ(seen.rows, static_cast<int>((300 - kTextInsetY) / cell.height));
  // More than the snapshot's 10 columns: the fit follows the box.
  EXPECT_GT(seen.cols, 10);
}

TEST_F(TerminalViewTest, KeysAndTextReachOnlyAFocusedTerminal) {
  using kit::testing::KeyDown;
  using kit::testing::TextIn;
  Seen seen;
  Draw(false, {}, seen);
  Draw(false, {TextIn("ls"), KeyDown(kit::Key::kEnter)}, seen);
  EXPECT_TRUE(seen.keys.empty());

  // The text becomes one key per code point. Enter is translated; kA is not, since letters arrive
  // only as text.
  Draw(true, {TextIn("é中"), KeyDown(kit::Key::kEnter), KeyDown(kit::Key::kA)}, seen);
  ASSERT_EQ(seen.keys.size(), 3u);
  EXPECT_EQ(seen.keys[0].ch, U'é');
  EXPECT_EQ(seen.keys[1].ch, U'中');
  EXPECT_EQ(seen.keys[2].key, terminal::Key::kEnter);
}

// The font chords change the size and type nothing ("=" is what X types for Ctrl+=).
TEST_F(TerminalViewTest, ZoomChordsAndCtrlWheelZoomInsteadOfTyping) {
  using kit::testing::KeyDown;
  using kit::testing::MoveTo;
  using kit::testing::TextIn;
  using kit::testing::Wheel;
  Seen seen;
  Draw(true, {}, seen);
  Draw(
      true,
      {KeyDown(kit::Key::kEqual, kit::kCtrl), TextIn("="), KeyDown(kit::Key::kEqual, kit::kCtrl | kit::kShift),
       TextIn("+"), KeyDown(kit::Key::kMinus, kit::kCtrl), TextIn("-"), KeyDown(kit::Key::k0, kit::kCtrl), TextIn("0")},
      seen);
  EXPECT_TRUE(seen.keys.empty()) << seen.keys.size() << " keys reached the shell";
  EXPECT_EQ(seen.zooms, (std::vector<std::pair<int, bool>>{{1, false}, {1, false}, {-1, false}, {0, true}}));
  // Ctrl with a two-notch wheel down zooms by -2 and scrolls nothing.
  kit::InputEvent w = Wheel(-2);
  w.pos = {120, 60};
  w.mods = kit::kCtrl;
  Draw(true, {MoveTo(120, 60), w}, seen);
  EXPECT_EQ(seen.zooms.back(), std::make_pair(-2, false));
  EXPECT_TRUE(seen.scrolls.empty());
  // Without Ctrl they are the shell's keys.
  seen.zooms.clear();
  // Without Ctrl, the key and its text reach the shell as '='.
  Draw(true, {KeyDown(kit::Key::kEqual), TextIn("=")}, seen);
  EXPECT_TRUE(seen.zooms.empty());
  ASSERT_FALSE(seen.keys.empty());
  EXPECT_EQ(seen.keys.back().ch, U'=');
}

TEST_F(TerminalViewTest, AWorkbenchChordTypesNothingIntoTheShell) {
  using kit::testing::KeyDown;
  using kit::testing::TextIn;
  Seen seen;
  // Ctrl+, belongs to the workbench; the view must drop both the chord and the ',' typed with it.
  seen.hotkeys = {{kit::kCtrl, kit::Key::kComma}};
  Draw(true, {}, seen);
  // X types "," for Ctrl+,: the chord is the workbench's, and so is its text.
  Draw(true, {KeyDown(kit::Key::kComma, kit::kCtrl), TextIn(","), TextIn("x")}, seen);
  // Only the 'x' typed afterwards gets through.
  ASSERT_EQ(seen.keys.size(), 1u);
  EXPECT_EQ(seen.keys[0].ch, U'x');
  // A plain comma still reaches the shell.
  seen.keys.clear();
  Draw(true, {KeyDown(kit::Key::kComma), TextIn(",")}, seen);
  ASSERT_FALSE(seen.keys.empty());
  EXPECT_EQ(seen.keys.back().ch, U',');
}

TEST_F(TerminalViewTest, WheelOverTheViewScrollsAndAClickFocuses) {
  using kit::testing::Down;
  using kit::testing::MoveTo;
  using kit::testing::Up;
  using kit::testing::Wheel;
  Seen seen;
  Draw(false, {}, seen);
  kit::InputEvent up = Wheel(1);
  up.pos = {100, 100};
  kit::InputEvent outside = Wheel(1);
  outside.pos = {700, 500};
  // One notch up inside the box scrolls 3 lines into the scrollback (negative). The wheel at
  // 700,500 is outside the 400x300 box and is ignored.
  Draw(false, {MoveTo(100, 100), up, outside}, seen);
  EXPECT_EQ(seen.scrolls, (std::vector<int>{-3}));

  // The press and the release come in separate frames; focus is asked for once.
  Draw(false, {MoveTo(50, 50), Down(50, 50)}, seen);
  Draw(false, {Up(50, 50)}, seen);
  EXPECT_EQ(seen.focus, 1);
}

TEST_F(TerminalViewTest, KeysTypedRightAfterTheFocusingClickInOneFrameReachTheTerminal) {
  using kit::testing::Down;
  using kit::testing::TextIn;
  using kit::testing::Up;
  Seen seen;
  Draw(false, {}, seen);
  // What was typed before the click belonged to the focus of before; what follows it is the terminal's.
  Draw(false, {TextIn("a"), Down(50, 50), Up(50, 50), TextIn("to")}, seen);
  EXPECT_EQ(seen.focus, 1);
  ASSERT_EQ(seen.keys.size(), 2u);
  EXPECT_EQ(seen.keys[0].ch, U't');
  EXPECT_EQ(seen.keys[1].ch, U'o');
  // A click elsewhere hands the terminal nothing.
  seen.keys.clear();
  // A click outside the box neither focuses the view nor passes on the text after it.
  Draw(false, {Down(700, 500), Up(700, 500), TextIn("x")}, seen);
  EXPECT_TRUE(seen.keys.empty());
}

TEST(CellAt, PointsMapToCellsPastTheInsetAndClampIntoTheGrid) {
  const CellSize cell{8, 16};
  struct Case {
    kit::Vec2 p;
    CellPos want;
  };
  // The cell is (point - inset) / cell size, floored, then clamped into 80x24. For example (8+41,
  // 4+33) gives column 41/8 = 5 and row 33/16 = 2. Points in the inset or beyond the grid clamp to
  // the nearest cell.
  const Case cases[] = {
      {{kTextInsetX, kTextInsetY}, {0, 0}},
      {{kTextInsetX + 7.9f, kTextInsetY + 15.9f}, {0, 0}},
      {{kTextInsetX + 8, kTextInsetY + 16}, {1, 1}},
      {{kTextInsetX + 8 * 5 + 1, kTextInsetY + 16 * 2 + 1}, {2, 5}},
      {{0, 0}, {0, 0}},          // inside the inset
      {{-50, -50}, {0, 0}},      // a drag past the top-left
      {{5000, 5000}, {23, 79}},  // a drag past the bottom-right
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CellAt(c.p, cell, 80, 24), c.want) << c.p.x << "," << c.p.y;
  }
  // GridFit returns {rows, cols}: (8 + 647 - 8) / 8 = 80.9 gives 80 columns and (4 + 399 - 4) / 16
  // = 24.9 gives 24 rows.
  EXPECT_EQ(GridFit({kTextInsetX + 80 * 8 + 7, kTextInsetY + 24 * 16 + 15}, cell), (CellPos{24, 80}));
  // A box too small for one cell still fits 1x1.
  EXPECT_EQ(GridFit({1, 1}, cell), (CellPos{1, 1}));
}

TEST(ChordOf, CopyAndPasteNeedExactlyCtrlShift) {
  EXPECT_EQ(ChordOf(kit::Key::kC, kit::kCtrl | kit::kShift), ViewChord::kCopy);
  EXPECT_EQ(ChordOf(kit::Key::kV, kit::kCtrl | kit::kShift), ViewChord::kPaste);
  EXPECT_EQ(ChordOf(kit::Key::kC, kit::kCtrl), ViewChord::kNone);  // Ctrl+C interrupts the program
  // The modifiers must be exactly Ctrl+Shift; an added Alt leaves the key to the program.
  EXPECT_EQ(ChordOf(kit::Key::kC, kit::kCtrl | kit::kShift | kit::kAlt), ViewChord::kNone);
  EXPECT_EQ(ChordOf(kit::Key::kF, kit::kCtrl | kit::kShift), ViewChord::kFind);
  EXPECT_EQ(ChordOf(kit::Key::kSpace, kit::kCtrl | kit::kShift), ViewChord::kCopyMode);
  EXPECT_EQ(ChordOf(kit::Key::kSpace, kit::kCtrl), ViewChord::kNone);  // Ctrl+Space is the shell's (NUL)
  EXPECT_EQ(ChordOf(kit::Key::kX, kit::kCtrl | kit::kShift), ViewChord::kNone);
}

TEST_F(TerminalViewTest, PressAndDragSelectFromTheCellUnderThePress) {
  using kit::testing::Down;
  using kit::testing::MoveTo;
  using kit::testing::Up;
  Seen seen;
  Draw(false, {}, seen);
  const CellSize cell = MeasureCell(*fonts_, 13);
  // The centre of the cell at (col, row) in box coordinates, from the measured cell size.
  auto at = [&](int col, int row) {
    return kit::Vec2{kTextInsetX + (col + 0.5f) * cell.width, kTextInsetY + (row + 0.5f) * cell.height};
  };
  kit::Vec2 a = at(1, 0), b = at(4, 2);
  Draw(true, {MoveTo(a.x, a.y), Down(a.x, a.y)}, seen);
  Draw(true, {MoveTo(b.x, b.y)}, seen);
  Draw(true, {Up(b.x, b.y)}, seen);
  ASSERT_EQ(seen.presses.size(), 1u);
  // A press on column 1, the right half of 中, reports column 1 as it stands, not the character's
  // first column.
  EXPECT_EQ(seen.presses[0].first, (CellPos{0, 1}));
  EXPECT_EQ(seen.presses[0].second, 1);
  ASSERT_FALSE(seen.drags.empty());
  EXPECT_EQ(seen.drags.back().first, (CellPos{0, 1}));
  // Each drag reports from the press cell to the cell now under the pointer.
  EXPECT_EQ(seen.drags.back().second, (CellPos{2, 4}));
  EXPECT_TRUE(seen.reports.empty());

  // A double click selects words: the press says so.
  Draw(true, {Down(a.x, a.y, 2)}, seen);
  Draw(true, {Up(a.x, a.y)}, seen);
  EXPECT_EQ(seen.presses.back().second, 2);
}

TEST_F(TerminalViewTest, ProgramsThatAskForTheMouseGetItUnlessShiftIsHeld) {
  using kit::testing::Down;
  using kit::testing::MoveTo;
  using kit::testing::Up;
  Seen seen;
  const auto mode = terminal::MouseReporting::kClick;
  Draw(false, {}, seen, mode);
  Draw(true, {MoveTo(60, 40), Down(60, 40)}, seen, mode);
  Draw(true, {Up(60, 40)}, seen, mode);
  // With click reporting, the press and the release go to the program and nothing is selected.
  ASSERT_EQ(seen.reports.size(), 2u);
  EXPECT_EQ(seen.reports[0].kind, terminal::MouseEvent::kPress);
  EXPECT_EQ(seen.reports[1].kind, terminal::MouseEvent::kRelease);
  EXPECT_TRUE(seen.presses.empty());

  // Shift keeps the press for selection even while the program asks for the mouse.
  kit::InputEvent shifted = Down(60, 40);
  shifted.mods = kit::kShift;
  Draw(true, {shifted}, seen, mode);
  Draw(true, {Up(60, 40)}, seen, mode);
  EXPECT_EQ(seen.presses.size(), 1u);
}

TEST_F(TerminalViewTest, CopyPasteChordsAndTheContextMenu) {
  using kit::testing::Down;
  using kit::testing::KeyDown;
  using kit::testing::MoveTo;
  using kit::testing::Up;
  Seen seen;
  Draw(true, {}, seen);
  // Both chords fire their callbacks and type nothing.
  Draw(true, {KeyDown(kit::Key::kC, kit::kCtrl | kit::kShift), KeyDown(kit::Key::kV, kit::kCtrl | kit::kShift)}, seen);
  EXPECT_EQ(seen.copies, 1);
  EXPECT_EQ(seen.pastes, 1);
  EXPECT_TRUE(seen.keys.empty()) << "the chords never reach the program";

  // A secondary click sets *menu_open; the menu appears in the frames that follow.
  Draw(true, {MoveTo(60, 40), Down(60, 40, 1, kit::MouseButton::kRight), Up(60, 40, kit::MouseButton::kRight)}, seen);
  Draw(true, {}, seen);
  EXPECT_TRUE(seen.menu_open);
  Draw(true, {}, seen);
  // The entry's centre is taken from the last laid-out frame, then clicked in the next.
  kit::Vec2 item = CenterOf("term-1-menu-one");
  Draw(true, {MoveTo(item.x, item.y), Down(item.x, item.y), Up(item.x, item.y)}, seen);
  EXPECT_EQ(seen.menu_runs, 1);
  // Running an entry closes the menu through the same flag.
  EXPECT_FALSE(seen.menu_open);
  EXPECT_TRUE(seen.presses.empty()) << "the secondary click selects nothing";
}

// As xterm: the program's when it asked for the mouse (Shift keeps it for the view), arrow keys
// on the alternate screen, which has no scrollback, else the view's own scrollback.
TEST_F(TerminalViewTest, TheWheelGoesWhereXtermSendsIt) {
  using kit::testing::MoveTo;
  using kit::testing::Wheel;
  // dy > 0 is up. Each notch is 3 scrollback lines (up negative), 3 arrow keys, or one report for
  // the program.
  struct Case {
    const char* name;
    terminal::MouseReporting mouse;
    bool alt_screen;
    unsigned mods;
    float dy;
    std::vector<int> scrolls;
    size_t reports, ups, downs;
  } cases[] = {
      {"scrollback up", terminal::MouseReporting::kNone, false, 0, 1, {-3}, 0, 0, 0},
      {"scrollback down, two notches", terminal::MouseReporting::kNone, false, 0, -2, {6}, 0, 0, 0},
      {"alternate screen: arrows", terminal::MouseReporting::kNone, true, 0, 1, {}, 0, 3, 0},
      {"alternate screen, down", terminal::MouseReporting::kNone, true, 0, -1, {}, 0, 0, 3},
      {"program asked: a report per notch", terminal::MouseReporting::kClick, true, 0, 2, {}, 2, 0, 0},
      {"Shift keeps it from the program", terminal::MouseReporting::kClick, false, kit::kShift, 1, {-3}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    seen.alt_screen = c.alt_screen;
    Draw(true, {}, seen, c.mouse);
    kit::InputEvent w = Wheel(c.dy);
    w.pos = {120, 60};
    w.mods = c.mods;
    Draw(true, {MoveTo(120, 60), w}, seen, c.mouse);
    EXPECT_EQ(seen.scrolls, c.scrolls);
    ASSERT_EQ(seen.reports.size(), c.reports);
    // Reports carry the cell under the pointer, computed over the 10x3 snapshot.
    const CellPos at = CellAt({120, 60}, MeasureCell(*fonts_, 13), 10, 3);
    for (const auto& r : seen.reports) {
      EXPECT_EQ(r.kind, c.dy > 0 ? terminal::MouseEvent::kWheelUp : terminal::MouseEvent::kWheelDown);
      EXPECT_EQ(r.row, at.row);
      EXPECT_EQ(r.col, at.col);
    }
    size_t ups = 0, downs = 0;
    for (const auto& k : seen.keys) {
      ups += k.key == terminal::Key::kUp;
      downs += k.key == terminal::Key::kDown;
    }
    EXPECT_EQ(ups, c.ups);
    EXPECT_EQ(downs, c.downs);
  }
}

TEST_F(TerminalViewTest, ShiftPageKeysPageTheScrollbackAndNeverReachTheShell) {
  using kit::testing::KeyDown;
  Seen seen;
  Draw(true, {}, seen);
  Draw(true, {KeyDown(kit::Key::kPageUp, kit::kShift), KeyDown(kit::Key::kPageDown, kit::kShift)}, seen);
  // A page is rows - 1; the 3-row snapshot pages by 2 lines.
  EXPECT_EQ(seen.scrolls, (std::vector<int>{-2, 2}));  // a page: the rows but one
  EXPECT_TRUE(seen.keys.empty());
  // Without Shift, and on the alternate screen, the program gets them.
  Draw(true, {KeyDown(kit::Key::kPageUp)}, seen);
  seen.alt_screen = true;
  // The alternate screen has no scrollback, so Shift+PageUp goes to the program with its Shift
  // modifier.
  Draw(true, {KeyDown(kit::Key::kPageUp, kit::kShift)}, seen);
  ASSERT_EQ(seen.keys.size(), 2u);
  EXPECT_EQ(seen.keys[0].key, terminal::Key::kPageUp);
  EXPECT_EQ(seen.keys[1].mods, terminal::kModShift);
  EXPECT_EQ(seen.scrolls.size(), 2u);
}

TEST_F(TerminalViewTest, AltWithACharacterSendsItEscPrefixed) {
  using kit::testing::KeyDown;
  using kit::testing::TextIn;
  Seen seen;
  Draw(true, {}, seen);
  // X types the letter with Alt held; the program gets it with Alt, which it encodes as ESC b.
  Draw(true, {KeyDown(kit::Key::kB, kit::kAlt), TextIn("b"), KeyDown(kit::Key::kB), TextIn("b")}, seen);
  ASSERT_EQ(seen.keys.size(), 2u);
  EXPECT_EQ(seen.keys[0].ch, U'b');
  EXPECT_EQ(seen.keys[0].mods, terminal::kModAlt);
  EXPECT_EQ(seen.keys[1].mods, terminal::kModNone);
  // Alt+Shift keeps the shifted character; Ctrl+Alt is a control chord, not Alt text.
  seen.keys.clear();
  // Shift is already in the character 'B', so only Alt is left as a modifier.
  Draw(true, {KeyDown(kit::Key::kB, kit::kAlt | kit::kShift), TextIn("B")}, seen);
  ASSERT_EQ(seen.keys.size(), 1u);
  EXPECT_EQ(seen.keys[0].ch, U'B');
  EXPECT_EQ(seen.keys[0].mods, terminal::kModAlt);
}

TEST_F(TerminalViewTest, SelectionsEndIntoPrimaryAndTheMiddleButtonPastesIt) {
  using kit::testing::Down;
  using kit::testing::MoveTo;
  using kit::testing::Up;
  Seen seen;
  Draw(true, {}, seen);
  // A double-click press begins a selection; it ends, and on_select_done fires, only on the
  // release.
  Draw(true, {MoveTo(60, 40), Down(60, 40, 2)}, seen);
  EXPECT_EQ(seen.selects_done, 0);
  Draw(true, {Up(60, 40)}, seen);
  EXPECT_EQ(seen.selects_done, 1);
  // A middle click pastes PRIMARY and does not count as a selection ending.
  Draw(true, {Down(60, 40, 1, kit::MouseButton::kMiddle), Up(60, 40, kit::MouseButton::kMiddle)}, seen);
  EXPECT_EQ(seen.primary_pastes, 1);
  EXPECT_EQ(seen.selects_done, 1);
  // A program that asked for the mouse gets the middle button instead.
  const auto mode = terminal::MouseReporting::kClick;
  // In reporting mode the middle button goes to the program, as button 2, instead of pasting.
  Draw(true, {Down(60, 40, 1, kit::MouseButton::kMiddle), Up(60, 40, kit::MouseButton::kMiddle)}, seen, mode);
  EXPECT_EQ(seen.primary_pastes, 1);
  ASSERT_FALSE(seen.reports.empty());
  EXPECT_EQ(seen.reports[0].button, 2);
}

TEST(ScrollThumb, SizesAndPlacesTheThumbByTheView) {
  struct Case {
    const char* name;
    int rows;
    int64_t scrollback;
    int offset;
    bool shown;
    float y, h;
  } cases[] = {
      {"nothing above the screen", 24, 0, 0, false, 0, 0},
      {"at the newest output", 10, 90, 0, true, 270, 30},
      {"at the oldest line", 10, 90, 90, true, 0, 30},
      {"half way", 10, 90, 45, true, 135, 30},
      {"long scrollback keeps a thumb one can hit", 10, 100000, 0, true, 300 - 12, 12},
      {"an offset past the top is the top", 10, 90, 500, true, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With rows R and scrollback S the thumb height is track * R / (R + S): 300 * 10 / 100 = 30.
    // Its top is (S - offset) / S * (track - h): offset 45 gives 45 / 90 * 270 = 135. The height
    // is at least 12 px, and an offset past S is treated as S.
    auto t = ThumbOf(c.rows, c.scrollback, c.offset, 300);
    ASSERT_EQ(t.has_value(), c.shown);
    if (!t) continue;
    EXPECT_NEAR(t->y, c.y, 0.01);
    EXPECT_NEAR(t->h, c.h, 0.01);
  }
}

TEST_F(TerminalViewTest, APressOnTheScrollbarMovesTheViewAndSelectsNothing) {
  using kit::testing::Down;
  using kit::testing::MoveTo;
  using kit::testing::Up;
  Seen seen;
  // With 3 rows on screen, the thumb is 300 * 3 / 100 = 9 px, less than the 12-px minimum.
  seen.scrollback = 97;  // 100 lines with the 3 of the screen
  Draw(true, {}, seen);
  // The top of the strip: the oldest line.
  Draw(true, {MoveTo(397, 2), Down(397, 2)}, seen);
  ASSERT_EQ(seen.scrolls.size(), 1u);
  EXPECT_EQ(seen.scrolls[0], -97);
  // The session's scroll is mirrored here, so the next snapshot shows the view at the oldest line.
  seen.scroll_offset = 97;
  // Dragged to the bottom: back to the newest output.
  Draw(true, {MoveTo(397, 299)}, seen);
  Draw(true, {Up(397, 299)}, seen);
  ASSERT_EQ(seen.scrolls.size(), 2u);
  // A drag to the bottom scrolls back by the full 97 lines. Neither the press nor the drag starts
  // a selection.
  EXPECT_EQ(seen.scrolls[1], 97);
  EXPECT_TRUE(seen.presses.empty());
  EXPECT_TRUE(seen.drags.empty());
  EXPECT_EQ(seen.selects_done, 0);
}

}  // namespace
}  // namespace kolu::ui::termview
