/*
 * Tests the agent's file-change record and the review flow built on it. The pure path helpers are
 * checked case by case. The `FileReviewTest` fixture writes a file to disk, reports the change for
 * the active tab, and runs the posted UI work. The tests then check four places: the tab's record
 * in `AgentFileChanges`, the pane's `PendingChanges` rows, the diff review store's hunk state, and
 * the parity state's per-message lists. Actions that end in background work, such as rejecting
 * hunks, keeping, dropping or a full model turn, are awaited with `RunUntil` before the disk or
 * git state is read.
 */
#include "app/agent/file_changes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agentchat/tools/diff.h"
#include "app/agent/inline_diffs.h"
#include "app/agent/pane_app_fixture.h"
#include "app/agent/state.h"
#include "app/editor/documents_area.h"
#include "editor/diffreview/diff_review.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

// Each case pairs two spellings. They cover a relative path joined to root, trimming and a `..`
// step, a path reached through a directory symlink, and two blank paths, which name one file. A
// relative path and a blank one do not. No `a.txt` is ever created, so the identity must hold for
// files that do not exist.
TEST(SameAgentPath, RelativeCleanedLinkedAndBlankPathsNameOneFile) {
  // The process id keeps parallel runs apart, and `remove_all` clears anything an earlier run left
  // behind.
  const fs::path dir = fs::temp_directory_path() / ("kolu-same-path-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // Root is the real directory, so the `link` case reaches it only through the symlink.
  const std::string root = (dir / "real").string();
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"a.txt", root + "/a.txt", true},
      {" a.txt ", root + "/x/../a.txt", true},
      {(dir / "link" / "a.txt").string(), "a.txt", true},
      {"", "  ", true},
      {"a.txt", "b.txt", false},
      {"a.txt", "", false},
  };
  // Streaming both paths makes a failure name the case that broke.
  for (const Case& c : cases) EXPECT_EQ(SameAgentPath(root, c.a, c.b), c.same) << c.a << " | " << c.b;
  fs::remove_all(dir);
}

// Builds a change as a runner would report it, with the diff and counts computed by `UnifiedDiff`
// from before and after. An empty message id files it as a loose change under the `""` key, as the
// parity-state checks below read it.
agentchat::FileChange Change(const fs::path& path, const std::string& before, const std::string& after,
                             bool existed = true, const std::string& message = "") {
  agentchat::FileChange c;
  c.Path = path.string();
  c.Before = before;
  c.After = after;
  c.Existed = existed;
  c.MessageID = message;
  agentchat::UnifiedDiffResult d = agentchat::UnifiedDiff(c.Path, before, after);
  c.Diff = d.Diff;
  c.Added = d.Added;
  c.Removed = d.Removed;
  return c;
}

class FileReviewTest : public testing::PaneAppTest {
 protected:
  editor::DiffReviewStore& Review() { return app_->DocumentsWire().Review(); }
  std::string Root() { return proj_.string(); }
  // The file as the agent left it, recorded for the active tab and shown in the pane.
  void AgentWrote(const fs::path& path, const std::string& before, const std::string& after, bool existed = true) {
    // Writing first leaves the disk holding After, as it would after a real agent write.
    // `RunPosted` then lets the posted pane update run.
    Write(path, after);
    Agent().NoteAgentFileChange(tab_, Change(path, before, after, existed));
    window_.RunPosted();
  }
};

// Trace: the first report (one to two, m1) and the second (two to three, m2, relative path) merge
// into one entry. It keeps the first's Before "one", takes the latest's After "three" and message
// m2, and its diff is recomputed from one to three, giving one added and one removed line.
TEST_F(FileReviewTest, AFileEditedTwiceIsOneEntryDiffedFromBeforeTheFirstEdit) {
  Start();
  const fs::path f = proj_ / "notes.txt";
  Write(f, "two\n");
  Agent().NoteAgentFileChange(tab_, Change(f, "one\n", "two\n", true, "m1"));
  Write(f, "three\n");
  // The second report names the file relative to the workspace.
  Agent().NoteAgentFileChange(tab_, Change("notes.txt", "two\n", "three\n", true, "m2"));
  window_.RunPosted();

  const auto changes = Agent().AgentFileChanges(tab_);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Before, "one\n");
  EXPECT_EQ(changes[0].After, "three\n");
  EXPECT_EQ(changes[0].MessageID, "m2");
  EXPECT_EQ(changes[0].Diff, agentchat::UnifiedDiff("notes.txt", "one\n", "three\n").Diff);
  ASSERT_EQ(Pane()->PendingChanges.size(), 1u);
  EXPECT_EQ(Pane()->PendingChanges[0].Added, 1);
  EXPECT_EQ(Pane()->PendingChanges[0].Removed, 1);
  EXPECT_EQ(Pane()->PendingChanges[0].Lint, "skipped");  // no linter has run on it
  // The review store resolves both the absolute and the workspace-relative spelling to the same
  // file's hunks.
  EXPECT_EQ(Review().HunkCount(Root(), f.string()), 1);
  EXPECT_EQ(Review().HunkCount(Root(), "notes.txt"), 1);
}

TEST_F(FileReviewTest, RejectingHunksUndoesThemOnDiskUntilTheLastRestoresTheFile) {
  Start();
  std::string before, after;
  for (int i = 1; i <= 20; ++i) {
    before += "line " + std::to_string(i) + "\n";
    after += (i == 2 || i == 19 ? "LINE " : "line ") + std::to_string(i) + "\n";
  }
  const fs::path f = proj_ / "long.txt";
  AgentWrote(f, before, after);
  ASSERT_EQ(ParseUnifiedDiffHunks(Agent().AgentFileChanges(tab_).at(0).Diff).size(), 2u);

  // A hunk the file does not have, and an accepted one, change nothing on disk or in the pane.
  Agent().ReviewHunk(f.string(), 5, false);
  Agent().ReviewHunk(f.string(), 0, true);
  EXPECT_EQ(Read(f), after);
  EXPECT_FALSE(Review().Accepted(Root(), f.string(), 5));
  EXPECT_TRUE(Review().Accepted(Root(), f.string(), 0));
  ASSERT_EQ(Pane()->PendingChanges.size(), 1u);
  EXPECT_EQ(Pane()->PendingChanges[0].Added, 2);

  // Rejecting the first hunk rewrites the file without it; the row counts what is left.
  Agent().ReviewHunk(f.string(), 0, false);
  std::string one_left = before;
  one_left.replace(one_left.find("line 19\n"), 4, "LINE");
  EXPECT_EQ(Read(f), one_left);
  ASSERT_EQ(Pane()->PendingChanges.size(), 1u);
  // The row is recounted from the remaining diff, before to one_left: one added and one removed
  // line.
  EXPECT_EQ(Pane()->PendingChanges[0].Added, 1);
  EXPECT_EQ(Pane()->PendingChanges[0].Removed, 1);
  ASSERT_FALSE(Toasts().empty());
  EXPECT_EQ(Toasts().back().Title, "Reverted agent changes");
  EXPECT_EQ(Toasts().back().Body, "long.txt");
  // The hunks are renumbered after a rejection, so the one left is now hunk 0 of a count of one.
  EXPECT_EQ(Review().HunkCount(Root(), f.string()), 1);
  {
    // The parity state is read under its own mutex. The loose (`""`) list for the tab must now
    // hold the rewritten text as its After.
    std::lock_guard lock(Agent().ParityState().mu);
    const auto& loose = Agent().ParityState().msgChanges[tab_][""];
    ASSERT_EQ(loose.size(), 1u);
    EXPECT_EQ(loose[0].After, one_left);
  }

  // Rejecting the last one (named relative to the workspace) drops the file: its old text returns.
  Agent().ReviewHunk("long.txt", 0, false);
  // The restore finishes asynchronously, so the test polls until the file holds its old text
  // again.
  ASSERT_TRUE(window_.RunUntil([&] { return Read(f) == before; }));
  EXPECT_TRUE(Pane()->PendingChanges.empty());
  // The pane row goes away because the file is back to its Before, but the tab's record is kept,
  // so a later edit is still diffed against the original text.
  EXPECT_EQ(Agent().AgentFileChanges(tab_).size(), 1u);  // the record stays for later edits
}

// A file the agent created has `Existed` false. Rejecting its only hunk removes the file instead
// of writing it back empty.
TEST_F(FileReviewTest, RejectingTheOnlyHunkOfACreatedFileDeletesIt) {
  Start();
  const fs::path f = proj_ / "made" / "new.txt";
  AgentWrote(f, "", "made by the agent\n", false);
  Agent().ReviewHunk(f.string(), 0, false);
  ASSERT_TRUE(window_.RunUntil([&] { return !fs::exists(f); }));
  EXPECT_TRUE(Pane()->PendingChanges.empty());
}

// The commit gives git a base, so staging the kept file shows up in `git diff --cached`.
TEST_F(FileReviewTest, KeepStagesTheFileAndALaterEditShowsItAgainAgainstTheFirstBefore) {
  const fs::path f = proj_ / "kept.txt";
  Write(f, "v1\n");
  Commit("first");
  Start();
  AgentWrote(f, "v1\n", "v2\n");

  // The pane's hook waits for the frame to end: the pane is drawing from the list it changes.
  Agent().AgentCallbacks(nullptr).OnKeepFile(f.string());
  // Right after the call the row is still there, because the keep hook runs after the frame. The
  // row is gone only once the staging has happened.
  EXPECT_EQ(Pane()->PendingChanges.size(), 1u);
  ASSERT_TRUE(window_.RunUntil([&] { return Git({"diff", "--cached", "--name-only"}) == "kept.txt\n"; }));
  EXPECT_TRUE(Pane()->PendingChanges.empty());
  EXPECT_EQ(Read(f), "v2\n");
  // Keeping a file marks its hunk as accepted in the review store.
  EXPECT_TRUE(Review().Accepted(Root(), f.string(), 0));

  // The next edit (v2 to v3) merges into the kept entry: its Before stays v1 and the diff runs
  // from v1 to v3.
  AgentWrote(f, "v2\n", "v3\n");
  ASSERT_EQ(Pane()->PendingChanges.size(), 1u);
  const auto changes = Agent().AgentFileChanges(tab_);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Before, "v1\n");
  EXPECT_EQ(changes[0].Diff, agentchat::UnifiedDiff(f.string(), "v1\n", "v3\n").Diff);
}

// Keep-all empties the pane at once. The three stagings run as separate tasks, and the test waits
// until all three names are in the index.
TEST_F(FileReviewTest, KeepAllStagesEveryFileThoughEachStagesOnItsOwnTask) {
  const fs::path a = proj_ / "a.txt", b = proj_ / "b.txt", c = proj_ / "c.txt";
  for (const fs::path& p : {a, b, c}) Write(p, "first\n");
  Commit("first");
  Start();
  for (const fs::path& p : {a, b, c}) AgentWrote(p, "first\n", "second\n");
  ASSERT_EQ(Pane()->PendingChanges.size(), 3u);
  Agent().KeepAllAgentFiles();
  EXPECT_TRUE(Pane()->PendingChanges.empty());
  // The repository runs one git action at a time and refuses the others: the stagings queue.
  EXPECT_TRUE(window_.RunUntil([&] { return Git({"diff", "--cached", "--name-only"}) == "a.txt\nb.txt\nc.txt\n"; }));
}

// Three kinds of drop are covered. Files the agent wrote come back from the record. A tracked file
// the user edited returns to its committed text through git. An untracked stray file is deleted by
// git.
TEST_F(FileReviewTest, DropRestoresTheAgentsFilesAndDiscardsOthersThroughGit) {
  const fs::path tracked = proj_ / "tracked.txt", stray = proj_ / "stray.txt";
  Write(tracked, "committed\n");
  Commit("first");
  Start();
  Write(tracked, "the user's edit\n");
  Write(stray, "untracked\n");
  // An untracked file the agent edited comes back from the record, not from git (which would delete it).
  const fs::path edited = proj_ / "edited.txt", created = proj_ / "sub" / "created.txt";
  AgentWrote(edited, "old\n", "new\n");
  AgentWrote(created, "", "made\n", false);

  // Dropping one agent file restores its recorded Before and raises one toast naming it.
  Agent().DropAgentFile(edited.string());
  ASSERT_TRUE(window_.RunUntil([&] { return !Toasts().empty() && Toasts().back().Body == "edited.txt"; }));
  EXPECT_EQ(Toasts().back().Title, "Reverted agent changes");
  EXPECT_EQ(Read(edited), "old\n");
  // Dropped together, each on its own task: the git steps wait for each other.
  for (const fs::path& p : {created, tracked, stray}) Agent().DropAgentFile(p.string());
  // The wait's result is ignored on purpose: the expectations that follow say which of the three
  // files failed to settle.
  window_.RunUntil([&] { return !fs::exists(created) && Read(tracked) == "committed\n" && !fs::exists(stray); });
  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(Read(tracked), "committed\n");
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(Pane()->PendingChanges.empty());
}

// Drop-all restores every file but raises a single toast with an empty body.
TEST_F(FileReviewTest, DropAllRestoresEveryFileWithOneToastWithoutDetail) {
  Start();
  const fs::path a = proj_ / "a.txt", b = proj_ / "b.txt";
  AgentWrote(a, "a\n", "A\n");
  AgentWrote(b, "b\n", "B\n");
  ASSERT_EQ(Pane()->PendingChanges.size(), 2u);
  const size_t toasts = Toasts().size();
  Agent().DropAllAgentFiles();
  EXPECT_TRUE(Pane()->PendingChanges.empty());
  ASSERT_TRUE(window_.RunUntil([&] { return Read(a) == "a\n" && Read(b) == "b\n" && Toasts().size() > toasts; }));
  // Running the posted work once more proves that no second toast was queued behind the first.
  window_.RunPosted();
  ASSERT_EQ(Toasts().size(), toasts + 1);
  EXPECT_EQ(Toasts().back().Title, "Reverted agent changes");
  EXPECT_EQ(Toasts().back().Body, "");
}

// A tab that is not active still gets its change recorded, both in the tab's record and in the
// parity loose list. Only the active tab's changes reach the pane.
TEST_F(FileReviewTest, AChangeOfABackgroundTabIsRecordedButNotShown) {
  Start();
  const fs::path f = proj_ / "elsewhere.txt";
  Write(f, "after\n");
  Agent().NoteAgentFileChange("background-tab", Change(f, "before\n", "after\n"));
  window_.RunPosted();
  EXPECT_TRUE(Pane()->PendingChanges.empty());
  EXPECT_EQ(Agent().AgentFileChanges("background-tab").size(), 1u);
  std::lock_guard lock(Agent().ParityState().mu);
  EXPECT_EQ(Agent().ParityState().msgChanges["background-tab"][""].size(), 1u);
}

// End to end: the fake model streams two `write_file` calls in one reply. Their writes must appear
// in the record, as pane rows, and as inline diffs on the answer message.
TEST_F(FileReviewTest, ATurnsWritesReachTheRecordThePaneAndTheAnswersInlineDiffs) {
  std::string before, after;
  for (int i = 1; i <= 20; ++i) {
    before += "line " + std::to_string(i) + "\n";
    after += (i == 2 || i == 19 ? "LINE " : "line ") + std::to_string(i) + "\n";
  }
  Write(proj_ / "long.txt", before);
  Start();
  const nlohmann::json long_args = {{"path", "long.txt"}, {"content", after}};
  const nlohmann::json new_args = {{"path", "written.txt"}, {"content", "written by the agent\n"}};
  // The reply is one stream holding both tool calls (indexes 0 and 1), then the `[DONE]` marker.
  server_.Enqueue(fakemodel::Reply::Stream()
                      .Data(fakemodel::OpenAIToolChunk(0, "call-1", "write_file", long_args.dump()))
                      .Data(fakemodel::OpenAIToolChunk(1, "call-2", "write_file", new_args.dump()))
                      .Data("[DONE]"));
  Agent().HandleAgentSend("write them", "agent", false, {});
  // The test waits for both the end of the turn and the created file, because the file is written
  // by the tool run.
  ASSERT_TRUE(window_.RunUntil([&] { return !Agent().AgentTurnRunning(tab_) && fs::exists(proj_ / "written.txt"); }));
  window_.RunPosted();
  const auto changes = Agent().AgentFileChanges(tab_);
  ASSERT_EQ(changes.size(), 2u);
  // The recorded path's spelling is not fixed, so it is compared through `SameAgentPath` rather
  // than as text.
  EXPECT_TRUE(SameAgentPath(Root(), changes[1].Path, "written.txt"));
  EXPECT_FALSE(changes[1].Existed);
  EXPECT_EQ(Pane()->PendingChanges.size(), 2u);
  // Counts the hunks drawn for one card path across every message. Cards show workspace-relative
  // paths, so `long.txt` matches the absolute record.
  const auto hunks_shown = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& m : Pane()->Messages)
      for (const auto& d : m.Diffs)
        if (d.Path == path) n += d.Hunks.size();
    return n;
  };
  EXPECT_EQ(hunks_shown("long.txt"), 2u);
  EXPECT_EQ(hunks_shown("written.txt"), 1u);

  // The answer is the last message that carries diffs. Its id forms part of each reject button's
  // id.
  std::string answer;
  for (const auto& m : Pane()->Messages)
    if (!m.Diffs.empty()) answer = m.ID;
  View();
  // Button ids follow `reject-hunk-<message>-<path>-<hunk index>`.
  EXPECT_TRUE(Has("reject-hunk-" + answer + "-long.txt-1"));

  // The answer's inline diff, as drawn, follows a rejected hunk.
  Agent().ReviewHunk("long.txt", 1, false);
  // After hunk 1 is rejected, the answer's card is redrawn from the updated record: one hunk for
  // `long.txt`, while the created file is untouched.
  EXPECT_EQ(hunks_shown("long.txt"), 1u);
  EXPECT_EQ(hunks_shown("written.txt"), 1u);
  View();
  // With one hunk left, only index 0 has a reject button.
  EXPECT_TRUE(Has("reject-hunk-" + answer + "-long.txt-0"));
  EXPECT_FALSE(Has("reject-hunk-" + answer + "-long.txt-1"));
}

}  // namespace
}  // namespace kolu::app
