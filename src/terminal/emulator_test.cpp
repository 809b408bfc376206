#include "terminal/emulator.h"

#include <gtest/gtest.h>

namespace kolu::terminal {
namespace {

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

TEST(Emulator, LinesScrollIntoACappedScrollback) {
  Emulator emu(40, 3, /*scrollback_lines=*/5);
  for (int i = 0; i < 12; ++i) emu.Write("line " + std::to_string(i) + "\r\n", nullptr, nullptr);
  // Twelve lines and the cursor's empty line: ten scrolled off, five kept.
  EXPECT_EQ(emu.ScrollbackLines(), 5u);
  EXPECT_EQ(emu.ScrollbackText(), "line 5\nline 6\nline 7\nline 8\nline 9");
  EXPECT_EQ(emu.ScreenText(), "line 10\nline 11");
  emu.Write("\x1b[3J", nullptr, nullptr);
  EXPECT_EQ(emu.ScrollbackLines(), 0u);
  EXPECT_EQ(emu.ScreenText(), "line 10\nline 11");
}

TEST(Emulator, ReportsTitleFolderBellAndNotifications) {
  Emulator emu(80, 5);
  EmulatorEvents ev;
  std::string long_dir = "/home/user/" + std::string(200, 'x') + "/a b";
  emu.Write("\x1b]2;my title\x07"
            "\x1b]7;file://host" + std::string("/home/user/") + std::string(200, 'x') + "/a%20b\x1b\\"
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
  EXPECT_EQ(ev.signals, (std::vector<Signal>{{true, "", ""}, {true, "", ""}, {false, "", "build done"},
                                             {false, "Deploy", "finished ok"}}));
  EXPECT_EQ(ev.prompt_marks, 1);
  EXPECT_EQ(emu.ScreenText(), "");
}

TEST(Emulator, RepliesToQueriesOnlyWhenAsked) {
  Emulator emu(80, 24);
  std::string replies;
  emu.Write("ab\x1b[6n", nullptr, &replies);
  EXPECT_EQ(replies, "\x1b[1;3R");
  EmulatorEvents ev;
  emu.Write("\x1b[6n\x07", &ev, nullptr);  // dropped, no crash
  EXPECT_EQ(ev.bells(), 1);
}

TEST(Emulator, ResizeChangesTheGrid) {
  Emulator emu(10, 2);
  emu.Resize(30, 6);
  EXPECT_EQ(emu.cols(), 30);
  EXPECT_EQ(emu.rows(), 6);
  emu.Write(std::string(25, 'a'), nullptr, nullptr);
  EXPECT_EQ(emu.ScreenText(), std::string(25, 'a'));
  emu.Resize(0, 5);  // ignored
  EXPECT_EQ(emu.cols(), 30);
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
