// The source-control panel drawn headless through the toolkit's automation registry over a real
// repository, with the record in its direct mode so each click's git work is done when it returns.
#include "ui/scm/view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <mutex>

#include "base/testing/temp_dir.h"
#include "git/texts.h"
#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::scm {
namespace {

using kit::testing::Down;
using kit::testing::MoveTo;
using kit::testing::Up;

// Runs git in dir through the shell and returns only its standard output, since stderr goes to
// /dev/null; a failing command gives whatever it printed to stdout, often nothing. The directory
// is wrapped in single quotes, so a path containing one would break the command.
std::string Git(const std::string& dir, const std::string& args) {
  const std::string cmd = "cd '" + dir + "' && git " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads in 4096-byte chunks until fread returns 0 at end of stream, appending exactly the n
  // bytes read each time.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Fixture: each test gets a fresh temporary repository and a SourceControl record refreshed
// against it, then draws SourceControlView through the kit test harness and inspects the
// automation registry of the last frame.
class ScmViewTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    size_ = {800, 1400};  // every section in view, so clicks reach the lists at the bottom
    git::RegisterSourceControlTexts();
    i18n::SetLocale("en");
    // The script leaves one stash holding the untracked s.txt. It also leaves a.txt with one
    // staged and one further unstaged line, so a.txt is listed in both the staged and unstaged
    // sections. src/app/view.txt gets an unstaged change and new.txt is untracked.
    const std::string cmd =
        "cd '" + repo_.Path() +
        "' && git init -q -b main && git config user.email t@e && git config user.name T && "
        "mkdir -p src/app && echo a > a.txt && echo v > src/app/view.txt && git add -A && "
        "git commit -qm first && echo s > s.txt && git stash -q -u && echo b >> a.txt && git add a.txt && "
        "echo c >> a.txt && echo v2 >> src/app/view.txt && echo n > new.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Pull requests are off so Refresh never looks for gh; ScmPullRequestTest turns them back on.
    sc_.DisablePRs = true;
    sc_.SetService(git::Service::New(repo_.Path()));
    git::Context ctx;
    // Fills Status, History, Stashes and Worktrees before the first frame, so the first Draw
    // already has rows to show.
    ASSERT_TRUE(sc_.Refresh(ctx));
  }
  void Draw(std::vector<kit::InputEvent> events = {}) {
    // One frame with the given input events; the view draws straight from sc_ with no ViewState,
    // so every row of every section is built.
    Frame([&] { SourceControlView(ui_.get(), &sc_); }, std::move(events));
  }
  void Click(std::string_view key) {
    // An ASSERT inside a void helper returns only from Click, so the calling test carries on after
    // a missing key unless it checks again.
    ASSERT_NE(ui_->FindAutomation(key), nullptr) << key;
    kit::Vec2 c = CenterOf(key);
    // Move, press and release at the control's centre all go into one frame; the extra Draw then
    // shows what the click changed.
    Draw({MoveTo(c.x, c.y), Down(c.x, c.y), Up(c.x, c.y)});
    Draw();
  }
  // Sees only controls built in the last drawn frame, so a collapsed section's rows or a closed
  // dialog count as not shown.
  bool Shown(std::string_view key) { return ui_->FindAutomation(key) != nullptr; }
  // Porcelain v2 status plus the stash list; equal snapshots before and after show the index,
  // working tree and stashes were left as they were.
  std::string RepoState() { return Git(repo_.Path(), "status --porcelain=v2") + Git(repo_.Path(), "stash list"); }
  // Counts the redraws the panel's background jobs ask for.
  void WatchRedraws() {
    // The callback may come from a job thread, so the counter is guarded by the mutex and the
    // condition variable wakes WaitRedraw.
    sc_.OnInvalidate = [this] {
      std::lock_guard lock(redraw_mu_);
      ++redraws_;
      redraw_cv_.notify_all();
    };
  }
  // Whether a background job has asked for a redraw, waiting up to 20 s.
  bool WaitRedraw() {
    std::unique_lock lock(redraw_mu_);
    // The predicate returns true as soon as one redraw was counted and false on timeout; the
    // counter is never reset, so every wait after the first redraw returns at once.
    return redraw_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return redraws_ > 0; });
  }

  // Declared first, so it is destroyed last and the repository directory outlives the record.
  testutil::TempDir repo_{"kolu-scm-view"};
  // Before sc_: its jobs may still ask for a redraw while it is torn down.
  std::mutex redraw_mu_;
  std::condition_variable redraw_cv_;
  int redraws_ = 0;
  git::SourceControl sc_;
};

// Row keys read "file:<section>:<path>". Collapsing the staged section keeps its header but drops
// its rows and its unstage-all button, while a.txt still shows in the unstaged section.
TEST_F(ScmViewTest, SectionsListEachSideOfAPathAndCollapse) {
  Draw();
  Draw();
  EXPECT_TRUE(Shown("file:staged:a.txt"));
  EXPECT_TRUE(Shown("file:unstaged:a.txt"));
  EXPECT_TRUE(Shown("file:untracked:new.txt"));
  EXPECT_TRUE(Shown("unstage-all"));
  Click("section:staged");
  EXPECT_TRUE(Shown("section:staged"));
  EXPECT_FALSE(Shown("unstage-all"));
  EXPECT_FALSE(Shown("file:staged:a.txt"));
  EXPECT_TRUE(Shown("file:unstaged:a.txt"));
  // The tree folds src/app into one folder row; collapsing it hides its file in that section only.
  Click("scm-layout");
  // Folder rows of the unstaged section are keyed with "changes", while its file rows keep
  // "unstaged".
  EXPECT_TRUE(Shown("dir:changes:src/app"));
  EXPECT_TRUE(Shown("file:unstaged:src/app/view.txt"));
  Click("dir:changes:src/app");
  EXPECT_FALSE(Shown("file:unstaged:src/app/view.txt"));
  EXPECT_TRUE(Shown("dir:changes:src/app"));
}

// Dialog buttons are keyed "<dialog>:<index>", with 0 as Cancel and 1 as the confirming button;
// each case raises a dialog, cancels it and compares the repository snapshot.
TEST_F(ScmViewTest, DestructiveActionsAskFirstAndADeclineChangesNothing) {
  Draw();
  Draw();
  const std::string before = RepoState();
  struct Case {
    std::string control, dialog;
  };
  const Case cases[] = {{"discard:new.txt", "confirm-discard"},
                        {"discard:a.txt", "confirm-discard"},
                        {"scm-discard-all", "confirm-discard-all"}};
  for (const auto& c : cases) {
    Click(c.control);
    ASSERT_TRUE(Shown(c.dialog + ":1")) << c.control;
    Click(c.dialog + ":0");  // Cancel
    EXPECT_FALSE(Shown(c.dialog + ":1"));
    EXPECT_EQ(RepoState(), before) << c.control;
  }
  // The one hunk of an untracked file: discarding it is deleting the file, asked the same way.
  Click("file:untracked:new.txt");
  ASSERT_TRUE(Shown("discard-hunk:0"));
  Click("discard-hunk:0");
  ASSERT_TRUE(Shown("confirm-discard:1"));
  EXPECT_TRUE(sc_.DiscardUntracked);
  EXPECT_TRUE(std::filesystem::exists(repo_.Path() + "/new.txt"));
  Click("confirm-discard:0");
  EXPECT_EQ(RepoState(), before);
  // The untracked wording, then a confirmed discard deletes the file.
  Click("discard:new.txt");
  EXPECT_TRUE(sc_.DiscardUntracked);
  Click("confirm-discard:1");
  EXPECT_FALSE(std::filesystem::exists(repo_.Path() + "/new.txt"));
  // An empty banner means the panel reported no error for the deletion.
  EXPECT_TRUE(sc_.Banner.empty()) << sc_.Banner;
}

// Many changed files and a full history page in a short panel: the lists
// scroll in their own region and the composer keeps its size and its clicks.
TEST_F(ScmViewTest, LongListsScrollBelowAComposerThatKeepsItsPlace) {
  // Thirty commits each add fN.txt, and each file is then changed again, leaving 30 unstaged files
  // and a history of 31 commits.
  const std::string cmd = "cd '" + repo_.Path() +
                          "' && for i in $(seq 1 30); do echo $i > f$i.txt; git add f$i.txt; "
                          "git commit -qm c$i; echo x >> f$i.txt; done";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  git::Context ctx;
  ASSERT_TRUE(sc_.Refresh(ctx));
  // A short panel, so the lists cannot all fit and must scroll.
  size_ = {360, 640};
  Draw();
  Draw();
  const kit::Rect message = RectOf("scm-message"), commit = RectOf("scm-commit"), list = RectOf("scm-scroll");
  // The message box keeps at least 72 px and the commit button stays visible. The scrolling list
  // begins at or below the button's bottom edge and still gets more than 100 px.
  EXPECT_GE(message.h, 72.f);
  EXPECT_GT(commit.h, 0.f);
  EXPECT_GE(list.y, commit.Bottom());
  EXPECT_GT(list.h, 100.f);
  const std::string before = RepoState();
  // Two clicks on the message box must reach only the box: no commit, stage or discard-all dialog
  // from a control drawn beneath it.
  Click("scm-message");
  Click("scm-message");
  EXPECT_EQ(RepoState(), before);
  EXPECT_FALSE(Shown("confirm-discard-all:1"));
}

// Thousands of changed files: only the rows in view are built, in the list
// and in the tree, and a row scrolled to is built and clickable.
TEST_F(ScmViewTest, LongSectionsBuildOnlyTheRowsInView) {
  // Passing a ViewState to the view turns on building only the rows in view.
  ViewState state;
  auto draw = [&](std::vector<kit::InputEvent> events = {}) {
    Frame([&] { SourceControlView(ui_.get(), &sc_, &state); }, std::move(events));
  };
  // Pushes 5000 untracked entries straight into Status without touching the repository. They
  // spread over ten folders d0 to d9 with four-digit names; for example i = 4999 gives
  // "d9/u4999.txt", the last row.
  for (int i = 0; i < 5000; ++i) sc_.Status.Untracked.push_back({fmt::format("d{}/u{:04}.txt", i % 10, i), "", "?"});
  for (bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "tree" : "list");
    sc_.Tree = tree;
    draw();
    draw();
    EXPECT_TRUE(Shown(tree ? "dir:untracked:d0" : "file:untracked:d0/u0000.txt"));
    EXPECT_FALSE(Shown("file:untracked:d9/u4999.txt"));
    // Fewer than 2000 elements in both layouts, against more than 5000 when every row is built.
    EXPECT_LT(ui_->ElementCount(), 2000u);
  }
  sc_.Tree = false;
  // Scrolling the "untracked" list state to its last index; after two frames that row is built and
  // findable.
  state.lists["untracked"].ScrollTo(4999);
  draw();
  draw();
  ASSERT_TRUE(Shown("file:untracked:d9/u4999.txt"));
  // Without the view's state every row is built, as before.
  Draw();
  EXPECT_TRUE(Shown("file:untracked:d9/u4999.txt"));
  EXPECT_GT(ui_->ElementCount(), 5000u);
}

// A row's stage button stages that path at once. The hunk buttons follow the side of a.txt that is
// selected: the unstaged side offers stage and discard, the staged side only unstage. diff-close
// drops them.
TEST_F(ScmViewTest, RowButtonsStageAndTheInlineDiffOffersHunkButtons) {
  Draw();
  Draw();
  Click("stage:src/app/view.txt");
  EXPECT_NE(Git(repo_.Path(), "diff --cached --name-only").find("src/app/view.txt"), std::string::npos);
  Draw();
  Click("file:unstaged:a.txt");
  EXPECT_EQ(sc_.Selected, "a.txt");
  EXPECT_TRUE(Shown("stage-hunk:0"));
  EXPECT_TRUE(Shown("discard-hunk:0"));
  EXPECT_FALSE(Shown("unstage-hunk:0"));
  Click("file:staged:a.txt");
  EXPECT_TRUE(Shown("unstage-hunk:0"));
  EXPECT_FALSE(Shown("stage-hunk:0"));
  Click("diff-close");
  EXPECT_FALSE(Shown("unstage-hunk:0"));
}

// PathBase splits on both separators. SubjectLineLen counts code points, not bytes: "héllo" is six
// bytes but 5, "日本語" is nine bytes but 3, and the "\r" before "\n" is not counted.
TEST(ScmViewText, PathBaseAndSubjectLength) {
  EXPECT_EQ(PathBase("src\\app/view.txt"), "view.txt");
  EXPECT_EQ(PathBase("top"), "top");
  EXPECT_EQ(SubjectLineLen(""), 0u);
  EXPECT_EQ(SubjectLineLen("héllo\nsecond line"), 5u);
  EXPECT_EQ(SubjectLineLen("日本語\r\nx"), 3u);
}

}  // namespace
}  // namespace kolu::ui::scm

namespace kolu::ui::scm {
namespace {

TEST_F(ScmViewTest, CommitFromTheComposer) {
  Draw();
  Draw();
  Click("scm-message");
  Draw({kit::testing::TextIn("from the view")});
  EXPECT_EQ(sc_.Message, "from the view");
  Click("scm-commit");
  EXPECT_EQ(sc_.Banner, "");
  EXPECT_EQ(Git(repo_.Path(), "log -1 --format=%s"), "from the view\n");
}

}  // namespace
}  // namespace kolu::ui::scm

namespace kolu::ui::scm {
namespace {

// The commit runs as a job here. The test waits for its redraw request and draws one frame so the
// view applies the posted result. The banner carries git's error naming index.lock, and the typed
// message is kept.
TEST_F(ScmViewTest, AFailedCommitInTheBackgroundShowsItsError) {
  WatchRedraws();
  // The temporary stream creates an empty file and closes it at the end of the statement.
  std::ofstream(repo_.Path() + "/.git/index.lock") << "";  // another git holds the index
  Draw();
  sc_.Message = "blocked";
  Click("scm-commit");
  ASSERT_TRUE(WaitRedraw());
  Draw();
  EXPECT_NE(sc_.Banner.find("index.lock"), std::string::npos) << sc_.Banner;
  EXPECT_EQ(sc_.Message, "blocked");
}

}  // namespace
}  // namespace kolu::ui::scm

namespace kolu::ui::scm {
namespace {

// The frame that starts an action already shows the controls drawn after its button disabled:
// a click aimed at one of them (as the frame showed it) would be dropped by the running job.
TEST_F(ScmViewTest, TheFrameThatStartsACommitShowsTheRowsBelowDisabled) {
  // The latch holds the commit's git run on the job thread, so the test can inspect the view while
  // IsActing is true.
  std::latch release(1);
  git::Service svc = git::Service::New(repo_.Path());
  svc.OnRun = [&](const std::vector<std::string>& args) {
    // Only git runs whose arguments include "commit" wait; refreshes and other calls pass straight
    // through.
    if (std::find(args.begin(), args.end(), "commit") != args.end()) release.wait();
  };
  WatchRedraws();
  sc_.SetService(std::move(svc));
  struct Release {  // a failed assertion must not leave the job waiting on the record's teardown
    std::latch& l;
    // try_wait is true once the count is already zero, so count_down runs at most once; counting a
    // std::latch below zero is undefined behaviour.
    ~Release() {
      if (!l.try_wait()) l.count_down();
    }
  } release_on_exit{release};
  sc_.Message = "held";
  Draw();
  Draw();
  for (const char* key : {"stage:new.txt", "unstage:a.txt", "stash-push"}) {
    ASSERT_NE(ui_->FindAutomation(key), nullptr) << key;
    EXPECT_TRUE(ui_->FindAutomation(key)->enabled) << key;
  }
  const kit::Vec2 at = CenterOf("scm-commit");
  // The click goes in one frame with no follow-up Draw, so the checks below read the very frame
  // that started the commit.
  Draw({MoveTo(at.x, at.y), Down(at.x, at.y), Up(at.x, at.y)});
  ASSERT_TRUE(sc_.IsActing());
  for (const char* key : {"stage:new.txt", "unstage:a.txt", "stash-push"}) {
    ASSERT_NE(ui_->FindAutomation(key), nullptr) << key;
    EXPECT_FALSE(ui_->FindAutomation(key)->enabled) << key << " shown enabled while the commit runs";
  }
  // Releases the held commit, waits for the job's redraw and applies it; the commit lands with the
  // message "held" and the rows are enabled again.
  release.count_down();
  ASSERT_TRUE(WaitRedraw());
  Draw();
  EXPECT_EQ(Git(repo_.Path(), "log -1 --format=%s"), "held\n");
  EXPECT_TRUE(ui_->FindAutomation("stage:new.txt")->enabled);
}

// The filter is trimmed and matched without case: "  Feat " keeps feature/x and hotfix-FEAT and
// hides fix and main. The current branch gets no delete button.
TEST_F(ScmViewTest, BranchPickerFiltersChecksOutAndCreates) {
  Git(repo_.Path(), "branch feature/x");
  Git(repo_.Path(), "branch hotfix-FEAT");
  Git(repo_.Path(), "branch fix");
  git::Context ctx;
  ASSERT_TRUE(sc_.Refresh(ctx));
  Draw();
  Click("branch-pill");
  ASSERT_TRUE(Shown("branch-picker"));
  EXPECT_TRUE(Shown("checkout:main"));
  EXPECT_FALSE(Shown("delete-branch:main"));  // the current branch
  EXPECT_TRUE(Shown("delete-branch:fix"));
  sc_.BranchFilter = "  Feat ";
  Draw();
  Draw();
  EXPECT_TRUE(Shown("checkout:feature/x"));
  EXPECT_TRUE(Shown("checkout:hotfix-FEAT"));
  EXPECT_FALSE(Shown("checkout:fix"));
  EXPECT_FALSE(Shown("checkout:main"));

  // A blank name is the service's error; the picker stays open.
  Click("create-branch");
  // The service's exact error text for a blank name, shown in the banner.
  EXPECT_EQ(sc_.Banner, "git: branch name required");
  EXPECT_TRUE(sc_.BranchOpen);

  // A checkout closes the picker and keeps the filter for the next opening.
  Click("checkout:feature/x");
  EXPECT_EQ(Git(repo_.Path(), "branch --show-current"), "feature/x\n");
  EXPECT_FALSE(sc_.BranchOpen);
  EXPECT_EQ(sc_.BranchFilter, "  Feat ");

  Click("branch-pill");
  sc_.BranchFilter.clear();
  // The new name is trimmed to "topic". After creation the field is cleared, the picker closes,
  // and Status.Branch already reports the new branch.
  sc_.NewBranch = " topic ";
  Draw();
  Click("create-branch");
  EXPECT_EQ(Git(repo_.Path(), "branch --show-current"), "topic\n");
  EXPECT_FALSE(sc_.BranchOpen);
  EXPECT_EQ(sc_.NewBranch, "");
  EXPECT_EQ(sc_.Status.Branch, "topic");
}

// Sections for history, worktrees and stashes are drawn, and submodules only when the repository
// has some. Load-more appears only after a full history page.
TEST_F(ScmViewTest, StashHistoryAndWorktreeSections) {
  Draw();
  Draw();
  EXPECT_TRUE(Shown("section:history"));
  EXPECT_TRUE(Shown("section:worktrees"));
  EXPECT_TRUE(Shown("section:stashes"));
  EXPECT_FALSE(Shown("section:submodules"));  // none in this repository
  EXPECT_FALSE(Shown("history-load-more"));   // one commit is no full page
  ASSERT_EQ(sc_.History.size(), 1u);
  ASSERT_EQ(sc_.Stashes.size(), 1u);
  // Copied, since Stashes is rebuilt and grows later in this test.
  const std::string ref = sc_.Stashes[0].Ref;

  // A stash row opens its diff without hunk buttons; a history row its commit's.
  Click("stash-diff:" + ref);
  EXPECT_EQ(sc_.Selected, ref);
  EXPECT_FALSE(Shown("stage-hunk:0"));
  // History rows are keyed by ShortHash, and selecting one sets Selected to the first seven
  // characters of the full hash.
  Click("commit:" + sc_.History[0].ShortHash);
  EXPECT_EQ(sc_.Selected, sc_.History[0].Hash.substr(0, 7));

  // Stash with a note, untracked files included: the working tree is clean after it.
  Click("stash-untracked");
  EXPECT_TRUE(sc_.IncludeUntracked);
  sc_.StashNote = "parked";
  Draw();
  Click("stash-push");
  EXPECT_EQ(Git(repo_.Path(), "status --porcelain"), "");
  EXPECT_NE(Git(repo_.Path(), "stash list").find("parked"), std::string::npos);
  EXPECT_EQ(sc_.StashNote, "");
  ASSERT_EQ(sc_.Stashes.size(), 2u);
  Draw();
  Click("pop:" + sc_.Stashes[0].Ref);
  EXPECT_NE(Git(repo_.Path(), "status --porcelain").find("new.txt"), std::string::npos);
  EXPECT_EQ(sc_.Stashes.size(), 1u);

  // A managed worktree gets Remove; the main one does not.
  sc_.NewWorktreeKey = "alpha";
  Draw();
  Click("worktree-create");
  ASSERT_EQ(sc_.Worktrees.size(), 2u) << sc_.Banner;
  EXPECT_EQ(sc_.NewWorktreeKey, "");
  Draw();
  EXPECT_FALSE(Shown("wt-remove:" + sc_.Worktrees[0].Path));
  EXPECT_TRUE(Shown("wt-remove:" + sc_.Worktrees[1].Path));
  EXPECT_FALSE(Shown("wt-open:" + sc_.Worktrees[1].Path));  // no OnOpenWorkspace
  std::string opened;
  sc_.OnOpenWorkspace = [&](const std::string& folder) { opened = folder; };
  Draw();
  Click("wt-open:" + sc_.Worktrees[1].Path);
  EXPECT_EQ(opened, sc_.Worktrees[1].Path);
}

// Each case follows its clicks to a dialog and cancels it, then compares status, stashes, branches
// and worktrees. BranchOpen is reset and a frame drawn so the next case starts with the picker
// closed.
TEST_F(ScmViewTest, EveryDestructiveConfirmationDeclinedLeavesTheRepository) {
  Git(repo_.Path(), "branch spare");
  sc_.NewWorktreeKey = "beta";
  Draw();
  Click("worktree-create");
  ASSERT_EQ(sc_.Worktrees.size(), 2u) << sc_.Banner;
  Draw();
  const std::string wt = sc_.Worktrees[1].Path;
  const std::string ref = sc_.Stashes.at(0).Ref;
  const std::string before = RepoState();
  const std::string branches = Git(repo_.Path(), "branch --list");
  const std::string worktrees = Git(repo_.Path(), "worktree list --porcelain");
  struct Case {
    std::vector<std::string> path;  // clicks that raise the dialog
    std::string dialog;
  };
  const Case cases[] = {{{"discard:new.txt"}, "confirm-discard"},
                        {{"discard:src/app/view.txt"}, "confirm-discard"},
                        {{"scm-discard-all"}, "confirm-discard-all"},
                        {{"drop:" + ref}, "confirm-drop"},
                        {{"wt-remove:" + wt}, "confirm-remove-worktree"},
                        {{"branch-pill", "delete-branch:spare"}, "confirm-delete-branch"}};
  for (const auto& c : cases) {
    for (const auto& k : c.path) Click(k);
    ASSERT_TRUE(Shown(c.dialog + ":1")) << c.dialog;
    Click(c.dialog + ":0");  // Cancel
    EXPECT_FALSE(Shown(c.dialog + ":1"));
    EXPECT_EQ(RepoState(), before) << c.dialog;
    EXPECT_EQ(Git(repo_.Path(), "branch --list"), branches) << c.dialog;
    EXPECT_EQ(Git(repo_.Path(), "worktree list --porcelain"), worktrees) << c.dialog;
    sc_.BranchOpen = false;
    Draw();
  }
  // Confirmed, the same controls act.
  Click("drop:" + ref);
  Click("confirm-drop:1");
  EXPECT_EQ(Git(repo_.Path(), "stash list"), "");
  Click("branch-pill");
  Click("delete-branch:spare");
  Click("confirm-delete-branch:1");
  EXPECT_EQ(Git(repo_.Path(), "branch --list spare"), "");
}

}  // namespace
}  // namespace kolu::ui::scm

namespace kolu::ui::scm {
namespace {

// A right click on a history row opens its menu, whose items are keyed by their text ids.
// Copy-hash hands the full hash to OnCopyText and closes the menu; revert adds a second history
// entry whose subject begins "Revert ".
TEST_F(ScmViewTest, HistoryMenuCopiesTheHashAndRevertsACommit) {
  std::string copied;
  sc_.OnCopyText = [&](const std::string& text) { copied = text; };
  Draw();
  Draw();
  const git::CommitEntry first = sc_.History.at(0);
  // The right-button press and release go in one frame; the extra Draw shows the menu.
  auto menu = [&] {
    const kit::Vec2 c = CenterOf("commit:" + first.ShortHash);
    Draw({MoveTo(c.x, c.y), Down(c.x, c.y, 1, kit::MouseButton::kRight), Up(c.x, c.y, kit::MouseButton::kRight)});
    Draw();
  };
  menu();
  ASSERT_TRUE(Shown("commit-menu:git.history.copyHash"));
  Click("commit-menu:git.history.copyHash");
  EXPECT_EQ(copied, first.Hash);
  EXPECT_FALSE(Shown("commit-menu:git.history.copyHash"));

  Git(repo_.Path(), "stash -q");  // a clean tree for the revert
  git::Context ctx;
  (void)sc_.Refresh(ctx);
  Draw();
  menu();
  Click("commit-menu:git.history.revert");
  EXPECT_EQ(Git(repo_.Path(), "log -1 --format=%s").substr(0, 7), "Revert ") << sc_.Banner;
  EXPECT_EQ(sc_.History.size(), 2u);
}

// sh asserts that each shell line exits 0, with its output silenced. state adds HEAD, the branch
// list and any merge or rebase marker to RepoState. decline refreshes, snapshots, raises the
// dialog, cancels it and compares.
TEST_F(ScmViewTest, MergeCommitAndAbortConfirmationsDeclinedChangeNothing) {
  auto sh = [&](const std::string& line) {
    ASSERT_EQ(std::system(("cd '" + repo_.Path() + "' && (" + line + ") >/dev/null 2>&1").c_str()), 0) << line;
  };
  auto state = [&] {
    return RepoState() + Git(repo_.Path(), "rev-parse HEAD") + Git(repo_.Path(), "branch --list") +
           (std::filesystem::exists(repo_.Path() + "/.git/MERGE_HEAD") ? "merging" : "") +
           (std::filesystem::exists(repo_.Path() + "/.git/rebase-merge") ? "rebasing" : "");
  };
  auto decline = [&](const std::string& control, const std::string& dialog) {
    SCOPED_TRACE(dialog);
    git::Context ctx;
    (void)sc_.Refresh(ctx);
    Draw();
    const std::string before = state();
    Click(control);
    ASSERT_TRUE(Shown(dialog + ":1"));
    Click(dialog + ":0");
    EXPECT_FALSE(Shown(dialog + ":1"));
    EXPECT_EQ(state(), before);
  };
  // side and main both rewrite a.txt from the same base, so merging or rebasing one onto the other
  // conflicts.
  sh("git add -A && git commit -qm second && git checkout -qb side && echo side > a.txt && git commit -qam side && "
     "git checkout -q main && echo main > a.txt && git commit -qam main");

  // With MergeRef naming side, the merge control asks first.
  sc_.MergeRef = "side";
  decline("scm-merge", "confirm-merge");

  // With a changed file, nothing staged and a message typed, committing asks before staging
  // everything.
  sh("echo more >> a.txt");  // changed, nothing staged
  sc_.Message = "only if asked";
  decline("scm-commit", "confirm-stage-commit");
  sh("git checkout -- a.txt");

  // "|| true" because a conflicting merge exits non-zero; it leaves MERGE_HEAD, so abort raises
  // the merge variant, while the rebase later leaves rebase-merge and raises the rebase one.
  sh("git merge side || true");
  decline("scm-abort", "confirm-abort-merge");
  sh("git merge --abort");

  sh("git rebase side || true");
  decline("scm-abort", "confirm-abort-rebase");
  sh("git rebase --abort");
}

// A recording stand-in for gh first on PATH: it logs its arguments and answers in gh's JSON.
constexpr const char* kFakeGh = R"sh(#!/bin/sh
printf '%s\n' "$*" >> "$GH_LOG"
case "$1 $2" in
  "--version ") echo "gh version 2.23.0 (2023-02-08)"; exit 0;;
  "auth status")
    if [ -n "$GH_SIGNED_OUT" ]; then echo "You are not logged into any GitHub hosts. Run gh auth login to authenticate." >&2; exit 1; fi
    echo "  ✓ Logged in to github.com account octo (keyring)" >&2; exit 0;;
  "pr list")
    if [ -n "$GH_SIGNED_OUT" ]; then echo "To get started with GitHub CLI, please run:  gh auth login" >&2; exit 4; fi
    echo '[{"number":7,"title":"Fix the parser","state":"OPEN","url":"","headRefName":"fix","baseRefName":"main","author":{"login":"ann"},"body":"Why it broke.","mergeable":"MERGEABLE","isDraft":false},{"number":9,"title":"Sketch","state":"OPEN","isDraft":true}]'; exit 0;;
  "pr view") echo '{"number":7,"title":"Fix the parser","state":"OPEN","headRefName":"fix","baseRefName":"main","author":{"login":"ann"},"body":"Why it broke.","mergeable":"MERGEABLE"}'; exit 0;;
  "pr diff") printf 'diff --git a/p.c b/p.c\n--- a/p.c\n+++ b/p.c\n@@ -1,2 +1,2 @@ int main\n-old\n+new\n ctx\n'; exit 0;;
  "pr create") echo '{"number":10,"title":"New","state":"OPEN"}'; exit 0;;
  "pr merge") exit 0;;
esac
echo "unknown command" >&2
exit 1
)sh";

// gh is written as an executable script into bin_, while nogh_ holds only a link to git, so PATH
// can offer git without gh. GH_LOG names the file the script appends its arguments to, and toasts
// are collected to prove none were raised.
class ScmPullRequestTest : public ScmViewTest {
 protected:
  void SetUp() override {
    ScmViewTest::SetUp();
    old_path_ = std::getenv("PATH");
    std::ofstream(bin_.Path() + "/gh") << kFakeGh;
    ::chmod((bin_.Path() + "/gh").c_str(), 0755);
    ::symlink("/usr/bin/git", (nogh_.Path() + "/git").c_str());
    ::setenv("GH_LOG", (bin_.Path() + "/log").c_str(), 1);
    ::unsetenv("GH_SIGNED_OUT");
    sc_.DisablePRs = false;
    sc_.OnToast = [this](const std::string& kind, const std::string& text) { toasts_.push_back(kind + ": " + text); };
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("GH_SIGNED_OUT");
  }
  // Prepends dir, so the script found there wins over any other gh on PATH.
  void UsePath(const std::string& dir) { ::setenv("PATH", (dir + ":" + old_path_).c_str(), 1); }
  // The whole argument log; empty when gh was never run.
  std::string Log() {
    std::ifstream in(bin_.Path() + "/log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Refresh result is ignored; a failed gh lookup must still leave a drawable record.
  void Refresh() {
    git::Context ctx;
    (void)sc_.Refresh(ctx);
    Draw();
    Draw();
  }

  testutil::TempDir bin_{"kolu-scm-gh"};
  testutil::TempDir nogh_{"kolu-scm-nogh"};
  std::string old_path_;
  std::vector<std::string> toasts_;
};

// The script's list answer holds PRs 7 and 9, giving rows pr-open:7 and pr-open:9. The log check
// pins the list call's limit and JSON fields.
TEST_F(ScmPullRequestTest, ListInspectMergeAndCreateThroughGh) {
  UsePath(bin_.Path());
  Refresh();
  ASSERT_TRUE(sc_.GHAvailable) << sc_.PRError;
  EXPECT_TRUE(Shown("section:prs"));
  EXPECT_TRUE(Shown("pr-open:7"));
  EXPECT_TRUE(Shown("pr-open:9"));
  EXPECT_NE(Log().find("pr list --limit 50 --json number,title,state,url,headRefName,baseRefName,author,body,"
                       "mergeable,isDraft"),
            std::string::npos)
      << Log();

  // Without a browser hook the title inspects; the card shows the diff's rows.
  Click("pr-open:7");
  ASSERT_TRUE(sc_.ActivePR.has_value()) << sc_.Banner;
  EXPECT_TRUE(Shown("pr-detail-close"));
  EXPECT_EQ(sc_.ActivePRHunks.size(), 1u);
  EXPECT_NE(Log().find("pr diff 7"), std::string::npos);
  // Declining the merge dialog must leave no "pr merge" in the log; confirming sends the squash
  // flag chosen by pr-method:1.
  Click("pr-method:1");  // squash
  Click("pr-merge");
  ASSERT_TRUE(Shown("confirm-merge-pr:1"));
  Click("confirm-merge-pr:0");  // declined: gh is not asked
  EXPECT_EQ(Log().find("pr merge"), std::string::npos) << Log();
  Click("pr-merge");
  Click("confirm-merge-pr:1");
  EXPECT_NE(Log().find("pr merge 7 --squash"), std::string::npos) << Log();
  Click("pr-detail-close");
  EXPECT_FALSE(Shown("pr-detail-close"));

  // The base is trimmed to "main" and the two-line body reaches gh as one argument, so the log
  // shows its newline. The draft toggle adds --draft, and submitting closes the form with no
  // banner.
  Click("scm-pr-create");
  ASSERT_TRUE(Shown("pr-submit"));
  sc_.PRTitle = "New";
  sc_.PRBody = "two\nlines";
  sc_.PRBase = " main ";
  Click("pr-draft");
  Click("pr-submit");
  EXPECT_NE(Log().find("pr create --title New --body two\nlines --base main --draft --json"), std::string::npos)
      << Log();
  EXPECT_FALSE(sc_.PROpen);
  EXPECT_EQ(sc_.Banner, "");
}

// Without gh the PR section is simply absent. Signed out, gh exists but its list call fails, and
// the text naming "gh auth login" goes to PRError under pr-error. Neither case sets the banner or
// raises a toast.
TEST_F(ScmPullRequestTest, MissingOrSignedOutGhIsANoteNotAnError) {
  ::setenv("PATH", nogh_.Path().c_str(), 1);  // git, and no gh anywhere
  Refresh();
  EXPECT_FALSE(sc_.GHAvailable);
  EXPECT_FALSE(Shown("section:prs"));
  EXPECT_EQ(sc_.Banner, "");
  EXPECT_TRUE(toasts_.empty());

  UsePath(bin_.Path());
  ::setenv("GH_SIGNED_OUT", "1", 1);
  Refresh();
  EXPECT_TRUE(sc_.GHAvailable);
  EXPECT_TRUE(Shown("pr-error"));
  EXPECT_NE(sc_.PRError.find("gh auth login"), std::string::npos) << sc_.PRError;
  EXPECT_EQ(sc_.Banner, "");
  EXPECT_TRUE(toasts_.empty());
}

}  // namespace
}  // namespace kolu::ui::scm
