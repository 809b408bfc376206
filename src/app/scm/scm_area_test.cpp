// The source-control area on a headless App over a real git repository.
#include "app/scm/scm_area.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/explorer/explorer_area.h"
#include "app/path_identity.h"
#include "app/testing/headless_app.h"
#include "explorer/state.h"
#include "explorer/tree.h"
#include "git/service.h"
#include "git/source_control.h"
#include "procutil/run.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Git runs git in Proj with an identity passed through -c, so commits work without any user
// configuration, and fails the test with git's stderr on a nonzero exit.
class ScmAreaTest : public testing::HeadlessAppTest {
 protected:
  fs::path Proj() const { return root_ / "home" / "proj"; }
  void Git(const std::vector<std::string>& args) {
    procutil::Options o;
    o.Path = "git";
    o.Args = {"-c", "user.name=t", "-c", "user.email=t@example.com"};
    o.Args.insert(o.Args.end(), args.begin(), args.end());
    o.Dir = Proj().string();
    const procutil::Outcome out = procutil::Run({}, o);
    ASSERT_TRUE(out.status.has_value());
    ASSERT_EQ(out.result.ExitCode, 0) << out.result.Stderr;
  }
};

TEST_F(ScmAreaTest, AStatusTheJobReadIsShownInTheExplorerAndTheWorkspaceAtOnce) {
  std::ofstream(Proj() / "kept.txt") << "one\n";
  // One commit on "trunk", then kept.txt is edited and fresh.txt left untracked, which gives one
  // unstaged and one untracked change.
  Git({"init", "-q", "-b", "trunk"});
  Git({"add", "kept.txt"});
  Git({"commit", "-q", "-m", "first"});
  std::ofstream(Proj() / "kept.txt") << "two\n";
  std::ofstream(Proj() / "fresh.txt") << "new\n";

  app_->ExplorerWire().EnsureExplorer();
  kolu::explorer::State& ex = app_->ExplorerWire().Panel()->state;
  // ApplyGitStatus fills the explorer only when its canonical root equals the status's repository.
  ex.Root = Proj().string();  // as its first frame sets it
  git::SourceControl& panel = app_->ScmWire().Panel();
  // The wired hook runs as it is; the test only hears when it ran.
  std::mutex mu;
  std::condition_variable cv;
  int updates = 0;
  // Calls the hook the area installed before counting, so the wait below ends only after the area
  // has been handed the status.
  panel.OnStatusUpdated = [&, wired = panel.OnStatusUpdated](const git::RepoStatus& st) {
    wired(st);
    std::lock_guard lock(mu);
    ++updates;
    cv.notify_all();
  };
  // Points the panel at the repository directly, without waiting for a frame to retarget it.
  panel.SetService(git::Service::New(Proj().string()));
  panel.RefreshAsync();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return updates > 0; }));
  }
  // Explorer keys are the repository's canonical top joined with each relative path.
  const std::string top = CanonicalPath(Proj().string());
  ASSERT_TRUE(ex.Git.has_value());
  EXPECT_EQ(kolu::explorer::NormalizeGitLetter(ex.Git->at(top + "/kept.txt")), "M");
  EXPECT_EQ(kolu::explorer::NormalizeGitLetter(ex.Git->at(top + "/fresh.txt")), "U");
  auto ws = app_->Workspaces().Selected();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->GitBranch, "trunk");
  // 2 is the unstaged kept.txt plus the untracked fresh.txt.
  EXPECT_EQ(ws->GitDirtyCount, 2);

  // A status of another repository (the selection moved on) changes nothing.
  git::RepoStatus other;
  // The parent folder's canonical path differs from the selection's, so ApplyGitStatus returns
  // before touching anything.
  other.Repo = CanonicalPath((root_ / "home").string());
  other.Branch = "elsewhere";
  other.Untracked = {{"x.txt", "", "?"}};
  app_->ScmWire().ApplyGitStatus(other);
  EXPECT_EQ(app_->Workspaces().Selected()->GitBranch, "trunk");
  EXPECT_FALSE(ex.Git->contains(other.Repo + "/x.txt"));
}

}  // namespace
}  // namespace kolu::app
