/*
 * Checks the saved warm-boot file byte for byte against golden text, then the reading rules and
 * each failure kind. Every test uses its own temporary data folder, and WriteSnapshotFile plants
 * raw text where Load will look, bypassing Save.
 */
#include "perf/warmcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "perf/test_support.h"

namespace kolu::perf {
namespace {

using testing::TempDir;

using testing::ReadFile;

void WriteSnapshotFile(const std::string& data_dir, const std::string& text) {
  // The cache folder is created first, because std::ofstream does not create parent folders.
  std::filesystem::create_directories(std::filesystem::path(data_dir) / "cache");
  std::ofstream(WarmBootPath(data_dir), std::ios::binary) << text;
}

// zeta is inserted before alpha so the golden text can show key ordering, an entry with <, > and &
// checks escaping, and Shells is present but empty so that [] can be told apart from null.
WarmBootSnapshot Full() {
  WarmBootSnapshot s;
  s.Workspaces = std::map<std::string, WorkspacePreview>{
      {"/home/u/zeta", {"/home/u/zeta", {}}},
      {"/home/u/alpha", {"/home/u/alpha", {"src/main.cpp", "a<b>&c.txt"}}},
  };
  s.Git = {"main", true, "2 modified"};
  s.Browsers = std::vector<std::string>{"chromium", "firefox"};
  s.Shells = std::vector<std::string>{};
  s.PluginCount = 3;
  s.Models = {2, "gpt-x", {"gpt-x", "claude-y"}};
  return s;
}

constexpr const char* kFullGolden = R"({
  "schema": 1,
  "workspaces": {
    "/home/u/alpha": {
      "root": "/home/u/alpha",
      "entries": [
        "src/main.cpp",
        "a\u003cb\u003e\u0026c.txt"
      ]
    },
    "/home/u/zeta": {
      "root": "/home/u/zeta"
    }
  },
  "git": {
    "branch": "main",
    "dirty": true,
    "summary": "2 modified"
  },
  "browsers": [
    "chromium",
    "firefox"
  ],
  "shells": [],
  "plugin_count": 3,
  "models": {
    "count": 2,
    "selected": "gpt-x",
    "names": [
      "gpt-x",
      "claude-y"
    ]
  }
}
)";

TEST(WarmBoot, SavedFileMatchesTheGoldenDocument) {
  TempDir data;
  const WarmBootSnapshot snapshot = Full();
  ASSERT_TRUE(SaveWarmBootSnapshot(data.Path(), snapshot));
  const std::string path = WarmBootPath(data.Path());
  EXPECT_EQ(path, data / "cache/boot-v1.json");
  EXPECT_EQ(ReadFile(path), kFullGolden);
  EXPECT_EQ(snapshot.Schema, 0);  // the caller's copy is untouched
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner-only, as everything in the data folder

  auto loaded = LoadWarmBootSnapshot(data.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  WarmBootSnapshot expected = snapshot;
  expected.Schema = 1;
  EXPECT_EQ(*loaded, expected);
}

TEST(WarmBoot, AbsentListsAreNullAndEmptyOptionalMembersAreLeftOut) {
  TempDir data;
  // A default snapshot has no workspaces, browsers or shells, and its strings and name list are
  // empty, so this shows every null and every left-out member at once.
  ASSERT_TRUE(SaveWarmBootSnapshot(data.Path(), WarmBootSnapshot{}));
  EXPECT_EQ(ReadFile(WarmBootPath(data.Path())), R"({
  "schema": 1,
  "workspaces": null,
  "git": {
    "branch": "",
    "dirty": false
  },
  "browsers": null,
  "shells": null,
  "plugin_count": 0,
  "models": {
    "count": 0
  }
}
)");
  auto loaded = LoadWarmBootSnapshot(data.Path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->Workspaces.has_value());
  EXPECT_FALSE(loaded->Browsers.has_value());
}

TEST(WarmBoot, ReadingMatchesKeysWithoutCaseAndIgnoresUnknownOnes) {
  TempDir data;
  // Branch matches despite its case, a null DIRTY leaves false, the unknown extra member is
  // skipped, and Browsers [] decodes as present but empty.
  WriteSnapshotFile(data.Path(), R"({"SCHEMA":1,"Git":{"Branch":"dev","DIRTY":null},"extra":[1,2],
    "Browsers":[],"models":{"Names":["m"]}})");
  auto loaded = LoadWarmBootSnapshot(data.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Git.Branch, "dev");
  EXPECT_FALSE(loaded->Git.Dirty);
  ASSERT_TRUE(loaded->Browsers.has_value());
  EXPECT_TRUE(loaded->Browsers->empty());
  EXPECT_EQ(loaded->Models.Names, std::vector<std::string>{"m"});
}

TEST(WarmBoot, LoadFailures) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* message;  // exact text, or empty to only require a failure
  };
  for (const Case& c : {
           Case{"other schema", R"({"schema":2})", "perf: warm boot schema 2"},
           Case{"no schema", R"({"git":{}})", "perf: warm boot schema 0"},
           Case{"not JSON", "{", ""},
           Case{"wrong type", R"({"schema":1,"plugin_count":"3"})", ""},
           Case{"fractional count", R"({"schema":1,"models":{"count":1.5}})", ""},
           Case{"list of the wrong kind", R"({"schema":1,"shells":[1]})", ""},
       }) {
    SCOPED_TRACE(c.name);
    TempDir data;
    WriteSnapshotFile(data.Path(), c.content);
    auto loaded = LoadWarmBootSnapshot(data.Path());
    ASSERT_FALSE(loaded);
    // An empty message means the case only has to fail.
    if (*c.message) {
      EXPECT_EQ(loaded.error().Message(), c.message);
    }
  }
  // A missing file keeps both the kNotFound tag and the system errno.
  TempDir empty;
  auto missing = LoadWarmBootSnapshot(empty.Path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
  EXPECT_EQ(missing.error().SysErrno(), ENOENT);
}

TEST(WarmBoot, ABlankDataFolderTouchesNothing) {
  for (const char* blank : {"", "  \t"}) {
    auto save = SaveWarmBootSnapshot(blank, Full());
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().Message(), "perf: empty warm-boot data dir");
    auto load = LoadWarmBootSnapshot(blank);
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().Message(), "perf: empty warm-boot data dir");
  }
  // Only this path can be checked, because the empty string names no file.
  EXPECT_FALSE(std::filesystem::exists("  \t"));
}

TEST(WarmBoot, AnOversizedFileIsRefused) {
  TempDir data;
  // The run of x alone is kMaxWarmBootBytes long, so the whole file is over the cap.
  WriteSnapshotFile(data.Path(), "{\"schema\":1,\"shells\":[\"" + std::string(kMaxWarmBootBytes, 'x') + "\"]}");
  auto loaded = LoadWarmBootSnapshot(data.Path());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Is(base::kTooLarge));
}

}  // namespace
}  // namespace kolu::perf
