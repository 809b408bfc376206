/*
 * Checks PeekWindow's bounds and trimming, stepping through peek targets, SymbolAt and
 * BreadcrumbSegments. It then checks the hooks that queue language-server results on a Document
 * and take them back, and the breakpoint toggles that feed the gutter marks.
 */
#include "editor/peek.h"

#include <gtest/gtest.h>

#include "editor/document_hooks.h"

namespace kolu::editor {
namespace {

// Lines "l0" to "l<n-1>" joined by newlines, with no trailing newline, so Lines(100) has exactly
// 100 lines.
std::string Lines(int n) {
  std::string t;
  for (int i = 0; i < n; ++i) t += "l" + std::to_string(i) + "\n";
  t.pop_back();
  return t;
}

TEST(PeekTest, WindowAroundALine) {
  struct Case {
    int line, first, last;
  };
  // Each case gives the requested line and the expected first and last lines of the window. For 50
  // the window is 42 to 66. For 3 it is 0 to 19, since 3 + 16 = 19. For 500 the line is clamped to
  // 99, giving 91 to 99. For -4 the line is clamped to 0, giving 0 to 16.
  for (const Case& c : {Case{50, 42, 66}, Case{3, 0, 19}, Case{500, 91, 99}, Case{-4, 0, 16}}) {
    auto [excerpt, first] = PeekWindow(Lines(100), c.line);
    EXPECT_EQ(first, c.first) << c.line;
    EXPECT_TRUE(excerpt.starts_with("l" + std::to_string(c.first) + "\n")) << c.line;
    EXPECT_TRUE(excerpt.ends_with("\nl" + std::to_string(c.last))) << c.line;
  }
  // The CRs are removed, and the final empty line keeps its separator, so "a\nb\n" comes back.
  EXPECT_EQ(PeekWindow("a\r\nb\r\n", 0).first, "a\nb\n");
  EXPECT_EQ(PeekWindow("", 4), std::make_pair(std::string(), 0));
  // 7,999 ASCII bytes then a three-byte character across the 8,000 limit.
  const std::string big = std::string(7999, 'x') + "\xE2\x82\xAC" + "tail";
  // The character that straddles the 8,000-byte limit is dropped whole, leaving only the 7,999
  // x's.
  EXPECT_EQ(PeekWindow(big, 0).first, std::string(7999, 'x'));
}

TEST(PeekTest, TargetsStepAndCurrent) {
  // No text gives no excerpt: the path is kept, but the preview is closed and counts zero targets.
  PeekPreview p = BuildPeekPreview("/w/a.go", "", 3);
  EXPECT_FALSE(p.Open);
  EXPECT_EQ(p.Path, "/w/a.go");
  EXPECT_EQ(p.Count(), 0);
  p = BuildPeekPreview("/w/a.go", Lines(30), 12);
  EXPECT_TRUE(p.Open);
  EXPECT_EQ(p.Count(), 1);
  EXPECT_EQ(p.FocusLine, 12);
  EXPECT_EQ(p.Current().first.FirstLine, 4);
  // SetLocations shows the first location at once, so Text becomes "A".
  p.SetLocations({{"/a", 1, 0, "A", 0}, {"/b", 2, 0, "B", 1}, {"/c", 3, 0, "C", 2}});
  EXPECT_EQ(p.Text, "A");
  p.Index = 2;
  p.Next();
  EXPECT_EQ(p.Index, 0);
  p.Prev();
  EXPECT_EQ(p.Index, 2);
  EXPECT_EQ(p.Text, "C");
  // With a single location, Next does nothing.
  p.SetLocations({{"/one", 1, 0, "1", 0}});
  p.Next();
  EXPECT_EQ(p.Index, 0);
  p.SetLocations({});
  EXPECT_EQ(p.Text, "1") << "an empty list keeps the excerpt on show";
}

TEST(PeekTest, SymbolsAndBreadcrumbs) {
  const std::string go = "package x\n\nfunc (s *Server) Start() {\n  // go\n  run()\n}\n";
  EXPECT_EQ(SymbolAt(go, 4), "Start");
  const std::string py = "class Parser:\n    def parse(self):\n        # note\n        return 1\n";
  EXPECT_EQ(SymbolAt(py, 3), "parse");
  EXPECT_EQ(SymbolAt(py, 0), "Parser");
  EXPECT_EQ(SymbolAt(py, -1), "");
  EXPECT_EQ(SymbolAt("x = 1\n", 0), "");
  EXPECT_EQ(BreadcrumbSegments("/work/src/app.c", "/work"), (std::vector<std::string>{"src", "app.c"}));
  EXPECT_EQ(BreadcrumbSegments("/etc/x/app.c", "/work"), (std::vector<std::string>{"etc", "x", "app.c"}));
  EXPECT_EQ(BreadcrumbSegments("/work/./a//b", ""), (std::vector<std::string>{"work", "a", "b"}));
  EXPECT_EQ(BreadcrumbSegments("/work/a\\b.c", "/work"), (std::vector<std::string>{"a\\b.c"}))
      << "a backslash is part of a Linux file name";
}

TEST(DocumentHooksTest, QueueKeepsTheLatestOfEachKindAndIgnoresEmptyResults) {
  Document doc;
  QueueHover(&doc, 1, 2, "first");
  QueueHover(&doc, 3, 4, "second");
  // An empty hover is ignored, so "second" survives as the latest hover.
  QueueHover(&doc, 5, 6, "");
  QueueCompletions(&doc, 7, {{"a", "", 0, "", false, "", ""}});
  QueueCompletions(&doc, 9, {});
  QueueQuickFixes(&doc, {{"fix", "quickfix", true, "{}"}});
  QueueQuickFixes(&doc, {});
  // A preview with no text queues nothing, as the has_value check below shows.
  QueuePeek(&doc, PeekPreview{});
  QueueGoTo(&doc, 10, 5);
  QueueHover(nullptr, 1, 2, "x");  // an absent document is no fault
  PendingLSP p = TakePending(&doc);
  EXPECT_EQ(p.hoverText, "second");
  EXPECT_EQ(p.hoverStart, 3u);
  ASSERT_EQ(p.comps.size(), 1u);
  EXPECT_EQ(p.compStart, 7u);
  ASSERT_EQ(p.quickFixes.size(), 1u);
  EXPECT_FALSE(p.peek.has_value());
  EXPECT_TRUE(p.gotoSet);
  EXPECT_FALSE(TakePending(&doc).hoverSet) << "taking leaves nothing behind";
  PeekPreview peek;
  peek.Text = "x";
  // A queued preview that has text comes back opened.
  QueuePeek(&doc, peek);
  EXPECT_TRUE(TakePending(&doc).peek->Open);
}

TEST(DocumentHooksTest, BreakpointsToggleAndMarkAscending) {
  Document doc;
  ToggleBreakpoint(&doc, 7);
  ToggleBreakpoint(&doc, 7);
  EXPECT_TRUE(GutterMarks(&doc, ui::kit::Color::RGB(0xff0000)).empty());
  // A negative line adds no mark, and marks come back in ascending order whatever the toggle
  // order.
  for (int l : {12, 3, 7, -1}) ToggleBreakpoint(&doc, l);
  std::vector<int> lines;
  for (const auto& m : GutterMarks(&doc, ui::kit::Color::RGB(0xff0000))) lines.push_back(m.line);
  EXPECT_EQ(lines, (std::vector<int>{3, 7, 12}));
  EXPECT_TRUE(GutterMarks(nullptr, {}).empty());
}

}  // namespace
}  // namespace kolu::editor
