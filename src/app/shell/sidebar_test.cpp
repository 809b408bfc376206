// The sidebar's wiring in a headless App: git status reaching the rows, and the rail's hidden and
// reordered activities kept through the settings across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/testing/app_fixture.h"
#include "config/store.h"
#include "i18n/i18n.h"
#include "procutil/run.h"
#include "ui/kit/kit_test_fixture.h"
#include "ui/shell/state.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::kit::MouseButton;
using ui::kit::testing::Down;
using ui::kit::testing::MoveTo;
using ui::kit::testing::Up;

// Runs git in dir with a fixed user, signing turned off and "main" as the default branch, so
// commits succeed on any machine and the branch label is known in advance. A failed launch or a
// nonzero exit fails the test with git's stderr; the ASSERTs return only from this helper.
void Git(const fs::path& dir, std::vector<std::string> args) {
  procutil::Options o;
  o.Path = "git";
  o.Args = {"-C", dir.string(),
            "-c", "user.name=t",
            "-c", "user.email=t@example.com",
            "-c", "init.defaultBranch=main",
            "-c", "commit.gpgsign=false"};
  o.Args.insert(o.Args.end(), args.begin(), args.end());
  auto out = procutil::Run({}, o);
  ASSERT_TRUE(out.status);
  ASSERT_EQ(out.result.ExitCode, 0) << out.result.Stderr;
}

class SidebarWireTest : public testing::AppFixture {
 protected:
  void Start() {
    app_ = Make();
    ASSERT_TRUE(app_);
  }
  // Move, press and release all happen in one frame at the control's centre; the second frame
  // draws the context menu the click opened.
  void RightClick(std::string_view key) {
    ui::kit::Vec2 c = CenterOf(key);
    View({MoveTo(c.x, c.y), Down(c.x, c.y, 1, MouseButton::kRight), Up(c.x, c.y, MouseButton::kRight)});
    View();
  }
  void Click(std::string_view key) {
    ui::kit::Vec2 c = CenterOf(key);
    View({MoveTo(c.x, c.y), Down(c.x, c.y), Up(c.x, c.y)});
    View();
  }
  // Frames until the condition holds (the git status arrives from another thread).
  bool ViewUntil(const std::function<bool()>& cond) {
    // Polls for up to 30s, one frame every 20ms, because the git status service reports from its
    // own thread.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      View();
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string Label(std::string_view key) {
    const ui::kit::AutomationEntry* e = ui_->FindAutomation(key);
    // An absent key reads as "", so a condition comparing labels is simply false until the control
    // appears.
    return e != nullptr ? e->label : "";
  }
};

// Hides "files" and moves "remote" up through the rail's context menus, checks that both changes
// reached the settings, then restarts the App and checks the rail drawn from them.
TEST_F(SidebarWireTest, RailHideAndReorderSurviveARestart) {
  Start();
  for (int i = 0; i < 3; ++i) View();
  RightClick("rail-files");
  Click("rail-hide-files");
  RightClick("rail-remote");
  Click("rail-moveup-remote");
  config::Settings st = app_->Config().Get();
  ASSERT_TRUE(st.ActivityBarHidden.has_value());
  EXPECT_EQ(*st.ActivityBarHidden, (std::vector<std::string>{"files"}));
  ASSERT_TRUE(st.ActivityBarOrder.has_value());
  // Index of id in order; an id that is absent gets the vector's size.
  auto pos = [&](const std::vector<std::string>& order, std::string_view id) {
    return std::find(order.begin(), order.end(), id) - order.begin();
  };
  EXPECT_LT(pos(*st.ActivityBarOrder, "remote"), pos(*st.ActivityBarOrder, "plugins"));

  // Destroys the first App so the second Start builds a fresh one that reads the settings the
  // first one wrote.
  app_.reset();
  Start();
  for (int i = 0; i < 3; ++i) View();
  EXPECT_FALSE(Has("rail-files"));
  EXPECT_TRUE(Has("rail-more"));
  // A smaller y is higher on the rail, so remote is drawn above plugins.
  EXPECT_LT(RectOf("rail-remote").y, RectOf("rail-plugins").y);
}

TEST_F(SidebarWireTest, RowsShowTheBranchAndChangedFilesOfTheRepository) {
  Git(root_ / "proj", {"init", "-q"});
  std::ofstream(root_ / "proj" / "a.txt") << "a\n";
  Git(root_ / "proj", {"add", "."});
  Git(root_ / "proj", {"commit", "-q", "-m", "first"});
  // One tracked file is modified and one file is untracked, so the row's changed count is expected
  // to read "●2".
  std::ofstream(root_ / "proj" / "a.txt") << "changed\n";
  std::ofstream(root_ / "proj" / "new.txt") << "new\n";
  Start();
  std::string id = app_->Shell()->ActiveWorkspaceID;
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ViewUntil([&] { return Label("ws-dirty-" + id) == "●2"; })) << Label("ws-dirty-" + id);
  // The branch is "main" because Git passes init.defaultBranch=main.
  EXPECT_EQ(Label("ws-branch-" + id), "main");
}

}  // namespace
}  // namespace kolu::app
