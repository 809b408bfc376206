/*
 * Checks WordAt at word edges, next to a two-byte UTF-8 character, at line and text ends and on
 * negative positions, and ProblemItemsOf's 1-based positions, severity names, URI decoding and
 * fall-back to the reported path.
 */
#include "app/editor/language_features.h"

#include <gtest/gtest.h>

namespace kolu::app {
namespace {

TEST(WordAtTest, IdentifierAroundAPosition) {
  const std::string text = "int count_2 = 0;\n  b\xC3\xA9ta  x\nend";
  struct Case {
    int line, character;
    const char* word;
  } cases[] = {
      {0, 4, "count_2"},                // right before the word
      {0, 11, "count_2"},               // right after it
      {0, 7, "count_2"},                // inside
      {1, 0, ""},                       // between two blanks
      {1, 3, "b"},                      // a letter outside ASCII ends a word
      {1, 4, "ta"},       {1, 8, "x"},  // at the end of a line, after a word
      {2, 3, "end"},                    // at the end of the text
      {-1, 0, ""},        {0, -2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WordAt(text, c.line, c.character), c.word) << c.line << ":" << c.character;
  EXPECT_EQ(WordAt("", 0, 0), "");
}

TEST(ProblemItemsTest, PositionsSeveritiesAndPaths) {
  // After URI, message, severity and source come the 0-based start line and start character, then
  // the end.
  std::vector<editor::lsp::Diagnostic> diags = {
      {"file:///w/a%20b.cpp", "e", 1, "clang", 0, 0, 0, 1},
      {"", "w", 2, "", -4, -1, 0, 0},
      {"", "i", 3, "", 9, 4, 9, 5},
      {"", "h", 4, "", 0, 0, 0, 0},
      {"", "odd", 7, "", 0, 0, 0, 0},
      {"file:///w/bad\nname", "falls back to the reported path", 1, "", 0, 0, 0, 0},
  };
  // The reported path is padded on both sides; rows without a URI get it trimmed.
  auto items = ProblemItemsOf("  /w/reported.cpp ", diags);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].Path, "/w/a b.cpp");
  EXPECT_EQ(items[0].Line, 1);
  EXPECT_EQ(items[0].Column, 1);
  EXPECT_EQ(items[0].Severity, "error");
  EXPECT_EQ(items[0].Source, "clang");
  EXPECT_EQ(items[1].Path, "/w/reported.cpp");
  EXPECT_EQ(items[1].Line, 1);
  EXPECT_EQ(items[1].Column, 1);
  EXPECT_EQ(items[1].Severity, "warning");
  EXPECT_EQ(items[2].Line, 10);
  EXPECT_EQ(items[2].Column, 5);
  EXPECT_EQ(items[2].Severity, "info");
  EXPECT_EQ(items[3].Severity, "hint");
  EXPECT_EQ(items[4].Severity, "info");
  // The last URI decodes to a path holding a newline, which is invalid, so the reported path is
  // used.
  EXPECT_EQ(items[5].Path, "/w/reported.cpp");
  EXPECT_TRUE(ProblemItemsOf("/w/x\n", {diags[1]}).size() == 1);  // trailing blanks are trimmed
  // The newline sits inside the path, so trimming leaves it and the control character drops the
  // row.
  EXPECT_TRUE(ProblemItemsOf("/w/x\ny", {diags[1]}).empty());
  EXPECT_FALSE(ValidDiagnosticPath("  "));
  EXPECT_FALSE(ValidDiagnosticPath("a\x7f"));
  // Bytes above 127 pass; only bytes below 32 and 127 itself are refused.
  EXPECT_TRUE(ValidDiagnosticPath("/w/\xE4\xB8\xAD.cpp"));
}

}  // namespace
}  // namespace kolu::app
