#include "explorer/tree_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "explorer/state.h"
#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

using testing::BackgroundState;
using testing::TempTree;

std::vector<std::string> Names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.Name);
  return out;
}

Node File(const std::string& name, bool dir = false) {
  Node n;
  n.Name = name;
  n.Path = "/r/" + name;
  n.RelPath = name;
  n.IsDir = dir;
  return n;
}

TEST(TreePatchTest, OneLevelChanges) {
  Node src = File("src", true);
  src.Children = {File("a.go")};
  Node lib = File("lib", true);
  Node nested = File("src", true);  // a second folder named src, deeper
  nested.Path = "/r/lib/src";
  lib.Children = {nested};
  std::vector<Node> tree{lib, src, File("b.txt"), File("z.txt")};

  auto removed = MutateTree(tree, "/r", {.Parent = ".", .Remove = "b.txt", .Upsert = std::nullopt});
  EXPECT_EQ(Names(removed), (std::vector<std::string>{"lib", "src", "z.txt"}));

  auto added = MutateTree(tree, "/r", {.Parent = "/r", .Remove = "", .Upsert = File("c.txt")});
  EXPECT_EQ(Names(added), (std::vector<std::string>{"lib", "src", "b.txt", "c.txt", "z.txt"}));

  Node replacement = File("src", true);
  replacement.Children = {File("new.go")};
  auto replaced = MutateTree(tree, "", {.Parent = "", .Remove = "", .Upsert = replacement});
  EXPECT_EQ(Names(replaced[1].Children), std::vector<std::string>{"new.go"});

  // A bare name matches the first folder depth first: lib/src comes before the top-level src.
  auto first = MutateTree(tree, "/r", {.Parent = "src", .Remove = "", .Upsert = File("x.go")});
  EXPECT_EQ(Names(first[0].Children[0].Children), std::vector<std::string>{"x.go"});
  EXPECT_TRUE(first[0].Children[0].Loaded);
  EXPECT_EQ(Names(first[1].Children), std::vector<std::string>{"a.go"});

  auto none = MutateTree(tree, "/r", {.Parent = "missing", .Remove = "a.go", .Upsert = std::nullopt});
  EXPECT_EQ(Names(none), Names(tree));
}

TEST(TreeCacheTest, FingerprintFollowsRootIgnoreFileAndGitOnly) {
  TempTree t;
  t.Write("deep/er/f.txt", "");
  std::string base = TreeFingerprint(t.root(), std::nullopt);
  t.Write("deep/er/g.txt", "");
  EXPECT_EQ(TreeFingerprint(t.root(), std::nullopt), base);
  t.Write("top.txt", "");
  std::string with_top = TreeFingerprint(t.root(), std::nullopt);
  EXPECT_NE(with_top, base);
  t.Write(".koluignore", "*.log\n");
  std::string with_ignore = TreeFingerprint(t.root(), std::nullopt);
  EXPECT_NE(with_ignore, with_top);
  EXPECT_NE(TreeFingerprint(t.root(), GitMap{{"top.txt", "??"}}), with_ignore);
  EXPECT_EQ(GitMapStamp(GitMap{}), "");
}

TEST(TreeCacheTest, SetCacheDirSwitchesAndAnUncreatableFolderLeavesItOff) {
  TempTree t, cache;
  State s;
  s.SetCacheDir(cache.Path("trees"));
  EXPECT_TRUE(s.HasTreeCache());
  s.SetCacheDir("");
  EXPECT_FALSE(s.HasTreeCache());
  cache.Write("file", "");
  s.SetCacheDir(cache.Path("file/below"));
  EXPECT_FALSE(s.HasTreeCache());
}

// A cached tree is served at once; a change of the root serves it stale and the background
// refresh then hands the state the tree rebuilt from the disk.
TEST(TreeCacheTest, StaleTreeIsServedThenRefreshed) {
  TempTree t, cache;
  t.Write("a.txt", "");
  BackgroundState bg;
  bg.state.SetCacheDir(cache.Path("trees"));
  bg.state.Root = t.root();
  ASSERT_TRUE(bg.FramesUntil([&] { return bg.state.TreeReady(); }));
  t.Write("b.txt", "");
  bg.state.Reload();
  ASSERT_TRUE(bg.FramesUntil([&] {
    const auto& n = bg.state.Frame().nodes;
    return bg.state.TreeReady() && n && n->size() == 2;
  }));
  // The view hears of the refreshed tree just before the cache stores it; the patch below
  // works on the cache, so wait for the cache too.
  ASSERT_TRUE(bg.FramesUntil([&] {
    auto cached = bg.state.LoadCachedTree(t.root());
    return cached && cached->size() == 2;
  }));

  // A patch is the next load's answer at once.
  TreePatch p{.Parent = ".", .Remove = "a.txt", .Upsert = std::nullopt};
  auto patched = bg.state.ApplyTreePatch(t.root(), p);
  ASSERT_TRUE(patched);
  EXPECT_EQ(Names(*patched), std::vector<std::string>{"b.txt"});
  auto loaded = bg.state.LoadCachedTree(t.root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Names(*loaded), std::vector<std::string>{"b.txt"});
}

TEST(TreeCacheTest, RefreshForAnOlderViewIsDropped) {
  TempTree t;
  State s;
  s.Root = t.root();
  s.Prepare();
  s.ToggleDir(t.Path("x"));  // the view changes: epoch 1
  s.Prepare();
  s.NoteRefreshedTree(t.root(), 0, false, {File("old view")});
  s.NoteRefreshedTree("/elsewhere", 1, false, {File("other root")});
  s.NoteRefreshedTree(t.root(), 1, true, {File("other flag")});
  s.Prepare();
  EXPECT_TRUE(s.Frame().nodes->empty());
  s.NoteRefreshedTree(t.root(), 1, false, {File("current")});
  s.Prepare();
  EXPECT_EQ(Names(*s.Frame().nodes), std::vector<std::string>{"current"});
}

}  // namespace
}  // namespace kolu::explorer
