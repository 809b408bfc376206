#pragma once
// The cells of one terminal, kept for libvterm's state layer (which parses
// and moves the cursor; this holds what it draws). The screen's rows sit in
// a ring, so scrolling the whole screen moves an index; rows scrolled off the
// top move whole into a bounded scrollback, and the oldest scrollback row is
// reused as the new blank row. Every row carries a stamp that changes with
// its content, so a copy of the screen takes only the rows that changed.
// Not thread safe: the emulator serialises calls.

#include <vterm.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/grid.h"

namespace kolu::terminal {

struct ScreenRow {
  std::vector<GridCell> cells;
  // The characters of cells with combining marks (GridCell::combined), base first.
  std::vector<std::pair<int, std::u32string>> extra;
  bool wrapped = false;  // continues the row above: the text ran past the right edge
  uint64_t stamp = 0;    // unique to this row's current content
  // Cells from used on all equal fill: blanking the row rewrites only the
  // cells before it (a short line on a wide screen costs its own length).
  int used = 0;
  GridCell fill;

  const std::u32string* ExtraAt(int col) const;
};

class Screen {
 public:
  Screen(int cols, int rows, size_t max_scrollback);

  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  bool AltScreen() const { return alt_; }
  // A row of the active buffer.
  const ScreenRow& Row(int row) const { return Buffer()[Index(row)]; }
  size_t ScrollbackSize() const { return scrollback_.size(); }
  const ScreenRow& ScrollbackRow(size_t i) const { return scrollback_[i]; }  // 0: the oldest
  // Lines that ever scrolled off the top (pulled back lines taken off).
  int64_t Pushed() const { return pushed_; }
  // The row of a line over scrollback and screen (0: the first line ever
  // kept), or nullptr when it is gone or not yet there.
  const ScreenRow* LineRow(int64_t line) const;
  // The newest stamp given out: a row changed after a moment has a larger one.
  uint64_t Stamp() const { return stamp_; }
  void ClearScrollback();

  // --- libvterm's state callbacks ---
  void PutGlyph(const VTermGlyphInfo& info, VTermPos pos);
  // What PutGlyph does for each byte of a run of printable ASCII, one cell
  // each in the pen, from pos; the run ends before the last column.
  void PutAscii(VTermPos pos, std::string_view text);
  void MoveCursor(VTermPos pos);
  void ScrollRect(VTermRect rect, int downward, int rightward);
  void MoveRect(VTermRect dest, VTermRect src);
  void Erase(VTermRect rect, bool selective);
  void InitPen();
  void SetPenAttr(VTermAttr attr, const VTermValue& val);
  void SetAltScreen(bool on);
  // The new size; the primary screen's lines are wrapped anew to the new
  // width. cursor is the cursor before; delta gets how far it moved.
  void Resize(int cols, int rows, VTermPos cursor, VTermPos* delta);

 private:
  using Rows_ = std::vector<ScreenRow>;
  Rows_& Buffer() { return alt_ ? alt_rows_ : rows_buf_; }
  const Rows_& Buffer() const { return alt_ ? alt_rows_ : rows_buf_; }
  size_t Index(int row) const {
    size_t i = static_cast<size_t>(top() + row);
    return i >= static_cast<size_t>(rows_) ? i - rows_ : i;
  }
  int top() const { return alt_ ? 0 : top_; }
  ScreenRow& Mut(int row);  // the row, stamped as changed
  GridCell Blank() const;
  void BlankRow(ScreenRow& row);
  void BlankCells(ScreenRow& row, int from, int to, bool selective);
  // Moves the top row of the primary buffer into the scrollback and leaves a
  // blank recycled row in its place.
  void PushTop(int row);
  void Reflow(int cols, int rows, VTermPos cursor, VTermPos* delta);

  int cols_, rows_;
  size_t max_scrollback_;
  Rows_ rows_buf_;  // primary, a ring starting at top_
  Rows_ alt_rows_;  // alternate, never scrolled into the scrollback
  int top_ = 0;
  bool alt_ = false;
  std::deque<ScreenRow> scrollback_;
  int64_t pushed_ = 0;
  uint64_t stamp_ = 0;
  struct Pen {
    GridColor fg, bg;
    uint16_t attrs = 0;
    bool protect = false;
  } pen_;
  // The row whose last column the last glyph filled, until the cursor
  // leaves it: a glyph at column 0 of the next row then wrapped there.
  int wrap_row_ = -1;
};

}  // namespace kolu::terminal
