/*
 * Exercises the cold-start search on throwaway TempTree folders. The tests cover tokenizing,
 * worked scores with hints, tie order, the size, NUL and file-count budgets, ignore rules with
 * links and special files, and snippet cutting.
 */
#include "explorer/semantic_fallback.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

using testing::TempTree;

TEST(ColdStartLexicalSearch, Tokens) {
  // "_" counts as a word rune here, so "config_file" stays one token while "!" and the space
  // split.
  EXPECT_EQ(QueryTokens("Parse config_file!"), (std::vector<std::string>{"parse", "config_file"}));
  EXPECT_TRUE(QueryTokens("!!!").empty());
  EXPECT_EQ(QueryTokens("a A b a"), (std::vector<std::string>{"a", "b"}));
}

TEST(ColdStartLexicalSearch, ScoresHintsAndOrder) {
  TempTree t;
  t.Write("store/user_loader.ts", "function loadUser(id)\nconst user = 1\n");
  t.Write("other/readme.md", "nothing relevant\n");
  t.Write("other/load.txt", "no words here\n");
  auto hits = ColdStartLexicalSearch(t.Root(), "load user", {}, 20);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(std::make_tuple(hits[0].Path, hits[0].Line, hits[0].Score),
            std::make_tuple(std::string("store/user_loader.ts"), 1, 20.0));
  EXPECT_EQ(hits[0].Snippet, "function loadUser(id)");
  EXPECT_EQ(hits[0].Source, "cold_fallback");
  EXPECT_EQ(hits[1].Score, 14.0);
  // A file whose name alone matches: one hit on line 1 with its path as snippet.
  EXPECT_EQ(std::make_tuple(hits[2].Path, hits[2].Line, hits[2].Score, hits[2].Snippet),
            std::make_tuple(std::string("other/load.txt"), 1, 4.0, std::string("other/load.txt")));

  // The hint " store " is trimmed and found in "store/user_loader.ts", adding 2 to 20; limit 1
  // keeps only that top hit.
  hits = ColdStartLexicalSearch(t.Root(), "load user", {" store "}, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Score, 22.0);
  EXPECT_TRUE(ColdStartLexicalSearch(t.Root(), "load", {}, 0).empty());
  EXPECT_TRUE(ColdStartLexicalSearch(t.Root(), "  ", {}, 5).empty());
}

TEST(ColdStartLexicalSearch, EqualScoresByPathThenLine) {
  TempTree t;
  t.Write("b.ts", "x\nx\nword\n");
  t.Write("a.ts", "word\n\n\n\n\n\n\n\nword\n");
  const auto hits = ColdStartLexicalSearch(t.Root(), "word", {}, 10);
  // Every hit scores 6, so order falls back to path, then to line.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].Path + ":" + std::to_string(hits[0].Line), "a.ts:1");
  EXPECT_EQ(hits[1].Path + ":" + std::to_string(hits[1].Line), "a.ts:9");
  EXPECT_EQ(hits[2].Path + ":" + std::to_string(hits[2].Line), "b.ts:3");
}

TEST(ColdStartLexicalSearch, SizeNulAndFileBudget) {
  TempTree t;
  // a_exact is exactly kColdMaxFileBytes long and is read; b_over is one byte longer and is not.
  t.Write("a_exact.txt", "word\n" + std::string(kColdMaxFileBytes - 5, ' '));
  t.Write("b_over.txt", "word\n" + std::string(kColdMaxFileBytes - 4, ' '));
  std::string nul(600, ' ');
  nul.replace(0, 4, "word");
  // Byte 511 is the last one the NUL sniff sees, so c_nul511 is skipped. d_nul512 has its NUL at
  // 512, past the sniff window, so that file is searched.
  nul[511] = '\0';
  t.Write("c_nul511.txt", nul);
  nul[511] = ' ';
  nul[512] = '\0';
  t.Write("d_nul512.txt", nul);
  std::vector<std::string> paths;
  for (const SemanticHit& h : ColdStartLexicalSearch(t.Root(), "word", {}, 100)) paths.push_back(h.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a_exact.txt", "d_nul512.txt"}));

  TempTree many;
  // With 300 files of equal score, limit 100 keeps f000 to f099 by path order.
  for (int i = 0; i < 300; ++i) many.Write(fmt::format("f{:03}.txt", i), "word\n");
  const auto hits = ColdStartLexicalSearch(many.Root(), "word", {}, 100);
  ASSERT_EQ(hits.size(), 100u);
  EXPECT_EQ(hits.back().Path, "f099.txt");
  // f260 would match by its name, so an empty result shows the 250-file budget stopped the walk
  // before reaching it.
  EXPECT_TRUE(ColdStartLexicalSearch(many.Root(), "f260", {}, 10).empty());  // never opened
}

TEST(ColdStartLexicalSearch, IgnoreRulesLinksAndSpecialFiles) {
  TempTree outside, t;
  outside.Write("secret.ts", "word\n");
  t.Write(".koluignore", "dist/\n!keep.ts\n*.min.js\n");
  t.Write("dist/a.ts", "word\n");
  t.Write("web/app.min.js", "word\n");
  t.Write(".kolu/x.ts", "word\n");
  t.Write("deep/node_modules/y.ts", "word\n");
  t.Write("keep.ts", "word\n");
  t.Symlink(outside.Path("secret.ts"), "link.ts");
  t.Symlink(outside.Root(), "linkdir");
  t.Fifo("pipe.ts");
  std::vector<std::string> paths;
  for (const SemanticHit& h : ColdStartLexicalSearch(t.Root(), "word", {}, 100)) paths.push_back(h.Path);
  // dist/ goes through the stripped slash, *.min.js matches across "/", and .kolu and a nested
  // node_modules are fixed names. The links and the FIFO are not read. "!keep.ts" is dropped, and
  // keep.ts stays because nothing ignores it.
  EXPECT_EQ(paths, (std::vector<std::string>{"keep.ts"}));
  EXPECT_TRUE(ColdFallbackIgnored("web/app.min.js", {"*.min.js"}));
  EXPECT_FALSE(ColdFallbackIgnored("web/app.js", {"*.min.js"}));
}

TEST(ColdStartLexicalSearch, Snippets) {
  EXPECT_EQ(ColdFallbackSnippet("  x  "), "x");
  // 300 bytes are cut to 200, plus "...", which makes 203.
  EXPECT_EQ(ColdFallbackSnippet(std::string(300, 'a')).size(), 203u);
  // The cut never splits a character.
  std::string line(199, 'a');
  std::string want = line;
  // The two-byte "é" fills bytes 199 and 200, so the cut at 200 backs up to 199.
  line += "é";
  line.append(50, 'b');
  want += "...";
  EXPECT_EQ(ColdFallbackSnippet(line), want);
}

}  // namespace
}  // namespace kolu::explorer
