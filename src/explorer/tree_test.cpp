/*
 * Tests the tree helpers: ignore-file parsing and loading, ignore and glob matching, git status
 * letters, directory listing order and caps, match walks, fuzzy matching, UTF-16 span conversion
 * and lexical relative paths. Most are tables whose rows are fed to one function, with the row's
 * inputs in the failure message. TempTree gives each test its own folder.
 */
#include "explorer/tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

using testing::TempTree;

// Rows show the rules: a BOM is stripped, and CR or CRLF ends a line. A " #" tail is cut but a '#'
// inside a word is kept. Duplicates collapse to their first trimmed occurrence. Only the first 400
// lines are read.
TEST(ParseIgnore, LinesCommentsAndLimits) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  std::string comments400;
  for (int i = 0; i < 400; ++i) comments400 += "# c\n";
  // The BOM and "a" are split into two literals so the hex escape does not absorb the hex digit
  // 'a'.
  const Case cases[] = {
      {"bom",
       "\xEF\xBB\xBF"
       "a\nb",
       {"a", "b"}},
      {"crlf and cr", "a\r\nb\rc\n", {"a", "b", "c"}},
      {"trailing comment", "dist # old output", {"dist"}},
      {"hash inside", "a#b", {"a#b"}},
      {"indented comment", "  # note\nx", {"x"}},
      {"only comment after cut", "x\n #\n", {"x"}},
      {"duplicates and negation", "x\n!x\nx\n  x  ", {"x", "!x"}},
      {"401st line ignored", comments400 + "late", {}},
      {"400th line read", comments400.substr(4) + "last", {"last"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIgnore(c.text), c.want) << c.name;
}

TEST(LoadIgnore, ReadsOnlyTheHeadOfALongFile) {
  TempTree t;
  // A pattern line crosses the 512 KiB boundary: only its head is taken.
  std::string text = "first\n" + std::string(kIgnoreFileMaxBytes - 6 - 3, '#') + "\nabcdef\n";
  // "first\n" is 6 bytes, then max minus 9 '#' characters and a newline, which ends at max minus
  // 2. So "ab" fills the limit and "cdef" lies beyond it.
  t.Write(".koluignore", text);
  auto patterns = LoadIgnore(t.Root());
  ASSERT_TRUE(patterns.has_value());
  EXPECT_EQ(*patterns, (std::vector<std::string>{"first", "ab"}));
}

TEST(LoadIgnore, MissingOrSpecialFileGivesNothing) {
  TempTree t;
  // An absent file and an empty root both give no value rather than an empty list.
  EXPECT_FALSE(LoadIgnore(t.Root()).has_value());
  EXPECT_FALSE(LoadIgnore("").has_value());
  // A FIFO must neither block nor count as an ignore file.
  t.Fifo(".koluignore");
  EXPECT_FALSE(LoadIgnore(t.Root()).has_value());
}

// A symlinked ignore file is not read, even when its target exists.
TEST(LoadIgnore, DoesNotFollowASymlink) {
  TempTree outside, t;
  outside.Write("secret", "*\n");
  t.Symlink(outside.Path("secret"), ".koluignore");
  EXPECT_FALSE(LoadIgnore(t.Root()).has_value());
}

TEST(Ignored, PatternTable) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {{"*.log", "!keep.log"}, "logs/keep.log", false},
      {{"*.log", "!keep.log"}, "logs/x.log", true},
      {{"!keep.log", "*.log"}, "logs/keep.log", true},
      {{"*.log"}, "a/b/c.log", true},
      {{"node_modules"}, "web/node_modules/x/y.js", true},
      {{"Build"}, "build", false},
      {{"[ab].txt"}, "a.txt", false},
      {{"[ab].txt"}, "[ab].txt", true},
      {{"/tmp"}, "tmp", false},
      {{"tmp/"}, "tmp", true},
      {{"**/gen"}, "gen", true},
      {{"**/gen"}, "a/b/gen", true},
      {{"a/**"}, "a/x", true},
      {{"a/**"}, "a/x/y", true},
      {{"a/**"}, "a", false},
      {{"a/b"}, "a/b/c/d", true},
      {{"src/*.ts"}, "src/x/a.ts", false},
      {{"src/**/*.ts"}, "src/a.ts", true},
      {{"src/**/*.ts"}, "src/x/y/a.ts", true},
      {{"*"}, ".", false},
      {{"*"}, "", false},
      {{"*"}, "./", false},
      {{"src"}, "./src/a.ts", true},
      {{"!"}, "x", false},
      {{"a?c"}, "a/c", false},
      {{"a?c"}, "abc", true},
      // A backslash is a name character on this system, not a separator.
      {{"src"}, "src\\a.ts", false},
      {{"src\\a.ts"}, "src\\a.ts", true},
  };
  // The one-shot Ignored and the compiled IgnoreRules must agree on every row.
  for (const Case& c : cases) {
    EXPECT_EQ(Ignored(c.path, c.patterns), c.want) << c.patterns.front() << " vs " << c.path;
    EXPECT_EQ(IgnoreRules(c.patterns).Ignored(c.path), c.want)
        << "compiled: " << c.patterns.front() << " vs " << c.path;
  }
}

TEST(GlobMatch, PatternTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"a/**/b", "a/b", true},    {"a/**/b", "a/x/y/b", true}, {"a/**/b", "ab", false}, {"**", "", true},
      {"**", "x/y/z", true},      {"a**", "a/b", true},        {"*", "a/b", false},     {"*.ts", ".ts", true},
      {"?", "é", true},           {"??", "é", false},          {"?", "/", false},       {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false}, {"**/x", "x", true},         {"**/x", "a/bx", false}, {"{a,b}", "a", false},
      {"[a]", "[a]", true},       {"x\\y", "x\\y", true},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
}

// 1200 distinct patterns: each must still match its own name and reject the same name one folder
// down.
TEST(GlobMatch, CacheSurvivesManyPatterns) {
  // More patterns than the cache holds: it empties and keeps answering correctly.
  for (int i = 0; i < 1200; ++i) {
    const std::string p = "f" + std::to_string(i) + "*.txt";
    ASSERT_TRUE(GlobMatch(p, "f" + std::to_string(i) + "abc.txt"));
    ASSERT_FALSE(GlobMatch(p, "dir/f" + std::to_string(i) + ".txt"));
  }
  // Not valid UTF-8: no matcher, equality only.
  EXPECT_TRUE(GlobMatch("\xff*", "\xff*"));
  // "a" is a separate literal so "\xff" is not read as a longer hex escape.
  EXPECT_FALSE(GlobMatch("\xff*",
                         "\xff"
                         "a"));
}

// Rows fold two-column codes to one letter: untracked gives U, an M, D or conflict in either
// column dominates, and rename alone gives nothing.
TEST(NormalizeGitLetter, CodeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"??", "U"}, {" M", "M"}, {"M ", "M"}, {"AM", "M"}, {"A", "A"},  {"A ", "A"}, {"R", ""},   {"RM", "M"},
      {"UU", "M"}, {"D ", "D"}, {"", ""},    {" A", "A"}, {"AA", "A"}, {"?M", "U"}, {"MD", "D"},
  };
  for (auto [code, want] : cases) EXPECT_EQ(NormalizeGitLetter(code), want) << "'" << code << "'";
}

// Expected order: folders, then files, with uppercase names before lowercase ones. Lowercase
// node_modules is hidden but Node_Modules and the file "dist" are not, and skip.log is ignored
// through the ignore file.
TEST(LoadDirectory, HiddenFoldersOrderAndLetters) {
  TempTree t;
  t.Mkdir("node_modules/x");
  t.Mkdir("Node_Modules");
  t.Mkdir(".vscode");
  t.Write("dist", "a file named like a hidden folder");
  t.Mkdir("b/sub");
  t.Write("A.txt", "");
  t.Write("a.txt", "");
  t.Write("README", "");
  t.Write("readme", "");
  t.Write("b/m.go", "");
  t.Write("b/n.go", "");
  t.Write("c/u.go", "");
  t.Write("skip.log", "");
  t.Write(".koluignore", "*.log\n");
  LoadOptions opts;
  opts.WorkspaceRoot = t.Root();
  // Git keys are given as plain relative, "./"-prefixed and absolute paths; all three must reach
  // their entries.
  opts.Git = GitMap{{"b/m.go", " M"}, {"./b/n.go", "??"}, {t.Path("c/u.go"), "??"}, {"A.txt", "A "}};
  auto nodes = LoadDirectory(t.Root(), opts);
  ASSERT_TRUE(nodes.has_value());
  std::vector<std::string> names;
  for (const Node& n : *nodes) names.push_back(n.Name + (n.IsDir ? "/" : "") + ":" + n.GitLetter);
  EXPECT_EQ(names, (std::vector<std::string>{".vscode/:", "b/:M", "c/:U", "Node_Modules/:", ".koluignore:", "A.txt:A",
                                             "a.txt:", "dist:", "README:", "readme:"}));
  EXPECT_EQ((*nodes)[1].RelPath, "b");
  EXPECT_EQ((*nodes)[1].Path, t.Path("b"));

  opts.ShowHidden = true;
  nodes = LoadDirectory(t.Root(), opts);
  ASSERT_TRUE(nodes.has_value());
  EXPECT_TRUE(std::any_of(nodes->begin(), nodes->end(), [](const Node& n) { return n.Name == "node_modules"; }));

  // A missing folder gives no value.
  EXPECT_FALSE(LoadDirectory(t.Path("missing"), opts).has_value());
}

// A folder's letter comes from its contents: M beats A, A beats D, and a deep untracked file marks
// its ancestor U. Without scanning, GitLetterFor gives u nothing.
TEST(LoadDirectory, FolderLetterPrecedence) {
  TempTree t;
  for (const char* d : {"ma", "ad", "u"}) t.Mkdir(d);
  LoadOptions opts;
  opts.WorkspaceRoot = t.Root();
  opts.Git = GitMap{{"ma/x", "A"}, {"ma/y", "M"}, {"ad/x", "A"}, {"ad/y", "D"}, {"u/deep/z", "??"}};
  auto nodes = LoadDirectory(t.Root(), opts);
  ASSERT_TRUE(nodes.has_value());
  std::map<std::string, std::string> letters;
  for (const Node& n : *nodes) letters[n.Name] = n.GitLetter;
  EXPECT_EQ(letters["ma"], "M");
  EXPECT_EQ(letters["ad"], "A");
  EXPECT_EQ(letters["u"], "U");
  // The scanning variant agrees.
  EXPECT_EQ(GitLetterFor(t.Path("ad"), t.Root(), true, opts.Git), "A");
  EXPECT_EQ(GitLetterFor(t.Path("u"), t.Root(), true, opts.Git), "U");
  EXPECT_EQ(GitLetterFor(t.Path("u"), t.Root(), false, opts.Git), "");
}

// 100 folders plus 2400 files make 2500 entries. The cap keeps all folders first, and the last
// kept file carries the 500 left out.
TEST(LoadDirectory, CapsALevelAtTwoThousandFoldersFirst) {
  TempTree t;
  for (int i = 0; i < 100; ++i) t.Mkdir("d" + std::to_string(i));
  for (int i = 0; i < 2400; ++i) t.Write("f" + std::to_string(i), "");
  LoadOptions opts;
  auto nodes = LoadDirectory(t.Root(), opts);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), kMaxLevelEntries);
  EXPECT_TRUE(std::all_of(nodes->begin(), nodes->begin() + 100, [](const Node& n) { return n.IsDir; }));
  EXPECT_FALSE(nodes->back().IsDir);
  // The last entry shown counts those left out; no other carries a count.
  EXPECT_EQ(nodes->back().MoreEntries, 500u);
  EXPECT_TRUE(std::all_of(nodes->begin(), nodes->end() - 1, [](const Node& n) { return n.MoreEntries == 0; }));
}

// "CFG" fuzzily matches two names. node_modules is skipped as hidden and gen by the ignore file.
// With limit 2, root files come first in walk order. A missing root gives no hits and no error.
TEST(CollectMatches, WalkOrderLimitsAndSkips) {
  TempTree t;
  t.Write("main_config.json", "");
  t.Write("src/abc.txt", "");
  t.Write("src/config.go", "");
  t.Write("node_modules/config.js", "");
  t.Write("gen/config.ts", "");
  t.Write(".koluignore", "gen\n");
  LoadOptions opts;
  opts.WorkspaceRoot = t.Root();
  auto [hits, err] = CollectMatches(t.Root(), "CFG", 0, opts);
  EXPECT_FALSE(err.has_value());
  std::vector<std::string> rels;
  for (const Node& n : hits) rels.push_back(n.RelPath);
  EXPECT_EQ(rels, (std::vector<std::string>{"main_config.json", "src/config.go"}));

  auto [all, err2] = CollectMatches(t.Root(), "", 2, opts);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].RelPath, ".koluignore");
  EXPECT_EQ(all[1].RelPath, "main_config.json");

  auto [none, err3] = CollectMatches(t.Path("missing"), "", 0, opts);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(err3.has_value());
}

// A stop requested before the walk gives no hits and a kCanceled error.
TEST(CollectMatches, CancelledWalkReturnsItsError) {
  TempTree t;
  t.Write("a", "");
  std::stop_source stop;
  stop.request_stop();
  auto [hits, err] = CollectMatchesCtx(stop.get_token(), t.Root(), "", 0, LoadOptions{});
  EXPECT_TRUE(hits.empty());
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(base::kCanceled));
}

// Matching is an ordered, case-insensitive subsequence, non-ASCII included. A blank query matches
// anything, and a space in the query needs a space in the candidate.
TEST(FuzzyMatch, QueryTable) {
  struct Case {
    const char* query;
    const char* candidate;
    bool want;
  };
  const Case cases[] = {
      {"mcj", "main_config.json", true},
      {"cba", "abc", false},
      {"CFG", "config", true},
      {"  ", "anything", true},
      {"ÄB", "xäyb", true},
      {"a b", "ab", false},
      {"a b", "a  b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(FuzzyMatch(c.query, c.candidate), c.want) << c.query << " / " << c.candidate;
}

// Byte offsets in "aé😀b" are a 0, é 1-2, 😀 3-6 and b 7. Bytes 3 to 7 give UTF-16 start 2, length 2
// and 1-based column 3. Out-of-range offsets clamp. The invalid byte 0xff counts as one unit.
TEST(Utf16Span, ByteSpansToUnits) {
  struct Case {
    std::string line;
    int64_t start, end;
    Utf16Span want;
  };
  const Case cases[] = {
      {"aé😀b", 3, 7, {3, 2, 2}},
      {"aé😀b", 2, 7, {2, 1, 3}},  // start inside 'é' moves back to its first byte
      {"abc", -4, -9, {1, 0, 0}},
      {"abc", 1, 99, {2, 1, 2}},
      {"a\xff"
       "b",
       2,
       3,
       {3, 2, 1}},
      {"héllo wörld 😀 x", 19, 20, {16, 15, 1}},
  };
  for (const Case& c : cases) {
    const Utf16Span got = GetUtf16Span(c.line, c.start, c.end);
    EXPECT_EQ(got.column, c.want.column) << c.line << " " << c.start;
    EXPECT_EQ(got.start, c.want.start) << c.line << " " << c.start;
    EXPECT_EQ(got.length, c.want.length) << c.line << " " << c.start;
  }
}

// Purely lexical: no filesystem access, ".." for a sibling branch, and a relative target comes
// back cleaned. A backslash stays a name character.
TEST(RelSlash, LexicalRelativePaths) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/w", "/w/a/b", "a/b"},  {"/w", "/w", ""},         {"/w/x", "/w/y/z", "../y/z"},
      {"", "a//b/../c", "a/c"}, {"/w", "rel/x", "rel/x"}, {"/w/", "/w/a\\b", "a\\b"},
  };
  for (auto [base, target, want] : cases) EXPECT_EQ(RelSlash(base, target), want) << base << " " << target;
}

}  // namespace
}  // namespace kolu::explorer
