/*
 * Tests replacement: a table of literal and regex forms covering reference expansion, empty
 * matches, anchors and whole words, and large inputs that must finish in a single pass. It also
 * checks Replace All over a temporary tree, with ForceFallback sending the search straight to the
 * built-in scanner.
 */
#include "explorer/replace.h"

#include <gtest/gtest.h>

#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

using testing::TempTree;

TEST(ReplaceFileText, LiteralAndRegexForms) {
  struct Case {
    const char* name;
    std::string text, query, replacement;
    bool match_case, regex, word;
    std::string want;
  };
  // Literal mode inserts the replacement as written, so "$1$$" is copied unchanged. In "name runs
  // on", "$1x" names a group "1x" that does not exist, so "ab" is replaced by nothing. In "bad
  // reference", "$}" has no name, so its '$' stays as text.
  const Case cases[] = {
      {"exact", "foo food foo", "foo", "bar", true, false, false, "bar bard bar"},
      {"exact word", "foo food foo", "foo", "bar", true, false, true, "bar food bar"},
      {"no case", "foo FOO fOo", "Foo", "x", false, false, false, "x x x"},
      {"literal dollar", "a b", "a", "$1$$", true, false, false, "$1$$ b"},
      {"groups swap", "k=v, a=b", R"((\w+)=(\w+))", "$2 $1", true, true, false, "v k, b a"},
      {"braces", "ab", "(a)(b)", "${1}x$2", true, true, false, "axb"},
      {"name runs on", "abc", "(a)(b)", "$1x", true, true, false, "c"},
      {"double dollar", "ab", "a", "$$", true, true, false, "$b"},
      {"bad reference", "ab", "a", "$}", true, true, false, "$}b"},
      {"named group", "ab", "(?P<first>a)b", "<$first>", true, true, false, "<a>"},
      {"caret whole text", "ab\nab\n", "^a", "X", true, true, false, "Xb\nab\n"},
      {"empty matches", "abc", "x*", "-", true, true, false, "-a-b-c-"},
      {"regex word", "cat concat cat", "cat", "dog", true, true, true, "dog concat dog"},
      {"regex no case", "Cat", "cat", "dog", false, true, false, "dog"},
      {"bad regex", "(x", "(", "y", true, true, false, "(x"},
      {"non-ascii no case", "ÄBC äbc", "äbc", "z", false, false, false, "z z"},
      // Each search restarts on the rest: the previous match's last character is not seen.
      {"word restart", "-x-x", "-x", "y", false, false, true, "yy"},
      {"word needs boundaries", "foofoo", "foo", "x", false, false, true, "foofoo"},
  };
  // Each case builds fresh options, so a flag from one case cannot leak into the next.
  for (const Case& c : cases) {
    SearchOptions opts;
    opts.Query = c.query;
    opts.MatchCase = c.match_case;
    opts.UseRegex = c.regex;
    opts.WholeWord = c.word;
    EXPECT_EQ(ReplaceFileText(c.text, c.replacement, opts), c.want) << c.name;
  }
}

// Large texts with a match every few bytes: every form is one pass (a search
// restarted on the rest of the text each time would take minutes here).
TEST(ReplaceFileText, ManyMatchesInOnePass) {
  struct Case {
    const char* name;
    std::string unit, query, replacement;
    bool match_case, regex, word;
    std::string want_unit;
  };
  const Case cases[] = {
      {"no case", "aB ", "Ab", "x", false, false, false, "x "},
      {"no case, not ascii", "äB ", "ÄB", "x", false, false, false, "x "},
      {"exact word", "ab ab_ ", "ab", "x", true, false, true, "x ab_ "},
      {"no case word", "Ab ab_ ", "ab", "x", false, false, true, "x ab_ "},
      {"regex no case", "aB ", "a.", "x", false, true, false, "x "},
  };
  // 500,000 copies of a unit of three to seven bytes give texts of several megabytes.
  constexpr int kRepeats = 500'000;
  for (const Case& c : cases) {
    std::string text, want;
    for (int i = 0; i < kRepeats; ++i) {
      text += c.unit;
      want += c.want_unit;
    }
    SearchOptions opts;
    opts.Query = c.query;
    opts.MatchCase = c.match_case;
    opts.UseRegex = c.regex;
    opts.WholeWord = c.word;
    // EXPECT_TRUE on == reports only the case name on failure, not the multi-megabyte strings.
    EXPECT_TRUE(ReplaceFileText(text, c.replacement, opts) == want) << c.name;
  }
}

// same.txt holds no hit, so it is neither rewritten nor listed; b/c.txt is listed even though its
// match sits inside a word.
TEST(ReplaceWorkspace, RewritesEveryMatchOfTheHitFiles) {
  TempTree t;
  t.Write("a.txt", "foo\nfoo foo\n");
  t.Write("b/c.txt", "xfoo\n");
  t.Write("same.txt", "nothing\n");
  SearchOptions opts;
  opts.Root = t.Root();
  opts.Query = "foo";
  opts.MatchCase = true;
  opts.ForceFallback = true;
  auto changed = ReplaceWorkspace(opts, "bar");
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(*changed, (std::vector<std::string>{t.Path("a.txt"), t.Path("b/c.txt")}));
  EXPECT_EQ(t.Read("a.txt"), "bar\nbar bar\n");
  EXPECT_EQ(t.Read("b/c.txt"), "xbar\n");

  // Replacement equal to the query: nothing written, nothing listed.
  opts.Query = "bar";
  // With the replacement equal to the query, every file's text stays the same, so no edit is made.
  changed = ReplaceWorkspace(opts, "bar");
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->empty());

  // A query of spaces trims to empty, and nothing is searched.
  opts.Query = "  ";
  changed = ReplaceWorkspace(opts, "zzz");
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->empty());
}

TEST(ReplaceWorkspace, OnlyFilesOfTheFirstHitsAreTouched) {
  TempTree t;
  std::string big;
  // 250 hits in a.txt, which comes first in the walk, take up the default hit cap, so b.txt's hit
  // is never reached.
  for (int i = 0; i < 250; ++i) big += "hit\n";
  t.Write("a.txt", big);
  t.Write("b.txt", "hit\n");
  SearchOptions opts;
  opts.Root = t.Root();
  opts.Query = "hit";
  opts.ForceFallback = true;
  auto changed = ReplaceWorkspace(opts, "x");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->size(), 1u);
  // Every match in a.txt is replaced, including those beyond the hits the search returned.
  EXPECT_EQ(t.Read("a.txt").find("hit"), std::string::npos);
  EXPECT_EQ(t.Read("b.txt"), "hit\n");
}

}  // namespace
}  // namespace kolu::explorer
