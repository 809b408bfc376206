/*
 * Keeps the cell grid that libvterm's state layer draws into. The callbacks write glyphs, erase,
 * scroll and move rectangles in the active buffer. A whole-screen scroll of the primary buffer
 * rotates a ring index and hands the top rows to a bounded scrollback deque. Every change goes
 * through Mut or BlankRow, which give the row a fresh stamp from one counter, so a viewer copies
 * only rows whose stamp moved. wrap_row_ tracks glyphs that reach the right edge, so a glyph at
 * column 0 of the next row marks that row as wrapped; Resize uses those marks to join rows into
 * lines, rewrap them at the new width, and move rows to or from the scrollback.
 */
#include "terminal/screen.h"

#include <algorithm>
#include <cstdlib>

namespace kolu::terminal {
namespace {

// DECSCA-protected cells, kept in a bit the views do not read.
constexpr uint16_t kAttrProtected = 1 << 15;
// Cleared as a group before one style is set, so a cell carries at most one underline style.
constexpr uint16_t kUnderlines = kAttrUnderline | kAttrDoubleUnderline | kAttrCurlyUnderline;

// The default test comes first and depends on the slot: a colour flagged as the default foreground
// maps to Default only when it is converted as a foreground. Otherwise an indexed colour keeps its
// palette index and anything else is read as RGB.
GridColor ConvertColor(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return GridColor::Default();
  if (VTERM_COLOR_IS_INDEXED(&c)) return GridColor::Indexed(c.indexed.idx);
  return GridColor::RGB(c.rgb.red, c.rgb.green, c.rgb.blue);
}

void SetBit(uint16_t& bits, uint16_t bit, bool on) { bits = on ? (bits | bit) : (bits & ~bit); }

// Removes the combining strings whose column lies in [from, to); to is exclusive.
void DropExtra(ScreenRow& row, int from, int to) {
  std::erase_if(row.extra, [&](const auto& e) { return e.first >= from && e.first < to; });
}

// Foreground colour is not checked, because an empty cell shows none. A coloured background or any
// attribute other than protection keeps the cell as text, so a highlighted blank area survives
// trimming.
bool IsBlankCell(const GridCell& c) {
  return c.ch == 0 && c.width == 1 && c.bg == GridColor::Default() && (c.attrs & ~kAttrProtected) == 0;
}

// One line as the program wrote it: its rows joined.
struct Line {
  // All joined rows in order, with wide characters still stored as a left cell and a width-0 right
  // half.
  std::vector<GridCell> cells;
  // Combining strings keyed by offset into cells, not by column of the source row.
  std::vector<std::pair<int, std::u32string>> extra;
  bool wrapped = false;  // its first row continues an earlier one
};

// Offsets are rebased by the cells already in the line: a string at column 3 of the second 80-cell
// row lands at offset 83. The strings are moved out of row, so the source row must not be used for
// text afterwards.
void AppendRow(Line& line, ScreenRow& row, int count) {
  int base = static_cast<int>(line.cells.size());
  count = std::min<int>(count, static_cast<int>(row.cells.size()));
  line.cells.insert(line.cells.end(), row.cells.begin(), row.cells.begin() + count);
  for (auto& [col, chars] : row.extra) {
    if (col < count) line.extra.emplace_back(base + col, std::move(chars));
  }
}

// The length of a row's text: trailing blank cells left out.
int UsedLength(const ScreenRow& row) {
  // Scans back from the end: "ls" followed by 78 blank cells gives 2, and an all-blank row gives
  // 0.
  int n = static_cast<int>(row.cells.size());
  while (n > 0 && IsBlankCell(row.cells[static_cast<size_t>(n - 1)])) --n;
  return n;
}

// The cells of a row the next row continues: all of them, less the blank
// left at the end where a wide character did not fit.
int ContinuedLength(const ScreenRow& row, const ScreenRow& next) {
  // On an 80-column row where a wide character did not fit at column 79, that empty cell is
  // padding and not text, so 79 cells are carried into the line. A real trailing space before a
  // narrow character is kept.
  int n = static_cast<int>(row.cells.size());
  if (n > 0 && !next.cells.empty() && next.cells[0].width == 2 && row.cells[static_cast<size_t>(n - 1)].ch == 0 &&
      row.cells[static_cast<size_t>(n - 1)].width == 1) {
    --n;
  }
  return n;
}

struct Wrapped {
  std::vector<ScreenRow> rows;
  // Stays -1 when at is -1 or never reached.
  int cursor_row = -1, cursor_col = 0;  // of the cell at the wanted offset
};

// The line in rows of cols cells; a wide character that does not fit at the
// end of a row starts the next one. at: the offset whose position is wanted.
Wrapped Rewrap(Line& line, int cols, int at) {
  // cur is the row being filled; next_extra walks the sorted combining strings alongside the
  // cells.
  Wrapped w;
  ScreenRow cur;
  cur.wrapped = line.wrapped;
  cur.cells.reserve(static_cast<size_t>(cols));
  size_t next_extra = 0;
  // Sorting by offset lets one forward index match strings to cells; PutGlyph and MoveRect can
  // append a row's entries out of column order.
  std::sort(line.extra.begin(), line.extra.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Pads the row to cols with default cells, so used can be the full width. Every row after the
  // first is a continuation.
  auto finish = [&] {
    cur.cells.resize(static_cast<size_t>(cols), GridCell{});
    cur.used = cols;
    w.rows.push_back(std::move(cur));
    cur = ScreenRow{};
    cur.wrapped = true;
    cur.cells.reserve(static_cast<size_t>(cols));
  };
  const int n = static_cast<int>(line.cells.size());
  for (int i = 0; i < n; ++i) {
    GridCell c = line.cells[static_cast<size_t>(i)];
    // Right halves are skipped here; a fresh half is built after the wide character below.
    if (c.width == 0) continue;  // taken with its wide character
    // On a one-column screen a wide character is stored as single width.
    int width = c.width == 2 && cols >= 2 ? 2 : 1;
    // With cols 10 and 9 cells filled, a wide character needs 11, so the row ends with one blank
    // cell and the character opens the next row. ContinuedLength drops that blank again on the
    // next reflow.
    if (static_cast<int>(cur.cells.size()) + width > cols) finish();
    int col = static_cast<int>(cur.cells.size());
    // A cursor on either half of a wide character maps to its left cell.
    if (i == at || (width == 2 && i + 1 == at)) {
      w.cursor_row = static_cast<int>(w.rows.size());
      w.cursor_col = col;
    }
    while (next_extra < line.extra.size() && line.extra[next_extra].first < i) ++next_extra;
    if (next_extra < line.extra.size() && line.extra[next_extra].first == i) {
      cur.extra.emplace_back(col, std::move(line.extra[next_extra].second));
    }
    c.width = static_cast<uint8_t>(width);
    cur.cells.push_back(c);
    if (width == 2) {
      GridCell half = c;
      half.ch = 0;
      half.width = 0;
      half.combined = false;
      cur.cells.push_back(half);
    }
  }
  // A cursor past the text keeps its distance from the end. For example, n 5, at 7 and cols 80
  // give column 7. If that falls off the row, a new row starts at column 0; the result is clamped
  // to cols - 1.
  if (at >= n && w.cursor_row < 0) {
    int col = static_cast<int>(cur.cells.size()) + (at - n);
    if (col >= cols && !cur.cells.empty()) {
      finish();
      col = 0;
    }
    w.cursor_row = static_cast<int>(w.rows.size());
    w.cursor_col = std::min(col, cols - 1);
  }
  // Always pushes the last row, so an empty line still yields one blank row.
  finish();
  return w;
}

}  // namespace

// Linear search: the first entry for col wins, and nullptr means the cell has no combining string.
const std::u32string* ScreenRow::ExtraAt(int col) const {
  for (const auto& [c, chars] : extra) {
    if (c == col) return &chars;
  }
  return nullptr;
}

Screen::Screen(int cols, int rows, size_t max_scrollback) : cols_(cols), rows_(rows), max_scrollback_(max_scrollback) {
  rows_buf_.resize(static_cast<size_t>(rows));
  alt_rows_.resize(static_cast<size_t>(rows));
  for (auto& r : rows_buf_) BlankRow(r);
  for (auto& r : alt_rows_) BlankRow(r);
}

const ScreenRow* Screen::LineRow(int64_t line) const {
  int64_t first = pushed_ - static_cast<int64_t>(scrollback_.size());
  if (line < first) return nullptr;
  if (line < pushed_) return &scrollback_[static_cast<size_t>(line - first)];
  int64_t row = line - pushed_;
  if (row >= rows_) return nullptr;
  return &Row(static_cast<int>(row));
}

// pushed_ is left alone, so absolute line numbers held elsewhere keep their meaning; lines that
// were cleared now give nullptr from LineRow.
void Screen::ClearScrollback() { scrollback_.clear(); }

// Every write path goes through here or BlankRow, so a row's stamp rises whenever its cells may
// have changed.
ScreenRow& Screen::Mut(int row) {
  ScreenRow& r = Buffer()[Index(row)];
  r.stamp = ++stamp_;
  return r;
}

// Erased cells take the pen's colours but no attributes, so an erase after a background colour
// change paints that colour.
GridCell Screen::Blank() const {
  GridCell c;
  c.fg = pen_.fg;
  c.bg = pen_.bg;
  return c;
}

// Fast path: if the row is already cols wide and was last blanked with the same cell, only cells
// before used can differ. A 200-column row holding "ls" with used 3 rewrites 3 cells. Any other
// row is rebuilt in full.
void Screen::BlankRow(ScreenRow& row) {
  const GridCell blank = Blank();
  if (row.cells.size() == static_cast<size_t>(cols_) && row.fill == blank) {
    std::fill_n(row.cells.begin(), std::min(row.used, cols_), blank);
  } else {
    row.cells.assign(static_cast<size_t>(cols_), blank);
  }
  row.used = 0;
  row.fill = blank;
  row.extra.clear();
  row.wrapped = false;
  row.stamp = ++stamp_;
}

// used grows to to because the blanked cells may now differ from fill. Selective erase keeps
// protected cells; the combining strings in the range are dropped in either case.
void Screen::BlankCells(ScreenRow& row, int from, int to, bool selective) {
  const GridCell blank = Blank();
  row.used = std::max(row.used, to);
  for (int c = from; c < to; ++c) {
    GridCell& cell = row.cells[static_cast<size_t>(c)];
    if (selective && (cell.attrs & kAttrProtected)) continue;
    cell = blank;
  }
  if (!row.extra.empty()) DropExtra(row, from, to);
}

// row is a screen row, resolved through the ring. pushed_ counts the row even when no scrollback
// is kept.
void Screen::PushTop(int row) {
  ScreenRow& r = rows_buf_[Index(row)];
  ++pushed_;
  if (max_scrollback_ == 0) {
    BlankRow(r);
    return;
  }
  // Once the scrollback is full, the oldest row's storage becomes the new screen row; otherwise an
  // empty row is blanked into shape.
  ScreenRow recycled;
  if (scrollback_.size() >= max_scrollback_) {
    recycled = std::move(scrollback_.front());
    scrollback_.pop_front();
  }
  scrollback_.push_back(std::move(r));
  r = std::move(recycled);
  BlankRow(r);
}

void Screen::PutGlyph(const VTermGlyphInfo& info, VTermPos pos) {
  // Positions outside the grid are ignored.
  if (pos.row < 0 || pos.row >= rows_ || pos.col < 0 || pos.col >= cols_) return;
  const int col = pos.col;
  int width = std::clamp(info.width, 1, 2);
  // A wide glyph at the last column is stored as single width.
  if (col + width > cols_) width = 1;
  ScreenRow& row = Mut(pos.row);
  // used reaches one cell past the glyph because the third orphan case below can change that cell.
  row.used = std::max(row.used, std::min(col + width + 1, cols_));
  // Column 0 is marked wrapped only if the previous glyph armed wrap_row_ on the row above and the
  // cursor has not left it since.
  if (col == 0) row.wrapped = wrap_row_ >= 0 && wrap_row_ == pos.row - 1;
  auto& cells = row.cells;
  auto orphan = [&](int c) {  // the other half of a wide character overwritten
    GridCell& o = cells[static_cast<size_t>(c)];
    o.ch = 0;
    o.width = 1;
    o.combined = false;
  };
  // Cases: writing on a right half frees its left half; a narrow glyph on a left half frees the
  // right half; a wide glyph whose second cell is another wide character's left half frees that
  // character's right half.
  if (cells[static_cast<size_t>(col)].width == 0 && col > 0) orphan(col - 1);
  if (cells[static_cast<size_t>(col)].width == 2 && width == 1 && col + 1 < cols_) orphan(col + 1);
  if (width == 2 && col + 2 < cols_ && cells[static_cast<size_t>(col + 1)].width == 2) orphan(col + 2);

  GridCell& g = cells[static_cast<size_t>(col)];
  // The second cell counts too, because a wide glyph covers a cell that may have held a combined
  // character.
  const bool had_extra = g.combined || (width == 2 && cells[static_cast<size_t>(col + 1)].combined);
  g.ch = info.chars[0];
  g.fg = pen_.fg;
  g.bg = pen_.bg;
  g.attrs = static_cast<uint16_t>(pen_.attrs | (info.protected_cell ? kAttrProtected : 0));
  g.width = static_cast<uint8_t>(width);
  // A cell is combined only when the base character has at least one more code point after it.
  g.combined = info.chars[0] != 0 && info.chars[1] != 0;
  if (had_extra) DropExtra(row, col, col + width);
  if (g.combined) {
    std::u32string chars;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && info.chars[i] != 0; ++i) chars.push_back(info.chars[i]);
    row.extra.emplace_back(col, std::move(chars));
  }
  if (width == 2) {
    // The right half copies colours and attributes so the background spans both cells.
    GridCell& half = cells[static_cast<size_t>(col + 1)];
    half = g;
    half.ch = 0;
    half.width = 0;
    half.combined = false;
  }
  // Within a cell of the edge: the next character may wrap (a wide one
  // wraps where one cell is left).
  wrap_row_ = col + width >= cols_ - 1 ? pos.row : -1;
}

void Screen::PutAscii(VTermPos pos, std::string_view text) {
  const int col = pos.col, end = col + static_cast<int>(text.size());
  // A run that would reach the last column is refused whole. Then the wrap-at-edge handling stays
  // with PutGlyph, and end is never past the grid for the orphan step.
  if (text.empty() || pos.row < 0 || pos.row >= rows_ || col < 0 || end >= cols_) return;
  ScreenRow& row = Mut(pos.row);
  // One cell past the run, because the orphan step may change cell end.
  row.used = std::max(row.used, std::min(end + 1, cols_));
  if (col == 0) row.wrapped = wrap_row_ >= 0 && wrap_row_ == pos.row - 1;
  GridCell* cells = row.cells.data();
  auto orphan = [&](int c) {  // the other half of a wide character overwritten
    cells[c].ch = 0;
    cells[c].width = 1;
    cells[c].combined = false;
  };
  if (cells[col].width == 0 && col > 0) orphan(col - 1);
  // A run ending on the left half of a wide character frees its right half at end.
  if (cells[end - 1].width == 2) orphan(end);
  if (!row.extra.empty()) DropExtra(row, col, end);
  GridCell g;
  g.fg = pen_.fg;
  g.bg = pen_.bg;
  g.attrs = pen_.attrs;
  for (int c = col; c < end; ++c) {
    // The unsigned cast keeps bytes from sign-extending into large code points.
    g.ch = static_cast<unsigned char>(text[static_cast<size_t>(c - col)]);
    cells[c] = g;
  }
  // Since end < cols, this holds only when the run's last character sits at column cols - 2.
  wrap_row_ = end >= cols_ - 1 ? pos.row : -1;
}

void Screen::MoveCursor(VTermPos pos) {
  // Resting on the last column (the pending wrap) keeps the wrap; anything else ends it.
  if (wrap_row_ >= 0 && !(pos.row == wrap_row_ && pos.col >= cols_ - 2)) wrap_row_ = -1;
}

void Screen::ScrollRect(VTermRect rect, int downward, int rightward) {
  const int height = rect.end_row - rect.start_row, width = rect.end_col - rect.start_col;
  if (height <= 0 || width <= 0) return;
  // A shift at least as large as the rectangle leaves nothing to move, so the rectangle is erased.
  if (std::abs(downward) >= height || std::abs(rightward) >= width) {
    Erase(rect, false);
    return;
  }
  // Full-width vertical scrolls move whole rows by swapping, so wrapped flags, combining strings
  // and stamps travel with their rows.
  if (rightward == 0 && rect.start_col == 0 && rect.end_col == cols_) {
    if (wrap_row_ >= rect.start_row && wrap_row_ < rect.end_row) {
      // wrap_row_ follows its row: with downward 1, an armed row 10 becomes row 9, and a row
      // scrolled out of the region disarms it.
      wrap_row_ -= downward;
      if (wrap_row_ < rect.start_row || wrap_row_ >= rect.end_row) wrap_row_ = -1;
    }
    Rows_& buf = Buffer();
    if (downward > 0) {
      // Only the primary buffer, scrolling from its top row, feeds the scrollback.
      const bool to_scrollback = !alt_ && rect.start_row == 0;
      if (to_scrollback) {
        // top_ is not rotated until all rows are pushed, so rows 0 .. downward-1 are pushed in
        // order, oldest first.
        for (int i = 0; i < downward; ++i) PushTop(i);
        if (rect.end_row == rows_) {
          // The whole screen: the pushed rows, now blank, become the bottom ones.
          top_ = (top_ + downward) % rows_;
          return;
        }
      }
      // For a partial region, each row takes the row downward below it; the rows left at the
      // bottom are blanked.
      for (int r = rect.start_row; r < rect.end_row - downward; ++r) std::swap(buf[Index(r)], buf[Index(r + downward)]);
      for (int r = rect.end_row - downward; r < rect.end_row; ++r) BlankRow(buf[Index(r)]);
    } else {
      const int up = -downward;
      for (int r = rect.end_row - 1; r >= rect.start_row + up; --r) std::swap(buf[Index(r)], buf[Index(r - up)]);
      for (int r = rect.start_row; r < rect.start_row + up; ++r) BlankRow(buf[Index(r)]);
    }
    return;
  }
  // Both rectangles shrink by the shift: with rows 0–10 and downward 2, src rows 2–10 move to dest
  // rows 0–8, and rows 8–10 are erased after.
  VTermRect src = rect, dest = rect;
  if (downward >= 0) {
    dest.end_row -= downward;
    src.start_row += downward;
  } else {
    dest.start_row -= downward;
    src.end_row += downward;
  }
  if (rightward >= 0) {
    dest.end_col -= rightward;
    src.start_col += rightward;
  } else {
    dest.start_col -= rightward;
    src.end_col += rightward;
  }
  MoveRect(dest, src);
  if (downward > 0) Erase({rect.end_row - downward, rect.end_row, rect.start_col, rect.end_col}, false);
  if (downward < 0) Erase({rect.start_row, rect.start_row - downward, rect.start_col, rect.end_col}, false);
  if (rightward > 0) Erase({rect.start_row, rect.end_row, rect.end_col - rightward, rect.end_col}, false);
  if (rightward < 0) Erase({rect.start_row, rect.end_row, rect.start_col, rect.start_col - rightward}, false);
}

void Screen::MoveRect(VTermRect dest, VTermRect src) {
  // Uses the smaller of the two rectangles in each direction.
  const int height = std::min(dest.end_row - dest.start_row, src.end_row - src.start_row);
  const int width = std::min(dest.end_col - dest.start_col, src.end_col - src.start_col);
  if (height <= 0 || width <= 0) return;
  // Copies first, so overlapping rectangles move as a whole.
  std::vector<ScreenRow> copies(static_cast<size_t>(height));
  for (int i = 0; i < height; ++i) {
    const ScreenRow& from = Row(src.start_row + i);
    ScreenRow& to = copies[static_cast<size_t>(i)];
    to.cells.assign(from.cells.begin() + src.start_col, from.cells.begin() + src.start_col + width);
    for (const auto& [col, chars] : from.extra) {
      if (col >= src.start_col && col < src.start_col + width) to.extra.emplace_back(col - src.start_col, chars);
    }
  }
  for (int i = 0; i < height; ++i) {
    ScreenRow& to = Mut(dest.start_row + i);
    ScreenRow& from = copies[static_cast<size_t>(i)];
    // The written cells can differ from fill, so used must cover them.
    to.used = std::max(to.used, dest.start_col + width);
    std::copy(from.cells.begin(), from.cells.end(), to.cells.begin() + dest.start_col);
    // Strings under the destination are dropped before the moved ones are added, so a column never
    // holds two entries.
    DropExtra(to, dest.start_col, dest.start_col + width);
    for (auto& [col, chars] : from.extra) to.extra.emplace_back(col + dest.start_col, std::move(chars));
  }
}

void Screen::Erase(VTermRect rect, bool selective) {
  // The rectangle is clamped to the grid first, so out-of-range callers erase only what is on
  // screen.
  rect.start_row = std::max(rect.start_row, 0);
  rect.end_row = std::min(rect.end_row, rows_);
  rect.start_col = std::max(rect.start_col, 0);
  rect.end_col = std::min(rect.end_col, cols_);
  for (int r = rect.start_row; r < rect.end_row; ++r) {
    ScreenRow& row = Mut(r);
    // A full-width plain erase uses BlankRow, which also clears the wrapped flag and resets used.
    if (!selective && rect.start_col == 0 && rect.end_col == cols_) {
      BlankRow(row);
      continue;
    }
    BlankCells(row, rect.start_col, rect.end_col, selective);
  }
}

// Default colours, no attributes.
void Screen::InitPen() { pen_ = {}; }

void Screen::SetPenAttr(VTermAttr attr, const VTermValue& val) {
  switch (attr) {
    case VTERM_ATTR_BOLD:
      SetBit(pen_.attrs, kAttrBold, val.boolean != 0);
      break;
    case VTERM_ATTR_UNDERLINE:
      // Turning underline off, or any other value, leaves no underline bit set.
      pen_.attrs &= static_cast<uint16_t>(~kUnderlines);
      if (val.number == VTERM_UNDERLINE_SINGLE) pen_.attrs |= kAttrUnderline;
      if (val.number == VTERM_UNDERLINE_DOUBLE) pen_.attrs |= kAttrDoubleUnderline;
      if (val.number == VTERM_UNDERLINE_CURLY) pen_.attrs |= kAttrCurlyUnderline;
      break;
    case VTERM_ATTR_ITALIC:
      SetBit(pen_.attrs, kAttrItalic, val.boolean != 0);
      break;
    case VTERM_ATTR_BLINK:
      SetBit(pen_.attrs, kAttrBlink, val.boolean != 0);
      break;
    case VTERM_ATTR_REVERSE:
      SetBit(pen_.attrs, kAttrReverse, val.boolean != 0);
      break;
    case VTERM_ATTR_STRIKE:
      SetBit(pen_.attrs, kAttrStrike, val.boolean != 0);
      break;
    case VTERM_ATTR_FOREGROUND:
      pen_.fg = ConvertColor(val.color, true);
      break;
    case VTERM_ATTR_BACKGROUND:
      pen_.bg = ConvertColor(val.color, false);
      break;
    // Attributes not listed are ignored and leave the pen as it was.
    default:
      break;
  }
}

void Screen::SetAltScreen(bool on) {
  if (on == alt_) return;
  alt_ = on;
  // wrap_row_ describes the buffer being left.
  wrap_row_ = -1;
  // What the view copied of the other buffer no longer shows.
  for (auto& r : Buffer()) r.stamp = ++stamp_;
}

void Screen::Resize(int cols, int rows, VTermPos cursor, VTermPos* delta) {
  *delta = {0, 0};
  if (cols <= 0 || rows <= 0 || (cols == cols_ && rows == rows_)) return;
  wrap_row_ = -1;
  // The alternate screen's program draws anew for the new size: cut or pad.
  std::vector<ScreenRow> alt(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    ScreenRow& row = alt[static_cast<size_t>(r)];
    if (r < rows_) row = std::move(alt_rows_[static_cast<size_t>(r)]);
    row.cells.resize(static_cast<size_t>(cols), GridCell{});
    // Drops combining strings for the columns that were cut off.
    if (!row.extra.empty()) DropExtra(row, cols, cols_);
    row.used = cols;
    row.stamp = ++stamp_;
  }
  alt_rows_ = std::move(alt);
  // With the alternate screen active, the cursor belongs to it, so the primary buffer is rewrapped
  // with no cursor (row -1) and no delta.
  Reflow(cols, rows, alt_ ? VTermPos{-1, 0} : cursor, alt_ ? nullptr : delta);
}

void Screen::Reflow(int cols, int rows, VTermPos cursor, VTermPos* delta) {
  const int old_rows = rows_;
  std::vector<ScreenRow> old;
  old.reserve(static_cast<size_t>(old_rows));
  // Unrolls the ring, so old[0] is the top screen row.
  for (int r = 0; r < old_rows; ++r) old.push_back(std::move(rows_buf_[static_cast<size_t>((top_ + r) % old_rows)]));
  // Blank rows under the text and the cursor take no part.
  int keep = old_rows;
  while (keep > 0 && keep - 1 > cursor.row && UsedLength(old[static_cast<size_t>(keep - 1)]) == 0) --keep;
  // full holds only when the bottom row has text or the cursor.
  const bool full = keep == old_rows;
  const int cursor_before = cursor.row;
  // A screen full to the bottom takes back what scrolled off: first the
  // start of a line its top row continues.
  while (full && !old.empty() && old.front().wrapped && !scrollback_.empty()) {
    old.insert(old.begin(), std::move(scrollback_.back()));
    scrollback_.pop_back();
    --pushed_;
    ++keep;
    if (cursor.row >= 0) ++cursor.row;
  }

  std::vector<ScreenRow> out;
  int cursor_row = -1, cursor_col = 0;
  // Groups rows into lines: a row starts a new line unless it is wrapped.
  for (int i = 0; i < keep;) {
    Line line;
    line.wrapped = old[static_cast<size_t>(i)].wrapped;
    int at = -1;
    int j = i;
    for (; j < keep; ++j) {
      ScreenRow& row = old[static_cast<size_t>(j)];
      if (j > i && !row.wrapped) break;
      // A continued row keeps its trailing spaces as part of the text; only a line's last row is
      // trimmed.
      const bool continued = j + 1 < keep && old[static_cast<size_t>(j + 1)].wrapped;
      int count = continued ? ContinuedLength(row, old[static_cast<size_t>(j + 1)]) : UsedLength(row);
      if (j == cursor.row) {
        // The cursor row keeps cells up to the cursor, and at becomes its offset within the line.
        count = std::max(count, std::min(cursor.col + 1, static_cast<int>(row.cells.size())));
        at = static_cast<int>(line.cells.size()) + cursor.col;
      }
      AppendRow(line, row, count);
    }
    Wrapped w = Rewrap(line, cols, at < 0 ? -1 : at);
    if (at >= 0) {
      cursor_row = static_cast<int>(out.size()) + w.cursor_row;
      cursor_col = w.cursor_col;
    }
    for (auto& r : w.rows) out.push_back(std::move(r));
    i = j;
  }
  cols_ = cols;
  rows_ = rows;
  // Then whole lines, as far as it now has room.
  std::vector<ScreenRow> pulled;
  // While the rewrapped text leaves room, whole lines come back from the scrollback, newest first.
  while (full && static_cast<int>(out.size() + pulled.size()) < rows && !scrollback_.empty()) {
    Line line;
    std::vector<ScreenRow> parts;
    do {
      parts.push_back(std::move(scrollback_.back()));
      scrollback_.pop_back();
      --pushed_;
    } while (parts.back().wrapped && !scrollback_.empty());
    line.wrapped = parts.back().wrapped;
    for (size_t k = parts.size(); k-- > 0;) {
      // parts is newest first, so row k is continued by parts[k - 1].
      int count = k > 0 ? ContinuedLength(parts[k], parts[k - 1]) : UsedLength(parts[k]);
      AppendRow(line, parts[k], count);
    }
    Wrapped w = Rewrap(line, cols, -1);
    // Each older line goes in front of the ones already pulled.
    pulled.insert(pulled.begin(), std::make_move_iterator(w.rows.begin()), std::make_move_iterator(w.rows.end()));
  }
  if (!pulled.empty()) {
    cursor_row += static_cast<int>(pulled.size());
    out.insert(out.begin(), std::make_move_iterator(pulled.begin()), std::make_move_iterator(pulled.end()));
  }
  // More rows than fit: the top ones go to the scrollback.
  int excess = static_cast<int>(out.size()) - rows;
  for (int k = 0; k < excess; ++k) {
    ++pushed_;
    // With no scrollback kept, rows are dropped but still counted in pushed_.
    if (max_scrollback_ > 0) scrollback_.push_back(std::move(out[static_cast<size_t>(k)]));
  }
  while (scrollback_.size() > max_scrollback_) scrollback_.pop_front();
  if (excess > 0) {
    out.erase(out.begin(), out.begin() + excess);
    cursor_row -= excess;
  }
  while (static_cast<int>(out.size()) < rows) {
    ScreenRow blank;
    blank.cells.assign(static_cast<size_t>(cols), GridCell{});
    out.push_back(std::move(blank));
  }
  // Rewrapped rows are padded with default cells, so used covers the whole width and the default
  // cell is their fill.
  for (auto& r : out) {
    r.stamp = ++stamp_;
    r.used = cols;
    r.fill = GridCell{};
  }
  rows_buf_ = std::move(out);
  // out is already in screen order, so the ring restarts at index 0.
  top_ = 0;
  // Row movement counts rows pulled back above the cursor. A cursor at column 100 of a 120-column
  // line, narrowed to 80 columns, moves one row down and to column 20.
  if (delta && cursor_row >= 0) *delta = {cursor_row - cursor_before, cursor_col - cursor.col};
}

}  // namespace kolu::terminal
