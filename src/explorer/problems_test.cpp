/*
 * Checks ProblemsStore through Set, SetFilter, SetQuery, Counts and Groups. The tests cover
 * validation, clamping and the item cap; severity spellings, counts and both filters; and the
 * query and grouping rules, including merged Windows paths. Item builds a DiagnosticItem with a
 * default message and source.
 */
#include "explorer/problems.h"

#include <gtest/gtest.h>

namespace kolu::explorer {
namespace {

DiagnosticItem Item(std::string path, int line, int col, std::string sev, std::string msg = "m",
                    std::string source = "lsp") {
  return {std::move(path), line, col, std::move(sev), std::move(msg), std::move(source)};
}

TEST(ProblemsStore, SetValidatesClampsAndCaps) {
  ProblemsStore store;
  // Four of these paths are invalid (blank, ".", "./", one with a newline), leaving a.go and b.go
  // ahead of the 12000 hints.
  std::vector<DiagnosticItem> items = {Item("   ", 1, 1, "error"),    Item(".", 1, 1, "error"),
                                       Item("./", 1, 1, "error"),     Item("a\nb", 1, 1, "error"),
                                       Item("a.go", -5, -3, "error"), Item("b.go", 1, 0, "error")};
  for (int i = 0; i < 12000; ++i) items.push_back(Item("c.go", i, 1, "hint"));
  store.Set(items);
  size_t total = 0;
  for (const ProblemGroup& g : store.Groups()) total += g.Items.size();
  // The 2 valid items plus 9998 hints reach the cap of 10000.
  EXPECT_EQ(total, kMaxProblems);
  const auto groups = store.Groups();
  ASSERT_EQ(groups[0].Path, "a.go");
  // Line -5 was clamped to 0 and column -3 to 1, while b.go's column 0 is kept.
  EXPECT_EQ(groups[0].Items[0].Line, 0);
  EXPECT_EQ(groups[0].Items[0].Column, 1);
  EXPECT_EQ(groups[1].Items[0].Column, 0);
}

TEST(ProblemsStore, SeveritiesCountsAndFilters) {
  ProblemsStore store;
  store.Set({Item("a.go", 1, 1, " Fatal "), Item("a.go", 2, 1, "ERROR"), Item("a.go", 3, 1, "WARN"),
             Item("a.go", 4, 1, "Note"), Item("a.go", 5, 1, "critical"), Item("a.go", 6, 1, "hint")});
  // Two errors (Fatal, ERROR) and one warning (WARN); "critical" is not counted.
  EXPECT_EQ(store.Counts(), std::make_pair(2, 1));
  auto severities = [&] {
    std::vector<std::string> out;
    for (const ProblemGroup& g : store.Groups())
      for (const DiagnosticItem& i : g.Items) out.push_back(NormalizeSeverity(i.Severity));
    return out;
  };
  // All six items are in one group, sorted by rank then line; "critical" and "hint" share the last
  // rank and keep line order 5, 6.
  EXPECT_EQ(severities(), (std::vector<std::string>{"error", "error", "warning", "info", "critical", "hint"}));
  store.SetFilter("warnings");
  EXPECT_EQ(severities(), (std::vector<std::string>{"error", "error", "warning"}));
  store.SetFilter("errors");
  EXPECT_EQ(severities(), (std::vector<std::string>{"error", "error"}));
  // An unknown filter shows all six items.
  store.SetFilter("bogus");
  EXPECT_EQ(severities().size(), 6u);
  EXPECT_EQ(store.Counts(), std::make_pair(2, 1));  // filters never change the counts
  store.Set({Item("b.go", 1, 1, "warning")});
  EXPECT_EQ(store.Counts(), std::make_pair(0, 1));  // the next Set replaces them
}

TEST(ProblemsStore, QueryAndGrouping) {
  ProblemsStore store;
  store.Set({Item("src/b.go", 10, 1, "warning", "FIXME: later"), Item("src/b.go", 1, 1, "error", "x"),
             Item("src/b.go", 4, 9, "warning"), Item("src/b.go", 4, 2, "warning"),
             Item("Src/a.go", 1, 1, "hint", "y", "fixme-lint"), Item("C:\\Src\\a.go", 1, 1, "error"),
             Item("c:/src/a.go", 2, 1, "error"), Item("C:\\", 1, 1, "error")});
  auto groups = store.Groups();
  std::vector<std::string> paths;
  for (const ProblemGroup& g : groups) paths.push_back(g.Path + "|" + g.DisplayName);
  // The two spellings of C:\Src\a.go merge and show the byte-smaller path. "Src/a.go" stays apart
  // from "src/b.go" and the Windows group, since non-Windows keys keep case.
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\|C:\\", "C:\\Src\\a.go|a.go", "Src/a.go|a.go", "src/b.go|b.go"}));
  const ProblemGroup& b = groups[3];
  ASSERT_EQ(b.Items.size(), 4u);
  EXPECT_EQ(b.Items[0].Severity, "error");
  // The error sorts first, and the two line-4 warnings follow in column order.
  EXPECT_EQ(std::make_pair(b.Items[1].Line, b.Items[1].Column), std::make_pair(4, 2));
  EXPECT_EQ(std::make_pair(b.Items[2].Line, b.Items[2].Column), std::make_pair(4, 9));

  store.SetQuery("  fixme ");
  groups = store.Groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Path, "Src/a.go");
  EXPECT_EQ(groups[1].Items.size(), 1u);
  store.SetQuery("10");  // line numbers are not searched
  EXPECT_TRUE(store.Groups().empty());
}

}  // namespace
}  // namespace kolu::explorer
