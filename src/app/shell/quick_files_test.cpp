/*
 * Checks BuildQuickFiles' order, filtering, deduplication and limit against real folders in a
 * temporary directory.
 */
#include "app/shell/quick_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Mentions(const std::vector<QuickFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.mention);
  return out;
}

TEST(QuickFilesTest, RecentFirstThenTheTreeWithoutHiddenAndDependencyFolders) {
  testutil::TempDir dir;
  const std::string root = dir.Join(".proj");  // a hidden root is still walked
  for (const char* f : {"b.go", ".env", "a/x.go", ".git/config", "node_modules/m/i.js", "vendor/v.go", "a/.cache/c",
                        "a/vendor/deep.go", "z/.hidden/h"}) {
    fs::create_directories(fs::path(root + "/" + f).parent_path());
    dir.Write(std::string(".proj/") + f, "x");
  }
  fs::create_directory_symlink(root + "/a", root + "/link-to-a");
  const std::string outside = dir.Join("elsewhere.txt");
  const auto files = BuildQuickFiles({root + "/b.go", outside, "  ", root + "/b.go"}, root);
  // The recent b.go comes first as a relative name, and the outside file keeps its full path. The
  // blank entry and the repeated b.go are dropped. The walk then adds ".env" and "a/x.go", skips
  // b.go as already taken, skips every hidden, .git, node_modules and vendor folder at any depth,
  // and lists link-to-a as a single entry.
  EXPECT_EQ(Mentions(files), (std::vector<std::string>{"b.go", outside, ".env", "a/x.go", "link-to-a"}));
  EXPECT_EQ(files[1].label, "elsewhere.txt");
}

TEST(QuickFilesTest, WithoutARootOnlyRecentFilesWithFullPaths) {
  const auto files = BuildQuickFiles({"/w/one.txt", "/w/two.txt"}, "");
  EXPECT_EQ(Mentions(files), (std::vector<std::string>{"/w/one.txt", "/w/two.txt"}));
}

TEST(QuickFilesTest, StopsAtTheLimit) {
  testutil::TempDir dir;
  const std::string root = dir.Join("big");
  fs::create_directories(root + "/many");
  for (int i = 0; i < 2500; ++i) dir.Write("big/many/f" + std::to_string(i), "");
  std::vector<std::string> recent;
  for (int i = 0; i < 100; ++i) recent.push_back("/recent/" + std::to_string(i));
  const auto files = BuildQuickFiles(recent, root);
  EXPECT_EQ(files.size(), kMaxQuickFiles);
  // Recent entries 0 to 79 fill slots 0 to 79 and 80 to 99 are dropped; the walk fills the
  // remaining 1920 slots out of its 2500 files.
  EXPECT_EQ(files[kMaxQuickRecent - 1].path, "/recent/79");
  EXPECT_NE(files[kMaxQuickRecent].path, "/recent/80");  // only the first 80 recent entries count
}

}  // namespace
}  // namespace kolu::app
