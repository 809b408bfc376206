/*
 * Tests the pure helpers behind AgentParityState without an app around them: saving and restoring
 * a pane's panels, merging a turn snapshot with its repair log, building per-file change rows with
 * lint verdicts, and the per-tab repair marks. Each test builds plain values and calls the helper
 * directly.
 */
#include "app/agent/state.h"

#include <gtest/gtest.h>

#include <set>

namespace kolu::app {
namespace {

using agentchat::engine::TurnSnapshot;

TEST(AgentStateTest, TabPanelsSurviveASwitchAway) {
  ui::agentchat::PaneState pane;
  pane.ExecutionLogs = {"one", "two"};
  pane.PlanSteps = {{"p1", "Plan", "in-progress"}};
  pane.ShowChanges = true;
  // The pane holds its question card through a shared pointer, while the saved record keeps it as
  // an optional value.
  pane.PendingQuestion =
      std::make_shared<ui::agentchat::QuestionCard>(ui::agentchat::QuestionCard{"q1", "Which?", {"a"}});
  pane.LiveTTFBMs = 42;
  pane.CachedTokens = 7;
  TabUIState a = SaveTabPanels(pane);

  // A tab never saved shows empty panels.
  RestoreTabPanels(pane, nullptr);
  EXPECT_TRUE(pane.ExecutionLogs.empty());
  EXPECT_TRUE(pane.PlanSteps.empty());
  EXPECT_FALSE(pane.ShowChanges);
  EXPECT_EQ(pane.PendingQuestion, nullptr);
  EXPECT_EQ(pane.LiveTTFBMs, 0);

  RestoreTabPanels(pane, &a);
  EXPECT_EQ(pane.ExecutionLogs, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(pane.PlanSteps.size(), 1u);
  EXPECT_EQ(pane.PlanSteps[0].Title, "Plan");
  EXPECT_TRUE(pane.ShowChanges);
  ASSERT_NE(pane.PendingQuestion, nullptr);
  EXPECT_EQ(pane.PendingQuestion->Options, std::vector<std::string>{"a"});
  EXPECT_EQ(pane.LiveTTFBMs, 42);
  EXPECT_EQ(pane.CachedTokens, 7);
  // The pane's card is its own copy.
  pane.PendingQuestion->Options.push_back("b");
  EXPECT_EQ(a.PendingQuestion->Options.size(), 1u);
}

TEST(AgentStateTest, SnapshotMergeKeepsWhatItLacksAndLogsEachRepairOnce) {
  TabUIState t;
  t.PromptTokens = 11;
  t.PlanSteps = {{"p", "Old plan", "pending"}};
  t.LiveElapsedMs = 900;

  TurnSnapshot snap;
  snap.ConversationID = "c";
  snap.Liveness = "streaming";
  // "two" becomes "2" and "three" is added: two lines added, one removed.
  snap.PendingChanges = {{"/w/a.txt", "one\ntwo\n", "one\n2\nthree\n"}};
  snap.ExecutionLogs = {"tool ran"};
  // The second repair's hint is only spaces, so only the first can reach the log.
  snap.ToolRepairs = {{"t1", "edit_file", "code", "re-read the file", false}, {"t2", "grep", "code", "  ", false}};
  std::set<std::string> marked;
  // The key joins tool ID and hint, and the insert's second member says whether the pair is new.
  auto mark = [&](const std::string& id, const std::string& hint) { return marked.insert(id + "|" + hint).second; };
  MergeSnapshotIntoPanels(t, snap, mark);

  EXPECT_EQ(t.LiveLiveness, "streaming");
  EXPECT_EQ(t.PromptTokens, 11) << "a snapshot without usage keeps the counters";
  EXPECT_EQ(t.PlanSteps[0].Title, "Old plan") << "an empty plan keeps the saved one";
  EXPECT_EQ(t.LiveElapsedMs, 900);
  ASSERT_EQ(t.PendingChanges.size(), 1u);
  EXPECT_EQ(t.PendingChanges[0].Added, 2);
  EXPECT_EQ(t.PendingChanges[0].Removed, 1);
  // The report is left empty, so no linter is listed as having run.
  EXPECT_EQ(t.PendingChanges[0].Lint, "skipped") << "no linter ran";
  EXPECT_TRUE(t.ShowChanges);
  // The snapshot's log lines replace the saved ones, and the new repair follows them, tagged with
  // its tool name.
  EXPECT_EQ(t.ExecutionLogs, (std::vector<std::string>{"tool ran", "[repair edit_file] re-read the file"}));

  // The same repair in the next snapshot is not logged again.
  snap.Usage.TotalTokens = 5;
  snap.Usage.PromptTokens = 3;
  // This merge brings usage, so the counters move. Its repair was already marked, so it is left
  // out of the replaced log.
  MergeSnapshotIntoPanels(t, snap, mark);
  EXPECT_EQ(t.ExecutionLogs, std::vector<std::string>{"tool ran"});
  EXPECT_EQ(t.PromptTokens, 3);
}

// A file edited twice in a turn is one row with the turn's total, and its lint verdict follows
// the findings that name it however the linter spelled the path, or says no linter ran.
TEST(AgentStateTest, ChangeRowsFoldEditsPerFileAndMatchLintPathsTruly) {
  // main.go is edited twice, the second time as "/w/./main.go". Each edit changes one line, so the
  // folded row counts 2 added and 2 removed, and it keeps the first spelling as its path.
  const std::vector<agentchat::engine::FileChange> edits = {
      {"/w/main.go", "a\nb\n", "A\nb\n"},
      {"/w/util.go", "", "u\n"},
      {"/w/./main.go", "A\nb\n", "A\nB\n"},
  };
  agentchat::engine::LintReport vet;
  vet.Ran = {"go vet", "kolulint"};
  // The finding spells the path relative to the workspace, as the linter printed it.
  vet.Findings.push_back({"go vet", "./main.go", 3, 1, "", "unreachable code"});
  auto rows = FileChangeItems(edits, vet);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Path, "/w/main.go");
  EXPECT_EQ(rows[0].Added, 2);
  EXPECT_EQ(rows[0].Removed, 2);
  EXPECT_EQ(rows[0].Lint, "warn");
  EXPECT_EQ(rows[1].Lint, "clean");

  // Only the guard ran (an untrusted workspace): no row claims a clean lint.
  agentchat::engine::LintReport untrusted;
  untrusted.Ran = {"kolulint"};
  untrusted.Skips = {{"", "untrusted workspace"}};
  rows = FileChangeItems(edits, untrusted);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.Lint, "skipped") << r.Path;
    EXPECT_EQ(r.LintSummary, "untrusted workspace");
  }

  struct Case {
    const char* finding;
    const char* changed;
    bool names;
  };
  // A relative finding must match whole trailing path components: "a.go" does not name "ba.go". A
  // path that climbs out with "..", or an empty one, names nothing.
  const Case cases[] = {
      {"./main.go", "/w/main.go", true},      {"main.go", "/w/main.go", true}, {"pkg/a.go", "/w/pkg/a.go", true},
      {"/w/pkg/a.go", "/w/pkg/./a.go", true}, {"a.go", "/w/pkg/ba.go", false}, {"/x/main.go", "/w/main.go", false},
      {"../w/main.go", "/w/main.go", false},  {"", "/w/main.go", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LintNamesFile(c.finding, c.changed), c.names) << c.finding << " " << c.changed;
}

TEST(AgentStateTest, RepairMarksAndTurnNumbers) {
  // The record is used by this thread alone, so the marks are taken without locking mu.
  AgentParityState st;
  EXPECT_TRUE(st.MarkRepairLoggedLocked("tab", "t1", "hint"));
  EXPECT_FALSE(st.MarkRepairLoggedLocked("tab", "t1", "hint"));
  EXPECT_TRUE(st.MarkRepairLoggedLocked("tab", "t2", "hint"));
  EXPECT_TRUE(st.MarkRepairLoggedLocked("other", "t1", "hint"));
  // A blank hint is refused and nothing is recorded.
  EXPECT_FALSE(st.MarkRepairLoggedLocked("tab", "t3", "  "));
  // An empty tab ID is refused as well.
  EXPECT_FALSE(st.MarkRepairLoggedLocked("", "t3", "hint"));
  // The key keeps tool ID and hint apart.
  EXPECT_TRUE(st.MarkRepairLoggedLocked("tab", "t", "1hint"));
}

}  // namespace
}  // namespace kolu::app
