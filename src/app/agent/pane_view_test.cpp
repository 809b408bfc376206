/*
 * Tests the pane-view functions against a real on-disk Store and against hand-built turn
 * snapshots. The load tests build a transcript in a temporary store, copy it into a PaneState,
 * then reopen the store to see how a running turn comes back after a restart. The projection tests
 * share a fixture: a pane whose active tab is "tab-a" with one message "m1", plus a Calls recorder
 * whose hooks note each approval filed, conversation synced, repair logged and invalidation.
 * ContextPercentFor is checked against a table of token and window pairs.
 */
#include "app/agent/pane_view.h"

#include <set>

#include <gtest/gtest.h>

#include "agentchat/store/store.h"
#include "base/testing/temp_dir.h"

namespace kolu::app {
namespace {

using agentchat::engine::TurnSnapshot;
using ui::agentchat::PaneState;

// Builds an assistant message item with only an ID and an optional text, which is all the
// projection tests look at.
ui::agentchat::MessageItem Msg(std::string id, std::string text = "") {
  ui::agentchat::MessageItem m;
  m.ID = std::move(id);
  m.Role = "assistant";
  m.Text = std::move(text);
  return m;
}

agentchat::ApprovalRequest Approval(std::string id) {
  agentchat::ApprovalRequest r;
  r.ID = std::move(id);
  return r;
}

// ---- loading a stored conversation ----------------------------------------

TEST(LoadConversationIntoPane, TheStoredTranscriptQueueAndStateReplaceThePanes) {
  testutil::TempDir data{"kolu-view"};
  std::string id, running;
  {
    // The store lives only in this block and is closed at its end, so the reopening below reads
    // what was written here.
    auto store = agentchat::Store::OpenStore(data.Join("agent"));
    ASSERT_TRUE(store) << store.error().Message();
    auto conv = (*store)->Create("ws-1", "plan");
    ASSERT_TRUE(conv);
    id = conv->ID;
    ASSERT_TRUE((*store)->AppendMessage(id, "user", "fix it", "complete"));
    ASSERT_TRUE((*store)->AppendMessage(id, "assistant", "provider refused", "failed"));
    // BeginTurn adds the new prompt and a running reply and returns the reply's ID, so the pane
    // ends with four messages: "fix it", the failed reply, the new prompt, and this running reply
    // at index 3.
    auto msg = (*store)->BeginTurn(id, "and test it");
    ASSERT_TRUE(msg);
    running = *msg;
    auto done_tool = (*store)->StartTool(id, running, "read_file", R"({"path":"a"})");
    ASSERT_TRUE(done_tool);
    ASSERT_TRUE((*store)->FinishTool(id, running, *done_tool, R"({"ok":true})", "complete"));
    // This tool is started but never finished, so it is expected to show as "running" while the
    // first one shows "done".
    ASSERT_TRUE((*store)->StartTool(id, running, "run_command", R"({"command":"make"})"));
    ASSERT_TRUE((*store)->Enqueue(id, "then commit"));

    // ComposerText and ModelID are preset to show that loading leaves them alone, and the "stale"
    // message to show that the message list is replaced, not appended to.
    PaneState pane;
    pane.ActiveTabID = id;
    pane.ComposerText = "draft";
    pane.ModelID = "gpt-5";
    pane.Messages.push_back(Msg("stale"));
    auto got = (*store)->Get(id);
    ASSERT_TRUE(got);
    LoadConversationIntoPane(*got, pane);

    ASSERT_EQ(pane.Messages.size(), 4u);
    EXPECT_EQ(pane.Messages[0].Text, "fix it");
    EXPECT_TRUE(pane.Messages[1].Failed);
    EXPECT_EQ(pane.Messages[1].Text, "") << "a failed reply shows its content as the error";
    EXPECT_EQ(pane.Messages[1].Error, "provider refused");
    const auto& live = pane.Messages[3];
    EXPECT_EQ(live.ID, running);
    EXPECT_TRUE(live.Streaming);
    ASSERT_EQ(live.Tools.size(), 2u);
    EXPECT_EQ(live.Tools[0].Status, "done");
    EXPECT_EQ(live.Tools[0].ArgsPreview, R"({"path":"a"})");
    EXPECT_EQ(live.Tools[0].OutputJSON, R"({"ok":true})");
    EXPECT_EQ(live.Tools[1].Status, "running");
    ASSERT_EQ(pane.QueuedFollowUps.size(), 1u);
    EXPECT_EQ(pane.QueuedFollowUps[0].Text, "then commit");
    EXPECT_TRUE(pane.IsStreaming);
    EXPECT_EQ(pane.Mode, "plan");
    EXPECT_EQ(pane.ComposerText, "draft");
    EXPECT_EQ(pane.ModelID, "gpt-5");
    ASSERT_TRUE((*store)->Close());
  }
  // The next start finds the turn that was running interrupted.
  auto reopened = agentchat::Store::OpenStore(data.Join("agent"));
  ASSERT_TRUE(reopened);
  auto got = (*reopened)->Get(id);
  ASSERT_TRUE(got);
  PaneState pane;
  LoadConversationIntoPane(*got, pane);
  ASSERT_EQ(pane.Messages.size(), 4u);
  // After the reopen, the reply that was running is no longer streaming, and neither is the pane.
  EXPECT_FALSE(pane.Messages[3].Streaming);
  EXPECT_FALSE(pane.IsStreaming);
}

TEST(LoadConversationIntoPane, AnEmptyConversationClearsThePane) {
  PaneState pane;
  pane.Messages.push_back(Msg("m"));
  pane.QueuedFollowUps.push_back({"q", "x"});
  pane.IsStreaming = true;
  pane.Mode = "ask";
  LoadConversationIntoPane(agentchat::Conversation{}, pane);
  EXPECT_TRUE(pane.Messages.empty());
  EXPECT_TRUE(pane.QueuedFollowUps.empty());
  EXPECT_FALSE(pane.IsStreaming);
  EXPECT_EQ(pane.Mode, "");
}

// ---- projecting snapshots -----------------------------------------------

// Records what the projection asked of the App.
struct Calls {
  // Each vector keeps the order of the calls, and repairs keeps (tool-call ID, hint) pairs.
  std::vector<std::string> approvals, synced;
  std::set<std::pair<std::string, std::string>> repairs;
  int invalidated = 0;
  SnapshotHooks Hooks() {
    SnapshotHooks h;
    h.recordPendingApproval = [this](const agentchat::ApprovalRequest& r) { approvals.push_back(r.ID); };
    h.markRepairLogged = [this](const std::string&, const std::string& tool, const std::string& hint) {
      // The conversation argument is ignored; std::set::insert reports true only the first time a
      // pair is seen, which matches what the hook promises.
      return repairs.insert({tool, hint}).second;
    };
    // A fixed window of 128000 tokens, so 64000 prompt tokens give exactly 50 percent.
    h.contextWindow = [](const std::string&) -> int64_t { return 128000; };
    h.syncConversation = [this](const std::string& c) { synced.push_back(c); };
    h.invalidate = [this] { ++invalidated; };
    return h;
  }
};

struct Projection : ::testing::Test {
  PaneState pane;
  Calls calls;
  void SetUp() override {
    pane.ActiveTabID = "tab-a";
    pane.Messages.push_back(Msg("m1", "old"));
  }
  // Each call builds new hooks, but they all capture the same Calls, so what they record adds up
  // across calls within one test.
  void Apply(const TurnSnapshot& s) { ProjectSnapshotIntoPane(s, pane, calls.Hooks()); }
};

// The snapshot is for "tab-b" while the pane shows "tab-a", so only the approval hook should run.
TEST_F(Projection, ABackgroundTabOnlyFilesItsApproval) {
  TurnSnapshot s;
  s.ConversationID = "tab-b";
  s.PendingApproval = Approval("appr-1");
  s.Stages = {{"intake", "Intake", "active", false}};
  s.ExecutionLogs = {"line"};
  s.Liveness = "thinking";
  Apply(s);
  EXPECT_EQ(calls.approvals, std::vector<std::string>{"appr-1"});
  EXPECT_TRUE(pane.Statechart.empty());
  EXPECT_TRUE(pane.ExecutionLogs.empty());
  EXPECT_EQ(pane.LiveLiveness, "");
  EXPECT_TRUE(calls.synced.empty());
}

// The counters are preset so the test can tell which ones the fast path overwrites and which it
// leaves alone.
TEST_F(Projection, StreamingPatchesOnlyThePanesLastMessage) {
  pane.ContextPercent = 7;
  pane.PromptTokens = 99;
  TurnSnapshot s;
  s.ConversationID = "tab-a";
  s.StreamingOnly = true;
  // "m1" is the pane's last (and only) message, so this snapshot takes the streaming-only path.
  s.StreamingMsgID = "m1";
  s.StreamingText = "new text";
  s.StreamingReasoning = "because";
  s.Stages = {{"intake", "Intake", "active", false}};
  Apply(s);
  EXPECT_EQ(pane.Messages[0].Text, "new text");
  EXPECT_EQ(pane.Messages[0].Reasoning, "because");
  EXPECT_TRUE(pane.Messages[0].Streaming);
  EXPECT_EQ(pane.PromptTokens, 0) << "the counters follow the snapshot, zero included";
  EXPECT_EQ(pane.ContextPercent, 7) << "no prompt tokens: the percentage stays";
  EXPECT_TRUE(pane.Statechart.empty()) << "the fast path touches nothing else";
  EXPECT_TRUE(calls.synced.empty());
  // Even the fast path asks for one repaint.
  EXPECT_EQ(calls.invalidated, 1);

  s.StreamingMsgID = "m0";  // not the last message: the full projection, the text untouched
  s.StreamingText = "other";
  Apply(s);
  EXPECT_EQ(pane.Messages[0].Text, "new text");
  // This time the full projection runs, so the Stages still in s fill the statechart and the
  // active tab is synced.
  EXPECT_EQ(pane.Statechart.size(), 1u);
  EXPECT_EQ(calls.synced, std::vector<std::string>{"tab-a"});
}

TEST(ContextPercentFor, Table) {
  const struct {
    int64_t tokens, window, previous, want;
  } cases[] = {
      {64000, 128000, 3, 50}, {150000, 128000, 3, 100}, {1279, 128000, 3, 0}, {0, 128000, 3, 3}, {500, 0, 3, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(ContextPercentFor(c.tokens, c.window, c.previous), c.want) << c.tokens << "/" << c.window;
  }
}

TEST_F(Projection, PanelsListsAndIndicators) {
  TurnSnapshot s;
  s.ConversationID = "tab-a";
  s.Stages = {{"intake", "Intake", "verified", true}, {"plan", "Plan", "active", false}};
  // For a.txt, going from "one\ntwo\n" to "one\n2\nthree\n" counts as 2 added lines and 1 removed.
  // b.txt goes from empty to one line. The single lint finding is on b.txt, so b.txt reads "warn"
  // while a.txt, with lint run and nothing found, reads "clean".
  s.PendingChanges = {{"/w/a.txt", "one\ntwo\n", "one\n2\nthree\n"}, {"/w/b.txt", "", "x\n"}};
  s.Lint.Ran = {"eslint"};
  s.Lint.Findings.emplace_back();
  s.Lint.Findings.back().File = "/w/b.txt";
  s.PlanSteps = {{"1", "Read", "completed"}};
  s.PendingQuestion = agentchat::UserQuestionRequest{"q1", "Which?", {"a", "b"}};
  s.SpeculativeDrafts = {{"/w/a.txt", "@@", 1, 1, false}};
  s.ComboHops = {{"main", "gpt-5", "ready", ""}};
  s.Usage.PromptTokens = 64000;
  s.Usage.CachedTokens = 10;
  s.Liveness = "streaming";
  s.Phase = "tools";
  s.ActiveTools = {"read_file"};
  s.TTFBMs = 420;
  Apply(s);
  ASSERT_EQ(pane.Statechart.size(), 2u);
  EXPECT_TRUE(pane.ShowStatechart);
  ASSERT_EQ(pane.PendingChanges.size(), 2u);
  EXPECT_EQ(pane.PendingChanges[0].Added, 2);
  EXPECT_EQ(pane.PendingChanges[0].Removed, 1);
  EXPECT_EQ(pane.PendingChanges[0].Lint, "clean");
  EXPECT_EQ(pane.PendingChanges[1].Added, 1);
  EXPECT_EQ(pane.PendingChanges[1].Lint, "warn");
  EXPECT_TRUE(pane.ShowChanges);
  ASSERT_EQ(pane.PlanSteps.size(), 1u);
  ASSERT_TRUE(pane.PendingQuestion);
  EXPECT_EQ(pane.PendingQuestion->Options, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pane.SpeculativeDrafts.size(), 1u);
  EXPECT_EQ(pane.ComboHops.size(), 1u);
  EXPECT_EQ(pane.ContextPercent, 50);
  EXPECT_EQ(pane.CachedTokens, 10);
  EXPECT_EQ(pane.LiveTTFBMs, 420);
  EXPECT_TRUE(pane.IsStreaming);

  // The next snapshot with empty lists keeps what was shown, but the
  // previews always follow the snapshot; the first TTFB sticks; done clears
  // the indicators.
  TurnSnapshot done;
  done.ConversationID = "tab-a";
  done.Done = true;
  // A later TTFB of 9 must not replace the 420 already shown.
  done.TTFBMs = 9;
  Apply(done);
  EXPECT_EQ(pane.Statechart.size(), 2u);
  EXPECT_EQ(pane.PendingChanges.size(), 2u);
  EXPECT_TRUE(pane.SpeculativeDrafts.empty());
  EXPECT_TRUE(pane.PendingQuestion);
  EXPECT_EQ(pane.LiveLiveness, "");
  EXPECT_EQ(pane.LivePhase, "");
  EXPECT_TRUE(pane.LiveActiveTools.empty());
  EXPECT_EQ(pane.LiveTTFBMs, 420);
  EXPECT_FALSE(pane.IsStreaming);
}

TEST_F(Projection, TheLogKeepsItsNewestLinesAndARepairIsLoggedOnce) {
  TurnSnapshot s;
  s.ConversationID = "tab-a";
  for (int i = 1; i <= 620; ++i) s.ExecutionLogs.push_back("line " + std::to_string(i));
  Apply(s);
  ASSERT_EQ(pane.ExecutionLogs.size(), 500u);
  EXPECT_EQ(pane.ExecutionLogs.front(), "line 121");

  TurnSnapshot r;
  r.ConversationID = "tab-a";
  r.ToolRepairs = {{"call-1", "edit_file", "bad_args", "pass old_text", false}, {"call-2", "x", "", " ", false}};
  Apply(r);
  // Applying the same repairs twice: the second time markRepairLogged returns false for the pair,
  // so the edit_file line is written only once.
  Apply(r);
  EXPECT_EQ(std::count(pane.ExecutionLogs.begin(), pane.ExecutionLogs.end(), "[repair edit_file] pass old_text"), 1);
  // The log was already at its cap of 500, so each repair line that is added pushes out the oldest
  // line.
  EXPECT_EQ(pane.ExecutionLogs.size(), 500u);
}

// A snapshot with no ConversationID still fills the panels, but nothing is synced, and its Done
// flag does not clear IsStreaming.
TEST_F(Projection, ASnapshotWithoutAConversationIsShownButNotReloaded) {
  pane.IsStreaming = true;
  TurnSnapshot s;
  s.Done = true;
  s.PlanSteps = {{"1", "Read", "pending"}};
  Apply(s);
  EXPECT_EQ(pane.PlanSteps.size(), 1u);
  EXPECT_TRUE(calls.synced.empty());
  EXPECT_TRUE(pane.IsStreaming);
}

// The tab is not active; its saved state still receives the stages, logs, question and liveness,
// so switching to it shows them.
TEST(ProjectSnapshotIntoTabState, ABackgroundTabKeepsItsPanels) {
  TabUIState tab;
  TurnSnapshot s;
  s.ConversationID = "tab-b";
  s.Stages = {{"intake", "Intake", "active", false}};
  s.ExecutionLogs = {"one", "two"};
  s.PendingQuestion = agentchat::UserQuestionRequest{"q1", "Which?", {}};
  s.Liveness = "thinking";
  ProjectSnapshotIntoTabState(s, tab);
  EXPECT_EQ(tab.Statechart.size(), 1u);
  EXPECT_TRUE(tab.ShowStatechart);
  EXPECT_EQ(tab.ExecutionLogs, (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(tab.PendingQuestion);
  EXPECT_EQ(tab.PendingQuestion->ID, "q1");
  EXPECT_EQ(tab.LiveLiveness, "thinking");
}

}  // namespace
}  // namespace kolu::app

namespace kolu::app {
namespace {

// A turn whose auto-verify or lint failed shows its verdict with Retry of that
// answer; a delivered turn takes the notice away.
TEST(ProjectSnapshotIntoPane, AnUndeliveredAnswerShowsItsVerdictAndLintFindings) {
  // Empty hooks are passed, so every hook call is skipped.
  PaneState pane;
  TurnSnapshot s;
  s.Done = true;
  // Only the Reason "missing_verify_evidence" is checked below; the verdict is tied to m2, the
  // answer that follows the user's message.
  s.Delivery = {"failed", true, "missing_verify_evidence", "Retry"};
  agentchat::Message user, answer;
  user.ID = "m1";
  user.Role = "user";
  answer.ID = "m2";
  answer.Role = "assistant";
  s.Messages = {user, answer};
  // Seven findings are added and five are kept, each written as "file:line: message".
  for (int i = 1; i <= 7; ++i) {
    agentchat::engine::LintFinding f;
    f.File = "main.go";
    f.Line = i;
    f.Message = "unused value";
    s.Lint.Findings.push_back(f);
  }
  ProjectSnapshotIntoPane(s, pane, {});
  ASSERT_TRUE(pane.Delivery);
  EXPECT_EQ(pane.Delivery->MessageID, "m2");
  EXPECT_EQ(pane.Delivery->Reason, "missing_verify_evidence");
  ASSERT_EQ(pane.Delivery->Findings.size(), 5u);
  EXPECT_EQ(pane.Delivery->Findings[0], "main.go:1: unused value");

  // A delivered turn with no lint findings removes the notice.
  s.Delivery = {"complete", false, "", ""};
  s.Lint = {};
  ProjectSnapshotIntoPane(s, pane, {});
  EXPECT_FALSE(pane.Delivery);
}

}  // namespace
}  // namespace kolu::app
