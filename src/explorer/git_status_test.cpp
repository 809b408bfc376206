/*
 * Checks the porcelain parser on hand-built output and LoadGitStatus against a real repository
 * made with the git command line. The second test sets core.fsmonitor to a command that would
 * create a file, proving the status run never starts it, and checks that a folder with no
 * repository gives an empty map.
 */
#include "explorer/git_status.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

TEST(GitStatusTest, ParsesPorcelainWithRenamesAndFolders) {
  // The length is given because the literal holds NULs. The rename's source "old.txt" must not
  // become a key.
  std::string out("M  a.txt\0?? new dir/\0R  b.txt\0old.txt\0 D gone.txt\0", 51);
  GitMap m = ParseGitPorcelain(out, "/r");
  EXPECT_EQ(m, (GitMap{{"/r/a.txt", "M "}, {"/r/new dir", "??"}, {"/r/b.txt", "R "}, {"/r/gone.txt", " D"}}));
}

TEST(GitStatusTest, RealRepositoryGivesLettersAndFsmonitorNeverRuns) {
  testing::TempTree t;
  std::string q = "'" + t.Root() + "'";
  ASSERT_EQ(std::system(("git -C " + q + " init -q && git -C " + q + " config user.email a@b && git -C " + q +
                         " config user.name a")
                            .c_str()),
            0);
  t.Write("tracked.txt", "one");
  ASSERT_EQ(std::system(("git -C " + q + " add tracked.txt && git -C " + q + " commit -qm c").c_str()), 0);
  t.Write("tracked.txt", "two");
  t.Write("fresh.txt", "");
  // A repository that names a program to run on status must not get it run.
  ASSERT_EQ(std::system(("git -C " + q + " config core.fsmonitor 'touch " + t.Path("ran") + "'").c_str()), 0);
  auto m = LoadGitStatus(std::stop_token{}, t.Root());
  ASSERT_TRUE(m) << m.error().Message();
  // The test expects NormalizeGitLetter to give "M" for the changed tracked file and "U" for the
  // untracked one.
  EXPECT_EQ(NormalizeGitLetter(m->at(t.Path("tracked.txt"))), "M");
  EXPECT_EQ(NormalizeGitLetter(m->at(t.Path("fresh.txt"))), "U");
  EXPECT_FALSE(std::filesystem::exists(t.Path("ran")));

  // A new temporary folder with no repository of its own.
  testing::TempTree plain;
  auto none = LoadGitStatus(std::stop_token{}, plain.Root());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kolu::explorer
