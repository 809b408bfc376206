/*
 * Tests the URI encoding and the fallback route of RevealInFileManager. The opener is a shell
 * script that writes each argument it receives on its own line to a log file, so the test sees the
 * exact argv passed.
 */
#include "platform/desktop/reveal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace kolu::desktop {
namespace {

TEST(Reveal, FileURIEncodesEverythingButPathCharacters) {
  EXPECT_EQ(FileURI("/home/u/my project/a#b%c"), "file:///home/u/my%20project/a%23b%25c");
  // The one character is three bytes in UTF-8, and each byte is encoded separately.
  EXPECT_EQ(FileURI("/tmp/中"), "file:///tmp/%E4%B8%AD");
}

TEST(Reveal, WithoutAFileManagerOpensTheFolderOrTheFilesFolderWithXdgOpen) {
  testutil::TempDir dir("kolu-reveal");
  // The folder name holds a space, a semicolon and a command, so any shell parsing of the argument
  // would split it or run it.
  std::string folder = dir.Join("a folder; rm -rf x");
  std::filesystem::create_directories(folder);
  std::string log = dir.Join("argv");
  std::string opener =
      dir.Write("xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  RevealOptions o;
  // A socket path that does not exist makes the bus connection fail, which forces the xdg-open
  // route.
  o.bus_address = "unix:path=" + dir.Join("no-bus");  // no bus, so no file manager
  o.xdg_open = opener;
  auto how = RevealInFileManager(folder, o);
  ASSERT_TRUE(how.has_value()) << how.error().Message();
  EXPECT_EQ(*how, "xdg-open");
  std::ifstream in(log);
  std::string line, all;
  while (std::getline(in, line)) all += line + "|";
  EXPECT_EQ(all, folder + "|");  // one argument, handed over unchanged

  // A file tab's path: xdg-open cannot select a file, so it opens the file's folder.
  std::string file = dir.Write("a folder; rm -rf x/notes.txt", "x\n");
  how = RevealInFileManager(file, o);
  ASSERT_TRUE(how.has_value()) << how.error().Message();
  std::ifstream again(log);
  all.clear();
  while (std::getline(again, line)) all += line + "|";
  EXPECT_EQ(all, folder + "|");

  // Both a relative path and a missing path fail before the opener runs.
  EXPECT_FALSE(RevealInFileManager("relative/path", o).has_value());
  EXPECT_FALSE(RevealInFileManager(dir.Join("missing"), o).has_value());
}

}  // namespace
}  // namespace kolu::desktop
