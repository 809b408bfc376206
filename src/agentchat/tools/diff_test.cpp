/*
 * Checks the diff functions against exact expected text: UnifiedDiff's headers, hunk ranges,
 * merging, counts and large-input fallbacks, and that ApplyUnifiedDiff on each generated diff
 * rebuilds the new text byte for byte, CR LF and missing final breaks included. Lines and Changed
 * build numbered texts so each test knows which lines differ.
 */
#include "agentchat/tools/diff.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kolu::agentchat {
namespace {

// Lines(1, 2) is "line1\nline2\n"; from > to gives an empty string.
std::string Lines(int from, int to, std::string_view prefix = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}{}\n", prefix, i);
  return out;
}

// Lines 1..n with line k replaced for every k in changed.
std::string Changed(int n, std::initializer_list<int> changed, std::string_view eol = "\n") {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    bool c = std::find(changed.begin(), changed.end(), i) != changed.end();
    // Changed(3, {2}) is "line1\nCHANGED2\nline3\n"; with no changes and LF it equals Lines(1, n).
    out += fmt::format("{}{}{}", c ? "CHANGED" : "line", i, eol);
  }
  return out;
}

TEST(UnifiedDiff, EmptyWhenOnlyLineBreaksDiffer) {
  // Equal text, CR LF against LF and a missing final break all split into the same lines, so none
  // of them yields a hunk.
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"x\ny\n", "x\ny\n"}, {"x\r\ny\r\n", "x\ny\n"}, {"x\ny", "x\ny\n"}}) {
    auto d = UnifiedDiff("f", a, b);
    EXPECT_EQ(d.Diff, "") << a;
    EXPECT_EQ(d.Added + d.Removed, 0);
  }
}

TEST(UnifiedDiff, HeadersAndHunkRanges) {
  EXPECT_EQ(UnifiedDiff("f", "", "x\ny\n").Diff, "--- f\n+++ f\n@@ -0,0 +1,2 @@\n+x\n+y\n");
  EXPECT_EQ(UnifiedDiff("f", "x\ny\n", "").Diff, "--- f\n+++ f\n@@ -1,2 +0,0 @@\n-x\n-y\n");
  EXPECT_EQ(UnifiedDiff("f", "a\n", "b\n").Diff, "--- f\n+++ f\n@@ -1,1 +1,1 @@\n-a\n+b\n");

  auto one = UnifiedDiff("f", Lines(1, 20), Changed(20, {10}));
  EXPECT_EQ(one.Diff,
            "--- f\n+++ f\n@@ -7,7 +7,7 @@\n line7\n line8\n line9\n-line10\n+CHANGED10\n line11\n line12\n"
            " line13\n");
  EXPECT_EQ(one.Added, 1);
  EXPECT_EQ(one.Removed, 1);

  auto count_hunks = [](const std::string& d) {
    int n = 0;
    for (size_t p = d.find("\n@@"); p != std::string::npos; p = d.find("\n@@", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count_hunks(UnifiedDiff("f", Lines(1, 30), Changed(30, {5, 12})).Diff), 1);  // 7 lines apart
  EXPECT_EQ(count_hunks(UnifiedDiff("f", Lines(1, 30), Changed(30, {5, 13})).Diff), 2);  // 8 lines apart
}

TEST(UnifiedDiff, HugeDifferingMiddleFallsBackToRemovalsThenAdditions) {
  // With no common prefix or suffix the middle is 1500 x 1500 = 2,250,000 cells, above
  // kMaxLCSCells, and the expected result is the final fallback.
  auto d = UnifiedDiff("f", Lines(1, 1500, "old"), Lines(1, 1500, "new"));
  EXPECT_EQ(d.Removed, 1500);
  EXPECT_EQ(d.Added, 1500);
  // The last removal standing before the first addition shows that no addition is interleaved
  // among the removals.
  const size_t last_minus = d.Diff.rfind("\n-old"), first_plus = d.Diff.find("\n+new");
  EXPECT_LT(last_minus, first_plus);
}

TEST(UnifiedDiff, ScatteredChangesInALargeFileStayMinimal) {
  // 10,000 lines with 500 changed ones: the middle is far beyond the table
  // bound, and the diff still names only the changed lines.
  std::string before, after;
  // Edits fall at i = 7, 27, ..., 9987, 500 in all, so the differing middle spans about 10,000
  // lines, near 100 million table cells.
  for (int i = 0; i < 10000; ++i) {
    before += fmt::format("line {}\n", i);
    after += i % 20 == 7 ? fmt::format("edited {}\n", i) : fmt::format("line {}\n", i);
  }
  auto d = UnifiedDiff("big", before, after);
  EXPECT_EQ(d.Added, 500);
  EXPECT_EQ(d.Removed, 500);
  // Applying the diff back to before checks placement by content among many similar lines.
  auto applied = ApplyUnifiedDiff(before, d.Diff);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, after);
}

struct RoundTrip {
  const char* name;
  std::string before, after;
};

TEST(ApplyUnifiedDiff, ReproducesTheNewTextByteForByte) {
  const std::vector<RoundTrip> cases = {
      {"middle", Lines(1, 40), Changed(40, {3, 20, 38})},
      {"crlf", Changed(30, {}, "\r\n"), Changed(30, {2, 29}, "\r\n")},
      {"no final newline", "a\nb\nc", "a\nB\nc"},
      {"append to a file without final newline", "a\nb", "a\nb\nc"},
      {"remove lines", Lines(1, 12), "line1\nline2\nline12\n"},
      {"new file", "", "x\ny\n"},
      {"whole file replaced", "a\nb\n", "c\nd\n"},
  };
  for (const auto& c : cases) {
    const std::string diff = UnifiedDiff("f", c.before, c.after).Diff;
    auto applied = ApplyUnifiedDiff(c.before, diff);
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().Message();
    EXPECT_EQ(*applied, c.after) << c.name;
  }
}

TEST(ApplyUnifiedDiff, KeepsCRLFAndPlacesHunksOnWholeLines) {
  const std::string diff = "--- f\n+++ f\n@@ -1,1 +1,1 @@\n-b\n+B\n";
  auto crlf = ApplyUnifiedDiff("a\r\nb\r\n", diff);
  ASSERT_TRUE(crlf);
  EXPECT_EQ(*crlf, "a\r\nB\r\n");
  // "b" also occurs inside "ab": only the whole line is changed.
  auto placed = ApplyUnifiedDiff("ab\nb\nbc\n", diff);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, "ab\nB\nbc\n");
  // A later hunk is placed after the one before it.
  auto ordered = ApplyUnifiedDiff("x\na\nx\n", "@@ -2,1 +2,1 @@\n-a\n+A\n@@ -3,1 +3,1 @@\n-x\n+X\n");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(*ordered, "x\nA\nX\n");
}

TEST(ApplyUnifiedDiff, NoNewlineMarkerOfANewFile) {
  // The marker makes the new file end without a line break.
  EXPECT_EQ(ApplyUnifiedDiff("", "@@ -0,0 +1,1 @@\n+x\n\\ No newline at end of file\n").value(), "x");
  EXPECT_EQ(ApplyUnifiedDiff("", "@@ -0,0 +1,1 @@\n+x\n").value(), "x\n");
  // Added at the end of a text: the text keeps whether it ended with a line break.
  EXPECT_EQ(ApplyUnifiedDiff("a\n", "@@ -0,0 +1,1 @@\n+x\n").value(), "a\nx\n");
  EXPECT_EQ(ApplyUnifiedDiff("a", "@@ -0,0 +1,1 @@\n+x\n").value(), "a\nx");
}

TEST(ApplyUnifiedDiff, Failures) {
  EXPECT_EQ(ApplyUnifiedDiff("a\n", "just text\n").error().Message(), "empty diff");
  EXPECT_EQ(ApplyUnifiedDiff("a\n", "@@ -1 +1 @@\n").error().Message(), "empty diff");
  EXPECT_EQ(ApplyUnifiedDiff("a\n", "@@ -1,1 +1,1 @@\n-zzz\n+y\n").error().Message(), "hunk not found");
}

TEST(RevertUnifiedDiffHunk, UndoesOneHunkOnly) {
  for (std::string_view eol : {"\n", "\r\n"}) {
    const std::string before = Changed(40, {}, eol), after = Changed(40, {5, 30}, eol);
    const std::string diff = UnifiedDiff("f", before, after).Diff;
    auto reverted = RevertUnifiedDiffHunk(after, diff, 1);
    ASSERT_TRUE(reverted) << reverted.error().Message();
    EXPECT_EQ(*reverted, Changed(40, {5}, eol));
    auto both = RevertUnifiedDiffHunk(*reverted, diff, 0);
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, before);
  }
  // No final newline.
  const std::string diff = UnifiedDiff("f", "a\nb\nc", "a\nb\nC").Diff;
  EXPECT_EQ(RevertUnifiedDiffHunk("a\nb\nC", diff, 0).value(), "a\nb\nc");
}

TEST(RevertUnifiedDiffHunk, AddedTextAtTheEndAndFailures) {
  // Removing the appended last line leaves "a\n", keeping the break that preceded it.
  EXPECT_EQ(RevertUnifiedDiffHunk("a\nx", "@@ -0,0 +1,1 @@\n+x\n", 0).value(), "a\n");
  EXPECT_EQ(RevertUnifiedDiffHunk("a\n", "@@ -1,1 +1,1 @@\n-a\n+b\n", 2).error().Message(),
            "hunk index 2 out of range [0,1)");
  EXPECT_EQ(RevertUnifiedDiffHunk("q\n", "@@ -1,1 +1,1 @@\n-a\n+b\n", 0).error().Message(),
            "hunk not found in current file");
}

TEST(RestoreLineEndings, MixedEndingsBecomeCRLF) {
  // CR LF becomes LF first, then each LF becomes CR LF; the final "c" has no break and gets none.
  EXPECT_EQ(RestoreLineEndings("a\r\nb\nc", true), "a\r\nb\r\nc");
  EXPECT_EQ(RestoreLineEndings("a\r\nb\n", false), "a\nb\n");
}

}  // namespace
}  // namespace kolu::agentchat
