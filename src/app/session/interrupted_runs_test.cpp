/*
 * Drives SurfaceInterruptedRuns with a sink that records each line and note: ten resumable runs
 * give ten lines but eight notes, a skipped run still uses one of the first eight places, an empty
 * prompt shows the run ID, and with no log only notes arrive.
 */
#include "app/session/interrupted_runs.h"

#include <gtest/gtest.h>

#include "agentchat/store/task_journal.h"

namespace kolu::app {
namespace {

struct Seen {
  std::vector<std::string> logs;
  std::vector<std::vector<std::string>> notes;
  // Sink(false) leaves log empty, as when there is no chat pane.
  InterruptedRunSink Sink(bool pane = true) {
    InterruptedRunSink s;
    if (pane) s.log = [this](std::string line) { logs.push_back(std::move(line)); };
    s.notify = [this](std::string t, std::string b, std::string ws) { notes.push_back({t, b, ws}); };
    return s;
  }
};

agentchat::TaskJournalEntry JournalRun(std::string id, std::string prompt, bool resumable, std::string ws = "ws-1") {
  agentchat::TaskJournalEntry e;
  e.RunID = std::move(id);
  e.Prompt = std::move(prompt);
  e.Resumable = resumable;
  e.WorkspaceID = std::move(ws);
  return e;
}

TEST(InterruptedRunsTest, TenResumableRunsGiveTenLinesAndEightNotes) {
  std::vector<agentchat::TaskJournalEntry> runs;
  for (int i = 0; i < 10; ++i)
    runs.push_back(JournalRun("run-" + std::to_string(i), "task " + std::to_string(i), true));
  Seen seen;
  SurfaceInterruptedRuns(runs, seen.Sink());
  ASSERT_EQ(seen.logs.size(), 10u);
  EXPECT_EQ(seen.logs[9], "interrupted: run-9 task 9");
  ASSERT_EQ(seen.notes.size(), 8u);
  EXPECT_EQ(seen.notes[0], (std::vector<std::string>{"Interrupted task", "task 0", "ws-1"}));
}

TEST(InterruptedRunsTest, SkippedRunsCountTowardTheFirstEightAndEmptyPromptsShowTheID) {
  std::vector<agentchat::TaskJournalEntry> runs;
  runs.push_back(JournalRun("run-a", "not resumable", false));
  // These runs sit at indices 1 to 8, so the run at index 8 fails the i < 8 test.
  for (int i = 1; i < 9; ++i) runs.push_back(JournalRun("run-" + std::to_string(i), "", true, "ws-2"));
  Seen seen;
  SurfaceInterruptedRuns(runs, seen.Sink());
  EXPECT_EQ(seen.logs.size(), 8u);
  // With an empty prompt, the run ID stands in for the text in both the line and the note.
  EXPECT_EQ(seen.logs[0], "interrupted: run-1 run-1");
  // Index 8 (the ninth entry) is past the first eight.
  ASSERT_EQ(seen.notes.size(), 7u);
  EXPECT_EQ(seen.notes[0], (std::vector<std::string>{"Interrupted task", "run-1", "ws-2"}));

  Seen no_pane;
  SurfaceInterruptedRuns(runs, no_pane.Sink(false));
  EXPECT_TRUE(no_pane.logs.empty());
  EXPECT_EQ(no_pane.notes.size(), 7u);
}

}  // namespace
}  // namespace kolu::app
