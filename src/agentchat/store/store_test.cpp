/*
 * Exercises the conversation store against a temporary data folder from StoreEnv, checking exact
 * catalog and transcript bytes, recovery from missing, broken or hostile files, and the limits on
 * pruning, paging and how many transcripts stay in memory. Most tests open the store with
 * env.Open(), act through its public methods, then read files back with ReadAll or reopen the
 * store to see what survived. Timestamps in expected bytes are fixed by the environment's clock,
 * which tests advance by hand. env.writer can make writes stop after a set count to simulate a
 * crash. CatalogEntry and UserLine build raw JSON so files can be planted before opening.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentchat/store/errors.h"
#include "agentchat/store/records_json.h"
#include "agentchat/store/store.h"
#include "agentchat/store/test_support.h"

namespace kolu::agentchat {
namespace {

using testing::Exists;
using testing::ReadAll;
using testing::StoreEnv;
using testing::WriteRaw;

// Builds one catalog object with the given id, workspace and updatedAt, but an empty mode and
// runPhase, so the defaults applied on loading can be observed.
std::string CatalogEntry(std::string_view id, std::string_view ws, std::string_view updated) {
  return fmt::format(
      R"({{"id":"{}","workspaceId":"{}","title":"t","mode":"","pinned":false,"updatedAt":"{}","inFlight":false,"runPhase":""}})",
      id, ws, updated);
}

// One complete user message as a transcript line, trailing newline included, with a fixed creation
// time.
std::string UserLine(std::string_view id, std::string_view text) {
  return fmt::format(
             R"({{"id":"{}","role":"user","content":"{}","state":"complete","createdAt":"2026-12-15T18:11:46Z"}})", id,
             text) +
         "\n";
}

TEST(ChatStoreStoreFiles, EmptyFolderOpensEmptyAndWritesAnEmptyCatalog) {
  StoreEnv env;
  auto s = env.Open();
  ASSERT_TRUE(s);
  // Opening creates the transcripts folder at once but writes no catalog until something changes.
  EXPECT_TRUE(Exists(env.dir / "agent-chat-transcripts"));
  EXPECT_FALSE(Exists(s->CatalogPath()));
  // An unknown conversation yields kErrNotFound instead of creating anything.
  ASSERT_TRUE(s->CreateCheckpoint("nope", env.dir.Path(), {}).error().Is(kErrNotFound));
  auto c = s->Create("ws", "");
  ASSERT_TRUE(c);
  // Create followed by Delete forces a catalog write; the expected bytes show the compact empty
  // form with one trailing newline.
  ASSERT_TRUE(s->Delete(c->ID));
  EXPECT_EQ(ReadAll(s->CatalogPath()), "{\"version\":1,\"conversations\":[],\"activeByWorkspace\":{}}\n");
}

TEST(ChatStoreStoreFiles, CatalogAndTranscriptBytesAfterATurn) {
  StoreEnv env;
  auto s = env.Open();
  auto c = s->Create("ws1", "plan");
  ASSERT_TRUE(c);
  // Right after Create the transcript file exists but holds nothing.
  EXPECT_EQ(ReadAll(s->TranscriptPath(c->ID)), "");  // an empty transcript file at the first full persist
  auto answer = s->BeginTurn(c->ID, "fix <this> & that\nmore detail");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(s->CompleteTurnOnly(c->ID, "done"));

  auto got = s->Get(c->ID);
  ASSERT_TRUE(got);
  const auto& m = got->Messages;
  ASSERT_EQ(m.size(), 2u);
  const std::string want_catalog =
      fmt::format(
          R"({{"version":1,"conversations":[{{"id":"{}","workspaceId":"ws1","title":"fix \u003cthis\u003e \u0026 that","mode":"plan","pinned":false,"updatedAt":"2026-12-15T18:11:46Z","inFlight":false,"runPhase":"idle"}}],"activeByWorkspace":{{"ws1":"{}"}}}})",
          c->ID, c->ID) +
      "\n";
  EXPECT_EQ(ReadAll(s->CatalogPath()), want_catalog);
  // The finished answer's line follows its running one, which it replaces on reading.
  const std::string want_transcript =
      fmt::format(
          R"({{"id":"{}","role":"user","content":"fix \u003cthis\u003e \u0026 that\nmore detail","state":"complete","createdAt":"2026-12-15T18:11:46Z"}})",
          m[0].ID) +
      "\n" +
      fmt::format(
          R"({{"id":"{}","role":"assistant","content":"","state":"running","createdAt":"2026-12-15T18:11:46Z"}})",
          *answer) +
      "\n" +
      fmt::format(
          R"({{"id":"{}","role":"assistant","content":"done","state":"complete","createdAt":"2026-12-15T18:11:46Z"}})",
          *answer) +
      "\n";
  EXPECT_EQ(ReadAll(s->TranscriptPath(c->ID)), want_transcript);
  // Reading the file back replays its three lines into the same two messages held in memory.
  auto back = ReadTranscript(s->TranscriptPath(c->ID));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(ChatStoreStoreFiles, LoadingAppliesDefaultsAndSkipsUnsafeIDs) {
  StoreEnv env;
  // The catalog carries an unknown version and an extra top-level key, both accepted, plus two ids
  // containing .. or a slash, which must be dropped.
  WriteRaw(env.dir / "agent-chat-v1.json",
           R"({"version":7,"conversations":[)" + CatalogEntry("good", "w", "2026-12-15T18:11:46Z") + "," +
               CatalogEntry("../evil", "w", "2026-12-15T18:11:46Z") + "," +
               CatalogEntry("a/b", "w", "2026-12-15T18:11:46Z") + R"(],"activeByWorkspace":{"w":"good"},"future":1})");
  auto s = env.Open();
  ASSERT_TRUE(s);
  auto good = s->Get("good");
  ASSERT_TRUE(good);
  // Empty mode and runPhase in the file come back as these defaults.
  EXPECT_EQ(good->Mode, "agent");
  EXPECT_EQ(good->RunPhase, "idle");
  EXPECT_TRUE(s->Get("../evil").error().Is(kErrNotFound));
  // Pinning rewrites the catalog, which shows the dropped ids are not written back.
  ASSERT_TRUE(s->SetPinned("good", true));
  const std::string catalog = ReadAll(s->CatalogPath());
  EXPECT_EQ(catalog.find("evil"), std::string::npos);
  EXPECT_EQ(catalog.find("a/b"), std::string::npos);
  EXPECT_EQ(catalog.find('\n'), catalog.size() - 1);  // compact
}

// A lost or broken catalog must not cost the transcripts: the next full
// persist would delete every transcript the catalog does not name.
TEST(ChatStoreStoreFiles, ALostOrBrokenCatalogIsRebuiltFromTheTranscripts) {
  // Four inputs: no catalog, an empty one, invalid JSON, and valid JSON whose id has the wrong
  // type.
  const std::optional<std::string> cases[] = {std::nullopt, "", "{not json", R"({"conversations":[{"id":5}]})"};
  for (const auto& bytes : cases) {
    StoreEnv env;
    std::string kept;
    {
      auto s = env.Open();
      kept = s->Create("ws", "")->ID;
      ASSERT_TRUE(s->AppendMessage(kept, "user", "keep me\nplease", ""));
      ASSERT_TRUE(s->AppendMessage(kept, "assistant", "kept", ""));
    }
    const std::string catalog = env.dir / "agent-chat-v1.json";
    if (bytes) {
      WriteRaw(catalog, *bytes);
    } else {
      std::filesystem::remove(catalog);
    }
    auto s = env.Open();
    ASSERT_TRUE(s) << bytes.value_or("(missing)");
    ASSERT_TRUE(s->Create("other", ""));  // a full persist
    auto c = s->Get(kept);
    ASSERT_TRUE(c) << bytes.value_or("(missing)");
    // The rebuilt title comes from the first line of the first user message.
    EXPECT_EQ(c->Title, "keep me");
    EXPECT_EQ(c->Messages.size(), 2u);
    EXPECT_TRUE(Exists(s->TranscriptPath(kept)));
    // A broken non-empty catalog is kept beside the new one with the .corrupt suffix; a missing or
    // empty one leaves nothing to compare.
    if (bytes && !bytes->empty()) {
      EXPECT_EQ(ReadAll(catalog + ".corrupt"), *bytes);
    }
  }
}

// A FIFO in the catalog's place must not hang the opening store (nothing
// would ever write to it), and the real writer is owner-only.
TEST(ChatStoreStoreFiles, AFifoCatalogNeitherBlocksNorStaysAndFilesAreOwnerOnly) {
  TempDir dir;
  const std::string data = dir / "data";
  const std::string catalog = data + "/agent-chat-v1.json";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::mkfifo(catalog.c_str(), 0644), 0);
  auto s = Store::OpenStore(data);
  ASSERT_TRUE(s) << s.error().Message();
  const std::string id = (*s)->Create("ws", "")->ID;
  ASSERT_TRUE((*s)->AppendMessage(id, "user", "hello", ""));
  struct stat st {};
  // After the store writes, the pipe has been replaced by a regular file with mode 0600.
  ASSERT_EQ(::lstat(catalog.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((*s)->TranscriptPath(id).c_str(), &st), 0);
  // Only the group and other bits are checked for the transcript, while the folder must be exactly
  // 0700.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat((data + "/agent-chat-transcripts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A list of a long transcript copies a bounded page, never the whole.
TEST(ChatStoreStoreFiles, MessagePagesAreBoundedAndWalkBackwards) {
  StoreEnv env;
  auto s = env.Open();
  const std::string id = s->Create("ws", "")->ID;
  // Ten short user messages at indices 0 to 9, then a 1002-byte answer at index 10: a thousand x's
  // plus one two-byte character.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->AppendMessage(id, "user", "m" + std::to_string(i), ""));
  ASSERT_TRUE(s->AppendMessage(id, "assistant", std::string(1000, 'x') + "\xc3\xa9", ""));
  // before is the index to stop before, -1 meaning the end; limit caps the count; text is each
  // message's byte allowance and page the whole page's; first and count are the expected start and
  // size.
  struct Case {
    int64_t before;
    size_t limit, text, page;
    int64_t first;
    size_t count;
  };
  // In the fourth case the long answer alone nearly fills the 1010-byte page, so only four short
  // messages fit before it and the page starts at index 6 with five messages.
  const Case cases[] = {
      {-1, 3, 100, 1000, 8, 3},    // the newest three
      {8, 3, 100, 1000, 5, 3},     // the page before them
      {2, 5, 100, 1000, 0, 2},     // the start
      {-1, 20, 1001, 1010, 6, 5},  // the page's text budget stops it
      {-1, 20, 10, 0, 10, 1},      // at least one message
      {-1, 0, 10, 100, 11, 0},     // none asked: the count alone
  };
  for (const Case& c : cases) {
    auto page = s->MessagesPage(id, c.before, c.limit, c.text, c.page);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Total, 11);
    EXPECT_EQ(page->First, c.first) << c.before << "/" << c.limit;
    EXPECT_EQ(page->Messages.size(), c.count) << c.before << "/" << c.limit;
  }
  auto last = s->MessagesPage(id, -1, 1, 1001, 1 << 20);
  ASSERT_TRUE(last);
  // A 1001-byte allowance would end inside the two-byte character, so the content is cut to 1000
  // bytes, while FullBytes still reports the untrimmed 1002.
  EXPECT_EQ(last->Messages[0].Content, std::string(1000, 'x'));  // cut before the split character
  EXPECT_EQ(last->FullBytes[0], 1002);
  // An unknown conversation yields an error, not an empty page.
  EXPECT_FALSE(s->MessagesPage("nope", -1, 1, 1, 1));
}

TEST(ChatStoreStoreFiles, TranscriptReadSkipsBadLinesAndRefusesHugeOnes) {
  StoreEnv env;
  WriteRaw(env.dir / "agent-chat-v1.json", R"({"conversations":[)" + CatalogEntry("ok", "w", "2026-12-15T18:11:46Z") +
                                               "," + CatalogEntry("huge", "w", "2026-12-15T18:11:47Z") + "]}");
  // Between two good lines sit invalid JSON with a CRLF ending, an empty line, a blank line and an
  // object with a numeric id; all are skipped.
  WriteRaw(env.dir / "agent-chat-transcripts/ok.jsonl",
           UserLine("m1", "one") + "{broken\r\n\n   \n" + R"({"id":7})" + "\n" + UserLine("m2", "two"));
  WriteRaw(env.dir / "agent-chat-transcripts/huge.jsonl",
           UserLine("m1", "fine") + "\"" + std::string(Store::kMaxTranscriptLineBytes, 'x') + "\"\n");
  auto s = env.Open();
  auto ok = s->Messages("ok");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].Content, "two");
  auto huge = s->Messages("huge");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is(base::kTooLarge));
  // Get fails as well, since it needs the transcript.
  EXPECT_FALSE(s->Get("huge"));
  // Still unreadable on the next use; the file is left as it was.
  EXPECT_FALSE(s->AppendMessage("huge", "assistant", "x", ""));
  // The failed append neither truncates nor rewrites the oversize file.
  EXPECT_GT(ReadAll(env.dir / "agent-chat-transcripts/huge.jsonl").size(),
            static_cast<size_t>(Store::kMaxTranscriptLineBytes));
}

TEST(ChatStoreStoreFiles, FullPersistPrunesToEightyAndRemovesStrayTranscripts) {
  StoreEnv env;
  std::string entries;
  // Distinct times: c00 is the oldest.
  for (int i = 0; i < 81; ++i) {
    if (i > 0) entries += ",";
    // Entries one second apart, each with its own transcript, make c00 the single oldest of 81.
    entries +=
        CatalogEntry(fmt::format("c{:02d}", i), "w", base::FormatRFC3339Nano(testing::T0() + std::chrono::seconds(i)));
    WriteRaw(env.dir / fmt::format("agent-chat-transcripts/c{:02d}.jsonl", i), UserLine("m", "hi"));
  }
  WriteRaw(env.dir / "agent-chat-v1.json", R"({"conversations":[)" + entries + "]}");
  WriteRaw(env.dir / "agent-chat-transcripts/stray.jsonl", UserLine("m", "x"));
  // A file without the transcript extension is not treated as a transcript.
  WriteRaw(env.dir / "agent-chat-transcripts/notes.txt", "keep me");
  auto s = env.Open();
  // c80 is the newest; a checkpoint on it triggers the full persist that drops c00 and deletes
  // transcripts the catalog no longer names.
  ASSERT_TRUE(s->CreateCheckpoint("c80", env.dir.Path(), {}));  // a full persist
  EXPECT_FALSE(s->Get("c00"));
  EXPECT_TRUE(s->Get("c01"));
  EXPECT_FALSE(Exists(env.dir / "agent-chat-transcripts/c00.jsonl"));
  EXPECT_FALSE(Exists(env.dir / "agent-chat-transcripts/stray.jsonl"));
  EXPECT_TRUE(Exists(env.dir / "agent-chat-transcripts/notes.txt"));
  EXPECT_EQ(nlohmann::json::parse(ReadAll(s->CatalogPath()))["conversations"].size(), 80u);
}

TEST(ChatStoreStoreFiles, EmptyChatGoesOnceAnotherBecomesActive) {
  StoreEnv env;
  auto s = env.Open();
  auto first = s->Create("ws", "");
  ASSERT_TRUE(first);
  auto second = s->Create("ws", "");
  ASSERT_TRUE(second);
  // Creating a second chat in the same workspace drops the first, which had no messages, together
  // with its transcript file.
  EXPECT_TRUE(s->Get(first->ID).error().Is(kErrNotFound));
  EXPECT_FALSE(Exists(s->TranscriptPath(first->ID)));
  EXPECT_TRUE(s->Get(second->ID));
}

TEST(ChatStoreStoreFiles, MissingCatalogKeepsTheCheckpointList) {
  StoreEnv env;
  std::string blob;
  {
    auto s = env.Open();
    auto c = s->Create("ws", "");
    WriteRaw(env.dir / "ws/a.txt", "A");
    auto cp = s->SnapshotFileIntoCheckpoint("", c->ID, "", env.dir / "ws", "a.txt");
    ASSERT_TRUE(cp) << cp.error().Message();
    // The blob path is kept to check that the snapshot outlives the catalog.
    blob = cp->Files[0].Blob;
  }
  std::filesystem::remove(env.dir / "agent-chat-v1.json");
  auto s = env.Open();
  // The checkpoint list has its own file, so losing the catalog does not lose it.
  ASSERT_EQ(s->Checkpoints().size(), 1u);
  // The next write must rewrite the list still holding the one checkpoint.
  ASSERT_TRUE(s->Create("ws2", ""));
  auto list = nlohmann::json::parse(ReadAll(s->CheckpointListPath()));
  ASSERT_TRUE(list["checkpoints"].is_array());
  EXPECT_EQ(list["checkpoints"].size(), 1u);
  EXPECT_TRUE(Exists(blob));
}

// A process that dies at any write of a compound change leaves a store that
// opens with every conversation it had before.
TEST(ChatStoreStoreFiles, CrashAtAnyWriteLosesNoConversation) {
  // Each pass lets one more write succeed before the simulated crash; once a pass runs the whole
  // sequence without crashing, every write point has been tried and the test ends.
  for (int budget = 0; budget < 40; ++budget) {
    StoreEnv env;
    std::string keep_a, keep_b;
    {
      auto s = env.Open();
      keep_a = s->Create("w1", "")->ID;
      ASSERT_TRUE(s->BeginTurn(keep_a, "question a"));
      ASSERT_TRUE(s->CompleteTurnOnly(keep_a, "answer a"));
      keep_b = s->Create("w2", "")->ID;
      ASSERT_TRUE(s->AppendMessage(keep_b, "user", "question b", ""));
    }
    bool finished = false;
    {
      auto s = env.Open();
      env.writer.CrashAfter(budget);
      WriteRaw(env.dir / "w1/f.txt", "f");
      (void)s->Fork(keep_a);
      (void)s->Create("w1", "");
      (void)s->BeginTurn(keep_b, "more");
      (void)s->AppendRunning(keep_b, s->Messages(keep_b)->back().ID, "partial", "");
      (void)s->SnapshotFileIntoCheckpoint("", keep_a, "", env.dir / "w1", "f.txt");
      (void)s->Rename(keep_a, "renamed");
      finished = !env.writer.Crashed();
    }
    // The crash is switched off before reopening, so the checks see the disk as the crash left it.
    env.writer.CrashAfter(-1);
    auto reopened = Store::OpenStore(env.dir.Path());
    ASSERT_TRUE(reopened) << "budget " << budget << ": " << reopened.error().Message();
    auto a = (*reopened)->Messages(keep_a);
    auto b = (*reopened)->Messages(keep_b);
    ASSERT_TRUE(a && b) << "budget " << budget;
    // Later steps may have added messages, so only the earlier ones are checked.
    ASSERT_GE(a->size(), 2u) << "budget " << budget;
    EXPECT_EQ((*a)[1].Content, "answer a");
    ASSERT_GE(b->size(), 1u) << "budget " << budget;
    EXPECT_EQ((*b)[0].Content, "question b");
    if (finished) return;
  }
  // Reached only if forty budgets were too few for the sequence to finish.
  FAIL() << "the sequence never ran to its end";
}

// ---------- residency ----------

TEST(ChatStoreResidency, AtMost24TranscriptsAndDirtyOnesWrittenBeforeEviction) {
  StoreEnv env;
  auto s = env.Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    auto c = s->Create(fmt::format("ws{}", i), "");
    ASSERT_TRUE(c);
    ids.push_back(c->ID);
    ASSERT_TRUE(s->AppendMessage(c->ID, "user", fmt::format("hello {}", i), ""));
    // Only the first chat gets a live tool tail, which is not yet written when the later chats
    // push it out.
    if (i == 0) {
      // A change that is only in memory: it must reach disk before eviction.
      auto tool = s->StartTool(c->ID, s->Messages(c->ID)->back().ID, "shell", "");
      s->UpdateToolLive(c->ID, s->Messages(c->ID)->back().ID, *tool, "tail text");
    }
    // The cap must hold after every creation, not only at the end.
    EXPECT_LE(s->LoadedTranscriptCount(), Store::kMaxResidentTranscripts);
  }
  // Thirty chats in separate workspaces, so none is dropped as empty, leave exactly the cap
  // resident.
  EXPECT_EQ(s->LoadedTranscriptCount(), 24u);
  // The first chat was evicted, and its unsaved tail reached its file before that.
  EXPECT_NE(ReadAll(s->TranscriptPath(ids[0])).find("tail text"), std::string::npos);
  auto cold = s->Get(ids[0]);  // loads again, evicting the coldest other one
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->Messages[0].ToolEvents[0].LiveTail, "tail text");
  EXPECT_EQ(s->LoadedTranscriptCount(), 24u);
}

TEST(ChatStoreResidency, ConversationsInFlightAreNeverEvicted) {
  StoreEnv env;
  auto s = env.Open();
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) {
    auto c = s->Create(fmt::format("ws{}", i), "");
    ids.push_back(c->ID);
    ASSERT_TRUE(s->BeginTurn(c->ID, "go"));
  }
  // All 25 are mid-turn, so the cap of 24 is exceeded rather than one being evicted.
  EXPECT_EQ(s->LoadedTranscriptCount(), 25u);
}

TEST(ChatStoreResidency, CopiesShareNothingWithTheStore) {
  StoreEnv env;
  auto s = env.Open();
  auto c = s->Create("ws", "");
  auto answer = s->BeginTurn(c->ID, "q");
  ASSERT_TRUE(s->StartTool(c->ID, *answer, "grep", "x"));
  ASSERT_TRUE(s->Enqueue(c->ID, "later"));
  auto copy = s->Get(c->ID);
  // Changing the copy down to a tool event and the queue must leave the store's own state
  // untouched.
  copy->Messages[1].ToolEvents[0].Status = "tampered";
  copy->Messages.clear();
  copy->Queue[0].Text = "tampered";
  auto again = s->Get(c->ID);
  EXPECT_EQ(again->Messages.size(), 2u);
  EXPECT_EQ(again->Messages[1].ToolEvents[0].Status, "running");
  EXPECT_EQ(again->Queue[0].Text, "later");
  // An unknown message id gives an error; a known one gives that message.
  EXPECT_FALSE(s->GetMessageTail(c->ID, "no-such-message"));
  EXPECT_EQ(s->GetMessageTail(c->ID, *answer)->ID, *answer);
}

TEST(ChatStoreResidency, ListingOrdersPinnedFirstThenNewest) {
  StoreEnv env;
  auto s = env.Open();
  EXPECT_TRUE(s->ListByWorkspace("none").empty());
  auto pinned = s->Create("ws", "");
  ASSERT_TRUE(s->AppendMessage(pinned->ID, "user", "a", ""));
  ASSERT_TRUE(s->SetPinned(pinned->ID, true));
  // The clock moves so the second chat is strictly newer; pinning still puts the older one first.
  env.clock->Advance(std::chrono::seconds(1));
  auto newer = s->Create("ws", "");
  ASSERT_TRUE(s->AppendMessage(newer->ID, "user", "b", ""));
  auto list = s->ListByWorkspace("ws");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, pinned->ID);
  EXPECT_EQ(list[1].ID, newer->ID);
}

// The sidebar's chats of every workspace in one listing: running ones and those with a
// dialogue, never an empty chat, ordered as a workspace's list.
TEST(ChatStoreResidency, LiveChatsOfEveryWorkspaceInOneListing) {
  StoreEnv env;
  auto s = env.Open();
  ASSERT_TRUE(s->Create("w1", ""));  // empty: not listed
  auto talked = s->Create("w1", "");
  ASSERT_TRUE(s->AppendMessage(talked->ID, "user", "q", ""));
  ASSERT_TRUE(s->AppendMessage(talked->ID, "assistant", "a", ""));
  env.clock->Advance(std::chrono::seconds(1));
  auto running = s->Create("w2", "");
  ASSERT_TRUE(s->BeginTurn(running->ID, "go"));
  auto live = s->ListLiveChats();
  std::vector<std::string> ids;
  for (const auto& c : live) ids.push_back(c.ID);
  // The running chat is newer and so comes first, though it belongs to another workspace.
  EXPECT_EQ(ids, (std::vector<std::string>{running->ID, talked->ID}));
  for (const auto& c : live) EXPECT_TRUE(c.Messages.empty()) << "catalog fields only";
  EXPECT_EQ(live[0].WorkspaceID, "w2");
  EXPECT_TRUE(live[0].InFlight);
}

// Listing answers from the catalog: no transcript is read for it.
TEST(ChatStoreResidency, ListingReadsNoTranscript) {
  StoreEnv env;
  std::string id;
  {
    auto s = env.Open();
    id = s->Create("ws", "")->ID;
    ASSERT_TRUE(s->AppendMessage(id, "user", "hello", ""));
    ASSERT_TRUE(s->Rename(id, "named"));
  }
  auto s = env.Open();
  auto list = s->ListByWorkspace("ws");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Title, "named");
  EXPECT_TRUE(list[0].Messages.empty());
  // No loaded transcript means the title came from the catalog alone.
  EXPECT_EQ(s->LoadedTranscriptCount(), 0u);
}

TEST(ChatStoreResidency, ColdTrimNeverShortensATranscriptOnDisk) {
  StoreEnv env;
  auto s = env.Open();
  auto spared = s->Create("w0", "");
  ASSERT_TRUE(s->AppendMessage(spared->ID, "user", "s", ""));
  auto busy = s->Create("w1", "");
  ASSERT_TRUE(s->BeginTurn(busy->ID, "busy"));
  auto idle = s->Create("w2", "");
  // One hundred user messages plus the running answer below make 101.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->AppendMessage(idle->ID, "user", fmt::format("m{}", i), ""));
  // Streamed text still held back by the throttle is written before release.
  auto answer = s->AppendMessage(idle->ID, "assistant", "", "running");
  ASSERT_TRUE(s->AppendRunning(idle->ID, answer->ID, "unsaved", ""));

  // The spared chat and the in-flight one are left alone; the expected 37 is the idle chat's 101
  // messages less the 64 kept.
  EXPECT_EQ(s->ColdTrimInactive(spared->ID, 64), 37);
  EXPECT_EQ(s->Messages(busy->ID)->size(), 2u);
  auto all = ReadTranscript(s->TranscriptPath(idle->ID));
  // The file still holds all 101, including the streamed text the trim wrote first.
  ASSERT_EQ(all->size(), 101u);
  EXPECT_EQ(all->back().Content, "unsaved");
  ASSERT_TRUE(s->AppendMessage(idle->ID, "user", "after trim", ""));
  // After the trim an append extends the full file to 102, and Messages sees all 102 again.
  EXPECT_EQ(ReadTranscript(s->TranscriptPath(idle->ID))->size(), 102u);
  EXPECT_EQ(s->Messages(idle->ID)->size(), 102u);
}

}  // namespace
}  // namespace kolu::agentchat
