#include "explorer/tree_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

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

TEST(TreeCacheTest, FingerprintFollowsRootIgnoreFileOpenFoldersAndGit) {
  TempTree t;
  t.Write("deep/er/f.txt", "");
  std::string base = TreeFingerprint(t.Root(), std::nullopt);
  t.Write("deep/er/g.txt", "");
  EXPECT_EQ(TreeFingerprint(t.Root(), std::nullopt), base);
  t.Write("top.txt", "");
  std::string with_top = TreeFingerprint(t.Root(), std::nullopt);
  EXPECT_NE(with_top, base);
  t.Write(".koluignore", "*.log\n");
  std::string with_ignore = TreeFingerprint(t.Root(), std::nullopt);
  EXPECT_NE(with_ignore, with_top);
  EXPECT_NE(TreeFingerprint(t.Root(), GitMap{{"top.txt", "??"}}), with_ignore);
  EXPECT_EQ(GitMapStamp(GitMap{}), "");
  // A file made in an open folder changes what the tree lists: the fingerprint follows it.
  const std::map<std::string, bool> open = {{t.Path("deep"), true}, {t.Path("deep/er"), true}};
  std::string with_open = TreeFingerprint(t.Root(), std::nullopt, open);
  t.Write("deep/er/h.txt", "");
  EXPECT_NE(TreeFingerprint(t.Root(), std::nullopt, open), with_open);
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
  bg.state.Root = t.Root();
  ASSERT_TRUE(bg.FramesUntil([&] { return bg.state.TreeReady(); }));
  t.Write("b.txt", "");
  bg.state.Reload();
  ASSERT_TRUE(bg.FramesUntil([&] {
    const auto& n = bg.state.Frame().nodes;
    return bg.state.TreeReady() && n && n->size() == 2;
  }));

  // A patch is the next load's answer at once.
  TreePatch p{.Parent = ".", .Remove = "a.txt", .Upsert = std::nullopt};
  auto patched = bg.state.ApplyTreePatch(t.Root(), p);
  ASSERT_TRUE(patched);
  EXPECT_EQ(Names(*patched), std::vector<std::string>{"b.txt"});
  auto loaded = bg.state.LoadCachedTree(t.Root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Names(*loaded), std::vector<std::string>{"b.txt"});
}

// A patch that lands as soon as the view hears of a refreshed tree works on that tree: the
// refresh has stored it by then. The state's invalidation holds the refresh there while the
// test patches, the way a user acting on the new rows would.
TEST(TreeCacheTest, PatchRightAfterARefreshKeepsTheRefreshedEntries) {
  struct Case {
    const char* name;
    TreePatch patch;
    const char* gone;  // removed from the disk before the patch
    const char* made;  // created on the disk before the patch
    std::vector<std::string> want;
  };
  Node renamed = File("c.txt");
  const std::vector<Case> cases = {
      {"delete", {.Parent = ".", .Remove = "a.txt", .Upsert = std::nullopt}, "a.txt", nullptr, {"b.txt"}},
      {"rename", {.Parent = ".", .Remove = "a.txt", .Upsert = renamed}, "a.txt", "c.txt", {"b.txt", "c.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t, cache;
    t.Write("a.txt", "");
    // Before the state: its refreshes reach these until it is gone.
    std::mutex mu;
    std::condition_variable cv;
    int heard = 0;
    bool hold = false, release = false;
    State s;
    s.SetCacheDir(cache.Path("trees"));
    s.Root = t.Root();
    s.OnInvalidate = [&] {
      std::unique_lock lock(mu);
      ++heard;
      cv.notify_all();
      if (hold) cv.wait(lock, [&] { return release; });
    };
    auto wait_heard = [&](int n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard >= n; });
    };
    auto let_go = [&] {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    };
    struct LetGoAtEnd {  // a failed assertion must not leave the refresh held while the state ends
      std::function<void()> fn;
      ~LetGoAtEnd() { fn(); }
    } let_go_at_end{let_go};

    auto first = s.LoadCachedTree(t.Root());  // a miss: built and stored in this call
    ASSERT_TRUE(first);
    ASSERT_EQ(Names(*first), std::vector<std::string>{"a.txt"});
    ASSERT_TRUE(wait_heard(1));
    {
      std::lock_guard lock(mu);
      hold = true;
    }
    t.Write("b.txt", "");  // the root changes: the next load is stale
    auto stale = s.LoadCachedTree(t.Root());
    ASSERT_TRUE(stale);
    EXPECT_EQ(Names(*stale), std::vector<std::string>{"a.txt"});
    ASSERT_TRUE(wait_heard(2));  // the view has the refreshed tree; the refresh is held

    std::filesystem::remove(t.Path(c.gone));
    if (c.made) t.Write(c.made, "");
    auto patched = s.ApplyTreePatch(t.Root(), c.patch);
    let_go();
    ASSERT_TRUE(patched);
    EXPECT_EQ(Names(*patched), c.want);
    // The patched tree stays what the cache serves; the removed entry does not come back.
    auto after = s.LoadCachedTree(t.Root());
    ASSERT_TRUE(after);
    EXPECT_EQ(Names(*after), c.want);
  }
}

TEST(TreeCacheTest, RefreshForAnOlderViewIsDropped) {
  TempTree t;
  State s;
  s.Root = t.Root();
  s.Prepare();
  s.ToggleDir(t.Path("x"));  // the view changes: epoch 1
  s.Prepare();
  s.NoteRefreshedTree(t.Root(), 0, false, {File("old view")});
  s.NoteRefreshedTree("/elsewhere", 1, false, {File("other root")});
  s.NoteRefreshedTree(t.Root(), 1, true, {File("other flag")});
  s.Prepare();
  EXPECT_TRUE(s.Frame().nodes->empty());
  s.NoteRefreshedTree(t.Root(), 1, false, {File("current")});
  s.Prepare();
  EXPECT_EQ(Names(*s.Frame().nodes), std::vector<std::string>{"current"});
}

}  // namespace
}  // namespace kolu::explorer
