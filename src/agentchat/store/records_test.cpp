/*
 * Checks the store's record encoders byte for byte against golden fixture files and decodes those
 * files back to the same values. It also checks how leniently single messages decode, and the
 * title helpers. Further tests cover the form and uniqueness of new IDs and how the clock's time
 * is cut to milliseconds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "agentchat/store/records.h"
#include "agentchat/store/records_json.h"
#include "agentchat/store/test_support.h"

namespace kolu::agentchat {
namespace {

using testing::Fixture;

// Dereferences the parse result without a check, so every fixture timestamp here must be valid RFC
// 3339 text.
Time At(std::string_view text) { return *base::ParseRFC3339(text); }

std::vector<Message> FixtureMessages() {
  // Angle brackets and ampersands in the content test how the encoder writes them; the golden line
  // fixes the exact bytes.
  Message user{"m1", "user", "a < b && c > d", "complete", {}, {}, "", At("2026-12-15T18:11:46.5Z")};
  Message answer;
  answer.ID = "m2";
  answer.Role = "assistant";
  // A line feed, U+2028 and a two-byte letter test how strings are escaped in the golden
  // transcript line.
  answer.Content = "line1\nline2\u2028\u00e9";
  answer.State = "running";
  ToolEvent running;
  running.ID = "t1";
  running.Name = "read_file";
  running.Args = R"({"path":"a.txt"})";
  running.Status = "running";
  running.StartedAt = At("2026-12-15T18:11:47Z");
  ToolEvent done;
  done.ID = "t2";
  done.Name = "shell";
  done.Output = "ok";
  done.Status = "complete";
  done.RepairHint = "retry";
  done.StartedAt = At("2026-12-15T18:11:47.001Z");
  done.CompletedAt = At("2026-12-15T18:11:48.235Z");
  done.DurationMs = 1234;
  // One event is still running, with no completion time or duration; the other is complete. Both
  // forms must survive the round trip.
  answer.ToolEvents = {running, done};
  answer.Attachments = {{"/data/agent-chat-media/orig/x-a.png", "a.png"}};
  answer.Reasoning = "think";
  answer.CreatedAt = At("2026-12-15T18:11:47Z");
  return {user, answer};
}

TEST(ChatStoreRecords, TranscriptMatchesGoldenAndRoundTrips) {
  const auto messages = FixtureMessages();
  const std::string golden = Fixture("transcript.jsonl");
  EXPECT_EQ(EncodeTranscript(messages), golden);

  testing::TempDir dir;
  testing::WriteRaw(dir / "t.jsonl", golden);
  // Reads through the store's own line reader rather than DecodeMessage, so the golden file's
  // exact line layout must decode back to equal messages.
  auto read = ReadTranscript(dir / "t.jsonl");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, messages);
}

TEST(ChatStoreRecords, CatalogMatchesGoldenAndDecodes) {
  Conversation newer;
  newer.ID = "c2";
  newer.WorkspaceID = "ws1";
  newer.Title = "Newer";
  newer.Mode = "plan";
  newer.Pinned = true;
  newer.UpdatedAt = At("2026-12-15T18:12:00.123Z");
  newer.InFlight = true;
  newer.RunPhase = "running";
  newer.Queue = {{"q1", "next", {}}, {"q2", "", {{"/p/a.txt", "a.txt"}}}};
  newer.ForkedFrom = "c1";
  // Set only to show that the catalog leaves messages out; the decoded entries are never compared
  // on Messages.
  newer.Messages = FixtureMessages();  // never part of the catalog
  Conversation older;
  older.ID = "c1";
  older.WorkspaceID = "ws1";
  older.Title = "New chat";
  older.Mode = "agent";
  older.UpdatedAt = At("2026-12-15T18:11:46Z");
  older.RunPhase = "idle";
  // A std::map encodes its keys in sorted order, so "ws1" (0x31) comes before "ws<b" (0x3C). The
  // '<' in a key also tests key escaping.
  const std::map<std::string, std::string> active{{"ws<b", "c1"}, {"ws1", "c2"}};
  const std::string golden = Fixture("catalog.json");
  // Passed newer first; the encoder keeps the given order, which is why index 0 of the decoded
  // catalog is the newer conversation.
  EXPECT_EQ(EncodeCatalog({&newer, &older}, active), golden);

  auto decoded = DecodeCatalog(nlohmann::json::parse(golden));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_EQ(decoded->conversations.size(), 2u);
  EXPECT_EQ(decoded->conversations[0].Queue, newer.Queue);
  EXPECT_EQ(decoded->conversations[0].ForkedFrom, "c1");
  EXPECT_EQ(decoded->conversations[0].UpdatedAt, newer.UpdatedAt);
  EXPECT_EQ(*decoded->active, active);
}

TEST(ChatStoreRecords, CheckpointListMatchesGolden) {
  Checkpoint anchored{"cp1",
                      "c1",
                      "m2",
                      "/ws",
                      At("2026-12-15T18:11:46Z"),
                      {"m1"},
                      {{"/ws/a.txt", true, "/data/agent-chat-checkpoint-blobs/cp1/b1"}}};
  Checkpoint bare{"cp2", "c1", "", "/ws", At("2026-12-15T18:11:47Z"), {}, {}};
  std::vector<Checkpoint> list{anchored, bare};
  EXPECT_EQ(EncodeCheckpointList(&list), Fixture("checkpoints.json"));
  // A null pointer stands for an absent list and encodes as JSON null, with the same two-space
  // indent and final line feed.
  EXPECT_EQ(EncodeCheckpointList(nullptr), "{\n  \"checkpoints\": null\n}\n");

  auto decoded = DecodeCheckpointList(nlohmann::json::parse(Fixture("checkpoints.json")));
  ASSERT_TRUE(decoded && decoded->has_value());
  EXPECT_EQ(**decoded, list);
}

// Empty tool events, attachments and reasoning are all left out, so only these five keys appear,
// in this order.
TEST(ChatStoreRecords, MinimalMessageHasExactlyFiveKeys) {
  Message m{"id1", "user", "hi", "complete", {}, {}, "", At("2026-12-15T18:11:46Z")};
  std::string out;
  AppendMessageJSON(out, m);
  EXPECT_EQ(out, R"({"id":"id1","role":"user","content":"hi","state":"complete","createdAt":"2026-12-15T18:11:46Z"})");
}

TEST(ChatStoreRecords, DecodingIsLenientButTypeStrict) {
  struct Case {
    const char* line;
    bool ok;
    const char* content;
  };
  const Case cases[] = {
      {R"({"id":"a","content":"x","extra":{"deep":[1,2]}})", true, "x"},  // unknown members ignored
      {R"({"ID":"a","CONTENT":"upper"})", true, "upper"},                 // keys match without case
      {R"({"content":"exact","Content":"folded"})", true, "exact"},       // an exact key wins
      {R"({"id":"a","content":null})", true, ""},                         // null leaves it empty
      {R"({"id":5})", false, ""},                                         // wrong type fails
      {R"({"toolEvents":[{"durationMs":1.5}]})", false, ""},
      {R"({"createdAt":"yesterday"})", false, ""},
      {R"([1,2])", false, ""},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(nlohmann::json::parse(c.line));
    EXPECT_EQ(m.has_value(), c.ok) << c.line;
    // Content is compared only where decoding is expected to succeed.
    if (m && c.ok) {
      EXPECT_EQ(m->Content, c.content) << c.line;
    }
  }
}

TEST(ChatStoreRecords, OneLineAndTitles) {
  struct Case {
    std::string in, out;
  };
  // OneLine trims surrounding whitespace, keeps only the first line and drops a carriage return;
  // text that is all blank gives "".
  const Case cases[] = {{"  a\r\nb", "a"}, {" \t\n ", ""}, {"first line  \nsecond", "first line"}, {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.in), c.out) << c.in;
  // Counts characters, not bytes: two of the three two-byte letters remain, which is four bytes.
  EXPECT_EQ(TruncateRunes("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
}

TEST(ChatStoreRecords, NewIDIs32LowerHexAndUnique) {
  const std::regex hex("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  // 200 IDs, each checked against the pattern; the set size then shows that no two were equal.
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewID();
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ChatStoreRecords, NowUTCTruncatesToMilliseconds) {
  // The nanosecond part .123999999 becomes .123: it is cut, not rounded up to .124.
  ManualClock clock(At("2026-12-15T18:11:46.123999999Z"));
  EXPECT_EQ(base::FormatRFC3339Nano(NowUTC(clock)), "2026-12-15T18:11:46.123Z");
}

}  // namespace
}  // namespace kolu::agentchat
