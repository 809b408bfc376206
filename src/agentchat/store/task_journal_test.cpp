/*
 * Tests of the task journal against a real temporary folder, with a manual clock held in
 * JournalEnv and either the fast test writer or a counting wrapper around it. Each test opens a
 * journal through OpenTaskJournal and drives runs through BeginRun, CheckpointStep, FinishRun,
 * FailRun and MarkInterruptedOnBoot. It then checks the file on disk, the quarantined copies and
 * what a reopened journal reads back. Tests of the writer thread set the checkpoint interval
 * themselves: an hour, so only Flush writes, or ten milliseconds, so the thread writes by itself.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "agentchat/store/errors.h"
#include "agentchat/store/task_journal.h"
#include "agentchat/store/test_support.h"
#include "base/text.h"

#include <mutex>
#include <thread>

namespace kolu::agentchat {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteRaw;

// One folder and one clock per test; the clock lambda captures this, so moving env.now changes the
// time every journal opened here sees, and the env must outlive those journals.
struct JournalEnv {
  TempDir dir;
  base::Time now = testing::T0();
  // The process time zone is set to UTC so local-time stamps in the file come out the same on
  // every machine, as the golden comparison needs.
  JournalEnv() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::unique_ptr<TaskJournal> Open() {
    auto j =
        TaskJournal::OpenTaskJournal(dir.Path(), TaskJournalOptions{[this] { return now; }, testing::FastWriteFile});
    // A failed open is reported as a test failure and yields null rather than ending the test.
    if (!j) {
      ADD_FAILURE() << j.error().Message();
      return nullptr;
    }
    return std::move(*j);
  }
  std::string Path() const { return dir / "task-journal-v1.json"; }
  // Counts the quarantined copies, whose names start with the journal file name and ".corrupt-".
  size_t CorruptCopies() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
      n += e.path().filename().string().starts_with("task-journal-v1.json.corrupt-") ? 1 : 0;
    }
    return n;
  }
};

TEST(ChatStoreTaskJournal, FileMatchesGoldenAndReloads) {
  JournalEnv env;
  auto j = env.Open();
  TaskJournalEntry in;
  in.RunID = "r1";
  in.ConversationID = "c1";
  in.Prompt = "fix <it>";
  in.IdempotencyKey = "c1:1";
  in.StepIndex = 99;  // ignored by BeginRun
  ASSERT_TRUE(j->BeginRun(in).Ok());
  // The clock moves 250ms so r1's checkpoints carry a later UpdatedAt than its begin.
  env.now += 250ms;
  ASSERT_TRUE(j->CheckpointStep("r1", 1, "read_file", "partial").Ok());
  ASSERT_TRUE(j->CheckpointStep("r1", 2, "read_file", "so far").Ok());
  // The clock goes back to T0 so r2 starts and fails at T0.
  env.now = testing::T0();
  TaskJournalEntry other;
  other.RunID = "r2";
  ASSERT_TRUE(j->BeginRun(other).Ok());
  // FailRun's write carries every current entry, so r1's checkpoints, still waiting for the writer
  // thread, are on disk as well when the file is compared.
  ASSERT_TRUE(j->FailRun("r2", "boom").Ok());
  EXPECT_EQ(ReadAll(env.Path()), testing::Fixture("task-journal.json"));
  struct stat st {};
  ::stat(env.Path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = env.Open();
  EXPECT_EQ(again->Len(), 2u);
  // Each checkpoint appends its tool call, and a repeated name is kept twice.
  EXPECT_EQ(again->Get("r1")->ToolCallsCompleted, (std::vector<std::string>{"read_file", "read_file"}));
}

TEST(ChatStoreTaskJournal, UnusableFilesAreQuarantinedAndCopiesKeptFew) {
  struct Case {
    std::string bytes;
    bool quarantined;
    size_t entries;
  };
  // One complete entry; padded with spaces below, it makes a file of exactly kMaxFileBytes.
  const std::string valid = R"({"entries":[{"runId":"a","state":"completed"}]})";
  const Case cases[] = {
      {"", true, 0},
      {"{broken", true, 0},
      {R"({"entries":[{"runId":5}]})", true, 0},
      {"null", false, 0},
      {std::string(TaskJournal::kMaxFileBytes + 1, ' '), true, 0},
      {valid + std::string(TaskJournal::kMaxFileBytes - valid.size(), ' '), false, 1},  // exactly the limit
  };
  for (const auto& c : cases) {
    JournalEnv env;
    WriteRaw(env.Path(), c.bytes);
    auto j = env.Open();
    ASSERT_TRUE(j) << c.bytes.substr(0, 20);
    EXPECT_EQ(j->Len(), c.entries) << c.bytes.substr(0, 20);
    EXPECT_EQ(env.CorruptCopies(), c.quarantined ? 1u : 0u) << c.bytes.substr(0, 20);
    // A quarantined file is moved away, so the journal path no longer exists until the next write.
    EXPECT_EQ(Exists(env.Path()), !c.quarantined);
  }
  JournalEnv env;
  // Six damaged files one second apart give six differently named copies, of which only
  // kMaxCorruptCopies remain.
  for (int i = 0; i < 6; ++i) {
    WriteRaw(env.Path(), "{broken");
    env.now += 1s;
    ASSERT_TRUE(env.Open());
  }
  EXPECT_EQ(env.CorruptCopies(), TaskJournal::kMaxCorruptCopies);
  // The newest copy is named after the clock's time, as its count since the epoch.
  EXPECT_TRUE(Exists(env.Path() + ".corrupt-" + std::to_string((env.now).time_since_epoch().count())));
}

TEST(ChatStoreTaskJournal, IdempotencyAndFinalStates) {
  JournalEnv env;
  auto j = env.Open();
  TaskJournalEntry in;
  in.IdempotencyKey = "c:1";
  // No RunID is given, so one is generated; its 32 characters are the random-source form.
  auto first = j->BeginRun(in);
  ASSERT_TRUE(first.Ok());
  EXPECT_EQ(first.entry.RunID.size(), 32u);
  // While the first run is still going, the same idempotency key returns that run instead of a new
  // one.
  auto same = j->BeginRun(in);
  EXPECT_EQ(same.entry.RunID, first.entry.RunID);
  ASSERT_TRUE(j->FinishRun(first.entry.RunID).Ok());
  EXPECT_TRUE(j->FinishRun(first.entry.RunID).Ok());  // again: success, nothing written
  auto fail_after = j->FailRun(first.entry.RunID, "x");
  // The refusal still carries the entry, showing the state that blocked it.
  EXPECT_TRUE(fail_after.status.error().Is(kErrTaskRunAlreadyFinished));
  EXPECT_EQ(fail_after.entry.State, "completed");
  EXPECT_NE(j->BeginRun(in).entry.RunID, first.entry.RunID);  // finished runs never match by key

  TaskJournalEntry by_id;
  by_id.RunID = first.entry.RunID;
  // Beginning with the ID of a finished run is refused, and the finished entry comes back with the
  // error.
  auto refused = j->BeginRun(by_id);
  EXPECT_TRUE(refused.status.error().Is(kErrTaskRunAlreadyFinished));
  EXPECT_EQ(refused.entry.RunID, first.entry.RunID);
  EXPECT_TRUE(j->CheckpointStep(first.entry.RunID, 1, "", "").status.error().Is(kErrTaskRunAlreadyFinished));
  EXPECT_TRUE(j->Heartbeat("nope").status.error().Is(kErrTaskRunNotFound));

  TaskJournalEntry failing;
  failing.RunID = "f";
  j->BeginRun(failing);
  // An empty error text is stored as "failed".
  EXPECT_EQ(j->FailRun("f", "").entry.Error, "failed");
  EXPECT_EQ(j->FailRun("f", "second").entry.Error, "failed");  // the first text stays
}

TEST(ChatStoreTaskJournal, TrimmingDropsFinishedRunsFirst) {
  JournalEnv env;
  auto j = env.Open();
  for (int i = 0; i < 64; ++i) {
    TaskJournalEntry e;
    e.RunID = fmt::format("done{:02d}", i);
    // Each run is begun and, one clock second later, finished, so finish times grow with i.
    j->BeginRun(e);
    env.now += 1s;
    j->FinishRun(e.RunID);
  }
  TaskJournalEntry extra;
  extra.RunID = "new";
  // The 65th entry forces a trim, which removes only the oldest finished run, done00.
  j->BeginRun(extra);
  EXPECT_EQ(j->Len(), 64u);
  EXPECT_FALSE(j->Get("done00"));
  EXPECT_TRUE(j->Get("done01"));

  JournalEnv busy;
  auto k = busy.Open();
  for (int i = 0; i < 65; ++i) {
    TaskJournalEntry e;
    e.RunID = fmt::format("run{:02d}", i);
    k->BeginRun(e);
  }
  EXPECT_EQ(k->Len(), 65u);  // every run is still going: none is dropped
}

TEST(ChatStoreTaskJournal, RunsLeftGoingComeBackInterrupted) {
  JournalEnv env;
  {
    auto j = env.Open();
    // "b" starts at T0 and "a" a second later; both are left running when the journal closes.
    for (const char* id : {"b", "a"}) {
      TaskJournalEntry e;
      e.RunID = id;
      j->BeginRun(e);
      env.now += 1s;
    }
    TaskJournalEntry done;
    done.RunID = "c";
    j->BeginRun(done);
    // The finished run "c" is not touched by MarkInterruptedOnBoot.
    j->FinishRun("c");
  }
  auto j = env.Open();
  const base::Time boot = env.now + 1h;
  // Both running runs get UpdatedAt set to the boot time; the returned copies are sorted by run
  // ID, so "a" comes first.
  auto marked = j->MarkInterruptedOnBoot(boot);
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0].RunID, "a");
  EXPECT_EQ(marked[0].State, "interrupted");
  EXPECT_EQ(marked[0].UpdatedAt, boot);
  auto resumable = j->ResumableRuns();
  ASSERT_EQ(resumable.size(), 2u);
  EXPECT_EQ(resumable[0].RunID, "a");  // equal times: by run ID
  EXPECT_TRUE(resumable[0].Resumable);
  // The interrupted state was written to disk, since a fresh read of the file sees it.
  auto reopened = env.Open();
  EXPECT_EQ(reopened->Get("b")->State, "interrupted");
}

// A writer that counts what it is asked to write.
struct CountingWrites {
  std::mutex mu;
  int writes = 0;
  size_t bytes = 0;
  size_t largest = 0;
  // The lambda captures this, so the counter must outlive every journal it is given to.
  WriteFileFunc Func() {
    return [this](std::string_view path, std::string_view data, uint32_t perm) {
      {
        std::lock_guard lock(mu);
        ++writes;
        bytes += data.size();
        // The largest single write is kept for the size check in the oversized-file test.
        largest = std::max(largest, data.size());
      }
      return testing::FastWriteFile(path, data, perm);
    };
  }
  int Writes() {
    std::lock_guard lock(mu);
    return writes;
  }
};

// Streaming an answer re-encoded the whole journal on the caller's thread at
// every update; now the caller writes nothing and the writer thread sends
// the latest state at most once per interval.
TEST(ChatStoreTaskJournal, StreamedCheckpointsAreCoalescedOffTheCallersThread) {
  JournalEnv env;
  CountingWrites counter;
  auto opened = TaskJournal::OpenTaskJournal(
      env.dir.Path(), TaskJournalOptions{[&env] { return env.now; }, counter.Func(), std::chrono::hours(1)});
  ASSERT_TRUE(opened);
  auto& j = *opened;
  TaskJournalEntry in;
  in.RunID = "r";
  ASSERT_TRUE(j->BeginRun(in).Ok());
  ASSERT_EQ(counter.Writes(), 1);  // the run itself is on disk at once
  std::string answer;
  for (int i = 0; i < 2000; ++i) {
    answer += fmt::format("token {} ", i);
    ASSERT_TRUE(j->CheckpointStep("r", 0, "", answer).Ok());
  }
  // 2000 checkpoints, and still only the write of BeginRun has happened.
  EXPECT_EQ(counter.Writes(), 1);
  ASSERT_TRUE(j->Flush());
  EXPECT_EQ(counter.Writes(), 2);
  EXPECT_EQ(j->Get("r")->PartialAssistantText, answer);
  ASSERT_TRUE(j->Flush());  // nothing changed: nothing written
  EXPECT_EQ(counter.Writes(), 2);

  // A long answer keeps only its tail, cut on a character boundary.
  std::string long_answer(TaskJournal::kMaxPartialBytes, 'a');
  // long_answer is 65,638 bytes: 65,536 'a', a two-byte é and 100 'z'; the kept text must be a
  // suffix of at most 65,536 bytes that is valid UTF-8.
  long_answer += "\xc3\xa9" + std::string(100, 'z');
  ASSERT_TRUE(j->CheckpointStep("r", 1, "read_file", long_answer).Ok());
  const std::string kept = j->Get("r")->PartialAssistantText;
  EXPECT_LE(kept.size(), TaskJournal::kMaxPartialBytes);
  EXPECT_TRUE(std::string_view(long_answer).ends_with(kept));
  EXPECT_TRUE(base::IsValidUTF8(kept));

  // The finished run's answer is in its transcript, not in the journal.
  ASSERT_TRUE(j->FinishRun("r").Ok());
  // FinishRun writes at once, and the only run, now finished, leaves no partialAssistantText key
  // in the file.
  EXPECT_EQ(ReadAll(env.Path()).find("partialAssistantText"), std::string::npos);
  EXPECT_TRUE(j->Get("r")->PartialAssistantText.empty());
}

TEST(ChatStoreTaskJournal, TheWriterThreadWritesPendingCheckpointsByItself) {
  JournalEnv env;
  auto opened = TaskJournal::OpenTaskJournal(
      env.dir.Path(),
      TaskJournalOptions{[&env] { return env.now; }, testing::FastWriteFile, std::chrono::milliseconds(10)});
  ASSERT_TRUE(opened);
  auto& j = *opened;
  TaskJournalEntry in;
  in.RunID = "r";
  ASSERT_TRUE(j->BeginRun(in).Ok());
  ASSERT_TRUE(j->CheckpointStep("r", 3, "grep", "written later").Ok());
  // Polls for up to 20 seconds so a slow machine does not fail the test while the thread has yet
  // to run.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ReadAll(env.Path()).find("written later") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(ReadAll(env.Path()).find("written later"), std::string::npos);
  // What is pending when the journal closes is written by the destructor.
  ASSERT_TRUE(j->CheckpointStep("r", 4, "", "at close").Ok());
  // Destroying the journal writes the checkpoint still pending.
  j.reset();
  EXPECT_NE(ReadAll(env.Path()).find("at close"), std::string::npos);
}

// Many runs going at once, each with a long answer of characters that
// escaping makes six times larger, still give a file the reader accepts.
TEST(ChatStoreTaskJournal, TheFileNeverOutgrowsWhatItsReaderAccepts) {
  JournalEnv env;
  CountingWrites counter;
  {
    auto opened =
        TaskJournal::OpenTaskJournal(env.dir.Path(), TaskJournalOptions{[&env] { return env.now; }, counter.Func()});
    ASSERT_TRUE(opened);
    auto& j = *opened;
    // Each answer is 65,536 '<'; at six bytes escaped, 80 of them unbounded would be about 31 MB,
    // nearly four times the 8 MiB limit.
    const std::string text(TaskJournal::kMaxPartialBytes, '<');
    for (int i = 0; i < 80; ++i) {
      TaskJournalEntry e;
      e.RunID = fmt::format("run{:02d}", i);
      // Each prompt of 100,000 bytes is beyond kMaxPromptBytes.
      e.Prompt = std::string(100'000, '&');
      ASSERT_TRUE(j->BeginRun(e).Ok());
      ASSERT_TRUE(j->CheckpointStep(e.RunID, 1, "", text).Ok());
    }
    ASSERT_TRUE(j->Flush());
  }
  EXPECT_LE(counter.largest, static_cast<size_t>(TaskJournal::kMaxFileBytes));
  auto again = env.Open();
  // All 80 runs are still going, so none is trimmed, although that is more than kMaxEntries.
  EXPECT_EQ(again->Len(), 80u);
  EXPECT_EQ(env.CorruptCopies(), 0u);
}

// A journal beyond the cap (as older versions wrote) or cut short keeps
// every whole entry before the damage; the original is kept aside.
TEST(ChatStoreTaskJournal, AnOversizedOrDamagedFileIsReadInItsValidPart) {
  const std::string head = R"({"entries":[{"runId":"a","state":"running","resumable":true},)"
                           R"({"runId":"b\"}{","state":"interrupted","resumable":true},)";
  const std::string huge_tail =
      R"({"runId":"c","partialAssistantText":")" + std::string(TaskJournal::kMaxFileBytes, 'x') + R"("}]})";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {head + huge_tail, {"a", "b\"}{"}},
      {head + R"({"runId":"c","sta)", {"a", "b\"}{"}},
      {head + R"({"runId":7},{"runId":"d"}]})", {"a", "b\"}{", "d"}},
  };
  for (const auto& [bytes, want] : cases) {
    JournalEnv env;
    WriteRaw(env.Path(), bytes);
    auto j = env.Open();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Len(), want.size()) << bytes.substr(head.size(), 30);
    for (const auto& id : want) EXPECT_TRUE(j->Get(id)) << id;
    // The damaged original is set aside once.
    EXPECT_EQ(env.CorruptCopies(), 1u);
    // What was saved is the whole valid part, and it reads back as it is.
    auto again = env.Open();
    EXPECT_EQ(again->Len(), want.size());
    EXPECT_EQ(env.CorruptCopies(), 1u);
  }
}

}  // namespace
}  // namespace kolu::agentchat
