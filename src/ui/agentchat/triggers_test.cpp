/*
 * Table-driven tests for the composer trigger functions and for the slash and mention suggestion
 * filters. Each trigger case gives a text, a byte caret and the expected ComposerTrigger, compared
 * whole through its defaulted operator==. The suggestion tests map results to command or path
 * strings, so a case states its expected order as a plain list.
 */
#include "ui/agentchat/triggers.h"

#include <gtest/gtest.h>

#include "ui/agentchat/suggestions.h"

namespace kolu::ui::agentchat {
namespace {}  // namespace

// Kept outside the anonymous namespace, in ComposerTrigger's own namespace, so gtest finds it by
// argument-dependent lookup and prints failed expectations field by field.
void PrintTo(const ComposerTrigger& t, std::ostream* os) {
  *os << "{" << t.Kind << ", \"" << t.Query << "\", " << t.Start << ", " << t.End << "}";
}

namespace {

struct TriggerCase {
  const char* name;
  std::string text;
  // Any negative caret except -5 is replaced by the text's length in the loop below. -5 is passed
  // through unchanged to test clamping.
  int64_t caret;  // bytes; -1 = end of text
  ComposerTrigger want;
};

// Byte offsets in these cases count UTF-8 bytes. For example, in "好。@文件" each Han character and
// the full stop take 3 bytes, so "@" sits at 6 and the word ends at 6+1+6=13. In "/提交" caret 3
// falls inside "提" (bytes 1..3), moves back to 1, and gives an empty query.
TEST(ComposerTriggerTest, TriggerAtTheCaret) {
  const std::string word = "src/main.go";
  const std::vector<TriggerCase> cases = {
      {"mention at the very start, empty query", "@", 1, {"mention", "", 0, 1}},
      {"mention word to the end", "see @" + word, -1, {"mention", word, 4, 5 + static_cast<int64_t>(word.size())}},
      {"caret inside the mention word keeps the range", "see @" + word, 8, {"mention", "src", 4, 16}},
      {"e-mail address", "mail me@example.com", -1, {}},
      {"after a digit", "x 3@a", -1, {}},
      {"after a dot", "a.@b", -1, {}},
      {"after a plus", "a+@b", -1, {}},
      {"after an opening parenthesis", "(@a", -1, {"mention", "a", 1, 3}},
      {"after a Chinese letter", "看@文件", -1, {}},
      {"after a Chinese full stop", "好。@文件", -1, {"mention", "文件", 6, 13}},
      {"Chinese query", "看 @文件 ", 11, {"mention", "文件", 4, 11}},
      {"blank between the word and the caret", "@abc def", -1, {}},
      {"ideographic space ends the word", "@ab\u3000cd", 3, {"mention", "ab", 0, 3}},
      {"slash word at the end", "/commit", -1, {"slash", "commit", 0, 7}},
      {"slash with the caret at 0", "/commit", 0, {"slash", "", 0, 7}},
      {"slash with the caret at 1", "/commit", 1, {"slash", "", 0, 7}},
      {"caret after a later word", "/commit now", -1, {}},
      {"slash caret before the blank", "/commit now", 7, {"slash", "commit", 0, 7}},
      {"slash not at the start", "a /commit", -1, {}},
      {"mention wins over slash", "/review @sr", -1, {"mention", "sr", 8, 11}},
      {"slash falls back when the mention is left", "/review @src x", 4, {"slash", "rev", 0, 7}},
      {"caret inside a multi-byte character moves back", "/提交", 3, {"slash", "", 0, 7}},
      {"caret beyond the text is clamped", "@a", 99, {"mention", "a", 0, 2}},
      {"negative caret is clamped", "/x", -5, {"slash", "", 0, 2}},
      {"mention on the caret's line of a longer draft", "first line\nsee @ma", -1, {"mention", "ma", 15, 18}},
      {"mention at the start of a later line", "a\n@ma", -1, {"mention", "ma", 2, 5}},
      {"a mention on an earlier line is left", "@ma\nplain", -1, {}},
      {"caret right after the line break", "@ma\n", -1, {}},
      {"caret on the mention's line, text after it", "x @ma\nmore", 5, {"mention", "ma", 2, 5}},
  };
  for (const auto& c : cases) {
    // Maps the end-of-text marker to the real length, but lets -5 reach ParseComposerTriggerAt as
    // it is.
    int64_t caret = c.caret < 0 && c.caret != -5 ? static_cast<int64_t>(c.text.size()) : c.caret;
    EXPECT_EQ(ParseComposerTriggerAt(c.text, caret), c.want) << c.name;
  }
  // ParseComposerTrigger must match ParseComposerTriggerAt with the caret at the text's length:
  // "fix @ma" gives "@" at 4 and end 7.
  EXPECT_EQ(ParseComposerTrigger("fix @ma"), (ComposerTrigger{"mention", "ma", 4, 7}));
}

TEST(ComposerTriggerTest, ByteOffsetCountsCodePoints) {
  // The code points start at bytes 0, 1, 3 and 6. So counts 1..3 map to 1, 3 and 6, and a count
  // past the end returns the length 7.
  const std::string text = "aé文b";  // 1 + 2 + 3 + 1 bytes
  EXPECT_EQ(ByteOffset(text, 0), 0);
  EXPECT_EQ(ByteOffset(text, -3), 0);
  EXPECT_EQ(ByteOffset(text, 1), 1);
  EXPECT_EQ(ByteOffset(text, 2), 3);
  EXPECT_EQ(ByteOffset(text, 3), 6);
  EXPECT_EQ(ByteOffset(text, 40), 7);
  EXPECT_EQ(CodePointIndex(text, 6), 3);
  // Byte offset 99 is clamped to 7, so all four code points are counted.
  EXPECT_EQ(CodePointIndex(text, 99), 4);
}

TEST(ComposerTriggerTest, ApplyTriggerReplacesTheWholeWord) {
  // The part of the word after the caret goes too.
  ComposerTrigger t = ParseComposerTriggerAt("see @src/ma and", 8);
  // The trigger covers bytes 4..11 ("@src/ma"). The replacement's own trailing space plus the
  // original " and" leave two spaces.
  EXPECT_EQ(ApplyTrigger("see @src/ma and", t, "@src/main.go "), "see @src/main.go  and");
  // End 3 stops before the "\n", which is kept after the replacement and then dropped as a
  // trailing line feed.
  EXPECT_EQ(ApplyTrigger("/co\n", ComposerTrigger{"slash", "co", 0, 3}, "/commit "), "/commit ");
  // A range that does not fit leaves the text, bar its trailing line feeds.
  EXPECT_EQ(ApplyTrigger("abc\n\n", ComposerTrigger{"mention", "", 1, 40}, "x"), "abc");
  // A negative Start fails the range check as well, so the text is returned as given.
  EXPECT_EQ(ApplyTrigger("abc", ComposerTrigger{"mention", "", -1, 2}, "x"), "abc");
}

// Helper that reduces options to their command strings, so an expected order can be written as a
// list.
std::vector<std::string> Commands(const std::vector<SlashOption>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) out.push_back(o.Command);
  return out;
}

std::vector<std::string> Paths(const std::vector<MentionOption>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) out.push_back(o.Path);
  return out;
}

// The cases expect an empty query to keep every option in input order. They also expect the query
// to be trimmed, its leading "/" and letter case to be ignored, and description words to be
// matched, including Chinese ones.
TEST(SlashSuggestionsTest, Ranking) {
  const std::vector<SlashOption> opts = {
      {"/review", "Review", "Review current git changes"},
      {"/rewind", "Rewind", "Rollback files"},
      {"/rollback", "", "Roll back to a previous version"},
      {"/commit", "Commit", "Inspect changes and create a git commit"},
      {"/diff", "", "Compare current changes"},
      {"/github-sync", "Sync", ""},
      {"/git", "Git", ""},
      {"/plan", "Plan", "规划 回滚 方案"},
      {"/compact", "Compact", "Summarize earlier turns"},
  };
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", Commands(opts)},
      {"  /GIT ", {"/git", "/github-sync", "/commit", "/diff", "/review", "/rollback"}},
      {"re", {"/review", "/rewind", "/rollback", "/commit", "/diff"}},  // then "previous", "create", "current"
      {"回滚", {"/rollback", "/rewind", "/plan"}},
      {"提交", {"/commit"}},
      {"压缩", {"/compact"}},
      {"计划", {"/plan"}},
      {"roll", {"/rollback", "/rewind"}},
      {"nothing-like-it", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Commands(FilterSlash(opts, c.query)), c.want) << c.query;
}

TEST(SlashSuggestionsTest, ExactBeatsPrefixWhateverTheOrderAndDuplicatesOnlyKeptWithoutQuery) {
  // The two "/test" entries differ only in Title, so Title shows which duplicate survived the
  // filter.
  const std::vector<SlashOption> opts = {{"/testall", "", ""}, {"/test", "", ""}, {"/test", "Second", ""}};
  auto got = FilterSlash(opts, "TEST");
  ASSERT_EQ(Commands(got), (std::vector<std::string>{"/test", "/testall"}));
  EXPECT_EQ(got[0].Title, "");  // the first of the two "/test"
  // With an empty query none of the three options is dropped, duplicates included.
  EXPECT_EQ(FilterSlash(opts, "").size(), 3u);
  // A command written without its slash is matched the same.
  EXPECT_EQ(Commands(FilterSlash({{"model", "", ""}}, "/mo")), (std::vector<std::string>{"model"}));
}

// The comments beside the options give the rank this test expects for the query "ma". The expected
// lists are ordered by that rank, with input order inside a rank.
TEST(MentionSuggestionsTest, Ranking) {
  const std::vector<MentionOption> opts = {
      {"@git", "Git changes"},      {"docs/domain.md", ""},  // the base holds "ma": rank 2
      {"main/readme.md", ""},                                // whole path begins with "ma": rank 1
      {"src/main.go", ""},                                   // base begins with "ma": rank 0
      {"src/util/format.go", ""},                            // contains "ma" in the base: rank 2
      {"lib/Mapper.GO", ""},                                 // capitals: rank 0
      {"pkg/x.go", "Manual entry"},                          // the label begins with "ma": rank 0
      {"zz/emacs/init.el", ""},                              // only the whole path holds "ma": rank 3
      {"src/文件/说明.md", ""},
  };
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ma",
       {"src/main.go", "lib/Mapper.GO", "pkg/x.go", "main/readme.md", "docs/domain.md", "src/util/format.go",
        "zz/emacs/init.el"}},
      {"@MA",
       {"src/main.go", "lib/Mapper.GO", "pkg/x.go", "main/readme.md", "docs/domain.md", "src/util/format.go",
        "zz/emacs/init.el"}},
      {"说明", {"src/文件/说明.md"}},
      {"文件", {"src/文件/说明.md"}},
      {"git", {"@git"}},
      {"changes", {"@git"}},
      {"nope", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Paths(FilterMention(opts, c.query)), c.want) << c.query;
}

// Forty options exceed the cap. Both an empty query and one that matches all of them must stop at
// thirty, keeping the first thirty in input order.
TEST(MentionSuggestionsTest, AtMostThirtyInInputOrder) {
  std::vector<MentionOption> opts;
  for (int i = 0; i < 40; ++i) opts.push_back({"f" + std::to_string(i) + ".txt", ""});
  auto all = FilterMention(opts, "");
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.front().Path, "f0.txt");
  EXPECT_EQ(all.back().Path, "f29.txt");
  EXPECT_EQ(FilterMention(opts, "f").size(), 30u);
}

// The cases expect the part after the last "/", and an empty string when the path ends in "/".
TEST(MentionSuggestionsTest, PathBase) {
  EXPECT_EQ(PathBase(""), "");
  EXPECT_EQ(PathBase("name"), "name");
  EXPECT_EQ(PathBase("a/b/c.go"), "c.go");
  EXPECT_EQ(PathBase("a/b/"), "");
  // "\" is a file-name character here, not a separator.
  EXPECT_EQ(PathBase("dir/a\\b.txt"), "a\\b.txt");
}

}  // namespace
}  // namespace kolu::ui::agentchat
