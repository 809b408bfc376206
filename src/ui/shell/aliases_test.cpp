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
    EXPECT_EQ(expandBilingualAliases(c.query), c.want);
  }
}

// How the palette scores an alias: strict match, then the alias's position.
int aliasHit(std::string_view query, std::string_view title) {
  Terms terms = expandBilingualAliases(query);
  std::vector<std::string_view> candidates{title};
  for (size_t k = 1; k < terms.size(); ++k) {
    FuzzyMatch m = bestFuzzyStrict(terms[k], candidates);
    if (m.found) return aliasScore(m.score, static_cast<int>(k));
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
      {"split", "向右分屏", 0},   // inside a run of ideographs: no word start
      {"split", "向右 分屏", 57},
      {"分屏", "Splitter", 59},  // a strict match needs only a word start
      {"分屏", "Unsplit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.title);
    EXPECT_EQ(aliasHit(c.query, c.title), c.score);
  }
  EXPECT_EQ(aliasScore(0, 1), 19);
  EXPECT_EQ(aliasScore(-100, 3), 1);
}

}  // namespace
}  // namespace kolu::ui::shell
