/*
 * Checks CanonicalPath and PathUnderDir against a real temporary tree in which link is a folder
 * symlink to work. Names through the link, extra separators, dot segments, surrounding spaces and
 * missing tail components must all reduce to the work form.
 */
#include "app/path_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

// Each test builds a fresh tree named by process id and removes it again in TearDown.
class PathIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp folder is canonicalised first, so strings built with P already carry the form
    // CanonicalPath returns even when the temp folder is itself reached through a link.
    root_ = fs::canonical(fs::temp_directory_path()) / ("kolu-paths-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "work" / "a");
    fs::create_directories(root_ / "work2");
    fs::create_directory_symlink(root_ / "work", root_ / "link");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string P(const std::string& rel) { return (root_ / rel).string(); }
  fs::path root_;
};

TEST_F(PathIdentityTest, OneFileOneName) {
  std::string direct = CanonicalPath(P("work/a"));
  EXPECT_EQ(direct, P("work/a"));
  EXPECT_EQ(CanonicalPath(P("link/a")), direct);
  EXPECT_EQ(CanonicalPath(P("work//a/./")), direct);
  EXPECT_EQ(CanonicalPath("  " + P("work/a/../a") + " "), direct);
  // Not existing yet: the nearest existing folder's form plus the rest.
  EXPECT_EQ(CanonicalPath(P("link/a/new/file.txt")), P("work/a/new/file.txt"));
  // Blank input yields an empty string rather than the working folder.
  EXPECT_EQ(CanonicalPath("   "), "");
  // A backslash is a file-name character, not a separator.
  EXPECT_EQ(CanonicalPath(P("link/a\\b")), P("work") + "/a\\b");
}

TEST_F(PathIdentityTest, PathUnderDir) {
  struct Case {
    std::string path, dir;
    std::string rest;
    bool under;
  };
  // Each row gives path, dir, the expected rest and whether path is inside. The link row shows the
  // rest is taken after resolving, the work2 row shows a shared prefix is not enough, and a blank
  // path or dir is never inside.
  for (const Case& c : std::vector<Case>{
           {P("work/a/b.txt"), P("work"), "a/b.txt", true},
           {P("work"), P("work"), "", true},
           {P("link/a/b.txt"), P("work"), "a/b.txt", true},
           {P("work2/x"), P("work"), "", false},
           {"  ", P("work"), "", false},
           {P("work"), "", "", false},
       }) {
    auto [rest, under] = PathUnderDir(c.path, c.dir);
    EXPECT_EQ(under, c.under) << c.path << " in " << c.dir;
    EXPECT_EQ(rest, c.rest) << c.path << " in " << c.dir;
  }
}

}  // namespace
}  // namespace kolu::app
