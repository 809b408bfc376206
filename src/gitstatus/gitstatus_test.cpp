/*
 * Exercises the git status reader against real repositories in a temporary folder. The fixture
 * builds a repository with one commit through the Git helper. Each test then changes files or git
 * metadata and checks the result of Query or ParsePorcelainV2, or the Service's cache. Service
 * queries run on the service's thread, so the tests block on a condition variable signalled from
 * OnUpdate. Each wait has a time limit, so a stalled worker fails the test instead of hanging it.
 */
#include "gitstatus/gitstatus.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include "base/testing/temp_dir.h"
#include "procutil/run.h"

namespace kolu::gitstatus {
namespace {

using namespace std::string_literals;

// Passes identity, default branch and signing through -c, so init and commit behave the same
// whatever the user's global configuration is. A failed run or a nonzero exit is a fatal
// assertion, but that only returns from this helper, not from the calling test.
void Git(const std::string& dir, std::vector<std::string> args) {
  procutil::Options o;
  o.Path = "git";
  o.Args = {"-C", dir,
            "-c", "user.name=t",
            "-c", "user.email=t@example.com",
            "-c", "init.defaultBranch=main",
            "-c", "commit.gpgsign=false"};
  o.Args.insert(o.Args.end(), args.begin(), args.end());
  // Bounds a git run that never finishes.
  o.Timeout = std::chrono::seconds(30);
  auto out = procutil::Run({}, o);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  ASSERT_EQ(out.result.ExitCode, 0) << out.result.Stderr;
}

// Truncates any existing file; write errors are not checked.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A repository with one commit on main: a.txt and b.txt.
class RepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checks that the temporary folder exists before anything is created under it.
    ASSERT_FALSE(dir_.Path().empty());
    repo_ = dir_.Join("repo");
    std::filesystem::create_directories(repo_);
    Git(repo_, {"init", "-q"});
    Write(repo_ + "/a.txt", "a\n");
    Write(repo_ + "/b.txt", "b\n");
    Git(repo_, {"add", "."});
    // After this commit the work tree is clean, so the tests start from Dirty 0 on main.
    Git(repo_, {"commit", "-q", "-m", "first"});
  }
  testutil::TempDir dir_{"kolu-gitstatus"};
  std::string repo_;
};

TEST_F(RepoFixture, BranchDirtyAndDetached) {
  auto clean = Query({}, "git", repo_);
  ASSERT_TRUE(clean.has_value()) << clean.error().Message();
  EXPECT_TRUE(clean->Repo);
  EXPECT_EQ(clean->Branch, "main");
  EXPECT_EQ(clean->Dirty, 0);

  // A modified, a renamed (staged), an untracked file with a blank in its name: three entries.
  Write(repo_ + "/a.txt", "changed\n");
  Git(repo_, {"mv", "b.txt", "moved b.txt"});
  Write(repo_ + "/new file.txt", "n\n");
  // Creating the branch keeps the work tree and index as they are, so Dirty stays at three while
  // Branch takes the new name, slash included.
  Git(repo_, {"checkout", "-q", "-b", "feature/x"});
  auto dirty = Query({}, "git", repo_);
  ASSERT_TRUE(dirty.has_value());
  EXPECT_EQ(dirty->Branch, "feature/x");
  EXPECT_EQ(dirty->Dirty, 3);

  Git(repo_, {"checkout", "-q", "--detach"});
  auto detached = Query({}, "git", repo_);
  ASSERT_TRUE(detached.has_value());
  // A detached HEAD reports a short commit id in place of a branch name; this test expects seven
  // characters from git's default abbreviation in a small repository.
  EXPECT_EQ(detached->Branch.size(), 7u) << detached->Branch;
}

TEST_F(RepoFixture, OutsideARepositoryAndMissingGit) {
  std::string plain = dir_.Join("plain");
  std::filesystem::create_directories(plain);
  auto st = Query({}, "git", plain);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->Repo);
  EXPECT_TRUE(st->Branch.empty());
  // A git path that does not exist is an error, unlike a folder outside any repository, which is a
  // successful result with Repo false.
  EXPECT_FALSE(Query({}, dir_.Join("no-such-git"), repo_).has_value());
}

TEST_F(RepoFixture, RepositoryConfigCannotRunAProgram) {
  // A hostile repository names an fsmonitor hook; status must not run it.
  std::string marker = dir_.Join("ran");
  Write(dir_.Join("hook.sh"), "#!/bin/sh\ntouch '" + marker + "'\n");
  std::filesystem::permissions(dir_.Join("hook.sh"), std::filesystem::perms::owner_all);
  // The hook is set in the repository's own configuration; the marker file would appear only if
  // git ran it.
  Git(repo_, {"config", "core.fsmonitor", dir_.Join("hook.sh")});
  auto st = Query({}, "git", repo_);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RepoFixture, ACleanFilterRunsOnlyForATrustedFolder) {
  // The status of a file changed at the same size is read through its clean
  // filter: the one a hostile repository names must not run untrusted.
  std::string marker = dir_.Join("ran");
  Write(dir_.Join("filter.sh"), "#!/bin/sh\ntouch '" + marker + "'\ncat\n");
  std::filesystem::permissions(dir_.Join("filter.sh"), std::filesystem::perms::owner_all);
  Write(repo_ + "/.gitattributes", "a.txt filter=evil\n");
  Git(repo_, {"config", "filter.evil.clean", dir_.Join("filter.sh")});
  Write(repo_ + "/a.txt", "A\n");
  // Query's trusted argument defaults to false, so this call must leave the marker absent.
  auto untrusted = Query({}, "git", repo_);
  ASSERT_TRUE(untrusted.has_value()) << untrusted.error().Message();
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The service asks whether the folder is trusted before each query.
  std::mutex mu;
  std::condition_variable cv;
  bool updated = false;
  Options o;
  // With no watcher, the only query is the one the first Track queues.
  o.WatchGitDirs = false;
  // Trusts only this repository, so the marker appearing after the first update shows that trust
  // reached git.
  o.Trusted = [&](const std::string& root) { return root == repo_; };
  o.OnUpdate = [&](const std::string&) {
    std::lock_guard lock(mu);
    updated = true;
    cv.notify_all();
  };
  Service svc(std::move(o));
  svc.Track(repo_);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return updated; }));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Porcelain, AheadBehindAndRecords) {
  // The records are NUL-separated. The s suffix makes a std::string whose length includes the
  // embedded NULs, which a plain char pointer would cut at the first one.
  const std::string out =
      "# branch.oid 0123456789abcdef\0# branch.head main\0# branch.upstream origin/main\0"
      "# branch.ab +2 -5\0"
      "1 .M N... 100644 100644 100644 aa bb f.txt\0"
      "2 R. N... 100644 100644 100644 aa bb R100 new\0old\0"
      "u UU N... 1 2 3 4 a b c conflict\0"
      "? untracked\0! ignored\0"s;
  RepoStatus st = ParsePorcelainV2(out);
  EXPECT_EQ(st.Branch, "main");
  // Both counts come from the branch.ab record, +2 and -5.
  EXPECT_EQ(st.Ahead, 2);
  EXPECT_EQ(st.Behind, 5);
  EXPECT_EQ(st.Dirty, 4);  // "old" is the rename's origin, "!" is ignored
}

TEST_F(RepoFixture, ServiceRefreshesOffTheCallersThread) {
  std::mutex mu;
  std::condition_variable cv;
  int updates = 0;
  Options o;
  // Zero means no timer, so every update in this test comes from Track or Refresh.
  o.RefreshInterval = std::chrono::milliseconds(0);
  o.OnUpdate = [&](const std::string&) {
    std::lock_guard lock(mu);
    ++updates;
    cv.notify_all();
  };
  Service svc(o);
  // Returns false if the update count has not reached n within 30 seconds.
  auto wait_updates = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return updates >= n; });
  };
  EXPECT_FALSE(svc.Get(repo_).has_value());
  svc.Track(repo_);
  svc.Track(repo_);  // tracked once, queried once
  ASSERT_TRUE(wait_updates(1));
  EXPECT_EQ(svc.Get(repo_)->Dirty, 0);
  // The query ran on the service's thread, not on the caller's.
  EXPECT_NE(svc.WorkerId(), std::this_thread::get_id());

  Write(repo_ + "/a.txt", "changed\n");
  svc.Refresh(repo_);
  ASSERT_TRUE(wait_updates(2));
  EXPECT_EQ(svc.Get(repo_)->Dirty, 1);
  // Exactly two runs: the second Track queued nothing.
  EXPECT_EQ(svc.QueriesRun(), 2u);

  // An empty list forgets the folder together with its cached status.
  svc.Retain({});
  EXPECT_FALSE(svc.Get(repo_).has_value());
  svc.Refresh(repo_);  // no longer tracked: nothing queued
}

TEST_F(RepoFixture, TimerSweepsTrackedFolders) {
  std::mutex mu;
  std::condition_variable cv;
  int updates = 0;
  Options o;
  // A 50 ms sweep; the watcher is off, so the second update can only come from the timer.
  o.RefreshInterval = std::chrono::milliseconds(50);
  o.WatchGitDirs = false;
  o.OnUpdate = [&](const std::string&) {
    std::lock_guard lock(mu);
    ++updates;
    cv.notify_all();
  };
  Service svc(o);
  svc.Track(repo_);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return updates >= 1; }));
  }
  Write(repo_ + "/c.txt", "c\n");  // no Refresh: only the timer can see it
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return updates >= 2; }));
  // The untracked c.txt counts as one dirty entry.
  EXPECT_EQ(svc.Get(repo_)->Dirty, 1);
}

// What git does to its own metadata reaches the service without a Refresh or a
// timer: staging, a new branch (a ref folder made on the fly), a commit, and the
// same in a linked work tree, whose HEAD and index live apart from the refs.
TEST_F(RepoFixture, GitMetadataChangesRefreshWithoutATimer) {
  std::string linked = dir_.Join("linked");
  // Adds a linked work tree on a new branch, side, so the two tracked folders report different
  // branches.
  Git(repo_, {"worktree", "add", "-q", linked, "-b", "side"});
  std::mutex mu;
  std::condition_variable cv;
  Options o;
  o.OnUpdate = [&](const std::string&) {
    std::lock_guard lock(mu);
    cv.notify_all();
  };
  ASSERT_LE(o.RefreshInterval.count(), 0);  // the default wakes for nothing
  Service svc(o);
  svc.Track(repo_);
  svc.Track(linked);
  // The predicate reads Get each time OnUpdate's notify wakes it, and passes only when branch and
  // dirty count both match.
  auto wait_for = [&](const std::string& root, const std::string& branch, int64_t dirty) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      auto st = svc.Get(root);
      return st && st->Branch == branch && st->Dirty == dirty;
    });
  };
  ASSERT_TRUE(wait_for(repo_, "main", 0));
  ASSERT_TRUE(wait_for(linked, "side", 0));

  struct Step {
    std::string where;
    std::function<void(const std::string&)> act;
    std::string branch;
    int64_t dirty;
  };
  // No step calls Refresh. The expected values build on each other: c.txt stays one staged entry
  // across the branch switch until the commit clears it.
  const std::vector<Step> steps = {
      {repo_,
       [](const std::string& r) {
         Write(r + "/c.txt", "c\n");
         Git(r, {"add", "c.txt"});
       },
       "main", 1},
      {repo_,
       [](const std::string& r) {
         Git(r, {"checkout", "-q", "-b", "feature/deep"});
       },
       "feature/deep", 1},
      {repo_,
       [](const std::string& r) {
         Git(r, {"commit", "-q", "-m", "c"});
       },
       "feature/deep", 0},
      {linked,
       [](const std::string& r) {
         Write(r + "/a.txt", "linked\n");
         Git(r, {"add", "a.txt"});
       },
       "side", 1},
      {linked,
       [](const std::string& r) {
         Git(r, {"commit", "-q", "-m", "l"});
       },
       "side", 0},
  };
  // Each step waits for its own result before the next one runs. Consecutive expectations for the
  // same folder differ, so a late update cannot satisfy the wrong step. EXPECT lets the later
  // steps run after a failure.
  for (const auto& step : steps) {
    step.act(step.where);
    EXPECT_TRUE(wait_for(step.where, step.branch, step.dirty)) << step.where << " " << step.branch;
  }
}

}  // namespace
}  // namespace kolu::gitstatus
