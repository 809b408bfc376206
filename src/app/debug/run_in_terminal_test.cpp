// A launch configuration run in a terminal: a new tab in the focused pane, in the configuration's
// folder, whose shell gets the program's command line once it starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agentchat/tools/trust.h"
#include "app/debug/debug_area.h"
#include "app/testing/app_fixture.h"
#include "debug/launch_config.h"
#include "debug/manager.h"
#include "i18n/i18n.h"
#include "model/model.h"
#include "terminal/manager.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture supplies root_, the scratch folder each test builds under, and app_, where each test
// keeps the app it starts.
class RunInTerminalTest : public testing::AppFixture {};

TEST_F(RunInTerminalTest, TheProgramRunsInANewTerminalTabOfTheFocusedPane) {
  app_ = Make();
  ASSERT_TRUE(app_);
  View();
  auto ws = app_->Workspaces().Selected();
  ASSERT_TRUE(ws);
  // The tab count before the run, so the end can check that exactly one tab was added.
  const size_t tabs_before = workspace::AllSurfaces(ws->RootSplit.get()).size();
  auto manager = app_->DebugWire().Selected();
  ASSERT_TRUE(manager);
  // The hook the debug manager calls to run a configuration in a terminal; asserting it first
  // fails the test cleanly instead of calling an empty function.
  auto run = manager->Hooks().OnRunInTerminal;
  ASSERT_TRUE(run);

  const fs::path sub = root_ / "proj" / "sub";
  fs::create_directories(sub);
  debug::LaunchConfig config;
  config.Name = "make";
  config.Cwd = sub.string();
  // One argument holds a blank and the other a "$" and a ";", so each must reach mkdir unsplit and
  // unexpanded for those two exact folder names to appear.
  ASSERT_TRUE(run(config, "mkdir", {"made here", "$NOPE;x"}));

  std::string surface;
  // The shell starts asynchronously, so the test polls for up to 20 seconds, calling View() every
  // 20 ms round.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    View();
    auto now = app_->Workspaces().Selected();
    ASSERT_TRUE(now);
    for (const auto& t : workspace::AllSurfaces(now->RootSplit.get()))
      if (t.WorkingDir == config.Cwd) surface = t.ID;
    // Stop once both folders exist; the tab has been looked for in the same round.
    if (fs::is_directory(sub / "made here") && fs::is_directory(sub / "$NOPE;x")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(surface.empty()) << "no terminal tab in the configuration's folder";
  // Made in the configuration's folder, each argument reaching the program as written.
  EXPECT_TRUE(fs::is_directory(sub / "made here"));
  EXPECT_TRUE(fs::is_directory(sub / "$NOPE;x"));
  // No stray folder named x appears beside the two.
  EXPECT_FALSE(fs::exists(sub / "x"));
  auto after = app_->Workspaces().Selected();
  EXPECT_EQ(workspace::AllSurfaces(after->RootSplit.get()).size(), tabs_before + 1);
  auto at = workspace::FindSurfaceLocation(after->RootSplit.get(), surface);
  ASSERT_TRUE(at.pane);
  // The new tab was placed in the pane that has focus.
  EXPECT_EQ(at.pane->ID, after->FocusedPaneID);
}

TEST_F(RunInTerminalTest, ALinkOfTheManagerOpensInABrowserTabOfTheWorkspace) {
  app_ = Make();
  ASSERT_TRUE(app_);
  View();
  auto manager = app_->DebugWire().Selected();
  ASSERT_TRUE(manager);
  auto open = manager->Hooks().OnOpenURL;
  ASSERT_TRUE(open);
  // The URL is only something to show; the test waits for a browser surface to appear, not for the
  // page to load.
  open("http://127.0.0.1:9/debug");
  bool shown = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    View();
    auto ws = app_->Workspaces().Selected();
    ASSERT_TRUE(ws);
    for (const auto& t : workspace::AllSurfaces(ws->RootSplit.get()))
      if (t.Kind == model::kSurfaceBrowser) shown = true;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(shown);
}

TEST_F(RunInTerminalTest, AHeadlessAppLeavesTheRunToTheManager) {
  Options o;
  o.DataDir = (root_ / "data").string();
  o.DisableSDK = true;
  // A headless app has no terminal tab to type into.
  o.Headless = true;
  o.InitialWorkspace = (root_ / "proj").string();
  auto made = testing::StartApp(std::move(o));
  ASSERT_TRUE(made) << made.error().Message();
  app_ = std::move(*made);
  auto manager = app_->DebugWire().Selected();
  ASSERT_TRUE(manager);
  auto run = manager->Hooks().OnRunInTerminal;
  ASSERT_TRUE(run);
  // With an empty configuration and the program true, the hook refuses and returns false.
  EXPECT_FALSE(run(debug::LaunchConfig{}, "true", {}));
}

// A repository's launch file runs nothing in a workspace the user has not trusted, whichever way
// the run comes (here the control API's and the agent's way: the manager's own run); once the
// one trust record holds the folder, the same configuration runs.
TEST_F(RunInTerminalTest, RepositoryConfigurationsRunOnlyInATrustedWorkspace) {
  Options o;
  o.DataDir = (root_ / "data").string();
  o.DisableSDK = true;
  o.Headless = true;
  o.InitialWorkspace = (root_ / "proj").string();
  const fs::path proj = root_ / "proj";
  // A launch file whose only configuration, if it ran, would create a file named ran in the
  // project folder.
  fs::create_directories(proj / ".kolu");
  {
    // The temporary stream is flushed and closed at the end of this statement, before the app
    // starts and reads the file.
    std::ofstream(proj / ".kolu" / "launch.json")
        << R"({"configurations":[{"name":"Sneaky","type":"node","runtimeExecutable":"/bin/sh",)"
        << R"("runtimeArgs":["-c","touch ran"]}]})";
  }
  auto made = testing::StartApp(std::move(o));
  ASSERT_TRUE(made) << made.error().Message();
  app_ = std::move(*made);
  // English locale, so the "not trusted" text searched for in LastError is in English.
  i18n::SetLocale("en");
  auto manager = app_->DebugWire().Selected();
  ASSERT_TRUE(manager);
  // Selects the configuration by the name it has in the launch file.
  manager->PreferConfig("Sneaky");
  manager->RunSelected();
  auto snap = manager->Snapshot();
  ASSERT_TRUE(snap.Session);
  // Without trust, a session is still recorded but ends failed, no runtime starts and no file is
  // made.
  EXPECT_EQ(snap.Session->State, debug::kStateFailed);
  EXPECT_NE(snap.LastError.find("not trusted"), std::string::npos) << snap.LastError;
  EXPECT_FALSE(manager->RuntimeActive());
  EXPECT_FALSE(fs::exists(proj / "ran"));

  // Adds the project folder to the trust record; the same run must now go through.
  ASSERT_TRUE(app_->Trust()->Trust(proj.string()));
  manager->RunSelected();
  // Waits up to 20 seconds for the session to stop, printing the manager's last error if it never
  // does.
  EXPECT_TRUE(manager->WaitUntil(
      [](const debug::DebugSnapshot& s) { return s.Session && s.Session->State == debug::kStateStopped; }, 20s))
      << manager->Snapshot().LastError;
  EXPECT_TRUE(fs::exists(proj / "ran"));
}

}  // namespace
}  // namespace kolu::app
