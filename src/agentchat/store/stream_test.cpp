// Streamed answer text on disk: what the text-tail records cost, how the
// reader folds them, a process killed mid-stream, and transcripts written
// before text tails existed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "agentchat/store/store.h"
#include "agentchat/store/test_support.h"

namespace kolu::agentchat {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::StoreEnv;
using testing::WriteRaw;

std::string Line(std::string_view id, std::string_view content, std::string_view state = "running") {
  return R"({"id":")" + std::string(id) + R"(","role":"assistant","content":")" + std::string(content) +
         R"(","state":")" + std::string(state) + R"(","createdAt":"2026-12-15T18:11:46Z"})" + "\n";
}

std::string Tail(std::string_view id, std::string_view content, std::string_view reasoning = "") {
  return R"(["append",")" + std::string(id) + R"(",")" + std::string(content) + R"(",")" + std::string(reasoning) +
         "\"]\n";
}

// Each message as "id:content|reasoning".
std::vector<std::string> Folded(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.ID + ":" + m.Content + "|" + m.Reasoning);
  return out;
}

TEST(ChatStoreStreamedText, TheReaderFoldsTextTailsIntoTheirMessage) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"tails add to the line before them, in order",
       Line("a", "Hel") + Tail("a", "lo") + Tail("a", ", world", "think"),
       {"a:Hello, world|think"}},
      {"a newer line replaces the message with its tails",
       Line("a", "x") + Tail("a", "y") + Line("a", "final"),
       {"a:final|"}},
      {"tails after the newer line add to it",
       Line("a", "x") + Tail("a", "y") + Line("a", "xy") + Tail("a", "z"),
       {"a:xyz|"}},
      {"a tail naming no earlier message is skipped",
       Tail("a", "lost") + Line("a", "kept") + Tail("b", "none"),
       {"a:kept|"}},
      {"tails find their own message among others",
       Line("a", "1") + Line("b", "2") + Tail("a", "a") + Tail("b", "b"),
       {"a:1a|", "b:2b|"}},
      {"records of another shape are skipped",
       Line("a", "ok") + R"(["append","a","x"])" + "\n" + R"(["append","a",1,""])" + "\n" + R"(["other","a","x",""])" +
           "\n" + "[]\n",
       {"a:ok|"}},
      {"a torn last tail is skipped", Line("a", "ok") + R"(["append","a","cut)", {"a:ok|"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    WriteRaw(dir / "t.jsonl", c.file);
    TranscriptFileInfo info;
    auto messages = ReadTranscript(dir / "t.jsonl", &info);
    ASSERT_TRUE(messages) << c.name;
    EXPECT_EQ(Folded(*messages), c.want) << c.name;
  }
  // What is in force for a message is its last line and the tails after it;
  // everything before counts as replaced, so compaction sees it.
  testing::TempDir dir;
  const std::string file = Line("a", "x") + Tail("a", "y") + Line("a", "xy") + Tail("a", "z");
  WriteRaw(dir / "t.jsonl", file);
  TranscriptFileInfo info;
  ASSERT_TRUE(ReadTranscript(dir / "t.jsonl", &info));
  ASSERT_EQ(info.line_bytes.size(), 1u);
  EXPECT_EQ(info.line_bytes[0], Line("a", "xy").size() + Tail("a", "z").size());
  EXPECT_EQ(info.bytes, static_cast<int64_t>(file.size()));
}

struct CountedEnv : StoreEnv {
  std::shared_ptr<std::atomic<int64_t>> appended = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<Store> OpenCounted() {
    auto append = writer.AppendFunc();
    auto s = Store::OpenStore(dir.Path(), StoreOptions{clock, writer.Func(),
                                                       [append, n = appended](std::string_view path, int64_t expected,
                                                                              std::string_view data) {
                                                         *n += static_cast<int64_t>(data.size());
                                                         return append(path, expected, data);
                                                       }});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
};

// Every flush of a long answer writes the text added since the last one,
// not the whole answer again.
TEST(ChatStoreStreamedText, StreamingWritesWhatWasAddedOnly) {
  CountedEnv env;
  auto s = env.OpenCounted();
  const std::string id = s->Create("ws", "")->ID;
  auto answer = s->BeginTurn(id, "go");
  const std::string path = s->TranscriptPath(id);
  const int whole_writes = env.writer.Writes(path) - env.writer.Appends(path);
  const int appends = env.writer.Appends(path);
  *env.appended = 0;
  const std::string delta(1000, 'x');
  constexpr int kFlushes = 120;  // 120 KB in all: written again each time that would be 7 MB
  for (int i = 0; i < kFlushes; ++i) {
    env.clock->Advance(800ms);
    ASSERT_TRUE(s->AppendRunning(id, *answer, delta, i % 10 == 0 ? "r" : ""));
  }
  EXPECT_EQ(env.writer.Appends(path), appends + kFlushes);
  EXPECT_EQ(env.writer.Writes(path) - env.writer.Appends(path), whole_writes) << "no whole-file write";
  const int64_t streamed = kFlushes * static_cast<int64_t>(delta.size());
  EXPECT_LT(env.appended->load(), streamed + kFlushes * 100);
  EXPECT_LT(std::filesystem::file_size(path), static_cast<uintmax_t>(streamed + kFlushes * 100 + 1000));
  auto on_disk = ReadTranscript(path);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, *s->Messages(id));
  EXPECT_EQ(on_disk->back().Reasoning, std::string(kFlushes / 10, 'r'));

  // The end of the turn writes the message whole once; reading gives the same.
  ASSERT_TRUE(s->CompleteTurnOnly(id, "final"));
  on_disk = ReadTranscript(path);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, *s->Messages(id));
  EXPECT_EQ(on_disk->back().Content, "final");
}

// A character split across two deltas is never written in halves, and a
// delta larger than a line may hold goes out over several lines.
TEST(ChatStoreStreamedText, SplitCharactersAndHugeDeltasReadBackExactly) {
  StoreEnv env;
  auto s = env.Open();
  const std::string id = s->Create("ws", "")->ID;
  auto answer = s->BeginTurn(id, "go");
  const std::string path = s->TranscriptPath(id);
  env.clock->Advance(800ms);
  ASSERT_TRUE(s->AppendRunning(id, *answer, "caf\xC3", "\xE2\x80"));
  auto on_disk = ReadTranscript(path);
  EXPECT_EQ(on_disk->back().Content, "caf") << "the first half of a character is held back";
  EXPECT_EQ(on_disk->back().Reasoning, "");
  env.clock->Advance(800ms);
  ASSERT_TRUE(s->AppendRunning(id, *answer, "\xA9!", "\xA6"));
  on_disk = ReadTranscript(path);
  EXPECT_EQ(on_disk->back().Content, "caf\xC3\xA9!");
  EXPECT_EQ(on_disk->back().Reasoning, "\xE2\x80\xA6");

  // Control characters take six bytes each in JSON, so 2.5 MB of them would
  // make a line of 15 MB; "é" between them puts a piece end inside a character.
  std::string huge;
  while (huge.size() < (5u << 19)) huge += "\x01\xC3\xA9";
  env.clock->Advance(800ms);
  ASSERT_TRUE(s->AppendRunning(id, *answer, huge, huge));
  on_disk = ReadTranscript(path);
  ASSERT_TRUE(on_disk) << on_disk.error().Message();
  EXPECT_EQ(*on_disk, *s->Messages(id));
}

// A process killed mid-stream keeps the text streamed up to its last write;
// the next start marks the cut-off answer interrupted.
TEST(ChatStoreStreamedText, AKilledProcessKeepsTheTextOfItsLastWrite) {
  testing::TempDir dir;
  const std::string dir_path = dir.Path();
  std::string id;
  {
    auto s = *Store::OpenStore(dir_path, StoreOptions{std::make_shared<ManualClock>(testing::T0()), {}, {}});
    id = s->Create("ws", "")->ID;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The real writers; the process dies without closing anything.
    auto clock = std::make_shared<ManualClock>(testing::T0());
    auto opened = Store::OpenStore(dir_path, StoreOptions{clock, {}, {}});
    if (!opened) ::_exit(2);
    Store& s = **opened;
    auto answer = s.BeginTurn(id, "go");
    if (!answer) ::_exit(3);
    for (std::string_view delta : {"alpha ", "\xC3", "\xA9 beta"}) {
      clock->Advance(800ms);
      if (!s.AppendRunning(id, *answer, delta, "")) ::_exit(4);
    }
    clock->Advance(800ms);
    if (!s.AppendRunning(id, *answer, "", "thought")) ::_exit(5);
    clock->Advance(10ms);
    if (!s.AppendRunning(id, *answer, " never written", "")) ::_exit(6);  // inside the window
    ::raise(SIGKILL);
    ::_exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exit " << WEXITSTATUS(status);

  auto s = Store::OpenStore(dir_path, StoreOptions{std::make_shared<ManualClock>(testing::T0()), {}, {}});
  ASSERT_TRUE(s) << s.error().Message();
  auto conv = (*s)->Get(id);
  ASSERT_TRUE(conv);
  EXPECT_FALSE(conv->InFlight);
  auto messages = (*s)->Messages(id);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ(messages->back().Content, "alpha \xC3\xA9 beta");
  EXPECT_EQ(messages->back().Reasoning, "thought");
  EXPECT_EQ(messages->back().State, "interrupted");
  // Settling wrote the file whole: it reads the same without any folding.
  const std::string path = (*s)->TranscriptPath(id);
  EXPECT_EQ(ReadAll(path).find("[\"append\""), std::string::npos);
  EXPECT_EQ(*ReadTranscript(path), *messages);
}

// A transcript of an earlier release: the streamed answer written again in
// whole lines and a last line cut off by a crash. It opens with its newest
// whole line, settled, and takes streamed text like any other.
TEST(ChatStoreStreamedText, TranscriptsOfRewrittenLinesStillOpen) {
  StoreEnv env;
  const std::string path = env.dir / "agent-chat-transcripts/c1.jsonl";
  WriteRaw(path, testing::Fixture("transcript-rewritten-lines.jsonl"));
  {
    auto s = env.Open();  // no catalog: rebuilt from the transcript
    auto messages = s->Messages("c1");
    ASSERT_TRUE(messages);
    EXPECT_EQ(Folded(*messages), (std::vector<std::string>{"m1:say hello|", "m2:Hello, wo|greet"}));
    EXPECT_EQ(messages->back().State, "interrupted");
    EXPECT_FALSE(s->Get("c1")->InFlight);

    auto answer = s->BeginTurn("c1", "again");
    ASSERT_TRUE(answer);
    env.clock->Advance(800ms);
    ASSERT_TRUE(s->AppendRunning("c1", *answer, "streamed", ""));
  }
  auto s = env.Open();
  auto messages = s->Messages("c1");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 4u);
  EXPECT_EQ((*messages)[1].Content, "Hello, wo");
  EXPECT_EQ((*messages)[3].Content, "streamed");
}

}  // namespace
}  // namespace kolu::agentchat
