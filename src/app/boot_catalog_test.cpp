/*
 * Each test works in a fresh temporary directory named after the process and the test. It writes
 * the catalogue and transcript files there and checks what CatalogConversations and
 * TranscriptHasBody return. Teardown removes the directory.
 */
#include "app/boot_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

class BootCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests from sharing a
    // directory.
    dir_ = fs::temp_directory_path() / ("kolu-bootcat-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that died before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "agent-chat-transcripts");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream truncates the file and closes at the end of the statement, so each call
  // replaces the catalogue completely before it is read.
  void Catalog(const std::string& text) { std::ofstream(dir_ / "agent-chat-v1.json") << text; }
  std::vector<std::string> Ids(std::string_view ws) {
    std::vector<std::string> ids;
    for (const auto& m : CatalogConversations(dir_.string(), ws)) ids.push_back(m.ID);
    return ids;
  }
  fs::path dir_;
};

TEST_F(BootCatalogTest, PinnedFirstThenNewestAndOnlyThisWorkspace) {
  Catalog(R"({"version":1,"conversations":[
    {"id":"old","workspaceId":"ws-1","title":"Old","updatedAt":"2026-01-01T00:00:00Z","messages":[1,2]},
    {"id":"","workspaceId":"ws-1","updatedAt":"2026-12-01T00:00:00Z"},
    {"id":"other","workspaceId":"ws-2","updatedAt":"2026-12-01T00:00:00Z"},
    {"id":"pin-old","workspaceId":"ws-1","pinned":true,"updatedAt":"2026-02-01T00:00:00Z"},
    {"id":"new","workspaceId":"ws-1","inFlight":true,"updatedAt":"2026-11-01T10:00:00+02:00"},
    {"id":"pin-new","workspaceId":"ws-1","pinned":true,"updatedAt":"2026-03-01T00:00:00Z"},
    {"id":"case","workspaceId":"WS-1","updatedAt":"2026-12-01T00:00:00Z"}]})");
  // The two pinned entries come first, newer before older. The "+02:00" entry is parsed with its
  // offset and sorts ahead of "old". The empty ID, the ws-2 entry and the differently cased "WS-1"
  // entry are dropped.
  EXPECT_EQ(Ids("ws-1"), (std::vector<std::string>{"pin-new", "pin-old", "new", "old"}));
  auto metas = CatalogConversations(dir_.string(), "ws-1");
  // Index 2 is "new", the only entry with inFlight set.
  EXPECT_TRUE(metas[2].InFlight);
  EXPECT_EQ(metas[3].Title, "Old");
  EXPECT_TRUE(Ids("").empty());
  EXPECT_TRUE(CatalogConversations("", "ws-1").empty());
}

TEST_F(BootCatalogTest, UnreadableCataloguesGiveNothing) {
  // Each text fails at a different step: empty file, unparseable JSON, top-level array, non-array
  // list, wrong-typed field, unparseable timestamp.
  for (const char* text : {"", "not json", "[]", R"({"conversations":{}})",
                           R"({"conversations":[{"id":"a","workspaceId":"ws-1","pinned":"yes"}]})",
                           R"({"conversations":[{"id":"a","workspaceId":"ws-1","updatedAt":"yesterday"}]})"}) {
    Catalog(text);
    EXPECT_TRUE(Ids("ws-1").empty()) << text;
  }
  fs::remove(dir_ / "agent-chat-v1.json");
  EXPECT_TRUE(Ids("ws-1").empty());
}

TEST_F(BootCatalogTest, TranscriptBodyIsAnyByte) {
  std::ofstream(dir_ / "agent-chat-transcripts" / "empty.jsonl");
  std::ofstream(dir_ / "agent-chat-transcripts" / "one.jsonl") << "x";
  // Sits outside the transcripts folder so the "../secret" check below has a real target to miss.
  std::ofstream(dir_ / "secret.jsonl") << "outside";
  EXPECT_FALSE(TranscriptHasBody(dir_.string(), "empty"));
  EXPECT_TRUE(TranscriptHasBody(dir_.string(), "one"));
  EXPECT_FALSE(TranscriptHasBody(dir_.string(), "missing"));
  EXPECT_FALSE(TranscriptHasBody(dir_.string(), ""));
  EXPECT_FALSE(TranscriptHasBody(dir_.string(), "../secret")) << "an ID never leaves the folder";
}

}  // namespace
}  // namespace kolu::app
