/*
 * Tests CleanPath, PathWithin and ResolveContained, the last on a real tree under /tmp. The
 * fixture makes root/ with sub/ and file.txt next to an outside/ folder holding a secret file, and
 * TearDown removes the whole tree.
 */
#include "sdk/pathguard/pathguard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kolu::sdk::pathguard {
namespace {

namespace fs = std::filesystem;

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates the folder.
    char tmpl[] = "/tmp/kolu-pathguard-XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(base_ + "/outside");
    std::ofstream(root_ + "/file.txt") << "x";
    std::ofstream(base_ + "/outside/secret.txt") << "s";
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string base_, root_;
};

// "..a/b" shows that a component merely starting with dots is an ordinary name.
TEST(CleanPathTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},    {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"}, {"../x", "../x"},
               {"/..", "/"}, {"a/..", "."},    {"..a/b", "..a/b"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathWithinTest, Cases) {
  EXPECT_TRUE(PathWithin("/r", "/r"));
  EXPECT_TRUE(PathWithin("/r", "/r/a/b"));
  // "..a" is a name, not a climb.
  EXPECT_TRUE(PathWithin("/r", "/r/..a"));
  // "/rx" shares a string prefix with "/r" but not a component.
  EXPECT_FALSE(PathWithin("/r", "/rx"));
  EXPECT_FALSE(PathWithin("/r", "/r/../x"));
  EXPECT_FALSE(PathWithin("", "/r"));
  EXPECT_FALSE(PathWithin("/r", "  "));
  EXPECT_FALSE(PathWithin("/r", "r/a"));  // relative against absolute has no relation
}

// Components that do not exist yet, as in "new/dir/file", are accepted because missing components
// only extend the path.
TEST_F(TempRoot, LexicalRules) {
  struct Case {
    std::string path;
    int code;  // 0: accepted
    std::string want;
  } cases[] = {
      {"", 0, root_},
      {".", 0, root_},
      {"file.txt", 0, root_ + "/file.txt"},
      {"sub/../file.txt", 0, root_ + "/file.txt"},
      {"new/dir/file", 0, root_ + "/new/dir/file"},
      {root_ + "/sub", 0, root_ + "/sub"},
      {"..dots", 0, root_ + "/..dots"},
      {"../outside/secret.txt", -32003, ""},
      {base_ + "/outside", -32003, ""},
      {"a\nb", -32602, ""},
  };
  for (const auto& c : cases) {
    auto r = ResolveContained(root_, c.path);
    if (c.code == 0) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().code, c.code) << c.path;
    }
  }
  // A blank root fails before the path is looked at.
  auto bad_root = ResolveContained("  ", "x");
  ASSERT_FALSE(bad_root);
  EXPECT_EQ(bad_root.error().message, "invalid workspace root");
}

TEST_F(TempRoot, SymbolicLinks) {
  fs::create_symlink(base_ + "/outside", root_ + "/escape");
  fs::create_symlink(root_ + "/sub", root_ + "/inner");
  // The target is missing, so realpath fails on this link and any path through it is refused.
  fs::create_symlink(base_ + "/nowhere", root_ + "/dangling");
  auto esc = ResolveContained(root_, "escape/secret.txt");
  ASSERT_FALSE(esc);
  EXPECT_EQ(esc.error().message, "path escapes workspace root");
  auto inner = ResolveContained(root_, "inner/x.txt");
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_EQ(*inner, root_ + "/inner/x.txt");  // the link's own path, not its target
  EXPECT_FALSE(ResolveContained(root_, "dangling/x"));
}

// The root itself is a link: components are checked against its real path while the result keeps
// the alias.
TEST_F(TempRoot, RootThatIsALink) {
  fs::create_symlink(root_, base_ + "/alias");
  auto r = ResolveContained(base_ + "/alias", "sub/y");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, base_ + "/alias/sub/y");
}

}  // namespace
}  // namespace kolu::sdk::pathguard
