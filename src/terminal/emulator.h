#pragma once
// The screen model of one terminal: libvterm's parser and state layer over
// our own grid (terminal/screen.h) that keeps the visible screen, a
// scrollback of whole rows, the title and the facts shells report in
// OSC sequences (working folder, notifications, prompt marks). Not thread
// safe: its owner serialises calls.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/grid.h"
#include "terminal/input.h"

namespace kolu::terminal {

// What one Write observed, for the owner to act on after its own lock.
struct EmulatorEvents {
  bool title_changed = false;
  std::string title;
  bool dir_changed = false;
  std::string dir;
  // Bells and notification requests in the order they came.
  struct Signal {
    bool bell = false;
    std::string title, body;  // of a notification request
    bool operator==(const Signal&) const = default;
  };
  std::vector<Signal> signals;
  int prompt_marks = 0;  // OSC 133 marks seen

  int Bells() const {
    int n = 0;
    for (const auto& s : signals) n += s.bell ? 1 : 0;
    return n;
  }
  bool empty() const { return !title_changed && !dir_changed && signals.empty() && prompt_marks == 0; }
};

struct ScreenCell {
  std::u32string chars;  // empty for a blank cell
  int width = 1;         // 2 for the first half of a wide character
};

class Emulator {
 public:
  static constexpr size_t kDefaultScrollbackLines = 10000;
  // Larger sizes are cut to these.
  static constexpr int kMaxCols = 1000;
  static constexpr int kMaxRows = 500;

  Emulator(int cols, int rows, size_t scrollback_lines = kDefaultScrollbackLines);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Processes output bytes. Replies the terminal owes the program (device
  // status, attributes) are appended to replies; pass nullptr to drop them.
  // An escape sequence or UTF-8 character cut off at the end is kept for the
  // next write.
  void Write(std::string_view bytes, EmulatorEvents* events, std::string* replies);
  // Draws saved output. It acts on nothing: no events, no replies, and the
  // title and folder stay those the live program set.
  void Replay(std::string_view bytes);
  void Resize(int cols, int rows);
  int Cols() const;
  int Rows() const;

  // The visible screen, one line per row, trailing blanks and blank rows
  // at the end removed. Wide characters appear once.
  std::string ScreenText() const;
  // The lines that scrolled off the top, oldest first, joined with "\n".
  std::string ScrollbackText() const;
  size_t ScrollbackLines() const;
  // Every line of scrollback and screen, oldest first.
  std::vector<std::string> AllLines() const;
  ScreenCell CellAt(int row, int col) const;
  void ClearScrollback();
  void ClearScreen();
  // The bytes that open or close a paste: the bracketed-paste markers when the
  // program asked for them, else nothing.
  std::string PasteMarker(bool start);
  // The bytes a key sends, in the modes the program set (application cursor
  // and keypad, modifiers).
  std::string EncodeKey(const KeyEvent& key);
  // The bytes a mouse event sends, in the reporting mode and encoding the
  // program asked for; empty when it asked for none.
  std::string EncodeMouse(const MouseEvent& event);
  MouseReporting GetMouseReporting() const;

  // Bumped by every change that can alter the grid or the cursor.
  uint64_t Version() const;
  // Copies the viewport scrolled up by scroll_offset lines into out. Rows
  // out already holds unchanged (same row stamp) are not copied again.
  void FillGrid(GridSnapshot& out, int scroll_offset) const;
  // Lines that ever scrolled off the top.
  int64_t LinesPushed() const;
  // A mark of the grid's changes so far, and whether a line in [first, last]
  // changed after it (or is gone from the scrollback).
  uint64_t ChangeStamp() const;
  bool LinesChangedSince(int64_t first, int64_t last, uint64_t stamp) const;
  // The position of a viewport cell over every line.
  GridPoint PointAt(int viewport_row, int col, int scroll_offset) const;
  // The selection's first and last cell, words and lines widened.
  std::pair<GridPoint, GridPoint> SelectionBounds(const GridSelection& selection) const;
  // The selected text: one line per row, trailing blanks removed.
  std::string SelectionText(const GridSelection& selection) const;
  // Per viewport row, the selected columns [first, last] (first > last: none).
  std::vector<std::pair<int, int>> SelectionSpans(const GridSelection& selection, int scroll_offset) const;

  const std::string& Title() const;
  const std::string& WorkingDir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The folder of an OSC 7 report "file://host/path" (percent-decoded), or
// empty when it is not such a report.
std::string DirFromFileURL(std::string_view url);

}  // namespace kolu::terminal
