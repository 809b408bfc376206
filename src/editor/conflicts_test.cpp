/*
 * Table-driven checks of conflict parsing and resolution. Each case gives a text, the number of
 * blocks expected, the first block's labels and its three resolutions. A second test checks exact
 * byte and line positions, and shows that resolving one block renumbers the rest.
 */
#include "editor/conflicts.h"

#include <gtest/gtest.h>

namespace kolu::editor {
namespace {

// A name, the input text, the block count, and the first block's expected labels and resolutions;
// unused fields are empty for cases with no blocks.
struct Case {
  const char* name;
  std::string text;
  int hunks;
  // Expected labels of the first hunk (ours, theirs, base) and the three resolutions of hunk 0.
  const char* ours_label;
  const char* theirs_label;
  const char* base_label;
  std::string current, incoming, both;
};

TEST(ConflictsTest, ParsesAndResolvesEveryShapeOfConflict) {
  // The second block has no labels. Resolving block 0 must leave it untouched in all three
  // results.
  const std::string two = "a\n<<<<<<< HEAD\nmine\n=======\ntheirs\n>>>>>>> feature\nb\n<<<<<<<\nx\n=======\ny\n>>>>>>>\n";
  // The cases cover diff3 bases, CRLF endings, markers quoted inside code and a restarted block.
  // They also cover markers with extra characters, a tab before a label, a closing marker on the
  // current side, an unfinished block and a final line with no ending.
  const Case cases[] = {
      {"labels", two, 2, "HEAD", "feature", "", "a\nmine\nb\n<<<<<<<\nx\n=======\ny\n>>>>>>>\n",
       "a\ntheirs\nb\n<<<<<<<\nx\n=======\ny\n>>>>>>>\n", "a\nmine\ntheirs\nb\n<<<<<<<\nx\n=======\ny\n>>>>>>>\n"},
      {"diff3 base is never kept", "<<<<<<< ours\no\n||||||| base\nb1\nb2\n=======\nt\n>>>>>>> theirs\n", 1, "ours",
       "theirs", "base", "o\n", "t\n", "o\nt\n"},
      {"CRLF stays CRLF", "x\r\n<<<<<<< A\r\n1\r\n=======\r\n2\r\n>>>>>>> B\r\ny\r\n", 1, "A", "B", "",
       "x\r\n1\r\ny\r\n", "x\r\n2\r\ny\r\n", "x\r\n1\r\n2\r\ny\r\n"},
      {"a marker inside a string is text", "s = \"<<<<<<< HEAD\";\nt = \"=======\";\n", 0, "", "", "", "", "", ""},
      {"an opening marker inside a hunk restarts it", "<<<<<<< old\nlost\n<<<<<<< new\nn\n=======\nm\n>>>>>>> end\n", 1,
       "new", "end", "", "<<<<<<< old\nlost\nn\n", "<<<<<<< old\nlost\nm\n", "<<<<<<< old\nlost\nn\nm\n"},
      {"eight angle brackets or a letter after the marker are no marker",
       "<<<<<<<<\nx\n=======\ny\n>>>>>>>\n<<<<<<<HEAD\n", 0, "", "", "", "", "", ""},
      {"a tab before the label, blanks around the separator",
       "<<<<<<<\tmine \n1\n  =======  \n2\n=======\n>>>>>>> t\n", 1, "mine ", "t", "", "1\n", "2\n=======\n",
       "1\n2\n=======\n"},
      {"a closing marker before the separator is current content and the hunk stays open",
       "<<<<<<< a\n>>>>>>> early\n=======\nz\n>>>>>>> b\n", 1, "a", "b", "", ">>>>>>> early\n", "z\n",
       ">>>>>>> early\nz\n"},
      {"an unfinished hunk is not reported", "<<<<<<< a\n1\n=======\n2\n", 0, "", "", "", "", "", ""},
      {"a last closing marker without a line ending", "<<<<<<< a\n1\n=======\n2\n>>>>>>> b", 1, "a", "b", "", "1\n",
       "2\n", "1\n2\n"},
  };
  for (const Case& c : cases) {
    const std::vector<ConflictHunk> hunks = ParseConflicts(c.text);
    ASSERT_EQ(static_cast<int>(hunks.size()), c.hunks) << c.name;
    // With no blocks, resolving index 0 returns the text unchanged and false.
    if (c.hunks == 0) {
      EXPECT_EQ(ResolveConflict(c.text, 0, 0), std::make_pair(c.text, false)) << c.name;
      continue;
    }
    for (size_t i = 0; i < hunks.size(); ++i) EXPECT_EQ(hunks[i].Index, static_cast<int>(i)) << c.name;
    EXPECT_EQ(hunks[0].OursLabel, c.ours_label) << c.name;
    EXPECT_EQ(hunks[0].TheirsLabel, c.theirs_label) << c.name;
    EXPECT_EQ(hunks[0].BaseLabel, c.base_label) << c.name;
    // Every base marker in these cases has a label, so an expected non-empty base label stands for
    // HasBase.
    EXPECT_EQ(hunks[0].HasBase, std::string(c.base_label) != "") << c.name;
    EXPECT_EQ(ResolveConflict(c.text, 0, 0).first, c.current) << c.name;
    EXPECT_EQ(ResolveConflict(c.text, 0, 1).first, c.incoming) << c.name;
    EXPECT_EQ(ResolveConflict(c.text, 0, 2).first, c.both) << c.name;
    // Choice 7 is not a known choice, so it resolves like 0.
    EXPECT_EQ(ResolveConflict(c.text, 0, 7).first, c.current) << c.name << ": unknown choices take the current side";
    EXPECT_FALSE(ResolveConflict(c.text, -1, 0).second) << c.name;
    // An index equal to the count is one past the last block.
    EXPECT_FALSE(ResolveConflict(c.text, c.hunks, 0).second) << c.name;
  }
}

TEST(ConflictsTest, PositionsCutExactlyTheMarkerBlockAndTheRestRenumbers) {
  const std::string text = "a\n<<<<<<< HEAD\nmine\n=======\ntheirs\n>>>>>>> f\nb\n<<<<<<< 2\nx\n=======\ny\n>>>>>>> 2\n";
  const auto hunks = ParseConflicts(text);
  ASSERT_EQ(hunks.size(), 2u);
  EXPECT_EQ(hunks[0].StartLine, 2);
  EXPECT_EQ(hunks[0].EndLine, 6);
  EXPECT_EQ(text.substr(0, hunks[0].Start) + text.substr(hunks[0].End),
            "a\nb\n<<<<<<< 2\nx\n=======\ny\n>>>>>>> 2\n");
  // Block 1 is resolved first with the incoming side, which leaves "y\n". Parsing again finds one
  // block, now with index 0. Resolving it with both sides gives the text with no markers left.
  const auto [once, ok] = ResolveConflict(text, 1, 1);
  ASSERT_TRUE(ok);
  const auto left = ParseConflicts(once);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Index, 0);
  EXPECT_EQ(left[0].OursLabel, "HEAD");
  EXPECT_EQ(ResolveConflict(once, 0, 2).first, "a\nmine\ntheirs\nb\ny\n");
}

}  // namespace
}  // namespace kolu::editor
