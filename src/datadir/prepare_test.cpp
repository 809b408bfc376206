#include "datadir/prepare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

#include "base/testing/temp_dir.h"

namespace kolu::datadir {
namespace {

uint32_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void Age(const std::string& path, int seconds) {
  struct utimbuf t {};
  t.actime = t.modtime = ::time(nullptr) - seconds;
  ASSERT_EQ(::utime(path.c_str(), &t), 0);
}

TEST(PrepareDataDir, MakesAMissingFolderOwnerOnly) {
  testutil::TempDir tmp("kolu-datadir");
  const mode_t mask = ::umask(0);
  auto made = PrepareDataDir(tmp.Join("cfg/kolu"));
  ::umask(mask);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(Mode(tmp.Join("cfg")), 0700u);
  EXPECT_EQ(Mode(tmp.Join("cfg/kolu")), 0700u);
}

// What an earlier version left 0755/0644 is tightened; owner bits (an
// executable's x) stay, links are neither followed nor changed.
TEST(PrepareDataDir, TightensEverythingBeneathWithoutFollowingLinks) {
  testutil::TempDir tmp("kolu-datadir");
  const std::string dir = tmp.Join("data");
  const std::string outside = tmp.Write("outside.txt", "x");
  const std::string catalog = tmp.Write("data/agent-chat-v1.json", "{}");
  const std::string transcript = tmp.Write("data/agent-chat-transcripts/c1.jsonl", "{}\n");
  const std::string hook = tmp.Write("data/hooks/run.sh", "#!/bin/sh\n");
  ::chmod(outside.c_str(), 0644);
  ::chmod(catalog.c_str(), 0644);
  ::chmod(transcript.c_str(), 0664);
  ::chmod(hook.c_str(), 0755);
  ::chmod(tmp.Join("data/agent-chat-transcripts").c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::symlink(outside.c_str(), tmp.Join("data/link").c_str()), 0);
  auto stats = PrepareDataDir(dir);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_GE(stats->tightened, 5);
  EXPECT_EQ(Mode(tmp.Join("data/hooks")), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(tmp.Join("data/agent-chat-transcripts")), 0700u);
  EXPECT_EQ(Mode(catalog), 0600u);
  EXPECT_EQ(Mode(transcript), 0600u);
  EXPECT_EQ(Mode(hook), 0700u);
  EXPECT_EQ(Mode(outside), 0644u);
  // A second start has nothing left to do.
  EXPECT_EQ(PrepareDataDir(dir)->tightened, 0);
}

TEST(PrepareDataDir, RemovesOnlyStaleTemporaryFilesOfTheWriter) {
  testutil::TempDir tmp("kolu-datadir");
  const std::string dir = tmp.Join("data");
  struct Case {
    const char* rel;
    int age_seconds;
    bool removed;
  };
  const Case cases[] = {
      {".kolu-tmp-123456", 120, true},      {"agent-chat-transcripts/.kolu-tmp-9", 3600, true},
      {".kolu-tmp-777", 0, false},           // a write of a running process
      {".kolu-tmp-notdigits", 3600, false},  // not the writer's name
      {".kolu-tmp-", 3600, false},          {"kolu-tmp-12", 3600, false},
      {"settings.json", 3600, false},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.Write(std::string("data/") + c.rel, "partial");
    Age(path, c.age_seconds);
  }
  ASSERT_EQ(::mkdir(tmp.Join("data/.kolu-tmp-55").c_str(), 0700), 0);  // a folder is never removed
  Age(tmp.Join("data/.kolu-tmp-55"), 3600);
  auto stats = PrepareDataDir(dir);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->removed_temps, 2);
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(tmp.Join(std::string("data/") + c.rel)), !c.removed) << c.rel;
  }
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("data/.kolu-tmp-55")));
}

// An owner-only folder hides what is beneath it: a usual start leaves the
// entries as they are, yet still clears a cut-off write deep inside.
TEST(PrepareDataDir, AnOwnerOnlyFolderIsNotWalkedForModes) {
  testutil::TempDir tmp("kolu-datadir");
  const std::string dir = tmp.Join("data");
  const std::string transcript = tmp.Write("data/agent-chat-transcripts/c1.jsonl", "{}\n");
  const std::string temp = tmp.Write("data/agent-chat-transcripts/.kolu-tmp-42", "partial");
  ::chmod(transcript.c_str(), 0644);
  ::chmod(dir.c_str(), 0700);
  Age(temp, 3600);
  auto stats = PrepareDataDir(dir);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->tightened, 0);
  EXPECT_EQ(stats->removed_temps, 1);
  EXPECT_EQ(Mode(transcript), 0644u);
  EXPECT_FALSE(std::filesystem::exists(temp));
  // The program tightens what was left off the path to its first window.
  EXPECT_TRUE(stats->modes_left);
  auto tightened = TightenDataDir(dir);
  ASSERT_TRUE(tightened) << tightened.error().Message();
  EXPECT_EQ(*tightened, 2);  // the transcript and the folder it was written in
  EXPECT_EQ(Mode(transcript), 0600u);
}

TEST(PrepareDataDir, AFileInTheFoldersPlaceIsAnError) {
  testutil::TempDir tmp("kolu-datadir");
  const std::string file = tmp.Write("data", "not a folder");
  EXPECT_FALSE(PrepareDataDir(file));
}

}  // namespace
}  // namespace kolu::datadir
