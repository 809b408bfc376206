#pragma once
// A copy of what a terminal shows: the visible grid with colours, attributes
// and widths, the cursor and the selection, taken under one lock so a view
// can draw a whole frame from it without touching the terminal again.

#include <cstdint>
#include <string>
#include <vector>

namespace kolu::terminal {

// A colour as the program asked for it: the theme's default, one of the 256
// palette entries, or a direct RGB value. The view resolves it.
struct GridColor {
  enum Kind : uint8_t { kDefault = 0, kIndexed = 1, kRGB = 2 };
  uint32_t bits = 0;  // kind << 24 | index or 0xRRGGBB

  static constexpr GridColor Default() { return {}; }
  static constexpr GridColor Indexed(uint8_t index) { return {uint32_t{kIndexed} << 24 | index}; }
  static constexpr GridColor RGB(uint8_t r, uint8_t g, uint8_t b) {
    return {uint32_t{kRGB} << 24 | uint32_t{r} << 16 | uint32_t{g} << 8 | b};
  }
  constexpr Kind GetKind() const { return static_cast<Kind>(bits >> 24); }
  constexpr uint8_t Index() const { return static_cast<uint8_t>(bits); }
  constexpr uint32_t Rgb() const { return bits & 0xFFFFFFu; }
  bool operator==(const GridColor&) const = default;
};

enum CellAttr : uint16_t {
  kAttrBold = 1 << 0,
  kAttrItalic = 1 << 1,
  kAttrUnderline = 1 << 2,
  kAttrDoubleUnderline = 1 << 3,
  kAttrCurlyUnderline = 1 << 4,
  kAttrBlink = 1 << 5,
  kAttrReverse = 1 << 6,
  kAttrStrike = 1 << 7,
};

// One cell, 16 bytes. A wide character takes two cells: the first has width
// 2, the second width 0 and no character. Characters combined onto a base
// character are in GridSnapshot::combining.
struct GridCell {
  char32_t ch = 0;  // 0: blank
  GridColor fg, bg;
  uint16_t attrs = 0;
  uint8_t width = 1;
  bool combined = false;  // has an entry in GridSnapshot::combining
  bool operator==(const GridCell&) const = default;
};
static_assert(sizeof(GridCell) == 16);

struct GridCursor {
  enum Shape : uint8_t { kBlock, kUnderline, kBar };
  int row = 0, col = 0;
  bool visible = true;
  bool blink = true;
  Shape shape = kBlock;
  bool operator==(const GridCursor&) const = default;
};

// What the program asked the terminal to report of the mouse.
enum class MouseReporting : uint8_t { kNone, kClick, kDrag, kMove };

// A position over every line the terminal holds: line numbers count from the
// first line the terminal ever kept, so a position stays on its text while
// output scrolls; col is a cell column.
struct GridPoint {
  int64_t line = 0;
  int col = 0;
  auto operator<=>(const GridPoint&) const = default;
};

struct GridSelection {
  enum Mode : uint8_t { kCells, kWords, kLines };
  GridPoint anchor, head;  // where it started and where it is now
  Mode mode = kCells;
  bool operator==(const GridSelection&) const = default;
};

struct GridSnapshot {
  // Bumped by every change of the content, cursor, viewport or selection.
  uint64_t version = 0;
  int cols = 0, rows = 0;
  std::vector<GridCell> cells;  // rows * cols, row by row, of the viewport
  struct Combining {
    int index;             // into cells
    std::u32string chars;  // the base character first
    bool operator==(const Combining&) const = default;
  };
  std::vector<Combining> combining;
  // Per viewport row: the stamp of the content it holds (a copy skips rows
  // whose stamp did not change), and whether the last copy changed it.
  std::vector<uint64_t> row_stamps;
  std::vector<bool> changed_rows;
  GridCursor cursor;             // viewport coordinates; hidden while scrolled up
  int scroll_offset = 0;         // lines scrolled up from the newest
  int64_t scrollback_lines = 0;  // lines above the screen, scroll_offset of them in view
  bool alt_screen = false;
  bool reverse_video = false;
  MouseReporting mouse = MouseReporting::kNone;
  // Selected cells of the viewport, per row: [first, last] columns, or
  // first > last for none. Empty without a selection.
  std::vector<std::pair<int, int>> selected;

  const GridCell& at(int row, int col) const { return cells[static_cast<size_t>(row) * cols + col]; }
  // The characters of a cell, combining ones included.
  std::u32string CharsAt(int row, int col) const;
  bool IsSelected(int row, int col) const {
    if (selected.empty()) return false;
    const auto& [first, last] = selected[static_cast<size_t>(row)];
    return col >= first && col <= last;
  }
};

}  // namespace kolu::terminal
