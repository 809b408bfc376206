/*
 * Tests discovery and transcript loading against a temporary home folder. The fixture's Put
 * creates parent folders before writing, and Find looks a session up by ID.
 */
#include "agentchat/acp/external_sessions.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace kolu::agentchat::acp {
namespace {

namespace fs = std::filesystem;

class HomeFixture : public ::testing::Test {
 protected:
  std::string Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(home_.Join(rel)).parent_path());
    return home_.Write(rel, text);
  }
  const ExternalSession* Find(const std::vector<ExternalSession>& all, const std::string& id) {
    for (const auto& s : all) {
      if (s.ID == id) return &s;
    }
    return nullptr;
  }
  testutil::TempDir home_;
};

TEST_F(HomeFixture, DiscoversSessionFilesWithTitlesAndTimes) {
  Put(".claude/projects/a/summary.jsonl",
      "{\"type\":\"meta\"}\n{\"summary\":\"Fix the login bug\",\"updatedAt\":1700000000000}\n");
  // "assistant" in name fails LooksHumanTitle, so the title comes from the second line's nested
  // text.
  Put(".codex/rollout.jsonl", "{\"name\":\"assistant\"}\n{\"message\":{\"content\":[{\"text\":\"Add tests\"}]}}\n");
  Put(".codex/notes.txt", "ignored");
  Put(".codex/plain.json", std::string(100, 'x') + "\n");
  Put(".codex/untitled.json", "{\"id\":1}\n");
  Put(".cursor/other/x.jsonl", "{\"title\":\"outside\"}\n");
  Put(".cursor/p/agent-transcripts/inside.jsonl", "{\"title\":\"inside\",\"timestamp\":1700000000}\n");
  auto all = DiscoverExternalSessions(home_.Path());
  ASSERT_TRUE(all) << all.error().Message();
  // Five sessions: summary, rollout, plain, untitled and inside; notes.txt has the wrong extension
  // and x.jsonl is outside agent-transcripts.
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[0].Provider, "claude");

  auto* claude = Find(*all, "summary");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->Title, "Fix the login bug");
  // 1700000000000 is above 1e12, so it is read as milliseconds.
  EXPECT_EQ(base::FormatRFC3339(claude->UpdatedAt), "2023-11-14T22:13:20Z");
  auto* cursor = Find(*all, "inside");
  ASSERT_TRUE(cursor);
  // The cursor file's 1700000000 is in seconds and lands on the same instant.
  EXPECT_EQ(cursor->UpdatedAt, claude->UpdatedAt);
  EXPECT_FALSE(Find(*all, "x"));
  EXPECT_FALSE(Find(*all, "notes"));
  EXPECT_EQ(Find(*all, "rollout")->Title, "Add tests");
  // A non-JSON first line becomes the title and is clipped to 80 bytes.
  EXPECT_EQ(Find(*all, "plain")->Title, std::string(80, 'x'));
  EXPECT_EQ(Find(*all, "untitled")->Title, "untitled");
}

TEST_F(HomeFixture, LinkedSourceFoldersAndBadHomesAreRefused) {
  testutil::TempDir elsewhere;
  elsewhere.Write("s.jsonl", "{\"title\":\"t\"}\n");
  // The source folder itself is a link, so symlink_status refuses it and nothing is found.
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), home_.Join(".claude").c_str()), 0);
  auto all = DiscoverExternalSessions(home_.Path());
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  for (const std::string bad : {"", "   ", "/home/a\nb"}) {
    auto r = DiscoverExternalSessions(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("agentchat: invalid external session home ")) << bad;
  }
}

TEST_F(HomeFixture, TranscriptKeepsTheWordsAndDropsRecordsAndEmbeddedJSON) {
  const std::string path = Put(".codex/t.jsonl",
                               "{\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"hello\"}]}}\n"
                               "{\"content\":\"{\\\"tool\\\":1}\"}\n"
                               "{\"type\":\"tool_call\",\"id\":3}\n"
                               "\"quoted line\"\n"
                               "not json {\n"
                               "{broken\n");
  auto t = LoadExternalTranscript(path);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE(t->ReadStatus);
  // The embedded JSON string, the record with no human keys and the unparsable "{broken" line are
  // dropped.
  EXPECT_EQ(t->Text, "hello\n\"quoted line\"\nnot json {");

  std::string big;
  // Lines of 10000 bytes: after 26 the text is 260025 bytes, and the 27th takes it to 270026, past
  // 262144, where reading stops.
  for (int i = 0; i < 100; ++i) big += std::string(10000, 'a' + i % 26) + "\n";
  auto capped = LoadExternalTranscript(Put("big.txt", big));
  ASSERT_TRUE(capped);
  EXPECT_GT(capped->Text.size(), 262144u);
  EXPECT_LT(capped->Text.size(), 262144u + 10001u);

  // The second line exceeds 1 MiB, so only "first" survives and ReadStatus carries the failure.
  auto overlong = LoadExternalTranscript(Put("long.txt", "first\n" + std::string((1u << 20) + 10, 'z') + "\n"));
  ASSERT_TRUE(overlong);
  EXPECT_EQ(overlong->Text, "first");
  EXPECT_FALSE(overlong->ReadStatus);
  EXPECT_FALSE(LoadExternalTranscript("bad\npath"));
}

}  // namespace
}  // namespace kolu::agentchat::acp
