/*
 * Exercises the chat store's turn lifecycle through a fake clock, a counting file writer and an
 * event bus. Streaming text is held back by a throttle: one shared timer writes every conversation
 * waiting on it, and any other write or end of turn makes that timer unnecessary. Further tests
 * cover tool rows, the prompt queue, conversation edits and compaction, and how transcript lines
 * are appended or replaced on disk. They also cover recovery after a crash and cutting lines too
 * large to read back. TurnEnv opens a store on the test environment and counts each
 * kAgentChatUpdated notice, so a test can check both disk writes and announcements.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agentchat/store/errors.h"
#include "agentchat/store/store.h"
#include "agentchat/store/test_support.h"
#include "eventbus/eventbus.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>

namespace kolu::agentchat {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::StoreEnv;
using testing::WriteRaw;

// Adds a bus and a notice counter to StoreEnv; the store is opened in the constructor and attached
// to the bus before any test step, so every later notice is counted.
struct TurnEnv : StoreEnv {
  eventbus::Bus bus;
  // Atomic because bus handlers may run off the test thread, as with the system-clock timer.
  std::atomic<int> notices{0};
  std::unique_ptr<Store> store;
  TurnEnv() {
    store = Open();
    bus.SubscribeAll([this](const eventbus::Event& e) {
      if (e.Topic == eventbus::kAgentChatUpdated) ++notices;
    });
    store->SetBus(&bus);
  }
  // The empty second argument lets Create pick the mode; only the ID of the new conversation is
  // kept.
  std::string NewConversation(std::string_view ws = "ws") { return store->Create(ws, "")->ID; }
  // Reads the transcript file back rather than the store's memory, so a test can tell held-back
  // text from written text. Index 1 is the answer after the user prompt; "<missing>" means the
  // file could not be read or is too short.
  std::string OnDiskContent(const std::string& id, size_t index) {
    auto msgs = ReadTranscript(store->TranscriptPath(id));
    if (!msgs || msgs->size() <= index) return "<missing>";
    return (*msgs)[index].Content;
  }
};

// The throttle window runs 750 ms from the last write. BeginTurn writes at time zero, then 20
// appends of 30 ms each end at 600 ms, so they only arm one timer and write nothing.
TEST(ChatStoreThrottle, ManyDeltasWithinTheWindowGiveOneWrite) {
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  auto answer = s.BeginTurn(id, "go");
  const std::string path = s.TranscriptPath(id);
  const int before = env.writer.Writes(path);
  const int notices_before = env.notices;
  for (int i = 0; i < 20; ++i) {
    // Each step is 30 ms, so the 20th append lands at 600 ms, which is before 750 ms.
    env.clock->Advance(30ms);  // 600 ms in all: still inside the window
    // The second argument is text and the third is reasoning; only the first delta carries
    // reasoning here.
    ASSERT_TRUE(s.AppendRunning(id, *answer, "x", i == 0 ? "r" : ""));
  }
  EXPECT_EQ(env.writer.Writes(path), before);
  EXPECT_EQ(env.notices, notices_before);  // nothing written, nothing announced
  EXPECT_EQ(env.clock->PendingTimers(), 1u);
  // 600 + 150 = 750 ms after BeginTurn's write, so the timer fires and stores all 20 deltas in one
  // write.
  env.clock->Advance(150ms);  // the window closes: the one timer writes
  EXPECT_EQ(env.writer.Writes(path), before + 1);
  EXPECT_EQ(env.notices, notices_before + 1);
  // All 20 "x" deltas were joined in memory before the single write.
  EXPECT_EQ(env.OnDiskContent(id, 1), std::string(20, 'x'));
  EXPECT_EQ(env.clock->PendingTimers(), 0u);
  // After the window an append writes at once.
  env.clock->Advance(750ms);
  ASSERT_TRUE(s.AppendRunning(id, *answer, "y", ""));
  EXPECT_EQ(env.writer.Writes(path), before + 2);
}

// Every way a turn can end must first flush the held-back text. Completing the turn instead stores
// the final text it is given.
TEST(ChatStoreThrottle, TheLastDeltaSurvivesEveryEndOfTurn) {
  struct Case {
    const char* name;
    // ASSERTs inside these lambdas abort only the lambda, which is enough to fail the test.
    std::function<void(Store&, const std::string&)> end;
    std::string want;
  };
  const Case cases[] = {
      {"cancel", [](Store& s, const std::string& id) { ASSERT_TRUE(s.Cancel(id)); }, "partial-last"},
      {"fail without text", [](Store& s, const std::string& id) { ASSERT_TRUE(s.FailTurn(id, "  ")); }, "partial-last"},
      {"close", [](Store& s, const std::string&) { ASSERT_TRUE(s.Close()); }, "partial-last"},
      {"complete", [](Store& s, const std::string& id) { ASSERT_TRUE(s.CompleteTurnOnly(id, "final")); }, "final"},
  };
  // A fresh environment per case keeps one case's writes and timers from leaking into the next.
  for (const auto& c : cases) {
    TurnEnv env;
    const std::string id = env.NewConversation();
    auto answer = env.store->BeginTurn(id, "go");
    // 100 ms after BeginTurn is inside the window, so both appends below are only held in memory.
    env.clock->Advance(100ms);
    ASSERT_TRUE(env.store->AppendRunning(id, *answer, "partial", ""));
    ASSERT_TRUE(env.store->AppendRunning(id, *answer, "-last", ""));
    ASSERT_EQ(env.OnDiskContent(id, 1), "") << c.name;  // held back by the throttle
    c.end(*env.store, id);
    EXPECT_EQ(env.OnDiskContent(id, 1), c.want) << c.name;
    // Ending the turn must also drop the armed timer.
    EXPECT_EQ(env.clock->PendingTimers(), 0u) << c.name;
  }
}

// Two conversations share one timer. It is armed by the first held append and fires 750 ms after
// the last write, which was BeginTurn at time zero.
TEST(ChatStoreThrottle, OneTimerWritesEveryWaitingConversationAndPublishesOnce) {
  TurnEnv env;
  auto& s = *env.store;
  const std::string a = env.NewConversation("wa");
  const std::string b = env.NewConversation("wb");
  auto ma = s.BeginTurn(a, "go");
  auto mb = s.BeginTurn(b, "go");
  env.clock->Advance(100ms);
  ASSERT_TRUE(s.AppendRunning(a, *ma, "A", ""));
  env.clock->Advance(100ms);
  ASSERT_TRUE(s.AppendRunning(b, *mb, "B", ""));
  // B's held append joins the timer A armed instead of arming a second one.
  EXPECT_EQ(env.clock->PendingTimers(), 1u);
  const int notices = env.notices;
  // 100 + 100 + 549 = 749 ms: one millisecond short of the window.
  env.clock->Advance(549ms);
  EXPECT_EQ(env.OnDiskContent(a, 1), "");
  env.clock->Advance(1ms);  // 750 ms after the last write
  EXPECT_EQ(env.OnDiskContent(a, 1), "A");
  EXPECT_EQ(env.OnDiskContent(b, 1), "B");
  // Both conversations are written by that one firing, but only one notice goes out.
  EXPECT_EQ(env.notices, notices + 1);
}

// A tool write flushes the whole conversation, streamed text included, so the pending timer is no
// longer needed.
TEST(ChatStoreThrottle, AnotherWriteOfTheConversationStopsTheTimer) {
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  auto answer = s.BeginTurn(id, "go");
  auto tool = s.StartTool(id, *answer, "shell", "ls");
  // The tool started at time zero; this 1000 ms plus the later 100 and 134 ms give the 1234 ms
  // duration checked below.
  env.clock->Advance(1000ms);
  // 1000 ms after the last write is past the window, so this append writes at once.
  ASSERT_TRUE(s.AppendRunning(id, *answer, "a", ""));  // outside the window: written at once
  env.clock->Advance(100ms);
  // 100 ms after that write, so this one is held and arms the timer.
  ASSERT_TRUE(s.AppendRunning(id, *answer, "streamed", ""));
  EXPECT_EQ(env.clock->PendingTimers(), 1u);
  env.clock->Advance(134ms);
  ASSERT_TRUE(s.FinishTool(id, *answer, *tool, "out", ""));
  EXPECT_EQ(env.clock->PendingTimers(), 0u);  // the tool write covered the streamed text
  auto m = s.GetMessageTail(id, *answer);
  EXPECT_EQ(m->ToolEvents[0].Status, "complete");
  EXPECT_EQ(m->ToolEvents[0].DurationMs, 1234);
  EXPECT_EQ(env.OnDiskContent(id, 1), "astreamed");
}

// A failed immediate stream write is swallowed and left to the timer to retry.
TEST(ChatStoreThrottle, AFailedStreamWriteIsRetriedByTheTimer) {
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  auto answer = s.BeginTurn(id, "go");
  // 800 ms is past the window, so the append below tries an immediate write, and that write is
  // made to fail.
  env.clock->Advance(800ms);
  env.writer.FailNext(s.TranscriptPath(id), 1);
  EXPECT_TRUE(s.AppendRunning(id, *answer, "kept", ""));  // the failure is not reported
  EXPECT_EQ(env.clock->PendingTimers(), 1u);
  env.clock->Advance(750ms);
  EXPECT_EQ(env.OnDiskContent(id, 1), "kept");
}

// An empty delta is a no-op that still returns success. An unknown message ID returns
// kErrNotFound. Neither one announces anything.
TEST(ChatStoreThrottle, EmptyDeltasAndUnknownMessagesPublishNothing) {
  TurnEnv env;
  const std::string id = env.NewConversation();
  auto answer = env.store->BeginTurn(id, "go");
  const int notices = env.notices;
  EXPECT_TRUE(env.store->AppendRunning(id, *answer, "", ""));
  EXPECT_TRUE(env.store->AppendRunning(id, "nope", "x", "").error().Is(kErrNotFound));
  EXPECT_EQ(env.notices, notices);
}

// BeginTurn titles the conversation from the first line of the prompt, cut to 80 characters, and
// refuses a second turn while one runs. Submit queues while a turn is in flight, and CompleteTurn
// starts the next queued prompt at once.
TEST(ChatStoreTurns, BeginSubmitAndTitles) {
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  const std::string long_line(100, 'q');
  // A first line of 100 'q' characters becomes an 80-character title; the second line is ignored.
  auto answer = s.BeginTurn(id, long_line + "\nsecond line");
  ASSERT_TRUE(answer);
  auto c = s.Get(id);
  EXPECT_EQ(c->Title, std::string(80, 'q'));
  EXPECT_EQ(c->Messages.back().ID, *answer);
  EXPECT_EQ(c->Messages.back().State, "running");
  EXPECT_TRUE(c->InFlight);
  // A conversation allows only one turn in flight.
  EXPECT_TRUE(s.BeginTurn(id, "again").error().Is(kErrTurnInFlight));

  const int notices = env.notices;
  // Submit validates after taking the lock, so even this blank prompt is refused with a notice,
  // unlike Enqueue below.
  EXPECT_TRUE(s.Submit(id, "   ").error().Is(kErrEmptyPrompt));
  EXPECT_EQ(env.notices, notices + 1);  // refused after the lock: still announced
  // The prompt is trimmed before it is queued.
  EXPECT_EQ(*s.Submit(id, " later "), "enqueued");
  c = s.Get(id);
  EXPECT_EQ(c->Queue.back().Text, "later");
  EXPECT_EQ(c->RunPhase, "running");

  // The result wraps an optional. It holds the queued prompt that CompleteTurn started as the next
  // turn, so the conversation stays in flight.
  auto next = s.CompleteTurn(id, "done");
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->Text, "later");
  c = s.Get(id);
  EXPECT_TRUE(c->InFlight);
  EXPECT_EQ(c->RunPhase, "running");
  // The messages are the first prompt, its answer, the prompt "later" and the new running answer.
  EXPECT_EQ(c->Messages.size(), 4u);
  EXPECT_EQ(c->Messages[2].Content, "later");
  EXPECT_EQ(c->Title, std::string(80, 'q'));  // a title other than "New chat" stays
}

// Cancel interrupts the running message. Running tool rows become "interrupted" and awaiting ones
// become "failed". With prompts still queued, the phase becomes "queued".
TEST(ChatStoreTurns, EndingStatesOfMessagesAndToolRows) {
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  auto answer = s.BeginTurn(id, "go");
  auto running = s.StartTool(id, *answer, "a", "");
  auto awaiting = s.StartTool(id, *answer, "b", "");
  ASSERT_TRUE(s.SetToolStatus(id, *answer, *awaiting, "awaiting"));
  ASSERT_TRUE(s.Enqueue(id, "one"));
  ASSERT_TRUE(s.Enqueue(id, "two"));
  ASSERT_TRUE(s.Cancel(id));
  auto c = s.Get(id);
  EXPECT_EQ(c->Messages[1].State, "interrupted");
  EXPECT_EQ(c->Messages[1].ToolEvents[0].Status, "interrupted");
  EXPECT_EQ(c->Messages[1].ToolEvents[1].Status, "failed");
  EXPECT_EQ(c->RunPhase, "queued");
  EXPECT_FALSE(c->InFlight);
  // Cancel is idempotent: with no turn in flight it succeeds without changes.
  EXPECT_TRUE(s.Cancel(id));  // not in flight: success, no change
  EXPECT_TRUE(s.CompleteTurnOnly(id, "x").error().Is(kErrNoTurnInFlight));

  // Blank failure text with no running turn adds nothing.
  ASSERT_TRUE(s.FailTurn(id, "  "));  // nothing running: no message added
  EXPECT_EQ(s.Get(id)->Messages.size(), 2u);
  // Here the text is trimmed and added as a new message in the "failed" state.
  ASSERT_TRUE(s.FailTurn(id, " network down "));
  c = s.Get(id);
  ASSERT_EQ(c->Messages.size(), 3u);
  EXPECT_EQ(c->Messages[2].Content, "network down");
  EXPECT_EQ(c->Messages[2].State, "failed");

  auto second = s.BeginTurn(id, "again");
  auto waiting = s.StartTool(id, *second, "c", "");
  ASSERT_TRUE(s.SetToolStatus(id, *second, *waiting, "awaiting"));
  // Completing with empty text leaves an awaiting tool row as it is, unlike Cancel.
  ASSERT_TRUE(s.CompleteTurnOnly(id, ""));
  auto done = s.GetMessageTail(id, *second);
  EXPECT_EQ(done->Content, "");
  EXPECT_EQ(done->State, "complete");
  EXPECT_EQ(done->ToolEvents[0].Status, "awaiting");
}

// Live tool output is only kept in memory and never written. Finishing a tool clears the live tail
// and stores the given output and status.
TEST(ChatStoreTurns, ToolRowsAndLiveOutput) {
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  auto answer = s.BeginTurn(id, "go");
  auto tool = s.StartTool(id, *answer, "shell", "ls -la");
  const std::string path = s.TranscriptPath(id);
  const int writes = env.writer.Writes(path);
  s.UpdateToolLive(id, *answer, *tool, "line 1");
  // Unknown IDs are ignored without error.
  s.UpdateToolLive(id, "unknown", "unknown", "ignored");  // returns normally
  EXPECT_EQ(env.writer.Writes(path), writes);             // live output never writes
  EXPECT_EQ(s.GetMessageTail(id, *answer)->ToolEvents[0].LiveTail, "line 1");
  EXPECT_TRUE(s.SetToolStatus(id, *answer, *tool, "").error().Is(kErrToolStatusRequired));
  EXPECT_TRUE(s.FinishTool(id, *answer, "nope", "", "").error().Is(kErrNotFound));
  // The repair hint is trimmed before it is stored.
  ASSERT_TRUE(s.SetToolRepairHint(id, *answer, *tool, "  use -l  "));
  ASSERT_TRUE(s.FinishTool(id, *answer, *tool, "files", "failed"));
  auto row = s.GetMessageTail(id, *answer)->ToolEvents[0];
  EXPECT_EQ(row.RepairHint, "use -l");
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(row.LiveTail, "");
  EXPECT_EQ(row.Output, "files");
}

// After a reopen, SetToolStatus sees only loaded transcripts, so it reports not found. FinishTool
// loads the transcript first and succeeds.
TEST(ChatStoreTurns, SetToolStatusDoesNotLoadAColdTranscript) {
  TurnEnv env;
  std::string id, answer, tool;
  {
    auto& s = *env.store;
    id = env.NewConversation();
    answer = *s.BeginTurn(id, "go");
    tool = *s.StartTool(id, answer, "t", "");
  }
  // Closing and reopening the store leaves this transcript unloaded.
  env.store.reset();
  env.store = env.Open();
  EXPECT_TRUE(env.store->SetToolStatus(id, answer, tool, "awaiting").error().Is(kErrNotFound));
  EXPECT_TRUE(env.store->FinishTool(id, answer, tool, "", ""));  // loads first
}

// Enqueue rejects blank text before taking the lock, so no notice goes out. EditQueued trims in
// place without touching UpdatedAt, PopQueued is first-in first-out, and the queue survives a
// reopen.
TEST(ChatStoreQueue, OrderEditsAndRunPhase) {
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  const int notices = env.notices;
  EXPECT_TRUE(s.Enqueue(id, "  ").error().Is(kErrEmptyPrompt));
  EXPECT_EQ(env.notices, notices);  // refused before the lock
  std::vector<Attachment> files{{"/m/a.png", "a.png"}};
  // A queued prompt may have no text if it carries attachments.
  auto only_file = s.EnqueueWithAttachments(id, "", files);
  ASSERT_TRUE(only_file);
  // The store keeps its own copy of the attachments, so changing the caller's vector has no
  // effect.
  files[0].Name = "changed";
  EXPECT_EQ(s.Get(id)->Queue[0].Attachments[0].Name, "a.png");
  ASSERT_TRUE(s.DeleteQueued(id, only_file->ID));

  auto q1 = s.Enqueue(id, "one");
  auto q2 = s.Enqueue(id, "two");
  auto q3 = s.Enqueue(id, "three");
  // With no turn in flight, queued prompts leave the phase "idle".
  EXPECT_EQ(s.Get(id)->RunPhase, "idle");
  const auto updated = s.Get(id)->UpdatedAt;
  env.clock->Advance(1s);
  EXPECT_TRUE(s.EditQueued(id, q2->ID, " ").error().Is(kErrEmptyPrompt));
  EXPECT_TRUE(s.EditQueued(id, "nope", "x").error().Is(kErrNotFound));
  ASSERT_TRUE(s.EditQueued(id, q2->ID, " TWO "));
  auto c = s.Get(id);
  EXPECT_EQ(c->UpdatedAt, updated);
  EXPECT_EQ(c->Queue[1].ID, q2->ID);
  EXPECT_EQ(c->Queue[1].Text, "TWO");

  EXPECT_EQ((*s.PopQueued(id))->ID, q1->ID);
  EXPECT_EQ((*s.PopQueued(id))->ID, q2->ID);
  EXPECT_EQ((*s.PopQueued(id))->ID, q3->ID);
  // An empty queue gives an empty optional, not an error.
  EXPECT_FALSE(s.PopQueued(id)->has_value());
  EXPECT_EQ(s.Get(id)->RunPhase, "idle");
  // The queue lives in the catalog.
  env.store.reset();
  env.store = env.Open();
  ASSERT_TRUE(env.store->Enqueue(id, "persisted"));
  env.store.reset();
  env.store = env.Open();
  EXPECT_EQ(env.store->Get(id)->Queue[0].Text, "persisted");
}

// Completing a turn with prompts waiting sets the phase to "queued", and deleting the last of them
// does not reset it.
TEST(ChatStoreQueue, DeletingTheLastPromptKeepsQueuedPhase) {
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  s.BeginTurn(id, "go");
  auto q = s.Enqueue(id, "next");
  ASSERT_TRUE(s.CompleteTurnOnly(id, "ok"));
  EXPECT_EQ(s.Get(id)->RunPhase, "queued");
  ASSERT_TRUE(s.DeleteQueued(id, q->ID));
  EXPECT_EQ(s.Get(id)->RunPhase, "queued");
}

// Blank workspace IDs are refused before any notice. A new conversation with no mode takes the
// mode of the active conversation in its workspace, or "agent" in a fresh one. Renames are cut to
// 80 characters. Pinning leaves UpdatedAt as it is, but a mode change bumps it.
TEST(ChatStoreConversations, CreateRenameModeAndPin) {
  TurnEnv env;
  auto& s = *env.store;
  const int notices = env.notices;
  EXPECT_TRUE(s.Create("  ", "").error().Is(kErrWorkspaceIDRequired));
  EXPECT_EQ(env.notices, notices);
  auto plan = s.Create("ws", "plan");
  // "ws" already has the plan conversation as active, so this one inherits "plan".
  EXPECT_EQ(s.Create("ws", "")->Mode, "plan");  // inherits the active conversation's mode
  EXPECT_EQ(s.Create("other", "")->Mode, "agent");
  auto c = s.Create("ws3", "");
  EXPECT_TRUE(s.Rename(c->ID, "  ").error().Is(kErrEmptyTitle));
  ASSERT_TRUE(s.Rename(c->ID, std::string(100, 'z')));
  EXPECT_EQ(s.Get(c->ID)->Title, std::string(80, 'z'));
  const auto before = s.Get(c->ID)->UpdatedAt;
  env.clock->Advance(1s);
  ASSERT_TRUE(s.SetPinned(c->ID, true));
  EXPECT_EQ(s.Get(c->ID)->UpdatedAt, before);
  ASSERT_TRUE(s.SetMode(c->ID, "debug"));
  EXPECT_GT(s.Get(c->ID)->UpdatedAt, before);
  EXPECT_TRUE(s.SetMode(c->ID, "").error().Is(kErrEmptyMode));
  (void)plan;
}

// Compact(id, "", 1) keeps a tail that, per the comment below, is raised to at least 4. Of 10
// messages, 6 are folded into one summary message, leaving 5. A keep of 10 removes nothing. The
// summary lists "role: content" per folded message. A long summary ends with "- …". Content that
// is only thinking tags yields "Earlier turns compacted.".
TEST(ChatStoreConversations, CompactKeepsTheTailBehindASummary) {
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(s.AppendMessage(id, i % 2 ? "assistant" : "user", fmt::format("msg {}", i), ""));
  EXPECT_EQ(*s.Compact(id, "", 10), 0);
  // 10 messages minus a tail of 4 gives 6 removed.
  EXPECT_EQ(*s.Compact(id, "", 1), 6);  // keep below 2 means 4
  auto msgs = *s.Messages(id);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].Content,
            "[Compacted summary]\n- user: msg 0\n- assistant: msg 1\n- user: msg 2\n"
            "- assistant: msg 3\n- user: msg 4\n- assistant: msg 5");
  EXPECT_EQ(msgs[1].Content, "msg 6");

  // 30 messages of 150 characters each are enough to reach the summary's length limit.
  std::vector<Message> long_ones(30, Message{"", "user", std::string(150, 'w'), "complete", {}, {}, "", {}});
  const std::string summary = BuildTranscriptSummary(long_ones);
  EXPECT_TRUE(summary.ends_with("\n- \u2026")) << summary.substr(summary.size() - 20);
  EXPECT_EQ(BuildTranscriptSummary({Message{"", "user", "  <thinking>x</thinking> ", "", {}, {}, "", {}}}),
            "Earlier turns compacted.");
  // Both closed thinking blocks and an unclosed trailing one are dropped.
  EXPECT_EQ(StripThinkingTags("A <thinking>x</thinking>B <thinking>open"), "A B");
}

// Deleting a conversation removes its transcript file. A fork takes the source's messages and a
// "Fork of" title, and forking a fork keeps the same title. While a turn runs, user messages are
// refused but "context" messages are accepted. Truncating from the first message empties the
// conversation and ends the turn.
TEST(ChatStoreConversations, DeleteForkExportTruncate) {
  TurnEnv env;
  auto& s = *env.store;
  auto a = s.Create("ws", "");
  ASSERT_TRUE(s.AppendMessage(a->ID, "user", "a", ""));
  // Clock steps give each conversation a distinct time, which decides which one becomes active
  // after the delete.
  env.clock->Advance(1s);
  auto b = s.Create("ws", "");
  ASSERT_TRUE(s.AppendMessage(b->ID, "user", "b", ""));
  env.clock->Advance(1s);
  auto c = s.Create("ws", "");
  ASSERT_TRUE(s.AppendMessage(c->ID, "user", "c", ""));
  ASSERT_TRUE(s.Delete(c->ID));
  EXPECT_FALSE(testing::Exists(s.TranscriptPath(c->ID)));
  auto fork = s.Fork(b->ID);  // b became active when c went; fork becomes active now
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->Title, "Fork of b");
  EXPECT_EQ(fork->ForkedFrom, b->ID);
  EXPECT_EQ(fork->Messages.size(), 1u);
  // Forking a fork yields "Fork of b" again, not a nested title.
  EXPECT_EQ(s.Fork(fork->ID)->Title, "Fork of b");
  // Export is a title heading, then a heading and paragraph per message.
  EXPECT_EQ(*s.ExportMarkdown(a->ID), "# a\n\n## user\n\na\n\n");

  auto answer = s.BeginTurn(a->ID, "q2");
  EXPECT_TRUE(s.AppendMessage(a->ID, "user", "x", "").error().Is(kErrTurnInFlight));
  EXPECT_EQ(s.AppendMessage(a->ID, "context", "ctx", "")->State, "complete");
  ASSERT_TRUE(s.TruncateFrom(a->ID, s.Messages(a->ID)->front().ID));
  auto cut = s.Get(a->ID);
  EXPECT_TRUE(cut->Messages.empty());
  EXPECT_FALSE(cut->InFlight);
  // The running answer was removed by the truncate, so its ID is no longer found.
  EXPECT_TRUE(s.TruncateFrom(a->ID, *answer).error().Is(kErrNotFound));
}

}  // namespace
}  // namespace kolu::agentchat

namespace kolu::agentchat {
namespace {

// The real clock's timer thread delivers the delayed write.
TEST(ChatStoreThrottle, SystemClockTimerWritesTheHeldBackText) {
  // This test uses the real clock, so its timer thread must deliver the write; the condition
  // variable waits for its notice.
  testing::TempDir dir;
  // The null first option selects the system clock.
  auto store = *Store::OpenStore(dir.Path(), StoreOptions{nullptr, testing::FastWriteFile, {}});
  eventbus::Bus bus;
  std::mutex mu;
  std::condition_variable cv;
  int notices = 0;
  bus.Subscribe(eventbus::kAgentChatUpdated, [&](const eventbus::Event&) {
    std::lock_guard lock(mu);
    ++notices;
    cv.notify_all();
  });
  const std::string id = store->Create("ws", "")->ID;
  auto answer = store->BeginTurn(id, "go");
  // The bus is attached after BeginTurn, so the only notice counted comes from the timer's flush.
  store->SetBus(&bus);
  ASSERT_TRUE(store->AppendRunning(id, *answer, "held", ""));  // inside the window: not written yet
  {
    std::unique_lock lock(mu);
    // Ten seconds bounds the wait if the timer never fires.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return notices > 0; }));
  }
  auto on_disk = ReadTranscript(store->TranscriptPath(id));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ((*on_disk)[1].Content, "held");
  // A store that goes away with a timer armed writes what it holds and stops the timer.
  ASSERT_TRUE(store->AppendRunning(id, *answer, "+more", ""));
  const std::string path = store->TranscriptPath(id);
  // Destroying the store flushes the held text and stops the timer, so the file is read straight
  // after.
  store.reset();
  EXPECT_EQ((*ReadTranscript(path))[1].Content, "held+more");
}

// The store must never write a line it cannot read back: a tool output over
// the read cap would lock the conversation for good.
TEST(ChatStoreTranscriptLines, AHugeToolOutputIsCutSoTheLineStaysReadable) {
  StoreEnv env;
  std::string id, answer, tool;
  // The output is one MiB past the line cap even before JSON escaping, so it must be cut.
  const std::string huge(Store::kMaxTranscriptLineBytes + (1 << 20), '\x01');  // escaped six-fold in JSON
  {
    auto s = env.Open();
    id = s->Create("ws", "")->ID;
    answer = *s->BeginTurn(id, "run it");
    tool = *s->StartTool(id, answer, "shell", "{}");
    ASSERT_TRUE(s->FinishTool(id, answer, tool, huge, ""));
    ASSERT_TRUE(s->CompleteTurnOnly(id, "ran"));
  }
  auto s = env.Open();
  auto m = s->GetMessageTail(id, answer);
  // If the cut were missing, reading back would fail and every later turn would be refused.
  ASSERT_TRUE(m) << "the transcript could not be read back";
  ASSERT_EQ(m->ToolEvents.size(), 1u);
  const std::string& out = m->ToolEvents[0].Output;
  EXPECT_LT(out.size(), huge.size());
  EXPECT_TRUE(out.starts_with("\x01\x01\x01"));
  // The kept output ends with a marker that states how many bytes were cut.
  EXPECT_NE(out.find("bytes cut: too large to store]"), std::string::npos);
  EXPECT_EQ(m->Content, "ran");
  // The conversation still accepts new turns after the cut.
  EXPECT_TRUE(s->BeginTurn(id, "again"));
}

// An answer longer than one transcript line is stored whole or says that it
// was cut: its tail is never lost without a word.
TEST(ChatStoreTranscriptLines, ALongAnswerIsKeptOrMarkedCut) {
  StoreEnv env;
  std::string id, answer;
  std::string text;
  // The text is built to just over 17 << 19 bytes, that is 8.5 MiB, of numbered lines, so it spans
  // more than one transcript line.
  for (size_t i = 0; text.size() < (17u << 19); ++i) text += "line " + std::to_string(i) + " of a long answer\n";
  {
    auto s = env.Open();
    id = s->Create("ws", "")->ID;
    answer = *s->BeginTurn(id, "write a lot");
    // The answer is streamed in 64 KiB deltas before the full text is given to CompleteTurnOnly.
    for (size_t at = 0; at < text.size(); at += 1 << 16)
      ASSERT_TRUE(s->AppendRunning(id, answer, std::string_view(text).substr(at, 1 << 16), ""));
    ASSERT_TRUE(s->CompleteTurnOnly(id, text));
  }
  auto s = env.Open();
  auto m = s->GetMessageTail(id, answer);
  ASSERT_TRUE(m);
  if (m->Content != text) {
    // The part before the marker's line must be an exact prefix of the original text.
    EXPECT_TRUE(text.starts_with(m->Content.substr(0, m->Content.rfind('\n', m->Content.size() - 2))));
    EXPECT_NE(m->Content.find("bytes cut: too large to store]"), std::string::npos) << m->Content.size();
  }
}

// A process that dies mid-turn leaves the conversation marked in flight; the
// next run must not refuse every new turn for it.
TEST(ChatStoreCrashRecovery, TurnsInFlightAreInterruptedOnOpen) {
  // Leaving the scope without ending the turn stands in for a process that died mid-turn.
  StoreEnv env;
  std::string id, answer, tool;
  {
    auto s = env.Open();
    id = s->Create("ws", "")->ID;
    answer = *s->BeginTurn(id, "long job");
    tool = *s->StartTool(id, answer, "shell", "{}");
    ASSERT_TRUE(s->Enqueue(id, "next"));
    // The process ends here without finishing the turn.
  }
  // Reopening marks the turn and its tool rows "interrupted" and clears InFlight. The queued
  // prompt keeps the phase "queued".
  auto s = env.Open();
  auto listed = s->ListByWorkspace("ws");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].InFlight);
  EXPECT_EQ(listed[0].RunPhase, "queued");
  auto m = s->GetMessageTail(id, answer);
  EXPECT_EQ(m->State, "interrupted");
  EXPECT_EQ(m->ToolEvents[0].Status, "interrupted");
  EXPECT_TRUE(s->BeginTurn(id, "try again")) << "a new turn is accepted";
  // Only this one transcript ends up loaded.
  EXPECT_EQ(s->LoadedTranscriptCount(), 1u);
}

// Opening deletes only ".kolu-tmp-" files with digit suffixes, and only inside the store's own
// folders: transcripts and checkpoint blob folders. Other names and the shared data folder are
// left alone.
TEST(ChatStoreCrashRecovery, OnlyTheWritersTempFilesAreRemovedOnOpen) {
  StoreEnv env;
  std::string blob_dir;
  {
    auto s = env.Open();
    auto conv = s->Create("w", "");
    WriteRaw(env.dir / "ws/f", "f");
    // Taking a checkpoint creates a blob folder, so a stale temp file can be planted there.
    auto cp = s->SnapshotFileIntoCheckpoint("", conv->ID, "", env.dir / "ws", "f");
    blob_dir = testing::DirOf(cp->Files[0].Blob);
  }
  const std::string transcripts = env.dir / "agent-chat-transcripts";
  const std::vector<std::string> stale = {transcripts + "/.kolu-tmp-8812345", blob_dir + "/.kolu-tmp-42"};
  const std::vector<std::string> kept = {transcripts + "/.kolu-tmp-notdigits", transcripts + "/notes.txt",
                                         env.dir / ".kolu-tmp-77"};  // the shared data folder is not the store's
  for (const auto& p : stale) WriteRaw(p, "partial");
  for (const auto& p : kept) WriteRaw(p, "other");
  auto s = env.Open();
  for (const auto& p : stale) EXPECT_FALSE(testing::Exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(testing::Exists(p)) << p;
}

// Streaming costs what changed: lines are appended, the file is replaced only
// when messages go away, and what is read back is the same either way.
TEST(ChatStoreTranscriptLines, StreamingAppendsAndStructuralChangesReplace) {
  // Writes minus Appends counts whole-file replacements. Streaming and completion must only
  // append. Truncation must replace the file once, leaving exactly 10 lines of equal length.
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.AppendMessage(id, "user", std::string(1000, 'a'), ""));
  const std::string path = s.TranscriptPath(id);
  const auto size_before = std::filesystem::file_size(path);
  const int replaced_before = env.writer.Writes(path) - env.writer.Appends(path);
  auto answer = s.BeginTurn(id, "stream");
  for (int i = 0; i < 20; ++i) {
    // Each append comes 800 ms after the last, outside the window, so each one writes at once as
    // an append.
    env.clock->Advance(800ms);
    ASSERT_TRUE(s.AppendRunning(id, *answer, "chunk ", ""));
  }
  ASSERT_TRUE(s.CompleteTurnOnly(id, "final answer"));
  EXPECT_EQ(env.writer.Writes(path) - env.writer.Appends(path), replaced_before) << "no whole-file write";
  // Growth stays under 5000 bytes, far less than rewriting the 50 messages of 1000 bytes each.
  EXPECT_LT(std::filesystem::file_size(path) - size_before, 5000u);
  auto on_disk = ReadTranscript(path);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, *s.Messages(id));

  auto messages = *s.Messages(id);
  ASSERT_TRUE(s.TruncateFrom(id, messages[10].ID));
  EXPECT_EQ(env.writer.Writes(path) - env.writer.Appends(path), replaced_before + 1);
  on_disk = ReadTranscript(path);
  EXPECT_EQ(on_disk->size(), 10u);
  // Every remaining line has the same length as the first, so the file holds exactly 10 full
  // lines.
  EXPECT_EQ(std::filesystem::file_size(path), 10u * (ReadAll(path).find('\n') + 1));
}

// A write cut off mid-line leaves a torn last line; the next write must not
// glue its line onto it.
TEST(ChatStoreTranscriptLines, ATornLastLineIsReplacedNotAppendedTo) {
  // A partial JSON record with no newline is appended directly to the file to simulate a torn
  // write.
  StoreEnv env;
  std::string id;
  {
    auto s = env.Open();
    id = s->Create("ws", "")->ID;
    ASSERT_TRUE(s->AppendMessage(id, "user", "one", ""));
  }
  const std::string path = env.dir / ("agent-chat-transcripts/" + id + ".jsonl");
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << R"({"id":"torn","role":"assistant","content":"hal)";
  }
  auto s = env.Open();
  // The torn line is not read as a message.
  ASSERT_EQ(s->Messages(id)->size(), 1u);
  // This write must replace the file rather than append to the torn line.
  ASSERT_TRUE(s->AppendMessage(id, "assistant", "two", ""));
  auto back = ReadTranscript(path);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].Content, "two");
}

// The file changed behind the store's back (here: another copy put in
// place); an append would mix the two, so the file is replaced.
TEST(ChatStoreTranscriptLines, AFileChangedOnDiskIsReplacedWhole) {
  // The transcript is overwritten behind the store's back. The next write must replace the file
  // whole, so the disk again matches the store's messages.
  TurnEnv env;
  auto& s = *env.store;
  const std::string id = env.NewConversation();
  ASSERT_TRUE(s.AppendMessage(id, "user", "one", ""));
  WriteRaw(s.TranscriptPath(id), "garbage\n");
  ASSERT_TRUE(s.AppendMessage(id, "user", "two", ""));
  auto back = ReadTranscript(s.TranscriptPath(id));
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(*back, *s.Messages(id));
}

}  // namespace
}  // namespace kolu::agentchat
