#include "ui/shell/aliases.h"

#include <gtest/gtest.h>

#include "ui/shell/fuzzy.h"

namespace kolu::ui::shell {
namespace {

using Terms = std::vector<std::string>;

TEST(AliasesTest, ExpandsTheWholeTerm) {
  struct Case {
    const char* query;
    Terms want;
  };
  const Case cases[] = {
      {"分屏", {"分屏", "split", "pane"}},
      {"split", {"split", "分屏", "拆分"}},
      {"SPLIT", {"SPLIT", "分屏", "拆分"}},
      {"  终端 ", {"  终端 ", "terminal", "term", "shell"}},
      {">分屏", {">分屏", "split", "pane"}},
      {"> 分屏 ", {"> 分屏 ", "split", "pane"}},
      {"split pane", {"split pane"}},
      {"splits", {"splits"}},
      {"", {""}},
      {"  >  ", {"  >  "}},
      {"pane", {"pane"}},  // aliases have no entry of their own
      {"诊断", {"诊断", "doctor", "diagnostic"}},
      {"文件", {"文件", "file", "files"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ExpandBilingualAliases(c.query), c.want);
  }
}

// How the palette scores an alias: strict match, then the alias's position.
int AliasHit(std::string_view query, std::string_view title) {
  Terms terms = ExpandBilingualAliases(query);
  std::vector<std::string_view> candidates{title};
  for (size_t k = 1; k < terms.size(); ++k) {
    FuzzyMatch m = BestFuzzyStrict(terms[k], candidates);
    if (m.found) return AliasScore(m.score, static_cast<int>(k));
  }
  return 0;
}

TEST(AliasesTest, AliasesMatchStrictlyAndScoreBelowDirectHits) {
  struct Case {
    const char* query;
    const char* title;
    int score;
  };
  const Case cases[] = {
      {"分屏", "Split Right", 59},
      {"分屏", "Close Pane", 4 * 94 / 10 - 2 + 20},
      {"终端", "New Terminal", 4 * 96 / 10 - 1 + 20},
      {"split", "分屏向右", 59},
      {"split", "向右分屏", 0},  // inside a run of ideographs: no word start
      {"split", "向右 分屏", 57},
      {"分屏", "Splitter", 59},  // a strict match needs only a word start
      {"分屏", "Unsplit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.title);
    EXPECT_EQ(AliasHit(c.query, c.title), c.score);
  }
  EXPECT_EQ(AliasScore(0, 1), 19);
  EXPECT_EQ(AliasScore(-100, 3), 1);
}

std::vector<CommandItem> Commands() {
  return {{"split.right", "Split Right", "", "Ctrl+D", nullptr},
          {"term.new", "New Terminal", "", "Ctrl+T", nullptr},
          {"zen", "Toggle Zen Mode", "", "", nullptr},
          {"", "Open Settings", "preferences", "", nullptr}};
}

std::vector<std::pair<std::string, int64_t>> Ranked(const State& s, std::string_view query) {
  std::vector<CommandItem> items = Commands();
  std::vector<std::pair<std::string, int64_t>> out;
  for (const PaletteHit& h : ScoreCommandsWithAliases(s, items, query)) out.emplace_back(h.CmdID(), h.score);
  return out;
}

TEST(AliasesTest, CommandsRankDirectHitsThenAliasesThenRecentUse) {
  using Ranking = std::vector<std::pair<std::string, int64_t>>;
  State s;
  EXPECT_EQ(Ranked(s, "分屏"), (Ranking{{"split.right", 59}}));
  EXPECT_EQ(Ranked(s, "终端"), (Ranking{{"term.new", 57}}));
  // A detail match lists the command; the key is the title when the ID is empty.
  EXPECT_EQ(Ranked(s, "pref"), (Ranking{{"Open Settings", 3993}}));
  std::vector<CommandItem> items = Commands();
  std::vector<PaletteHit> hits = ScoreCommandsWithAliases(s, items, "分屏");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].positions, (std::vector<int>{0, 1, 2, 3, 4}));

  // Blank query: everything scores 1, used commands first, most recent on top.
  EXPECT_EQ(Ranked(s, ""), (Ranking{{"split.right", 1}, {"term.new", 1}, {"zen", 1}, {"Open Settings", 1}}));
  RecordCommandMRU(&s, "zen");
  RecordCommandMRU(&s, "Open Settings");
  EXPECT_EQ(Ranked(s, " "), (Ranking{{"Open Settings", 21}, {"zen", 11}, {"split.right", 1}, {"term.new", 1}}));
  // Typed query: the boost is ceil(30 * m / newest), at most 30, and cannot lift
  // a command over a better tier.
  EXPECT_EQ(Ranked(s, "o"), (Ranking{{"Open Settings", 3988 + 30}, {"zen", 3134 + 15}}));
}

}  // namespace
}  // namespace kolu::ui::shell
