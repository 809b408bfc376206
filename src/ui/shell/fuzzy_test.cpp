#include "ui/shell/fuzzy.h"

#include <gtest/gtest.h>

#include <array>

#include "theme/palette.h"

namespace kolu::ui::shell {
namespace {

using Positions = std::vector<int>;

TEST(FuzzyTest, SingleTokenTiers) {
  const std::string long_text = "a" + std::string(700, 'x');
  struct Case {
    const char* token;
    const char* text;
    int score;
    Positions positions;
  };
  const Case cases[] = {
      {"zen", "Zen", 4500, {0, 1, 2}},
      {"zen", "Zen Mode", 3995, {0, 1, 2}},
      {"mode", "Zen Mode", 3688, {4, 5, 6, 7}},
      {"ode", "Zen Mode", 3135, {5, 6, 7}},
      {"ws", "Workspace Settings", 124, {0, 10}},
      {"nt", "newTerminal", 152, {0, 3}},
      {"srt", "Split Right", 80, {0, 6, 10}},
      // Case folds both ways; boundaries are judged on the text as written.
      {"ZEN", "zen mode", 3995, {0, 1, 2}},
      {"MODE", "ZenMode", 3700 - 3 - 6, {3, 4, 5, 6}},
      // Long texts floor each tier instead of sliding into the next.
      {"a", long_text.c_str(), 3400, {0}},
      // Code points, not bytes: the CJK title's positions count characters.
      {"终端", "新建终端", 3150 - 2 - 4, {2, 3}},
      {"终端", "终端", 4500, {0, 1}},
      {"Ä", "äpfel", 3996, {0}},
      // Inside a run of ideographs only the first one starts a word.
      {"建终", "新建终端", 3150 - 2 - 2, {1, 2}},
      // Scattered: a four-character token must start at a word start.
      {"erm", "New Terminal", 3150 - 9 - 10, {5, 6, 7}},
      {"enal", "New Terminal", 0, {}},
      {"nwtl", "New Terminal", 64 + 10 + 26 + 0 - 8, {0, 2, 4, 11}},
      {"ntml", "New Terminal", 64 + 22 + 8 + 6 - 8, {0, 4, 7, 11}},
      {"trml", "New Terminal", 28 + 10 + 48 + 6 - 8, {4, 6, 7, 11}},
      {"", "anything", 1, {}},
      {"zen mode plus", "zen", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " / " + c.text);
    FuzzyMatch m = FuzzyScoreSingle(c.token, c.text);
    EXPECT_EQ(m.found, c.score > 0);
    EXPECT_EQ(m.score, c.score);
    EXPECT_EQ(m.positions, c.positions);
    // Scoring alone, as the palette does for every entry, gives the same score and no positions.
    const std::array<std::string_view, 1> text{c.text};
    FuzzyMatch alone = BestFuzzyScore(PrepareQuery(c.token), text);
    EXPECT_EQ(alone.found, c.score > 0);
    EXPECT_EQ(alone.score, c.score);
    EXPECT_TRUE(alone.positions.empty());
  }
}

TEST(FuzzyTest, SubsequenceLimitsAndGreedyOrder) {
  // Eight scattered characters are tried, nine are not.
  const char* text = "a-b-c-d-e-f-g-h-i-j";
  EXPECT_TRUE(FuzzyScoreSingle("abcdefgh", "axbxcxdxexfxgxhxixj").found);
  EXPECT_FALSE(FuzzyScoreSingle("abcdefghi", "axbxcxdxexfxgxhxixj").found);
  // Initials of a hyphenated text still match a long token.
  FuzzyMatch m = FuzzyScoreSingle("abcdefghi", text);
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.score, 80 * 9 - 4 * 8);
  EXPECT_EQ(m.positions, (Positions{0, 2, 4, 6, 8, 10, 12, 14, 16}));
  // A query longer than the text fails in every tier.
  EXPECT_FALSE(FuzzyScoreSingle("abc", "ab").found);
  // Three characters may start inside a word; four may not.
  EXPECT_TRUE(FuzzyScoreSingle("rmn", "Terminal").found);
  EXPECT_FALSE(FuzzyScoreSingle("rmnl", "Terminal").found);
}

TEST(FuzzyTest, WordBoundariesAndInitials) {
  std::u32string o = ToCodePoints("newTerminal HTTPServer x2y 终端a_b");
  EXPECT_EQ(WordInitials(o), (Positions{0, 3, 12, 23, 27, 31}));
  EXPECT_TRUE(IsWordBoundary(o, 0));
  EXPECT_FALSE(IsWordBoundary(o, 13));  // the second capital of HTTP
  EXPECT_FALSE(IsWordBoundary(o, 28));  // the second ideograph
  EXPECT_TRUE(IsWordBoundary(o, 31));   // after the underscore
}

TEST(FuzzyTest, BestOfCandidates) {
  using Candidates = std::vector<std::string_view>;
  struct Case {
    const char* name;
    const char* query;
    Candidates candidates;
    int score;
    Positions positions;
  };
  const Case cases[] = {
      {"two tokens in the title earn the bonus", "new term", {"New Terminal"}, 7699, {0, 1, 2, 4, 5, 6, 7}},
      {"blank query matches everything", "   ", {"x"}, 1, {}},
      {"later candidate ranks without highlights", "main", {"Kolu", "main"}, 4500, {}},
      {"a tie keeps the title", "kolu", {"kolu", "kolu"}, 4500, {0, 1, 2, 3}},
      {"one token elsewhere forfeits the bonus", "ko main", {"kolu", "main"}, 3998 + 4500, {0, 1}},
      {"every token must match", "ko zzz", {"kolu", "main"}, 0, {}},
      {"tokens split at any white space", " zen\tmode ", {"Zen Mode"}, 3995 + 3688 + 24, {0, 1, 2, 4, 5, 6, 7}},
      {"positions may repeat", "zen ze", {"Zen"}, 4500 + 3999 + 24, {0, 1, 2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FuzzyMatch m = BestFuzzy(c.query, c.candidates);
    EXPECT_EQ(m.found, c.score > 0);
    EXPECT_EQ(m.score, c.score);
    EXPECT_EQ(m.positions, c.positions);
    FuzzyMatch alone = BestFuzzyScore(PrepareQuery(c.query), c.candidates);
    EXPECT_EQ(alone.score, c.score);
    EXPECT_TRUE(alone.positions.empty());
  }
}

TEST(FuzzyTest, StrictNeedsAWordStart) {
  using Candidates = std::vector<std::string_view>;
  struct Case {
    const char* name;
    const char* query;
    Candidates candidates;
    int score;
    Positions positions;
  };
  const Case cases[] = {
      {"first word", "split", {"Split Right"}, 100, {0, 1, 2, 3, 4}},
      {"later word", " RIGHT ", {"Split Right"}, 94, {6, 7, 8, 9, 10}},
      {"inside a word is not a match", "plit", {"Split Right"}, 0, {}},
      {"only the first ideograph of a run starts a word", "分屏", {"向右分屏"}, 0, {}},
      {"ideographs at the start", "分屏", {"分屏向右"}, 100, {0, 1}},
      {"ideographs after a blank", "分屏", {"向右 分屏"}, 97, {3, 4}},
      {"a later candidate has no positions", "main", {"Kolu", "on main"}, 97, {}},
      {"blank query", "", {"x"}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FuzzyMatch m = BestFuzzyStrict(c.query, c.candidates);
    EXPECT_EQ(m.found, c.score > 0);
    EXPECT_EQ(m.score, c.score);
    EXPECT_EQ(m.positions, c.positions);
  }
}

TEST(FuzzyTest, HighlightSpansSpellTheTitle) {
  theme::Resolved r;
  r.TextPrimary = {10, 20, 30, 255};
  r.AccentMuted = {200, 100, 50, 128};
  r.Accent = {250, 120, 60, 255};
  const kit::Color text{10, 20, 30, 255};
  const kit::Color mark{200, 100, 50, 128};
  struct Want {
    std::string text;
    bool marked;
  };
  struct Case {
    const char* name;
    const char* title;
    Positions positions;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"runs", "New Terminal", {0, 1, 2, 4}, {{"New", true}, {" ", false}, {"T", true}, {"erminal", false}}},
      {"code points of CJK", "新建终端", {2, 3}, {{"新建", false}, {"终端", true}}},
      {"no positions", "Zen", {}, {{"Zen", false}}},
      {"out of range only", "Zen", {-1, 3, 99}, {{"Zen", false}}},
      {"out of range ignored", "Zen", {2, 7}, {{"Ze", false}, {"n", true}}},
      {"empty title", "", {0}, {{"", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<kit::Span> spans = HighlightSpans(c.title, c.positions, r);
    ASSERT_EQ(spans.size(), c.want.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].text, c.want[i].text);
      EXPECT_EQ(spans[i].color.r, c.want[i].marked ? 250 : text.r);
      EXPECT_EQ(spans[i].bold, c.want[i].marked);
      EXPECT_EQ(spans[i].background.a, c.want[i].marked ? mark.a : 0);
      if (c.want[i].marked) {
        EXPECT_EQ(spans[i].background.r, mark.r);
      }
    }
  }
}

}  // namespace
}  // namespace kolu::ui::shell

namespace kolu::ui::shell {
namespace {

// The byte-level shortcut for ASCII texts must agree with the full scorer.
TEST(FuzzyPrefilter, AgreesWithTheFullScorer) {
  struct Case {
    const char* query;
    std::vector<std::string_view> candidates;
    bool found;
  };
  const Case cases[] = {
      {"spl term", {"Split Terminal", ""}, true},
      {"term", {"Split Pane", "terminal"}, true},  // matched in the detail
      {"xyz", {"Split Terminal", "workbench"}, false},
      {"k", {"\u212A", ""}, true},                     // the Kelvin sign folds to an ASCII k
      {"\u7EC8\u7AEF", {"Terminal", "shell"}, false},  // CJK never matches ASCII text
      {"\u7EC8\u7AEF", {"\u65B0\u5EFA\u7EC8\u7AEF", ""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(BestFuzzy(PrepareQuery(c.query), c.candidates).found, c.found);
  }
  const std::array<std::string_view, 1> one{"Open Terminal"};
  EXPECT_TRUE(BestFuzzyStrict("TERM", one).found);
  EXPECT_FALSE(BestFuzzyStrict("erm", one).found);  // not at a word start
}

// Texts prepared once (folded, with their character sets) must score exactly as the texts as
// given: the same found, score and highlights, for the fuzzy and the strict matcher.
TEST(FuzzyPrepared, AgreesWithTheTextsAsGiven) {
  struct Case {
    const char* query;
    std::vector<std::string_view> candidates;
  };
  const std::string long_text = "a" + std::string(300, 'x') + "Zed";
  const Case cases[] = {
      {"spl term", {"Split Terminal", ""}},
      {"term", {"Split Pane", "terminal"}},
      {"TERM new", {"newTerminal", "New Term"}},
      {"xyz", {"Split Terminal", "workbench"}},
      {"nwtl", {"New Terminal"}},
      {"abcdefghi", {"a-b-c-d-e-f-g-h-i", "abcdefghi"}},
      {"rmn", {"Terminal"}},
      {"rmnl", {"Terminal"}},
      {"hs", {"HTTPServer"}},  // the second capital of a run starts no word
      {"hts", {"HTTP_Server", "http server"}},
      {"x2y", {"x2y"}},
      {"xy", {"x2y", "x-y"}},
      {"k", {"\u212A", ""}},  // folds to an ASCII k
      {"K", {"Kelvin \u212A"}},
      {"\u7EC8\u7AEF", {"Terminal", "shell"}},  // CJK never matches ASCII text
      {"\u7EC8\u7AEF", {"\u65B0\u5EFA\u7EC8\u7AEF", "new terminal"}},
      {"\u5EFA\u7EC8", {"\u65B0\u5EFA\u7EC8\u7AEF"}},
      {"STRAßE", {"/doc/Straße.txt", "strasse"}},
      {"ün", {"Ünïcode", "Straße Ünïcode"}},
      {"/src/m", {"main.go", "/src/main.go"}},
      {"z", {long_text, "zed"}},
      {"zed", {long_text}},
      {"main", {"Kolu", "main", "main"}},
      {"a.b", {"a.b", "a b"}},
      {" ", {"anything"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FuzzyTexts texts;
    texts.Add("unrelated text before");
    const uint32_t first = texts.Size();
    for (std::string_view text : c.candidates) texts.Add(text);
    const auto count = static_cast<uint32_t>(c.candidates.size());
    for (uint32_t k = 0; k < count; ++k) EXPECT_EQ(texts.Bytes(first + k), c.candidates[k]);

    const PreparedQuery q = PrepareQuery(c.query);
    const FuzzyMatch given = BestFuzzy(q, c.candidates);
    const FuzzyMatch prepared = BestFuzzy(q, texts, first, count);
    EXPECT_EQ(prepared.found, given.found);
    EXPECT_EQ(prepared.score, given.score);
    EXPECT_EQ(prepared.positions, given.positions);
    const FuzzyMatch alone = BestFuzzyScore(q, texts, first, count);
    EXPECT_EQ(alone.found, given.found);
    EXPECT_EQ(alone.score, given.score);
    EXPECT_TRUE(alone.positions.empty());

    const PreparedStrict strict = PrepareStrict(c.query);
    const FuzzyMatch strict_given = BestFuzzyStrict(strict, c.candidates);
    const FuzzyMatch strict_prepared = BestFuzzyStrict(strict, texts, first, count);
    EXPECT_EQ(strict_prepared.found, strict_given.found);
    EXPECT_EQ(strict_prepared.score, strict_given.score);
    EXPECT_EQ(strict_prepared.positions, strict_given.positions);
  }
}

}  // namespace
}  // namespace kolu::ui::shell
