/*
 * Checks the order in which the folder is resolved across the environment variables, the error
 * when HOME is missing, and tag sanitising per code point.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "datadir/datadir.h"

namespace kolu::datadir {
namespace {

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Environment variables are process-wide, so each test starts from a known environment rather
    // than the caller's or an earlier test's.
    for (const char* v : {"KOLU_DATA_DIR", "KOLU_TAG", "KVT_TAG", "XDG_CONFIG_HOME"}) unsetenv(v);
    setenv("HOME", "/home/u", 1);
  }
};

TEST_F(DataDirTest, TagsPickTheSameFolderEveryWay) {
  EXPECT_EQ(*AppDataDir(), "/home/u/.config/kolu");
  setenv("KVT_TAG", "b", 1);
  EXPECT_EQ(*AppDataDir(), "/home/u/.config/kolu/dev/b");
  setenv("KOLU_TAG", "feat/é x", 1);  // KOLU_TAG wins; one "_" per character
  // "/", "é" (two bytes) and the space each become one "_".
  EXPECT_EQ(*AppDataDir(), "/home/u/.config/kolu/dev/feat___x");
  EXPECT_EQ(*AppDataDirForTag("feat/é x"), *AppDataDir());
  // A blank tag falls back to the environment tag, which is still "feat/é x" here.
  EXPECT_EQ(*AppDataDirForTag(" "), *AppDataDir());
  setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored
  EXPECT_EQ(*AppDataDirForTag("t"), "/home/u/.config/kolu/dev/t");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(*AppDataDirForTag("t"), "/cfg/kolu/dev/t");
  // The surrounding spaces are trimmed before the value is used.
  setenv("KOLU_DATA_DIR", " /data ", 1);  // the folder for every tag
  EXPECT_EQ(*AppDataDir(), "/data");
  EXPECT_EQ(*AppDataDirForTag("other"), "/data");
}

TEST_F(DataDirTest, NoHomeIsAnError) {
  unsetenv("HOME");
  auto dir = AppDataDir();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Is(base::kNotFound));
}

TEST(SanitizeTagChars, OneUnderscorePerCodePoint) {
  EXPECT_EQ(SanitizeTagChars("a-b_C9"), "a-b_C9");
  // Each of the two three-byte characters and the "." become one "_".
  EXPECT_EQ(SanitizeTagChars("中文.x"), "___x");
  EXPECT_EQ(SanitizeTagChars("bad\xff"), "bad_");
}

}  // namespace
}  // namespace kolu::datadir
