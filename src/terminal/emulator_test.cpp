/*
 * Tests for Emulator, each building its own Emulator so no state carries between them. Output goes
 * in through Write (or Replay for saved output), and results are read back through the text views
 * (ScreenText, ScrollbackText, AllLines, CellAt), the grid copy (FillGrid), selections and the
 * key, paste and mouse encoders. Several tests feed the same bytes in different chunkings and
 * expect the same screen, since the emulator must act the same however its input is split.
 * Table-driven tests tag each failure with the case name.
 */
#include "terminal/emulator.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kolu::terminal {
namespace {

// Each of 日, 本, 語 takes two cells (columns 0-5), so the space lands in column 6 and "o" in column
// 7.
TEST(Emulator, WideAndCombinedCharactersKeepTheirCells) {
  Emulator emu(20, 4);
  emu.Write("日本語 ok\r\n中文é", nullptr, nullptr);
  EXPECT_EQ(emu.ScreenText(), "日本語 ok\n中文é");
  auto first = emu.CellAt(0, 0);
  EXPECT_EQ(first.chars, U"日");
  EXPECT_EQ(first.width, 2);
  EXPECT_EQ(emu.CellAt(0, 1).width, 0);  // second half of the wide character
  EXPECT_EQ(emu.CellAt(0, 2).chars, U"本");
  EXPECT_EQ(emu.CellAt(0, 7).chars, U"o");  // three wide characters, a space, then "ok"
}

// Three rows with a scrollback capped at five lines; the oldest saved lines are dropped once more
// than five have scrolled off.
TEST(Emulator, LinesScrollIntoACappedScrollback) {
  Emulator emu(40, 3, /*scrollback_lines=*/5);
  for (int i = 0; i < 12; ++i) emu.Write("line " + std::to_string(i) + "\r\n", nullptr, nullptr);
  // Twelve lines and the cursor's empty line: ten scrolled off, five kept.
  EXPECT_EQ(emu.ScrollbackLines(), 5u);
  EXPECT_EQ(emu.ScrollbackText(), "line 5\nline 6\nline 7\nline 8\nline 9");
  EXPECT_EQ(emu.ScreenText(), "line 10\nline 11");
  // CSI 3J erases only the saved lines; the visible rows must stay as they were.
  emu.Write("\x1b[3J", nullptr, nullptr);
  EXPECT_EQ(emu.ScrollbackLines(), 0u);
  EXPECT_EQ(emu.ScreenText(), "line 10\nline 11");
}

TEST(Emulator, ReportsTitleFolderBellAndNotifications) {
  Emulator emu(80, 5);
  EmulatorEvents ev;
  // The expected folder has "%20" decoded to a space, and 200 x's make the OSC body long.
  std::string long_dir = "/home/user/" + std::string(200, 'x') + "/a b";
  // In order: OSC 2 title, OSC 7 folder ended by ESC backslash instead of BEL, two bells, an OSC 9
  // notification (body only, empty title), an OSC 9;4 progress report, an OSC 777 notify with
  // title and body, and an OSC 133 prompt mark.
  emu.Write(
      "\x1b]2;my title\x07"
      "\x1b]7;file://host" +
          std::string("/home/user/") + std::string(200, 'x') +
          "/a%20b\x1b\\"
          "\x07\x07"
          "\x1b]9;build done\x07"
          "\x1b]9;4;1;50\x07"
          "\x1b]777;notify;Deploy;finished ok\x07"
          "\x1b]133;A\x07",
      &ev, nullptr);
  EXPECT_TRUE(ev.title_changed);
  EXPECT_EQ(ev.title, "my title");
  EXPECT_EQ(emu.Title(), "my title");
  EXPECT_TRUE(ev.dir_changed);
  EXPECT_EQ(ev.dir, long_dir);
  EXPECT_EQ(emu.WorkingDir(), long_dir);
  using Signal = EmulatorEvents::Signal;
  // In order; the progress report is no notification.
  EXPECT_EQ(ev.signals,
            (std::vector<Signal>{
                {true, "", ""}, {true, "", ""}, {false, "", "build done"}, {false, "Deploy", "finished ok"}}));
  EXPECT_EQ(ev.prompt_marks, 1);
  // Every sequence above is consumed without printing anything.
  EXPECT_EQ(emu.ScreenText(), "");
}

TEST(Emulator, RepliesToQueriesOnlyWhenAsked) {
  Emulator emu(80, 24);
  std::string replies;
  // After "ab" the cursor sits at row 1, column 3 (one-based), so the cursor position report
  // answers "ESC [1;3R".
  emu.Write("ab\x1b[6n", nullptr, &replies);
  EXPECT_EQ(replies, "\x1b[1;3R");
  EmulatorEvents ev;
  // With replies null the report is discarded, yet the bell after it in the same write is still
  // counted.
  emu.Write("\x1b[6n\x07", &ev, nullptr);  // dropped, no crash
  EXPECT_EQ(ev.Bells(), 1);
}

TEST(Emulator, ResizeChangesTheGridUpToItsLimits) {
  Emulator emu(10, 2);
  emu.Resize(30, 6);
  EXPECT_EQ(emu.Cols(), 30);
  EXPECT_EQ(emu.Rows(), 6);
  // Twenty-five characters fit on one 30-column row, which shows the new width took effect.
  emu.Write(std::string(25, 'a'), nullptr, nullptr);
  EXPECT_EQ(emu.ScreenText(), std::string(25, 'a'));
  emu.Resize(0, 5);  // ignored
  EXPECT_EQ(emu.Cols(), 30);
  // Sizes far beyond the limits are clamped to kMaxCols and kMaxRows, not rejected.
  emu.Resize(1 << 30, 1 << 30);
  EXPECT_EQ(emu.Cols(), Emulator::kMaxCols);
  EXPECT_EQ(emu.Rows(), Emulator::kMaxRows);
}

// Output arrives in reads of any size: a sequence or character cut by a read
// boundary must act as if it came whole.
TEST(Emulator, SequencesAndCharactersSplitAcrossWrites) {
  // notes is the number of signals summed over all chunks, since each Write is given a fresh
  // EmulatorEvents.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string title, dir, screen;
    int notes = 0;
  } cases[] = {
      {"folder report cut in its body", {"\x1b]7;file://h/home/u", "ser/proj\x07"}, "", "/home/user/proj", ""},
      {"title cut after ESC ]", {"\x1b]", "2;build\x07ok"}, "build", "", "ok"},
      {"string terminator cut in two", {"\x1b]2;two part\x1b", "\\ok"}, "two part", "", "ok"},
      {"notification in three pieces", {"\x1b]9;bu", "il", "t\x07"}, "", "", "", 1},
      {"lone ESC then CSI", {"a\x1b", "[31mb"}, "", "", "ab"},
      {"three-byte character", {"x\xe4\xb8", "\xad"}, "", "", "x\u4e2d"},
      {"four-byte character in three", {"\xf0\x9f", "\x98", "\x80!"}, "", "", "\U0001F600!"},
  };
  for (const auto& c : cases) {
    // A new emulator per case keeps a sequence left cut off by one case from reaching the next.
    Emulator emu(40, 4);
    EmulatorEvents all;
    for (const auto& chunk : c.chunks) {
      EmulatorEvents ev;
      emu.Write(chunk, &ev, nullptr);
      for (auto& sig : ev.signals) all.signals.push_back(sig);
    }
    EXPECT_EQ(emu.Title(), c.title) << c.name;
    EXPECT_EQ(emu.WorkingDir(), c.dir) << c.name;
    EXPECT_EQ(emu.ScreenText(), c.screen) << c.name;
    EXPECT_EQ(static_cast<int>(all.signals.size()), c.notes) << c.name;
  }
}

TEST(Emulator, EraseSavedLinesSplitAcrossWritesStillClears) {
  Emulator emu(20, 2);
  for (int i = 0; i < 6; ++i) emu.Write("l" + std::to_string(i) + "\r\n", nullptr, nullptr);
  ASSERT_GT(emu.ScrollbackLines(), 0u);
  // The CSI is split after its introducer; the erase must still act once "3J" arrives.
  emu.Write("\x1b[", nullptr, nullptr);
  emu.Write("3J", nullptr, nullptr);
  EXPECT_EQ(emu.ScrollbackLines(), 0u);
}

TEST(Emulator, UnterminatedStringIsNotHeldForever) {
  // A program that never ends its OSC (binary output) must not grow memory
  // or hide later text for good.
  Emulator emu(20, 2);
  // An OSC title is opened and left unterminated while 200 KiB of bytes follow.
  emu.Write("\x1b]2;", nullptr, nullptr);
  emu.Write(std::string(200 * 1024, 'x'), nullptr, nullptr);
  emu.Write(
      "\x07"
      "after",
      nullptr, nullptr);
  // Only "after" may be visible once the BEL ends the string, so none of the string's body was
  // printed.
  EXPECT_EQ(emu.ScreenText(), "after");
}

TEST(Emulator, ReplayKeepsTheLiveTitleAndFolder) {
  Emulator emu(40, 4);
  emu.Write("\x1b]2;live\x07\x1b]7;file://h/live\x07", nullptr, nullptr);
  // The replay sets its own title and folder and ends inside an unterminated OSC 2.
  emu.Replay("saved\r\n\x1b]2;old\x07\x1b]7;file://h/old\x07\x1b]2;cut");
  EXPECT_EQ(emu.Title(), "live");
  EXPECT_EQ(emu.WorkingDir(), "/live");
  EXPECT_EQ(emu.ScreenText(), "saved");
  // The cut-off end of the replay does not swallow live output.
  emu.Write("now", nullptr, nullptr);
  // "saved\r\n" left the cursor at the start of the second row, so live text lands there.
  EXPECT_EQ(emu.ScreenText(), "saved\nnow");
}

TEST(Emulator, GridCopyHoldsColoursAttributesWidthsAndCursor) {
  Emulator emu(10, 3);
  // 1;31 gives bold on indexed red 1; 38;5;200 and 48;2;1;2;3 give an indexed foreground and an
  // RGB background; 4;7 gives underline and reverse on the wide 日; then "e" with a combining acute
  // accent; then a new row.
  emu.Write("\x1b[1;31mR\x1b[0m\x1b[38;5;200;48;2;1;2;3mX\x1b[0m\x1b[4;7m\u65e5\x1b[0me\u0301\r\n ab", nullptr,
            nullptr);
  GridSnapshot g;
  emu.FillGrid(g, 0);
  ASSERT_EQ(g.cols, 10);
  ASSERT_EQ(g.rows, 3);
  ASSERT_EQ(g.cells.size(), 30u);
  const GridCell& r = g.at(0, 0);
  EXPECT_EQ(r.ch, U'R');
  EXPECT_EQ(r.fg, GridColor::Indexed(1));
  EXPECT_EQ(r.bg, GridColor::Default());
  EXPECT_EQ(r.attrs, kAttrBold);
  const GridCell& x = g.at(0, 1);
  EXPECT_EQ(x.fg, GridColor::Indexed(200));
  EXPECT_EQ(x.bg, GridColor::RGB(1, 2, 3));
  EXPECT_EQ(x.attrs, 0);
  const GridCell& wide = g.at(0, 2);
  EXPECT_EQ(wide.ch, U'\u65e5');
  EXPECT_EQ(wide.width, 2);
  EXPECT_EQ(wide.attrs, kAttrUnderline | kAttrReverse);
  EXPECT_EQ(g.at(0, 3).width, 0);
  EXPECT_EQ(g.at(0, 3).ch, 0u);
  // The base letter and its combining mark share column 4; CharsAt returns both code points.
  EXPECT_EQ(g.CharsAt(0, 4), U"e\u0301");
  EXPECT_EQ(g.at(0, 5).ch, 0u);  // blank
  // " ab" on the second row leaves the cursor at row 1, column 3 (zero-based).
  EXPECT_EQ(g.cursor.row, 1);
  EXPECT_EQ(g.cursor.col, 3);
  EXPECT_TRUE(g.cursor.visible);

  // CSI ?25l hides the cursor and "5 SP q" selects the blinking bar shape; both must bump the
  // version.
  emu.Write("\x1b[?25l\x1b[5 q", nullptr, nullptr);
  uint64_t before = g.version;
  emu.FillGrid(g, 0);
  EXPECT_GT(g.version, before);
  EXPECT_FALSE(g.cursor.visible);
  EXPECT_EQ(g.cursor.shape, GridCursor::kBar);
}

TEST(Emulator, GridScrolledUpShowsSavedLinesAndHidesTheCursor) {
  Emulator emu(10, 2);
  // Four lines on two rows push "one" and "中文" into the scrollback, leaving "three" and "four" on
  // screen.
  emu.Write("one\r\n\u4e2d\u6587\r\nthree\r\nfour", nullptr, nullptr);
  ASSERT_EQ(emu.ScrollbackLines(), 2u);
  GridSnapshot g;
  // Scrolled up by 1, the top viewport row is the newest saved line and the row under it is the
  // screen's first row.
  emu.FillGrid(g, 1);
  EXPECT_EQ(g.scroll_offset, 1);
  EXPECT_EQ(g.scrollback_lines, 2);     // the scrollbar's length comes with the copy
  EXPECT_EQ(g.at(0, 0).ch, U'\u4e2d');  // the newest saved line on top
  EXPECT_EQ(g.at(0, 0).width, 2);
  EXPECT_EQ(g.at(0, 1).width, 0);
  EXPECT_EQ(g.at(0, 2).ch, U'\u6587');
  EXPECT_EQ(g.at(1, 0).ch, U't');
  EXPECT_FALSE(g.cursor.visible);  // its row is below the viewport
  // An offset of 99 is cut to the 2 saved lines, so the oldest, "one", is on top.
  emu.FillGrid(g, 99);             // cut to what is saved
  EXPECT_EQ(g.scroll_offset, 2);
  EXPECT_EQ(g.at(0, 0).ch, U'o');
}

// Modifier parameters follow the xterm form 1 plus the modifier bits: shift gives 2, ctrl gives 5.
// Ctrl with a letter sends the letter masked to its low five bits, e.g. 'c' (0x63) becomes 0x03,
// and alt prefixes ESC.
TEST(Emulator, KeysAreEncodedForTheProgramsModes) {
  struct Case {
    const char* name;
    std::string modes;  // output the program wrote first
    KeyEvent key;
    std::string bytes;
  } cases[] = {
      {"up", "", KeyEvent::Special(Key::kUp), "\x1b[A"},
      {"up, application cursor", "\x1b[?1h", KeyEvent::Special(Key::kUp), "\x1bOA"},
      {"left, application cursor", "\x1b[?1h", KeyEvent::Special(Key::kLeft), "\x1bOD"},
      {"ctrl+up", "", KeyEvent::Special(Key::kUp, kModCtrl), "\x1b[1;5A"},
      {"shift+right", "", KeyEvent::Special(Key::kRight, kModShift), "\x1b[1;2C"},
      {"ctrl+c", "", KeyEvent::Char('c', kModCtrl), "\x03"},
      {"ctrl+d", "", KeyEvent::Char('d', kModCtrl), "\x04"},
      {"alt+x", "", KeyEvent::Char('x', kModAlt), "\x1bx"},
      {"ctrl+alt+a", "", KeyEvent::Char('a', kModCtrl | kModAlt), "\x1b\x01"},
      {"text", "", KeyEvent::Char(U'\u00e9'), "\xc3\xa9"},
      {"enter", "", KeyEvent::Special(Key::kEnter), "\r"},
      {"backspace", "", KeyEvent::Special(Key::kBackspace), "\x7f"},
      {"tab", "", KeyEvent::Special(Key::kTab), "\t"},
      {"shift+tab", "", KeyEvent::Special(Key::kTab, kModShift), "\x1b[Z"},
      {"escape", "", KeyEvent::Special(Key::kEscape), "\x1b"},
      {"delete", "", KeyEvent::Special(Key::kDelete), "\x1b[3~"},
      {"page up", "", KeyEvent::Special(Key::kPageUp), "\x1b[5~"},
      {"F1", "", KeyEvent::F(1), "\x1bOP"},
      {"F5", "", KeyEvent::F(5), "\x1b[15~"},
      {"keypad 1", "", KeyEvent::Special(Key::kKeypad1), "1"},
      {"keypad 1, application keypad", "\x1b=", KeyEvent::Special(Key::kKeypad1), "\x1bOq"},
      {"keypad enter, application keypad", "\x1b=", KeyEvent::Special(Key::kKeypadEnter), "\x1bOM"},
      {"F99 does not exist", "", KeyEvent::F(99), ""},
  };
  for (const auto& c : cases) {
    Emulator emu(80, 24);
    // modes holds mode-setting output, e.g. CSI ?1h for application cursor keys or ESC = for the
    // application keypad.
    emu.Write(c.modes, nullptr, nullptr);
    EXPECT_EQ(emu.EncodeKey(c.key), c.bytes) << c.name;
  }
}

TEST(Emulator, PasteMarkersOnlyWhenTheProgramAskedForThem) {
  Emulator emu(80, 24);
  EXPECT_EQ(emu.PasteMarker(true), "");
  // CSI ?2004h turns on bracketed paste; before it both markers are empty.
  emu.Write("\x1b[?2004h", nullptr, nullptr);
  EXPECT_EQ(emu.PasteMarker(true), "\x1b[200~");
  EXPECT_EQ(emu.PasteMarker(false), "\x1b[201~");
}

TEST(Emulator, MouseIsReportedOnlyInTheModeTheProgramSet) {
  Emulator emu(80, 24);
  // The event's 2 and 4 come out one-based and in column;row order, so the press reports as "5;3".
  MouseEvent press{MouseEvent::kPress, 1, 2, 4, kModNone};
  MouseEvent release{MouseEvent::kRelease, 1, 2, 4, kModNone};
  MouseEvent move{MouseEvent::kMove, 1, 3, 6, kModNone};
  EXPECT_EQ(emu.GetMouseReporting(), MouseReporting::kNone);
  EXPECT_EQ(emu.EncodeMouse(press), "");
  emu.Write("\x1b[?1000h\x1b[?1006h", nullptr, nullptr);  // clicks, SGR encoding
  EXPECT_EQ(emu.GetMouseReporting(), MouseReporting::kClick);
  // In SGR encoding the left button is code 0, a press ends in 'M' and a release in 'm'.
  EXPECT_EQ(emu.EncodeMouse(press), "\x1b[<0;5;3M");
  EXPECT_EQ(emu.EncodeMouse(move), "");  // clicks only
  EXPECT_EQ(emu.EncodeMouse(release), "\x1b[<0;5;3m");
  // Wheel up is code 64, and position 0,0 reports as 1;1.
  EXPECT_EQ(emu.EncodeMouse({MouseEvent::kWheelUp, 0, 0, 0, kModNone}), "\x1b[<64;1;1M");
  emu.Write("\x1b[?1002h", nullptr, nullptr);  // drags too
  EXPECT_EQ(emu.GetMouseReporting(), MouseReporting::kDrag);
  (void)emu.EncodeMouse(press);
  EXPECT_EQ(emu.EncodeMouse(move), "\x1b[<32;7;4M");
  // Turning both modes off returns reporting to kNone.
  emu.Write("\x1b[?1002l\x1b[?1000l", nullptr, nullptr);
  EXPECT_EQ(emu.GetMouseReporting(), MouseReporting::kNone);
}

TEST(Emulator, SelectionTextOverWideCellsWordsAndLines) {
  Emulator emu(20, 3);
  // Four lines on three rows push "saved one" off, leaving "foo(bar_baz) x", "中文 wide   " and
  // "last" in the viewport.
  emu.Write("saved one\r\nfoo(bar_baz) x\r\n\u4e2d\u6587 wide   \r\nlast", nullptr, nullptr);
  auto at = [&](int row, int col) { return emu.PointAt(row, col, 0); };
  struct Case {
    const char* name;
    GridSelection sel;
    std::string text;
  } cases[] = {
      {"cells within a line", {at(0, 4), at(0, 6), GridSelection::kCells}, "bar"},
      {"backwards", {at(0, 6), at(0, 4), GridSelection::kCells}, "bar"},
      {"word", {at(0, 5), at(0, 5), GridSelection::kWords}, "bar_baz"},
      {"from the second half of a wide character", {at(1, 1), at(1, 2), GridSelection::kCells}, "\u4e2d\u6587"},
      {"across lines, trailing blanks dropped", {at(1, 5), at(2, 1), GridSelection::kCells}, "wide\nla"},
      {"lines", {at(1, 3), at(2, 0), GridSelection::kLines}, "\u4e2d\u6587 wide\nlast"},
  };
  for (const auto& c : cases) EXPECT_EQ(emu.SelectionText(c.sel), c.text) << c.name;

  // Positions stay on their text as it scrolls into the scrollback.
  GridSelection word{at(0, 0), at(0, 0), GridSelection::kWords};
  // Two more lines scroll the viewport by 2, so the row that held "foo" moves into the scrollback
  // while the selection's points follow it.
  emu.Write("\r\nmore\r\nmore", nullptr, nullptr);
  EXPECT_EQ(emu.SelectionText(word), "foo");
  auto spans = emu.SelectionSpans(word, 0);
  ASSERT_EQ(spans.size(), 3u);
  // An empty span has first greater than second; at offset 0 the first viewport row no longer
  // shows "foo".
  EXPECT_GT(spans[0].first, spans[0].second);  // "foo" left the screen
  spans = emu.SelectionSpans(word, 2);         // scrolled up to it
  EXPECT_EQ(spans[0], (std::pair<int, int>(0, 2)));
}

// The rows of the screen as text, trailing blanks kept out, blank rows kept.
std::vector<std::string> Rows(const Emulator& emu) {
  std::vector<std::string> out;
  auto lines = emu.AllLines();
  out.assign(lines.end() - emu.Rows(), lines.end());
  return out;
}

TEST(Emulator, ScrolledOffRowsKeepTheirColoursAndScrollRegionsScrollOnlyThemselves) {
  Emulator emu(10, 4, /*scrollback_lines=*/100);
  // Five lines on four rows save exactly one, the red one.
  emu.Write("\x1b[31mred\x1b[0m\r\n2\r\n3\r\n4\r\n5", nullptr, nullptr);
  ASSERT_EQ(emu.ScrollbackText(), "red");
  GridSnapshot g;
  emu.FillGrid(g, 1);
  EXPECT_EQ(g.at(0, 0).ch, U'r');
  EXPECT_EQ(g.at(0, 0).fg, GridColor::Indexed(1));  // the saved row kept its colour

  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> screen;
    size_t scrollback;
  } cases[] = {
      // A region at the top (a status line below it): lines leave the region into the scrollback.
      {"region at the top", "\x1b[2J\x1b[4;1Hstatus\x1b[1;3r\x1b[1;1Ha\r\nb\r\nc\r\nd", {"b", "c", "d", "status"}, 1},
      // A region lower down scrolls within itself and saves nothing.
      {"region below the top", "\x1b[2J\x1b[1;1Htop\x1b[2;3r\x1b[2;1Ha\r\nb\r\nc", {"top", "b", "c", ""}, 0},
      {"reverse index at the top", "\x1b[2J\x1b[1;1Ha\r\nb\x1b[1;1H\x1bMz", {"z", "a", "b", ""}, 0},
      {"insert and delete lines", "\x1b[2J\x1b[1;1Ha\r\nb\r\nc\x1b[2;1H\x1b[L\x1b[3;1H\x1b[M", {"a", "", "c", ""}, 0},
      {"insert and delete characters", "\x1b[2J\x1b[1;1Habcdef\x1b[1;2H\x1b[2@\x1b[1;6H\x1b[P", {"a  bcef"}, 0},
  };
  for (const auto& c : cases) {
    Emulator e(10, 4, 100);
    e.Write(c.bytes, nullptr, nullptr);
    auto rows = Rows(e);
    // Only as many leading rows as a case lists are compared.
    rows.resize(c.screen.size());
    EXPECT_EQ(rows, c.screen) << c.name;
    EXPECT_EQ(e.ScrollbackLines(), c.scrollback) << c.name;
  }
}

TEST(Emulator, AlternateScreenLeavesThePrimaryAndItsScrollbackAlone) {
  Emulator emu(10, 3, 100);
  emu.Write("one\r\ntwo", nullptr, nullptr);
  // CSI ?1049h switches to the alternate screen; five lines on its three rows scroll but must save
  // nothing.
  emu.Write("\x1b[?1049h\x1b[Hfull\r\n1\r\n2\r\n3\r\n4", nullptr, nullptr);
  GridSnapshot g;
  emu.FillGrid(g, 0);
  EXPECT_TRUE(g.alt_screen);
  EXPECT_EQ(emu.ScreenText(), "2\n3\n4");
  EXPECT_EQ(emu.ScrollbackLines(), 0u);
  // Leaving the alternate screen restores the primary rows written before it.
  emu.Write("\x1b[?1049l", nullptr, nullptr);
  EXPECT_EQ(emu.ScreenText(), "one\ntwo");
  emu.FillGrid(g, 0);
  EXPECT_FALSE(g.alt_screen);
  EXPECT_EQ(g.at(0, 0).ch, U'o');  // rows of the alternate screen were not kept in the copy
}

TEST(Emulator, GridCopyTakesOnlyTheRowsThatChanged) {
  Emulator emu(20, 4);
  emu.Write("a\r\nb\r\nc", nullptr, nullptr);
  GridSnapshot g;
  emu.FillGrid(g, 0);
  // The first copy into an empty snapshot marks all four rows as changed; an immediate second copy
  // marks none.
  EXPECT_EQ(std::count(g.changed_rows.begin(), g.changed_rows.end(), true), 4);
  emu.FillGrid(g, 0);
  EXPECT_EQ(std::count(g.changed_rows.begin(), g.changed_rows.end(), true), 0);
  // Rewriting only row 2 (one-based) must mark only viewport row 1.
  emu.Write("\x1b[2;1Hbee", nullptr, nullptr);
  emu.FillGrid(g, 0);
  EXPECT_EQ(g.changed_rows, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(g.at(1, 2).ch, U'e');
  // Combining marks of rows left alone stay; those of a rewritten row go.
  emu.Write("\x1b[1;1He\u0301\x1b[3;1Ho\u0308", nullptr, nullptr);
  emu.FillGrid(g, 0);
  EXPECT_EQ(g.CharsAt(0, 0), U"e\u0301");
  emu.Write("\x1b[3;1Hx", nullptr, nullptr);
  emu.FillGrid(g, 0);
  EXPECT_EQ(g.CharsAt(0, 0), U"e\u0301");
  EXPECT_EQ(g.CharsAt(2, 0), U"x");
  // A scroll moves every row of the viewport.
  emu.Write("\x1b[4;1H\r\n", nullptr, nullptr);
  emu.FillGrid(g, 0);
  EXPECT_EQ(g.at(0, 0).ch, U'b');
  EXPECT_EQ(g.at(1, 0).ch, U'x');
}

TEST(Emulator, ResizeWrapsLinesAnewAndBack) {
  Emulator emu(20, 4, 100);
  // Twenty characters fill the row exactly, so "KLMNO" continues the same line on the next row as
  // a wrap, not a new line.
  emu.Write("0123456789abcdefghij", nullptr, nullptr);  // exactly a row: the next char wraps
  emu.Write("KLMNO\r\nnext\r\n$ ", nullptr, nullptr);
  ASSERT_EQ(Rows(emu), (std::vector<std::string>{"0123456789abcdefghij", "KLMNO", "next", "$"}));
  // At ten columns the 25-character line needs three rows; with "next" and "$" that makes five
  // rows on four, so "0123456789" goes to the scrollback.
  emu.Resize(10, 4);
  EXPECT_EQ(Rows(emu), (std::vector<std::string>{"abcdefghij", "KLMNO", "next", "$"}));
  EXPECT_EQ(emu.ScrollbackText(), "0123456789");
  emu.Resize(30, 4);  // wider again: the wrapped line is whole, pulled back from the scrollback
  EXPECT_EQ(Rows(emu), (std::vector<std::string>{"0123456789abcdefghijKLMNO", "next", "$", ""}));
  EXPECT_EQ(emu.ScrollbackLines(), 0u);
  // The cursor stays after the prompt.
  emu.Write("typed", nullptr, nullptr);
  // Row 2 is the prompt row, and "typed" follows "$ " on it.
  EXPECT_EQ(Rows(emu)[2], "$ typed");
  // A line ended by the program (CR LF at the edge) is not joined.
  Emulator ended(5, 3, 100);
  // The CR LF after "abcde" ends the line, so widening keeps "fg" on its own row.
  ended.Write("abcde\r\nfg", nullptr, nullptr);
  ended.Resize(10, 3);
  EXPECT_EQ(Rows(ended), (std::vector<std::string>{"abcde", "fg", ""}));
  // A wide character that no longer fits at a row's end starts the next row.
  Emulator wide(6, 3, 100);
  wide.Write("abc\u4e2d\u6587", nullptr, nullptr);
  // At four columns "abc" leaves one cell, too few for 中, which moves down with 文 after it.
  wide.Resize(4, 3);
  EXPECT_EQ(Rows(wide), (std::vector<std::string>{"abc", "\u4e2d\u6587", ""}));
  EXPECT_EQ(wide.CellAt(1, 1).width, 0);
}

TEST(Emulator, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Emulator emu(10, 2);
  // x lands on the second half of 中, blanking its first half; y lands on the first half of 文,
  // blanking its second half, so the row reads " xy".
  emu.Write("\u4e2d\u6587\x1b[1;2Hx\x1b[1;3Hy", nullptr, nullptr);
  EXPECT_EQ(emu.ScreenText(), " xy");
  EXPECT_EQ(emu.CellAt(0, 0).width, 1);
}

// Runs of plain text are put into the grid without libvterm's glyph path; a
// byte-at-a-time write never takes that path. Both must leave the same grid,
// cursor and scrollback, in every mode that changes what a printable byte does.
TEST(Emulator, TextRunsLeaveTheGridAsGlyphByGlyphDoes) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Twelve lines each in a different colour scroll into the scrollback on the five-row screen.
  std::string many;
  for (int i = 0; i < 12; ++i)
    many += "\x1b[3" + std::to_string(i % 8) + "mscrolled line " + std::to_string(i) + "\r\n";
  std::vector<Case> cases = {
      {"wraps", "plain text longer than the twenty columns wraps twice over\r\nnext"},
      {"colours", "\x1b[1;31mred bold text\x1b[0m normal \x1b[48;5;22mon green\x1b[49m"},
      {"edge", "01234567890123456789X\r\n0123456789012345678\r\n01234567890123456789\r\nend"},
      {"insert mode", "abcdefghijklmn\r\x1b[4hXYZWVUT\x1b[4l tail end"},
      {"insert among params", "abcdefghijklmn\r\x1b[20;4hXYZWVUT"},
      {"dec graphics", "\x1b(0lqqqqqqqqk\x1b(B plain text again"},
      {"shift out", "\x1b)0\x0elqqqqqqk\x0f after shift in"},
      {"single shift", "\x1b*0\x1bNqqqqqq more text"},
      {"locking shift", "\x1b*0\x1bnqqqqqq\x1b(B\x0fstill g2"},
      {"save and restore",
       "\x1b"
       "7\x1b(0\x1b"
       "8qqqqqqqq"},
      {"reset",
       "\x1b(0\x1b"
       "cqqqqqq plain"},
      {"wide overwritten", "中文中文中文中文\r abcdefgh"},
      {"wide at run end", "中文中文中文中文\rabcde"},
      {"combining after", "cafe\u0301 and more e\u0301\u0301 text"},
      {"title", "\x1b]0;a title with words\x07visible words here"},
      {"title by st", "\x1b]2;another title here\x1b\\visible"},
      {"protected", "\x1b[1\"qprotected cells\x1b[0\"q more\x1b[1G\x1b[?2K"},
      {"margins", "\x1b[?69h\x1b[5;15s\x1b[1;5Habcdefghijklmnopqrstu\x1b[?69l"},
      {"double width", "\x1b#6double width line text"},
      {"no autowrap", "\x1b[?7l0123456789012345678901234567890\x1b[?7h"},
      {"origin", "\x1b[2;4r\x1b[?6h\x1b[2;3Htext inside the region\x1b[?6l\x1b[r"},
      {"scrollback", many},
      {"broken utf-8",
       "\xe4\xb8"
       "abcdefg"},
      {"control in escape", "\x1b\rXYZWVUTS"},
      {"control in csi", "\x1b[1\r;5Habcdefgh"},
  };
  // Lines ended by CR LF on the last row scroll in batches.
  std::string numbers = "\x1b[5;1H";
  // Every sixth number adds an extra blank line, so the batches of lines vary in length.
  for (int i = 1; i <= 23; ++i) numbers += std::to_string(i * 37) + (i % 6 == 0 ? "\r\n\r\n" : "\r\n");
  // Lines first scroll inside rows 2-4, then the region is reset and more lines scroll the whole
  // screen.
  std::string region = "\x1b[2;4r\x1b[4;1H";
  for (int i = 0; i < 7; ++i) region += "in region " + std::to_string(i) + "\r\n";
  region += "\x1b[r\x1b[5;1H";
  for (int i = 0; i < 7; ++i) region += "whole " + std::to_string(i) + "\r\n";
  const std::vector<Case> lines = {
      {"line batches", numbers},
      {"lines on a coloured pen", "\x1b[5;1H\x1b[1;33;44m" + numbers.substr(6) + "\x1b[0mafter"},
      {"lines at and past the width",
       "\x1b[5;1H0123456789012345678\r\n01234567890123456789\r\n012345678901234567890123\r\nshort\r\n"},
      {"a wrapped line runs into the batch", "\x1b[4;1H0123456789012345678901234\r\nnext\r\nand next\r\n"},
      {"overwrites the last row", "\x1b[5;1Hlong old text on it\rnew\r\nline\r\n"},
      {"regions", region},
      {"region below the cursor", "\x1b[1;3r\x1b[5;1Hone\r\ntwo\r\nthree\r\n\x1b[r"},
      {"region of the whole screen", "\x1b[1;5r\x1b[5;1Hone\r\ntwo\r\nthree\r\n"},
      {"a full row does not wrap into the next",
       "\x1b[5;1Hx\r\n0123456789012345678\r\nshort\r\n0123456789012345678\r\n"},
      {"double height bottom", "\x1b[5;1H\x1b#3tall\r\nnext line\r\nmore\r\n"},
      {"double width last row", "\x1b[5;1H\x1b#6\x1b[4;1H\r\nwide text past half\r\nmore\r\n"},
      {"alternate screen", "\x1b[?1049h\x1b[5;1H" + numbers.substr(6) + "\x1b[?1049l"},
      {"insert mode lines", "\x1b[5;1Habcdefgh\r\x1b[4hone\r\ntwo\r\n\x1b[4l"},
      {"combining after the lines", "\x1b[5;1Hone\r\ntwo\r\n\u0301x"},
  };
  cases.insert(cases.end(), lines.begin(), lines.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both emulators are 20 by 5 with 50 saved lines, and each case gets a fresh pair.
    Emulator whole(20, 5, 50), bytes(20, 5, 50);
    whole.Write(c.bytes, nullptr, nullptr);
    // One byte per Write never gives the emulator a run of text to place at once.
    for (char b : c.bytes) bytes.Write(std::string_view(&b, 1), nullptr, nullptr);
    auto same = [&] {
      EXPECT_EQ(whole.AllLines(), bytes.AllLines());
      // An offset of 50 is cut to however many lines were saved, so both the viewport and the
      // oldest saved rows are compared.
      for (int offset : {0, 50}) {
        GridSnapshot a, b;
        whole.FillGrid(a, offset);
        bytes.FillGrid(b, offset);
        EXPECT_EQ(a.cells, b.cells);
        EXPECT_EQ(a.combining, b.combining);
        EXPECT_EQ(a.cursor, b.cursor);
      }
    };
    same();
    // What the rows remember of wrapping shows in a reflow.
    whole.Resize(13, 5);
    bytes.Resize(13, 5);
    same();
  }
}

TEST(Emulator, DirFromFileURL) {
  struct Case {
    std::string url, dir;
  } cases[] = {
      {"file://h/tmp/x", "/tmp/x"}, {"file:///tmp/a%20b", "/tmp/a b"}, {"file://h", ""},
      {"http://h/tmp", ""},         {"file:///bad%zz", "/bad%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirFromFileURL(c.url), c.dir) << c.url;
}

}  // namespace
}  // namespace kolu::terminal
