// The panel's job model against real repositories made by the real git.

#include "git/source_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/testing/temp_dir.h"
#include "base/text.h"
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
  p.sc.RunOpt(0ns,
              [&](const Context&, const Service&) -> kolu::Status {
                ran = true;
                return {};
              },
              "Done", {});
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

// A service whose first git run that `pick` chooses waits for `release`, once `held` has been
// counted down: a job the test holds mid-way.
git::Service HeldService(const std::string& repo, std::latch& held, std::latch& release,
                         std::function<bool(const std::vector<std::string>&)> pick = {}) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  git::Service svc = Service::New(repo);
  svc.OnRun = [&held, &release, pick = std::move(pick), first](const std::vector<std::string>& args) {
    if ((!pick || pick(args)) && first->exchange(false)) {
      held.count_down();
      release.wait();
    }
  };
  return svc;
}

// A click while a background refresh runs is not swallowed: the action waits for the refresh.
TEST(PanelJobs, AnActionAskedForDuringARefreshRunsAfterIt) {
  PanelRepo repo;
  Panel p;
  std::latch in_refresh(1), release(1);
  p.sc.SetService(HeldService(repo.dir.Path(), in_refresh, release));
  p.sc.RefreshAsync();
  in_refresh.wait();
  EXPECT_TRUE(p.sc.IsBusy());
  EXPECT_FALSE(p.sc.IsActing());
  p.sc.RunOpt(0ns, [](const Context& ctx, const Service& s) { return s.StageFile(ctx, "a.txt"); }, "Staged", {});
  p.sc.RunOpt(0ns, [](const Context& ctx, const Service& s) { return s.StageFile(ctx, "new.txt"); }, "", {});
  release.count_down();
  ASSERT_TRUE(p.WaitInvalidates(2));
  p.tasks.Wait();
  p.sc.ApplyMail();
  ASSERT_EQ(p.sc.Status.Staged.size(), 1u);  // the first waited; the second was one too many
  EXPECT_EQ(p.sc.Status.Staged[0].Path, "a.txt");
  EXPECT_EQ(p.toasts, (std::vector<std::pair<std::string, std::string>>{{"success", "Staged"}}));
}

// A diff being loaded only reads: the panel's buttons stay live, and a click meanwhile waits for
// the load instead of being dropped.
TEST(PanelJobs, AnActionAskedForWhileADiffLoadsRunsAfterIt) {
  PanelRepo repo;
  Panel p;
  std::latch in_diff(1), release(1);
  p.sc.SetService(HeldService(repo.dir.Path(), in_diff, release, [](const std::vector<std::string>& args) {
    return std::ranges::find(args, "diff") != args.end();
  }));
  p.sc.OpenDiff("a.txt", false);
  in_diff.wait();
  EXPECT_TRUE(p.sc.IsBusy());
  EXPECT_FALSE(p.sc.IsActing());
  p.sc.RunOpt(0ns, [](const Context& ctx, const Service& s) { return s.StageFile(ctx, "a.txt"); }, "Staged", {});
  release.count_down();
  ASSERT_TRUE(p.WaitInvalidates(2));
  p.tasks.Wait();
  p.sc.ApplyMail();
  ASSERT_EQ(p.sc.Status.Staged.size(), 1u);
  EXPECT_EQ(p.sc.Status.Staged[0].Path, "a.txt");
}

// Once one request waits behind a read, the next would be dropped, so the panel counts as acting
// (its buttons disabled). When the read ends the waiting request takes the slot at once: a click
// that comes in that moment (here, from the redraw the read's result asks for) finds it taken,
// and cannot drop the request that waited.
TEST(PanelJobs, ARequestWaitingBehindARefreshHoldsTheSlotUntilItRuns) {
  PanelRepo repo;
  Panel p;
  std::latch in_refresh(1), release(1);
  p.sc.SetService(HeldService(repo.dir.Path(), in_refresh, release));
  const auto count = p.sc.OnInvalidate;
  bool clicked = false;
  p.sc.OnInvalidate = [&, count] {
    if (!std::exchange(clicked, true)) {
      p.sc.RunOpt(0ns, [](const Context& ctx, const Service& s) { return s.StageFile(ctx, "new.txt"); }, "", {});
    }
    count();
  };
  p.sc.RefreshAsync();
  in_refresh.wait();
  EXPECT_FALSE(p.sc.IsActing());
  p.sc.RunOpt(0ns, [](const Context& ctx, const Service& s) { return s.StageFile(ctx, "a.txt"); }, "Staged", {});
  EXPECT_TRUE(p.sc.IsActing());
  release.count_down();
  ASSERT_TRUE(p.WaitInvalidates(2));
  p.tasks.Wait();
  EXPECT_FALSE(p.sc.IsBusy());
  p.sc.ApplyMail();
  ASSERT_EQ(p.sc.Status.Staged.size(), 1u);
  EXPECT_EQ(p.sc.Status.Staged[0].Path, "a.txt");
  EXPECT_EQ(p.toasts, (std::vector<std::pair<std::string, std::string>>{{"success", "Staged"}}));
}

// A file's diff asked for while a background refresh runs is shown once the refresh is done.
TEST(PanelJobs, ADiffAskedForDuringARefreshLoadsAfterIt) {
  PanelRepo repo;
  Panel p;
  std::latch in_refresh(1), release(1);
  p.sc.SetService(HeldService(repo.dir.Path(), in_refresh, release));
  p.sc.RefreshAsync();
  in_refresh.wait();
  p.sc.OpenDiff("a.txt", false);
  release.count_down();
  ASSERT_TRUE(p.WaitInvalidates(2));
  p.tasks.Wait();
  p.sc.ApplyMail();
  EXPECT_FALSE(p.sc.Hunks.empty());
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
  p.sc.RunOpt(
      0ns, [](const Context& ctx, const Service& s) { return s.StageFile(ctx, "a.txt"); }, "Staged", clear_message);
  ASSERT_TRUE(p.WaitInvalidates(1));
  p.sc.ApplyMail();
  ASSERT_EQ(p.sc.Status.Staged.size(), 1u);
  EXPECT_EQ(p.sc.Status.Staged[0].Path, "a.txt");
  EXPECT_EQ(p.sc.Message, "");
  EXPECT_EQ(p.toasts, (std::vector<std::pair<std::string, std::string>>{{"success", "Staged"}}));

  // A failing operation shows its error; the lists are read again all the same.
  p.sc.Message = "keep";
  p.sc.RunOpt(
      0ns, [](const Context& ctx, const Service& s) { return s.StageFile(ctx, "../outside"); }, "Staged",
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

namespace kolu::git {
namespace {

std::string Out(const std::string& dir, const std::string& line) {
  std::string cmd = "cd '" + dir + "' && " + line + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs one action in the background mode and applies its result as the next frame would.
struct BackgroundPanel : Panel {
  int seen = 0;
  template <class F>
  void Act(F&& action) {
    action(sc);
    ASSERT_TRUE(WaitInvalidates(++seen));
    tasks.Wait();
    sc.ApplyMail();
  }
};

TEST(PanelActions, CommitFollowsWhatIsStagedAndKeepsTheClickedMessage) {
  PanelRepo repo;
  BackgroundPanel p;
  p.sc.SetService(Service::New(repo.dir.Path()));
  p.Act([](SourceControl& sc) { sc.RefreshAsync(); });

  p.sc.Commit();  // blank message, no amend
  EXPECT_EQ(p.sc.Banner, "Enter a commit message");
  p.sc.Message = "second";
  p.sc.Commit();  // only unstaged and untracked changes
  EXPECT_TRUE(p.sc.StageCommitOpen);
  p.Act([](SourceControl& sc) {
    sc.CommitNow(true);
    sc.Message = "typed meanwhile";
  });
  EXPECT_EQ(Out(repo.dir.Path(), "git log -1 --format=%s"), "second\n");
  EXPECT_EQ(Out(repo.dir.Path(), "git status --porcelain"), "");
  EXPECT_EQ(p.sc.Message, "");
  EXPECT_EQ(p.toasts.back(), (std::pair<std::string, std::string>{"success", "Committed"}));

  // Nothing to commit; then amend over a blank composer preloads the last message.
  p.sc.Message = "third";
  p.sc.Commit();
  EXPECT_EQ(p.sc.Banner, "Nothing to commit");
  p.sc.Message = "";
  p.sc.Amend = true;
  p.Act([](SourceControl& sc) { sc.PreloadLastCommit(); });
  EXPECT_EQ(p.sc.Message, "second");
  p.sc.Message = " ";
  p.Act([](SourceControl& sc) { sc.Commit(); });  // a blank amend keeps the last message
  EXPECT_EQ(Out(repo.dir.Path(), "git log --format=%s"), "second\nfirst\n");
}

TEST(PanelActions, DiscardsRenamesOnceAndAllOfEachPathOnce) {
  PanelRepo repo;
  PanelSh(repo.dir.Path(),
          "git add -A && git commit -qm two && git mv a.txt b.txt && echo more >> b.txt && "
          "echo c > c.txt && git add c.txt && echo c2 >> c.txt");
  Panel p(false);
  p.sc.SetService(Service::New(repo.dir.Path()));
  Context ctx;
  ASSERT_TRUE(p.sc.Refresh(ctx));
  p.sc.DiscardNow("b.txt");
  EXPECT_EQ(Out(repo.dir.Path(), "git status --porcelain -- a.txt b.txt"), "");
  EXPECT_TRUE(std::filesystem::exists(repo.dir.Path() + "/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(repo.dir.Path() + "/b.txt"));
  // c.txt is both staged and changed: discarded once, so the new file is only
  // unstaged (a second discard would have deleted it); the rest goes.
  PanelSh(repo.dir.Path(), "echo u > u.txt");
  ASSERT_TRUE(p.sc.Refresh(ctx));
  p.sc.DiscardAllNow();
  EXPECT_EQ(p.sc.Banner, "") << p.sc.Banner;
  EXPECT_EQ(Out(repo.dir.Path(), "git status --porcelain"), "?? c.txt\n");
}

// Discard All goes through every file, whatever its name; the file it could
// not discard is named, and that error outlasts the refreshes that follow.
TEST(PanelActions, DiscardAllTakesEveryNameAndNamesWhatItCouldNot) {
  PanelRepo repo;
  testutil::TempDir outside;
  PanelSh(repo.dir.Path(), "printf x > 'line\nbreak.txt' && ln -s '" + outside.Path() + "' out-link");
  BackgroundPanel p;
  p.sc.SetService(Service::New(repo.dir.Path()));
  p.Act([](SourceControl& sc) { sc.RefreshAsync(); });
  ASSERT_EQ(p.sc.Status.Untracked.size(), 3u);
  p.Act([](SourceControl& sc) { sc.DiscardAllNow(); });
  EXPECT_FALSE(std::filesystem::exists(repo.dir.Path() + "/line\nbreak.txt"));
  EXPECT_FALSE(std::filesystem::exists(repo.dir.Path() + "/new.txt"));
  EXPECT_EQ(Out(repo.dir.Path(), "git status --porcelain"), "?? out-link\n");
  EXPECT_NE(p.sc.Banner.find("\"out-link\""), std::string::npos) << p.sc.Banner;
  ASSERT_EQ(p.sc.Status.Untracked.size(), 1u);  // the lists were read after the failure
  const std::string error = p.sc.Banner;
  p.Act([](SourceControl& sc) { sc.RefreshAsync(); });  // as a repository event would
  EXPECT_EQ(p.sc.Banner, error);
}

// A fetch the repository's configuration makes unsafe is refused, and the
// panel is told where to offer the trust.
TEST(PanelActions, ARefusalUntilTrustedOffersTheTrust) {
  PanelRepo repo;
  PanelSh(repo.dir.Path(), "git remote add origin /nowhere && git config remote.origin.vcs evil");
  BackgroundPanel p;
  int offered = 0;
  p.sc.OnUntrusted = [&] { ++offered; };
  p.sc.SetService(Service::New(repo.dir.Path()));
  p.Act([](SourceControl& sc) {
    sc.RunOpt(0ns, [](const Context& ctx, const Service& s) { return s.Fetch(ctx); }, "Fetched", {});
  });
  EXPECT_EQ(offered, 1);
  EXPECT_NE(p.sc.Banner.find("refused until the workspace is trusted"), std::string::npos) << p.sc.Banner;
  Service trusted = Service::New(repo.dir.Path());
  trusted.Trusted = true;
  p.sc.SetService(trusted);
  p.Act([](SourceControl& sc) {
    sc.RunOpt(0ns, [](const Context& ctx, const Service& s) { return s.Fetch(ctx); }, "Fetched", {});
  });
  EXPECT_EQ(offered, 1);  // trusted, git itself answers (no such helper)
}

TEST(PanelActions, DiffsHunksAndHistoryPages) {
  PanelRepo repo;
  PanelSh(repo.dir.Path(),
          "git add -A && git commit -qm two && for i in $(seq 1 30); do echo $i > f$i && git add f$i && "
          "git commit -qm c$i; done && printf '1\\n2\\n3\\n4\\n5\\n6\\n7\\n8\\n9\\n10\\n11\\n12\\n' > h.txt && "
          "git add h.txt && git commit -qm h && sed -i -e 1s/1/one/ -e 12s/12/twelve/ h.txt");
  BackgroundPanel p;
  p.sc.SetService(Service::New(repo.dir.Path()));
  p.Act([](SourceControl& sc) { sc.RefreshAsync(); });
  ASSERT_EQ(p.sc.History.size(), 25u);
  p.Act([](SourceControl& sc) { sc.LoadMoreHistory(); });
  EXPECT_EQ(p.sc.History.size(), 33u);  // every commit, the oldest last
  EXPECT_EQ(p.sc.History.back().Subject, "first");

  std::vector<std::pair<std::string, bool>> diffs;
  p.sc.OnDiff = [&](const std::string& path, bool staged) { diffs.emplace_back(path, staged); };
  p.Act([](SourceControl& sc) { sc.OpenDiff("h.txt", false); });
  ASSERT_EQ(p.sc.Hunks.size(), 2u);
  EXPECT_TRUE(p.sc.SelectedIsFile);
  // Staging the first hunk keeps the inline diff on the same file and side.
  p.Act([](SourceControl& sc) { sc.ApplyHunkAction(0, "stage"); });
  EXPECT_EQ(p.sc.Selected, "h.txt");
  EXPECT_FALSE(p.sc.SelectedStaged);
  EXPECT_EQ(p.sc.Hunks.size(), 1u);
  EXPECT_EQ(Out(repo.dir.Path(), "git diff --cached --numstat"), "1\t1\th.txt\n");
  EXPECT_EQ(diffs, (std::vector<std::pair<std::string, bool>>{{"h.txt", false}, {"h.txt", false}}));
  p.sc.ApplyHunkAction(5, "stage");
  EXPECT_EQ(p.sc.Banner, p.toasts.back().second);
  EXPECT_EQ(p.toasts.back().first, "error");

  const std::string id = Out(repo.dir.Path(), "git rev-parse HEAD~1");
  p.Act([&](SourceControl& sc) { sc.OpenCommitDiff(base::TrimSpaceCopy(id)); });
  EXPECT_EQ(p.sc.Selected, id.substr(0, 7));
  EXPECT_FALSE(p.sc.SelectedIsFile);
  p.Act([&](SourceControl& sc) { sc.OpenCommitDiff(id.substr(0, 6)); });
  EXPECT_EQ(p.sc.Selected, id.substr(0, 6));

  // While a job runs a diff asked for is dropped; a pull request 0 is never inspected.
  std::latch started(1), release(1);
  p.Hold(started, release);
  started.wait();
  p.sc.OpenDiff("f1", false);
  p.sc.InspectPR(0);
  release.count_down();
  ASSERT_TRUE(p.WaitInvalidates(++p.seen));
  p.tasks.Wait();
  p.sc.ApplyMail();
  EXPECT_EQ(p.sc.Selected, id.substr(0, 6));
}

// A git slowed by a wrapper first on PATH: the job's program is stopped on
// cancel, the slot is free at once after, and nothing is reported as failed.
TEST(PanelJobs, ACancelledJobStopsItsGitAndReportsNoError) {
  PanelRepo repo;
  testutil::TempDir bin;
  const std::string mark = bin.Path() + "/started";
  {
    std::ofstream w(bin.Path() + "/git");
    w << "#!/bin/sh\ncase \" $* \" in *\" stash push \"*) : > '" << mark
      << "'; sleep 60;; esac\nexec /usr/bin/git \"$@\"\n";
  }
  ASSERT_EQ(::chmod((bin.Path() + "/git").c_str(), 0755), 0);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.Path() + ":" + old_path).c_str(), 1);
  struct Restore {
    std::string path;
    ~Restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};

  Panel p;
  p.sc.SetService(Service::New(repo.dir.Path()));
  const auto start = std::chrono::steady_clock::now();
  p.sc.RunOpt(0ns, [](const Context& ctx, const Service& s) { return s.StashPush(ctx, "slow", true); }, "stashed", {});
  ASSERT_TRUE(p.sc.IsActing());
  while (!std::filesystem::exists(mark)) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20s) << "the wrapped git never started";
    std::this_thread::sleep_for(10ms);
  }
  p.sc.CancelJob();
  ASSERT_TRUE(p.WaitInvalidates(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(p.sc.IsBusy());
  p.sc.ApplyMail();
  EXPECT_EQ(p.sc.Banner, "");
  EXPECT_TRUE(p.toasts.empty());
  PanelSh(repo.dir.Path(), "test -z \"$(git stash list)\" && test -f new.txt");
}

}  // namespace
}  // namespace kolu::git
