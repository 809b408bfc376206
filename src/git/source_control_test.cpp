// The panel's job model against real repositories made by the real git.

#include "git/source_control.h"

#include <gtest/gtest.h>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <mutex>

#include "base/testing/temp_dir.h"
#include "git/texts.h"
#include "perf/gosafe.h"

namespace kolu::git {
namespace {

using namespace std::chrono_literals;

void PanelSh(const std::string& dir, const std::string& line) {
  const std::string cmd = "cd '" + dir + "' && (" + line + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << line;
}

// A repository with one commit and one modified and one untracked file.
struct PanelRepo {
  testutil::TempDir dir;
  PanelRepo() {
    PanelSh(dir.Path(),
       "git init -q -b main && git config user.email t@e && git config user.name T && echo a > a.txt && "
       "git add a.txt && git commit -qm first && echo b >> a.txt && echo n > new.txt");
  }
};

// Counts what the panel reports and lets a test wait for it.
struct Panel {
  perf::TaskGroup tasks;
  SourceControl sc{&tasks};
  std::mutex mu;
  std::condition_variable cv;
  int invalidates = 0;
  int status_updates = 0;
  std::vector<std::pair<std::string, std::string>> toasts;

  explicit Panel(bool background = true) {
    RegisterSourceControlTexts();
    i18n::SetLocale("en");
    sc.DisablePRs = true;
    if (background) {
      sc.OnInvalidate = [this] {
        std::lock_guard lock(mu);
        ++invalidates;
        cv.notify_all();
      };
    }
    sc.OnStatusUpdated = [this](const RepoStatus&) {
      std::lock_guard lock(mu);
      ++status_updates;
    };
    sc.OnToast = [this](const std::string& kind, const std::string& text) { toasts.emplace_back(kind, text); };
  }
  ~Panel() { tasks.Wait(); }
  bool WaitInvalidates(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return invalidates >= n; });
  }
  int StatusUpdates() {
    std::lock_guard lock(mu);
    return status_updates;
  }
  // A job that holds the slot until released.
  void Hold(std::latch& started, std::latch& release) {
    sc.SpawnTimeout(0ns, [&](const Context&, const Service&) -> std::pair<GitMail, kolu::Status> {
      started.count_down();
      release.wait();
      return {GitMail{}, {}};
    });
  }
};

TEST(PanelJobs, ARefreshFillsTheRecordOnTheNextFrame) {
  PanelRepo repo;
  Panel p;
  p.sc.SetService(Service::New(repo.dir.Path()));
  p.sc.RefreshAsync();
  ASSERT_TRUE(p.WaitInvalidates(1));
  EXPECT_TRUE(p.sc.Status.Unstaged.empty());  // nothing applied before the frame
  p.sc.ApplyMail();
  ASSERT_EQ(p.sc.Status.Unstaged.size(), 1u);
  EXPECT_EQ(p.sc.Status.Unstaged[0].Path, "a.txt");
  ASSERT_EQ(p.sc.Status.Untracked.size(), 1u);
  ASSERT_EQ(p.sc.History.size(), 1u);
  EXPECT_EQ(p.sc.History[0].Subject, "first");
  EXPECT_EQ(p.sc.Branches.size(), 1u);
  EXPECT_EQ(p.sc.Banner, "");
  EXPECT_EQ(p.StatusUpdates(), 1);
  EXPECT_FALSE(p.sc.IsBusy());
}

TEST(PanelJobs, RequestsWhileAJobRunsCollapseIntoOneRefreshOrAreDropped) {
  PanelRepo repo;
  Panel p;
  p.sc.SetService(Service::New(repo.dir.Path()));
  std::latch started(1), release(1);
  p.Hold(started, release);
  started.wait();
  EXPECT_TRUE(p.sc.IsBusy());
  for (int i = 0; i < 3; ++i) p.sc.RefreshAsync();
  // An action meanwhile does nothing at all.
  bool ran = false;
  p.sc.RunOpt(0ns, [&](const Context&, const Service&) -> kolu::Status {
    ran = true;
    return {};
  }, "Done", {});
  p.sc.SpawnTimeout(0ns, [&](const Context&, const Service&) -> std::pair<GitMail, kolu::Status> {
    ran = true;
    return {};
  });
  release.count_down();
  ASSERT_TRUE(p.WaitInvalidates(2));  // the held job, then the one refresh
  p.tasks.Wait();
  EXPECT_FALSE(ran);
  EXPECT_EQ(p.StatusUpdates(), 1);
  p.sc.ApplyMail();
  EXPECT_TRUE(p.toasts.empty());
  EXPECT_EQ(p.sc.Banner, "");
}

TEST(PanelJobs, AJobForARepositoryThePanelLeftIsDropped) {
  PanelRepo a, b;
  Panel p;
  p.sc.SetService(Service::New(a.dir.Path()));
  std::latch started(1), release(1);
  p.sc.SpawnTimeout(0ns, [&](const Context&, const Service&) -> std::pair<GitMail, kolu::Status> {
    started.count_down();
    release.wait();
    GitMail m;
    m.hasBanner = true;
    m.banner = "stale";
    return {m, {}};
  });
  started.wait();
  p.sc.SetService(Service::New(b.dir.Path()));
  EXPECT_FALSE(p.sc.IsBusy());  // a new job may start at once
  release.count_down();
  ASSERT_TRUE(p.WaitInvalidates(1));  // still redrawn
  p.sc.ApplyMail();
  EXPECT_EQ(p.sc.Banner, "");
  EXPECT_EQ(p.sc.CurrentService()->Repo, Service::New(b.dir.Path()).Repo);
}

TEST(PanelJobs, MailsMergeNewestFirstAndApplyWithTheirRules) {
  GitMail older;
  older.hasStatus = true;
  older.status.Branch = "old";
  older.hasBranches = true;
  older.branches.emplace_back().Name = "kept";
  older.clearStash = true;
  older.hasToast = true;
  older.toastKind = "success";
  older.toast = "older";
  GitMail newer;
  newer.hasStatus = true;
  newer.status.Branch = "new";
  newer.clearBranch = true;
  newer.hasToast = true;
  newer.toastKind = "error";
  newer.toast = "newer";
  GitMail m = MergeMail(older, newer);
  EXPECT_EQ(m.status.Branch, "new");
  ASSERT_TRUE(m.hasBranches);
  EXPECT_EQ(m.branches[0].Name, "kept");
  EXPECT_TRUE(m.clearStash && m.clearBranch);

  Panel p(false);
  p.sc.StashNote = "note";
  p.sc.NewBranch = "feature";
  p.sc.ApplyDirect(m);
  EXPECT_EQ(p.sc.StashNote, "");
  EXPECT_EQ(p.sc.NewBranch, "");
  EXPECT_EQ(p.toasts, (std::vector<std::pair<std::string, std::string>>{{"error", "newer"}}));

  // A preloaded message applies only while amending into an empty composer;
  // an empty toast is never shown.
  struct Case {
    bool amend;
    std::string typed, want;
  };
  for (const Case& c : {Case{true, "  ", "last message"}, Case{true, "typed", "typed"}, Case{false, "", ""}}) {
    p.sc.Amend = c.amend;
    p.sc.Message = c.typed;
    GitMail msg;
    msg.hasMessage = true;
    msg.messageIfEmpty = true;
    msg.message = "last message";
    msg.hasToast = true;
    p.sc.ApplyDirect(msg);
    EXPECT_EQ(p.sc.Message, c.want);
  }
  EXPECT_EQ(p.toasts.size(), 1u);
}

TEST(PanelJobs, AnActionStagesThenRefreshesAndClearsWhatItSays) {
  PanelRepo repo;
  Panel p;
  p.sc.SetService(Service::New(repo.dir.Path()));
  p.sc.Message = "draft";
  RunOpts clear_message;
  clear_message.clearMsg = true;
  p.sc.RunOpt(0ns, [](const Context& ctx, const Service& s) { return s.StageFile(ctx, "a.txt"); }, "Staged",
              clear_message);
  ASSERT_TRUE(p.WaitInvalidates(1));
  p.sc.ApplyMail();
  ASSERT_EQ(p.sc.Status.Staged.size(), 1u);
  EXPECT_EQ(p.sc.Status.Staged[0].Path, "a.txt");
  EXPECT_EQ(p.sc.Message, "");
  EXPECT_EQ(p.toasts, (std::vector<std::pair<std::string, std::string>>{{"success", "Staged"}}));

  // A failing operation shows its error and refreshes nothing.
  p.sc.Message = "keep";
  p.sc.RunOpt(0ns, [](const Context& ctx, const Service& s) { return s.StageFile(ctx, "../outside"); }, "Staged",
              clear_message);
  ASSERT_TRUE(p.WaitInvalidates(2));
  p.sc.ApplyMail();
  EXPECT_EQ(p.sc.Message, "keep");
  ASSERT_EQ(p.toasts.size(), 2u);
  EXPECT_EQ(p.toasts[1].first, "error");
  EXPECT_EQ(p.sc.Banner, p.toasts[1].second);
  EXPECT_EQ(p.sc.Status.Staged.size(), 1u);
}

TEST(PanelJobs, DirectModeAndFailuresWithoutARepository) {
  PanelRepo repo;
  Panel p(false);
  p.sc.RefreshAsync();
  EXPECT_EQ(p.sc.Banner, "");  // the direct mode's refresh answers the error instead
  p.sc.RunOpt(0ns, [](const Context&, const Service&) -> kolu::Status { return {}; }, "x", {});
  EXPECT_EQ(p.sc.Banner, "git: no repository");
  EXPECT_EQ(p.toasts, (std::vector<std::pair<std::string, std::string>>{{"error", "git: no repository"}}));

  p.sc.SetService(Service::New(repo.dir.Path()));
  p.sc.RefreshAsync();  // returns with the refresh applied
  EXPECT_EQ(p.sc.Status.Unstaged.size(), 1u);

  // A status that cannot be read keeps the last lists under the error.
  std::filesystem::remove_all(repo.dir.Path() + "/.git");
  p.sc.CurrentService()->InvalidateStatusCache();
  Context ctx;
  EXPECT_FALSE(p.sc.Refresh(ctx));
  EXPECT_NE(p.sc.Banner, "");
  EXPECT_EQ(p.sc.Status.Unstaged.size(), 1u);
}

}  // namespace
}  // namespace kolu::git
