#include "editor/lsp/uri.h"

#include <gtest/gtest.h>

namespace kolu::editor::lsp {
namespace {

// "a", "é" (2 bytes), "😀" (4 bytes, two UTF-16 units), "b", then a second line.
const std::string kText =
    "a\xC3\xA9\xF0\x9F\x98\x80"
    "b\nxy\r\nz";

TEST(PositionTest, UTF16ColumnsAndByteOffsets) {
  struct Case {
    int line, character;
    size_t offset;
  } cases[] = {
      {0, 0, 0},   {0, 1, 1},  {0, 2, 3},   {0, 3, 7},  // between the halves of the pair: after it
      {0, 4, 7},   {0, 5, 8},  {0, 100, 8},             // past the end of the line: its line feed
      {1, 0, 9},   {1, 2, 11}, {1, 3, 12},              // a carriage return counts as a character
      {2, 1, 14},  {9, 0, 14},                          // past the last line: the text's length
      {-3, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTF16Offset(kText, c.line, c.character), c.offset) << c.line << ":" << c.character;
  }
  struct Back {
    size_t offset;
    Position pos;
  } backs[] = {{0, {0, 0}}, {3, {0, 2}}, {7, {0, 4}}, {8, {0, 5}}, {9, {1, 0}}, {14, {2, 1}}, {99, {2, 1}}};
  for (const auto& b : backs) EXPECT_EQ(OffsetToPosition(kText, b.offset), b.pos) << b.offset;
}

TEST(PositionTest, InvalidBytesCountOneUnitEach) {
  const std::string text = "\xFF\xC3x";  // a stray byte, a cut sequence, then x
  EXPECT_EQ(UTF16Offset(text, 0, 2), 2u);
  EXPECT_EQ(OffsetToPosition(text, 3), (Position{0, 3}));
}

TEST(URITest, PathsSurviveTheRoundTripByteForByte) {
  const char* paths[] = {
      "/work/a.cpp", "/work/a b/c%20d.txt", "/w/#x?y.py", "/w/back\\slash.ts", "/w/\xE4\xB8\xAD\xE6\x96\x87.cpp",
      "/w/+plus.py"};
  for (const char* p : paths) {
    const std::string uri = PathToURI(p);
    EXPECT_TRUE(uri.starts_with("file:///")) << uri;
    EXPECT_EQ(uri.find(' '), std::string::npos) << uri;
    EXPECT_EQ(URIToPath(uri), p) << uri;
  }
  EXPECT_EQ(PathToURI("/work/a b.txt"), "file:///work/a%20b.txt");
  EXPECT_EQ(PathToURI(""), "file:///");
}

TEST(URITest, DecodingOfWhatServersSend) {
  struct Case {
    const char* uri;
    const char* path;
  } cases[] = {
      {"file:///home/u/a%20b.cpp", "/home/u/a b.cpp"},
      {"  file:///x/y.py \n", "/x/y.py"},
      {"file:///x/a+b", "/x/a+b"},
      {"file:///x/%E4%B8%AD.ts", "/x/\xE4\xB8\xAD.ts"},
      {"file:///x/bad%2", "/x/bad%2"},  // malformed escape: left as it is
      {"file:///x/bad%zz", "/x/bad%zz"},
      {"/plain/path", "/plain/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(URIToPath(c.uri), c.path) << c.uri;
}

TEST(DiagnosticsTest, ByteRangesAndLevels) {
  std::vector<Diagnostic> diags = {
      {"u", "m1", 1, "s", 0, 2, 0, 4},  // the emoji
      {"u", "m2", 2, "s", 1, 0, 1, 2}, {"u", "m3", 3, "", 2, 0, 2, 1},
      {"u", "m4", 4, "", 0, 0, 0, 0},  {"u", "m0", 0, "", 0, 2, 0, 1},  // an end before its start is held at the start
  };
  auto out = ToEditorDiagnostics(kText, diags);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].Start, 3u);
  EXPECT_EQ(out[0].End, 7u);
  EXPECT_EQ(out[1].Start, 9u);
  EXPECT_EQ(out[1].End, 11u);
  int levels[] = {0, 1, 2, 3, 0};
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].Level, levels[i]) << i;
  EXPECT_EQ(out[4].Start, out[4].End);
  EXPECT_EQ(out[0].Message, "m1");
  EXPECT_EQ(out[0].Source, "s");
}

}  // namespace
}  // namespace kolu::editor::lsp
