/*
 * Checks the inline-diff helpers end to end: hunk parsing, the cache key, per-message change
 * records, keep and drop decisions, pane enrichment and the parsed-diff cache. Each test builds
 * its own AgentParityState and feeds it FileChange values made by Change from
 * agentchat::UnifiedDiff, so their counts and diff text match the agent's own. Assertions then
 * read either the state's maps under state.mu or the enriched MessageItem list.
 */
#include "app/agent/inline_diffs.h"

#include <gtest/gtest.h>

#include "agentchat/tools/diff.h"
#include "app/agent/state.h"
#include "base/testing/temp_dir.h"

namespace kolu::app {
namespace {

using ui::agentchat::DiffHunk;
using ui::agentchat::MessageItem;

// Each hunk as "index|header|kinds|texts joined by ,".
std::vector<std::string> Flat(const std::vector<DiffHunk>& hunks) {
  std::vector<std::string> out;
  for (const auto& h : hunks) {
    // Kinds are joined with no separator, so a context line's " " kind shows as a space: "0|@@
    // -1,2 +1,2 @@| -+|x,y,z" reads context, removed, added.
    std::string kinds, texts;
    for (const auto& l : h.Lines) {
      kinds += l.Kind;
      // Only texts after the first get a leading comma, so a hunk with no lines flattens to "||"
      // after its header.
      texts += (texts.empty() ? "" : ",") + l.Text;
    }
    out.push_back(std::to_string(h.Index) + "|" + h.Header + "|" + kinds + "|" + texts);
  }
  return out;
}

TEST(ParseUnifiedDiffHunks, ReadsHunksAndSkipsEverythingElse) {
  struct Case {
    const char* name;
    std::string diff;
    std::vector<std::string> want;
  };
  // The CR LF case must flatten exactly like the LF case, which shows the CR is stripped from both
  // the header and each line's text.
  const std::vector<Case> cases = {
      {"one hunk after the file headers",
       "--- a.txt\n+++ a.txt\n@@ -1,2 +1,2 @@\n x\n-y\n+z\n",
       {"0|@@ -1,2 +1,2 @@| -+|x,y,z"}},
      {"CR LF endings",
       "--- a.txt\r\n+++ a.txt\r\n@@ -1,2 +1,2 @@\r\n x\r\n-y\r\n+z\r\n",
       {"0|@@ -1,2 +1,2 @@| -+|x,y,z"}},
      {"no-newline markers and blank lines",
       "@@ -1 +1 @@\n-old\n\\ No newline at end of file\n\n+new\n",
       {"0|@@ -1 +1 @@|-+|old,new"}},
      {"an empty hunk in the middle is kept",
       "@@ -1 +1 @@\n@@ -5 +5 @@\n+a\n",
       {"0|@@ -1 +1 @@||", "1|@@ -5 +5 @@|+|a"}},
      {"a trailing empty hunk is dropped", "@@ -1 +1 @@\n+a\n@@ -9 +9 @@\n", {"0|@@ -1 +1 @@|+|a"}},
      {"lines before any hunk are not read", "+stray\n-stray\n context\n", {}},
      {"blank", " \n\t\n", {}},
  };
  // The case name goes into the failure message so a failing row can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(Flat(ParseUnifiedDiffHunks(c.diff)), c.want) << c.name;
}

// Round trip: whatever hunks are parsed from agentchat::UnifiedDiff output must count the same
// added and removed lines that UnifiedDiff itself reports.
TEST(ParseUnifiedDiffHunks, ReadsWhatTheAgentsDiffWrites) {
  auto d = agentchat::UnifiedDiff("/w/a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\nTWO\n3\n4\n5\n6\n7\n8\n9\nTEN\n");
  auto hunks = ParseUnifiedDiffHunks(d.Diff);
  int added = 0, removed = 0;
  for (const auto& h : hunks)
    for (const auto& l : h.Lines) added += l.Kind == "+", removed += l.Kind == "-";
  EXPECT_EQ(added, d.Added);
  EXPECT_EQ(removed, d.Removed);
  ASSERT_FALSE(hunks.empty());
  EXPECT_TRUE(hunks[0].Header.starts_with("@@ -"));
}

// Worked keys: a 5-byte diff "short" gives "/w/a|5|short"; a 68-byte diff gives "/w/a|68|" plus
// only its first 64 bytes.
TEST(DiffCacheKey, PathLengthAndFirst64Bytes) {
  agentchat::FileChange c;
  c.Path = "/w/a";
  c.Diff = "short";
  EXPECT_EQ(DiffCacheKey(c), "/w/a|5|short");
  c.Diff = std::string(64, 'x') + "tail";
  EXPECT_EQ(DiffCacheKey(c), "/w/a|68|" + std::string(64, 'x'));
  agentchat::FileChange other = c;
  other.Diff = std::string(64, 'x') + "TAIL";  // same length and head: one entry
  // Two diffs of one path with the same length and the same first 64 bytes share one cache entry.
  EXPECT_EQ(DiffCacheKey(other), DiffCacheKey(c));
  other.Path = "/w/b";
  EXPECT_NE(DiffCacheKey(other), DiffCacheKey(c));
}

// Builds a change whose Added, Removed and Diff come from UnifiedDiff over before and after.
agentchat::FileChange Change(const std::string& path, const std::string& before, const std::string& after, bool existed,
                             const std::string& message) {
  auto d = agentchat::UnifiedDiff(path, before, after);
  agentchat::FileChange c;
  c.Path = path;
  c.Before = before;
  c.After = after;
  c.Existed = existed;
  c.MessageID = message;
  c.Added = d.Added;
  c.Removed = d.Removed;
  c.Diff = d.Diff;
  return c;
}

TEST(RecordMessageFileChange, ASecondEditOfAFileDiffsFromBeforeTheFirst) {
  AgentParityState state;
  RecordMessageFileChange(state, "tab", Change("/w/a.txt", "one\n", "two\n", true, "m1"));
  RecordMessageFileChange(state, "tab", Change("/w/b.txt", "", "new\n", false, "m1"));
  // The second write's own Before is the first write's After; the record keeps the original.
  RecordMessageFileChange(state, "tab", Change("/w/./a.txt", "two\n", "three\n", false, "m1"));
  // A later message editing the same file gets its own entry with its own Before, untouched by
  // m1's merge.
  RecordMessageFileChange(state, "tab", Change("/w/a.txt", "x\n", "y\n", true, "m2"));
  // A change with an empty tab id is not filed: the size check below finds only "tab".
  RecordMessageFileChange(state, "", Change("/w/c.txt", "", "c\n", false, "m1"));

  std::lock_guard lock(state.mu);
  ASSERT_EQ(state.msgChanges.size(), 1u);
  const auto& m1 = state.msgChanges["tab"]["m1"];
  ASSERT_EQ(m1.size(), 2u);
  // "/w/a.txt" and "/w/./a.txt" are merged as one file, and the stored Path takes the later
  // spelling.
  EXPECT_EQ(m1[0].Path, "/w/./a.txt");
  EXPECT_EQ(m1[0].Before, "one\n");
  EXPECT_TRUE(m1[0].Existed);
  EXPECT_EQ(m1[0].After, "three\n");
  // The merged diff runs from the first Before "one\n" to the last After "three\n": one line
  // removed, one added.
  EXPECT_EQ(m1[0].Diff, agentchat::UnifiedDiff("/w/./a.txt", "one\n", "three\n").Diff);
  EXPECT_EQ(m1[0].Added, 1);
  EXPECT_EQ(m1[0].Removed, 1);
  EXPECT_EQ(m1[1].Path, "/w/b.txt");
  ASSERT_EQ(state.msgChanges["tab"]["m2"].size(), 1u);
  EXPECT_EQ(state.msgChanges["tab"]["m2"][0].Before, "x\n");
}

MessageItem Item(std::string id, std::string role) {
  MessageItem m;
  m.ID = std::move(id);
  m.Role = std::move(role);
  return m;
}

// Four changes: one inside root, one outside it, one with no message id (a loose change) and one
// filed under another tab.
TEST(EnrichPaneMessages, AnchoredChangesLooseChangesReasoningAndChips) {
  testutil::TempDir root{"kolu-inline"};
  AgentParityState state;
  const std::string inside = root.Join("src/main.cpp");
  const std::string outside = "/elsewhere/notes.txt";
  RecordMessageFileChange(state, "tab", Change(inside, "a\n", "b\n", true, "m1"));
  RecordMessageFileChange(state, "tab", Change(outside, "", "hi\n", false, "m1"));
  RecordMessageFileChange(state, "tab", Change(root.Join("loose.txt"), "", "l\n", false, ""));
  RecordMessageFileChange(state, "other", Change(inside, "a\n", "zzz\n", true, "m3"));

  agentchat::Conversation conv;
  conv.ID = "tab";
  agentchat::Message answer;
  answer.ID = "m1";
  answer.Role = "assistant";
  answer.Reasoning = "thought";
  // m3 is pushed with its reasoning cleared, so only m1 carries "thought".
  conv.Messages.push_back(answer);
  answer.ID = "m3";
  answer.Reasoning.clear();
  conv.Messages.push_back(answer);

  std::vector<MessageItem> pane = {Item("u1", "user"), Item("m1", "assistant"), Item("u2", "user"),
                                   Item("m3", "assistant")};
  // The stale reasoning must be overwritten from the conversation.
  pane[1].Reasoning = "stale";
  // This chip is replaced, not kept: after enrichment pane[3] holds only loose.txt's chip.
  pane[3].Files.push_back({"/kept", "kept"});
  EnrichPaneMessages(state, root.Path(), "tab", conv, pane);

  EXPECT_EQ(pane[1].Reasoning, "thought");
  ASSERT_EQ(pane[1].Diffs.size(), 2u);
  // A path inside root is shown relative to it; the outside path stays absolute.
  EXPECT_EQ(pane[1].Diffs[0].Path, "src/main.cpp");
  EXPECT_EQ(pane[1].Diffs[1].Path, outside);
  // Only the created file (Existed false) gets a chip; main.cpp existed, so it has none.
  ASSERT_EQ(pane[1].Files.size(), 1u);
  EXPECT_EQ(pane[1].Files[0].Path, outside);
  EXPECT_EQ(pane[1].Files[0].Name, "notes.txt");
  // The changes without a message land on the last answer; another tab's never do.
  ASSERT_EQ(pane[3].Diffs.size(), 1u);
  EXPECT_EQ(pane[3].Diffs[0].Path, "loose.txt");
  ASSERT_EQ(pane[3].Files.size(), 1u);
  EXPECT_EQ(pane[3].Files[0].Name, "loose.txt");
  EXPECT_TRUE(pane[0].Diffs.empty());
  EXPECT_TRUE(pane[2].Diffs.empty());

  // A last answer that shows its own diffs takes nothing from the loose list.
  RecordMessageFileChange(state, "tab", Change(root.Join("own.txt"), "1\n", "2\n", true, "m3"));
  // Enriching the same pane again with m3's own change: the loose change is not added, and own.txt
  // existed, so no chip.
  EnrichPaneMessages(state, root.Path(), "tab", conv, pane);
  ASSERT_EQ(pane[3].Diffs.size(), 1u);
  EXPECT_EQ(pane[3].Diffs[0].Path, "own.txt");
  EXPECT_TRUE(pane[3].Files.empty());
}

// A dropped or kept file's cards show the decision in every answer that changed it, and a new
// edit of the file by an answer makes that answer's card live again.
TEST(EnrichPaneMessages, DecidedFilesCarryTheDecisionUntilEditedAgain) {
  testutil::TempDir root{"kolu-inline-decided"};
  AgentParityState state;
  const std::string made = root.Join("made.txt");
  const std::string edited = root.Join("edited.txt");
  RecordMessageFileChange(state, "tab", Change(made, "", "new\n", false, "m1"));
  RecordMessageFileChange(state, "tab", Change(edited, "a\n", "b\n", true, "m1"));
  RecordMessageFileChange(state, "tab", Change(edited, "b\n", "c\n", true, "m2"));
  agentchat::Conversation conv;
  conv.ID = "tab";
  std::vector<MessageItem> pane = {Item("m1", "assistant"), Item("m2", "assistant")};

  // The decision is given once by root-relative path and once by absolute path; both must reach
  // the filed changes.
  DecideMessageFileChanges(state, root.Path(), "tab", "made.txt", "dropped");
  DecideMessageFileChanges(state, root.Path(), "tab", edited, "kept");
  EnrichPaneMessages(state, root.Path(), "tab", conv, pane);
  ASSERT_EQ(pane[0].Diffs.size(), 2u);
  EXPECT_EQ(pane[0].Diffs[0].Decision, "dropped");
  EXPECT_EQ(pane[0].Diffs[1].Decision, "kept");
  ASSERT_EQ(pane[0].Files.size(), 1u);
  // The chip of a dropped new file carries the decision as well as its diff card.
  EXPECT_EQ(pane[0].Files[0].Decision, "dropped") << "a dropped new file has nothing to open";
  ASSERT_EQ(pane[1].Diffs.size(), 1u);
  EXPECT_EQ(pane[1].Diffs[0].Decision, "kept");

  // m2 edits the file again: its merged change loses the decision, while m1's earlier change keeps
  // "kept".
  RecordMessageFileChange(state, "tab", Change(edited, "c\n", "d\n", true, "m2"));
  EnrichPaneMessages(state, root.Path(), "tab", conv, pane);
  EXPECT_EQ(pane[1].Diffs[0].Decision, "");
  EXPECT_EQ(pane[0].Diffs[1].Decision, "kept");
}

TEST(CachedInlineDiff, ParsedOnceAndEmptyResultsAreCachedToo) {
  AgentParityState state;
  auto change = Change("/w/a.txt", "a\n", "b\n", true, "m");
  auto first = CachedInlineDiff(state, "/w", change);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Path, "a.txt");
  {
    // A cached entry is returned as it is, without parsing again.
    std::lock_guard lock(state.mu);
    // Rewriting the cached entry shows that the second call returns the cache instead of parsing
    // again.
    state.diffCache[DiffCacheKey(change)][0].Path = "from-cache";
  }
  EXPECT_EQ(CachedInlineDiff(state, "/w", change)[0].Path, "from-cache");

  // A change with an empty diff has no hunks; its empty result is still stored under its key.
  agentchat::FileChange blank;
  blank.Path = "/w/b.txt";
  EXPECT_TRUE(CachedInlineDiff(state, "/w", blank).empty());
  std::lock_guard lock(state.mu);
  EXPECT_TRUE(state.diffCache.contains(DiffCacheKey(blank)));
}

}  // namespace
}  // namespace kolu::app
