// Closing and reopening tabs and workspaces through a headless App, and the question a running
// terminal asks before it is closed.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/stage/stage_area.h"
#include "app/testing/headless_app.h"
#include "i18n/i18n.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

// Each test works on the workspace that is selected when the headless app starts; ws_ keeps its ID
// so the helpers can look it up again after every change.
class StageCloseTest : public testing::HeadlessAppTest {
 protected:
  void SetUp() override {
    HeadlessAppTest::SetUp();
    // A fatal failure in the base SetUp stops here, so the selected-workspace lookup never runs on
    // an app that failed to start.
    if (HasFatalFailure()) return;
    ws_ = app_->Workspaces().Selected()->ID;
  }

  // The lookup is dereferenced without a check, so call this only while the workspace exists; each
  // call returns a fresh copy that shows the latest state.
  model::Workspace WS() { return *app_->Workspaces().Get(ws_); }
  // Titles come out in the order AllSurfaces walks the split tree, and the expected vectors in the
  // tests rely on that order; a new workspace starts with one tab titled "Terminal".
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const auto& t : workspace::AllSurfaces(WS().RootSplit.get())) out.push_back(t.Title);
    return out;
  }
  // An empty string means the surface is in no pane, which the tests use to mean that the tab is
  // gone.
  std::string PaneOf(const std::string& surface) {
    // The copy is kept in a local because at.pane points into its tree, and a temporary would be
    // destroyed before the ID is read.
    model::Workspace ws = WS();
    auto at = workspace::FindSurfaceLocation(ws.RootSplit.get(), surface);
    return at.pane ? at.pane->ID : "";
  }

  std::string ws_;
};

TEST_F(StageCloseTest, ClosedTabsComeBackWithAFreshTerminalInTheirPane) {
  std::string logs = app_->StageWire().AddTerminalSurface(ws_, "", "logs", "");
  const std::string pane = PaneOf(logs);
  ASSERT_FALSE(pane.empty());
  // rfind with position 0 is a starts-with check: terminal IDs are made with the "term-" prefix.
  EXPECT_EQ(logs.rfind("term-", 0), 0u);
  // With no pane given, the tab goes to the focused pane, so the pane that holds it must be the
  // focused one.
  EXPECT_EQ(WS().FocusedPaneID, pane);

  app_->StageWire().ConfirmCloseSurface(ws_, pane, logs);  // idle: closes without a question
  EXPECT_FALSE(app_->Shell()->Confirm.Open);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Terminal"}));

  // The new terminal comes back in the pane it was closed from, appended after the remaining tab
  // and made active.
  app_->StageWire().ReopenClosedTab();
  model::Workspace ws = WS();
  const model::Pane* p = workspace::FindPane(ws.RootSplit.get(), pane);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Surfaces.size(), 2u);
  EXPECT_EQ(p->Surfaces.back().Title, "logs");
  EXPECT_NE(p->Surfaces.back().ID, logs) << "a new ID starts a new shell";
  EXPECT_EQ(p->ActiveSurfaceID, p->Surfaces.back().ID);
}

TEST_F(StageCloseTest, PinnedTabsRefuseToCloseAndGroupClosesSkipThem) {
  std::string a = app_->StageWire().AddTerminalSurface(ws_, "", "a", "");
  std::string b = app_->StageWire().AddTerminalSurface(ws_, "", "b", "");
  std::string c = app_->StageWire().AddTerminalSurface(ws_, "", "c", "");
  const std::string pane = PaneOf(a);
  // Pinning b goes straight through the workspace manager, so only the close path is under test.
  ASSERT_TRUE(app_->Workspaces().SetSurfacePinned(ws_, b, true));
  app_->StageWire().ConfirmCloseSurface(ws_, pane, b);
  // The pinned tab is refused, so all four tabs remain and a toast explains why.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"Terminal", "a", "b", "c"}));
  bool told = false;
  // Only toasts still visible at the current wall-clock time count.
  for (const auto& t : ui::shell::VisibleToasts(*app_->Shell(), ui::shell::WallClock::now())) {
    told = told || t.Title == "Unpin tab before closing";
  }
  EXPECT_TRUE(told);

  // Close Others from c keeps c and the pinned b.
  app_->StageWire().CloseSurfaceGroup(ws_, pane, c, StageArea::CloseGroup::kOthers);
  // Close Others from c drops "Terminal" and "a" but leaves the pinned b.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"b", "c"}));
  // Close to the Left of c: only the pinned tab is left of it.
  app_->StageWire().CloseSurfaceGroup(ws_, pane, c, StageArea::CloseGroup::kLeft);
  EXPECT_EQ(Titles(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(StageCloseTest, AClosedWorkspaceReopensWithItsLayoutWhenNoTabWaits) {
  std::string extra = app_->StageWire().AddTerminalSurface(ws_, "", "extra", "");
  app_->StageWire().SplitPane(ws_, PaneOf(extra), "vertical");
  ASSERT_EQ(workspace::AllPanes(WS().RootSplit.get()).size(), 2u);
  const std::vector<std::string> before = Titles();
  app_->StageWire().RequestCloseWorkspace(ws_);
  // After the close, the lookup by ID finds nothing.
  EXPECT_FALSE(app_->Workspaces().Get(ws_));

  // No closed tab is waiting in the history, so the reopen brings back the whole workspace.
  app_->StageWire().ReopenClosedTab();
  auto back = app_->Workspaces().Get(ws_);
  ASSERT_TRUE(back) << "the workspace keeps its ID";
  EXPECT_EQ(app_->Workspaces().Selected()->ID, ws_);
  EXPECT_EQ(workspace::AllPanes(back->RootSplit.get()).size(), 2u);
  EXPECT_EQ(Titles(), before);
  // The old surface ID is absent because the layout's terminals get new IDs.
  EXPECT_EQ(workspace::FindSurface(back->RootSplit.get(), extra), nullptr) << "terminals come back with new IDs";
}

TEST_F(StageCloseTest, ARunningProgramAsksBeforeItsTabCloses) {
  std::string id = app_->StageWire().AddTerminalSurface(ws_, "", "busy", "");
  const std::string pane = PaneOf(id);
  terminal::SpawnRequest req;
  req.SurfaceID = id;
  req.WorkspaceID = ws_;
  // An interactive shell waits at its prompt, which gives an idle state before any command runs.
  req.Command = {"/bin/sh", "-i"};
  auto session = app_->Terminals().Spawn(req);
  ASSERT_TRUE(session) << session.error().Message();
  // This polls IsTerminalBusy every 20 ms for up to 20 s and returns true as soon as it equals
  // want.
  auto wait = [&](bool want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (app_->StageWire().IsTerminalBusy(id) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // Waiting for idle first means the later busy state comes from the sleep and not from the
  // shell's own start-up.
  ASSERT_TRUE(wait(false));
  ASSERT_TRUE((*session)->WriteInput("sleep 100\n"));
  ASSERT_TRUE(wait(true));
  EXPECT_TRUE(app_->StageWire().HasAnyBusyTerminal());

  app_->StageWire().ConfirmCloseSurface(ws_, pane, id);
  ui::shell::State& s = *app_->Shell();
  ASSERT_TRUE(s.Confirm.Open);
  EXPECT_EQ(s.Confirm.Title, "Close running terminal?");
  EXPECT_EQ(s.Confirm.Buttons, (std::vector<std::string>{"Cancel", "Close"}));
  // Index 0 is "Cancel" in the Buttons list, so both the tab and its session stay.
  ui::shell::AnswerConfirm(s, 0);
  EXPECT_NE(PaneOf(id), "") << "Cancel keeps the tab";
  EXPECT_TRUE(app_->Terminals().Get(id));

  app_->StageWire().ConfirmCloseSurface(ws_, pane, id);
  ui::shell::AnswerConfirm(s, -2);  // dismissed: like Cancel
  EXPECT_NE(PaneOf(id), "");

  app_->StageWire().ConfirmCloseSurface(ws_, pane, id);
  // Index 1 is "Close": the tab leaves its pane and the session is gone from the manager.
  ui::shell::AnswerConfirm(s, 1);
  EXPECT_EQ(PaneOf(id), "");
  EXPECT_FALSE(app_->Terminals().Get(id));
}

}  // namespace
}  // namespace kolu::app
