// The workbench drawn headless through the toolkit's automation registry.
#include "ui/shell/workbench.h"

#include <gtest/gtest.h>

#include "model/testing/builders.h"

#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"
#include "ui/shell/strings.h"
#include "ui/shell/titlebar_popovers.h"

#include <cmath>

namespace kolu::ui::shell {
namespace {

using kit::testing::Down;
using kit::testing::KeyDown;
using kit::testing::MoveTo;
using kit::testing::Up;

// Each test starts from a fresh State, empty Callbacks, a 1440×900 window and a fixed wall clock,
// and reads results back from the toolkit's automation registry by element key.
class WorkbenchTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // Shell texts are registered and the locale is pinned to English, so label assertions such as
    // "Source Control" or "Update 2.1.0" match.
    RegisterShellTexts();
    i18n::SetLocale("en");
    size_ = {1440, 900};
    state_ = NewState();
  }

  // Runs one toolkit frame that renders the workbench with the current width, wall time and
  // callbacks, and feeds it the given input events. The returned output carries fields such as
  // next_redraw.
  kit::FrameOutput Draw(std::vector<kit::InputEvent> events = {}) {
    return Frame(
        [&] {
          shell::Frame f;
          f.ui = ui_.get();
          f.width = size_.x;
          // Frame time comes from wall_, not the clock, so a test moves time forward by adding to
          // wall_, as the toast test does with 3600 ms.
          f.now = wall_;
          Render(&f, state_.get(), callbacks_);
        },
        std::move(events));
  }

  // Moves, presses and releases at the centre of the rectangle recorded in the last frame, all in
  // one frame, so the element must already have been drawn.
  void Click(std::string_view key) {
    kit::Vec2 c = CenterOf(key);
    Draw({MoveTo(c.x, c.y), Down(c.x, c.y), Up(c.x, c.y)});
  }

  // The label of the fallback card drawn inside an area, or "" when there is none.
  std::string FallbackIn(std::string_view area) {
    kit::Rect a = RectOf(area);
    for (const auto& e : ui_->Automation()) {
      if (e.role != "fallback") continue;
      // A card counts as inside when its rectangle lies within the area's, with half a pixel of
      // slack on the right and bottom edges for float rounding.
      if (e.rect.x >= a.x && e.rect.Right() <= a.Right() + 0.5f && e.rect.y >= a.y &&
          e.rect.Bottom() <= a.Bottom() + 0.5f) {
        // The first match in registry order wins.
        return e.label;
      }
    }
    return "";
  }

  std::unique_ptr<State> state_;
  Callbacks callbacks_;
  WallClock::time_point wall_ = WallClock::now();
};

// The four side areas take 48 + 272 + 368 + 380 = 1068 of 1440 px. The centre gets the rest, which
// the test bounds below by 300 and places between the detail pane and the chat.
TEST_F(WorkbenchTest, AreasTakeTheirWidths) {
  state_->AgentChatVisible = true;
  SelectActivity(*state_, "files");
  Draw();
  Draw();
  EXPECT_FLOAT_EQ(RectOf(kKeyRail).w, 48);
  EXPECT_FLOAT_EQ(RectOf(kKeySidebar).w, 272);
  EXPECT_FLOAT_EQ(RectOf(kKeyDetail).w, 368);
  EXPECT_FLOAT_EQ(RectOf(kKeyAgent).w, 380);
  EXPECT_FLOAT_EQ(RectOf(kKeyTitlebar).w, 1440);
  EXPECT_FLOAT_EQ(RectOf(kKeyTitlebar).h, 39);  // the 38 px bar and its rule
  EXPECT_FLOAT_EQ(RectOf(kKeyStatusStrip).h, 23);
  // The strip sits flush with the 900 px bottom of the window.
  EXPECT_FLOAT_EQ(RectOf(kKeyStatusStrip).Bottom(), 900);
  kit::Rect center = RectOf(kKeyCenter);
  EXPECT_GT(center.w, 300);
  EXPECT_LT(RectOf(kKeyDetail).Right(), center.x + 0.5f);
  EXPECT_LT(center.Right(), RectOf(kKeyAgent).x + 0.5f);
}

// At 1000 px the detail pane narrows from 368 to 220 and the chat from 380 to 300, and both widths
// are written back into the state. The sidebar keeps its 272.
TEST_F(WorkbenchTest, NarrowWindowShrinksDetailThenChat) {
  size_ = {1000, 700};
  state_->AgentChatVisible = true;
  SelectActivity(*state_, "files");
  Draw();
  Draw();
  EXPECT_FLOAT_EQ(state_->DetailWidth, 220);
  EXPECT_FLOAT_EQ(state_->AgentChatWidth, 300);
  EXPECT_FLOAT_EQ(RectOf(kKeyDetail).w, 220);
  EXPECT_FLOAT_EQ(RectOf(kKeySidebar).w, 272);
}

// Each case rebuilds the state, applies its setup and checks which side areas exist. The centre,
// title bar and status strip must exist in every case.
TEST_F(WorkbenchTest, HiddenPanelsAreNotBuilt) {
  struct Case {
    const char* name;
    std::function<void(State&)> setup;
    bool rail, sidebar, detail, agent;
  };
  const Case cases[] = {
      {"detail without sidebar",
       [](State& s) {
         SelectActivity(s, "files");
         s.SidebarVisible = false;
       },
       true, false, true, false},
      {"documents never uses the detail pane",
       [](State& s) {
         s.DetailVisible = true;
         s.Selection = "documents";
       },
       true, true, false, false},
      {"zen keeps only the centre",
       [](State& s) {
         s.AgentChatVisible = true;
         SelectActivity(s, "files");
         EnterZen(&s);
       },
       false, false, false, false},
  };
  for (const Case& c : cases) {
    // A fresh state per case keeps one case's visibility flags out of the next.
    state_ = NewState();
    c.setup(*state_);
    Draw();
    EXPECT_EQ(Has(kKeyRail), c.rail) << c.name;
    EXPECT_EQ(Has(kKeySidebar), c.sidebar) << c.name;
    EXPECT_EQ(Has(kKeyDetail), c.detail) << c.name;
    EXPECT_EQ(Has(kKeyAgent), c.agent) << c.name;
    EXPECT_TRUE(Has(kKeyCenter)) << c.name;
    EXPECT_TRUE(Has(kKeyTitlebar)) << c.name;
    EXPECT_TRUE(Has(kKeyStatusStrip)) << c.name;
  }
}

// Every hook absent: the frame still draws, render areas show their fallback cards, and the
// controls change only the shell's own view state.
TEST_F(WorkbenchTest, AbsentCallbacksDrawFallbackCards) {
  state_->AgentChatVisible = true;
  SelectActivity(*state_, "sourceControl");
  // Builds one workspace whose root split is a single leaf pane holding one terminal surface, so
  // the centre has content to draw with no render hook.
  model::Workspace ws;
  ws.ID = "w1";
  ws.Title = "proj";
  ws.RootPath = "/home/u/src/proj";
  model::SplitNode leaf;
  leaf.ID = "n";
  model::Pane pane;
  pane.ID = "p1";
  model::Surface surf;
  surf.ID = "s1";
  surf.Kind = "terminal";
  surf.Title = "bash";
  pane.Surfaces.push_back(surf);
  pane.ActiveSurfaceID = "s1";
  leaf.Pane = pane;
  ws.RootSplit = model::DeepPtr<model::SplitNode>(leaf);
  state_->Workspaces = {ws};
  state_->ActiveWorkspaceID = "w1";
  Draw();
  Draw();
  EXPECT_EQ(FallbackIn(kKeyDetail), "Source Control");
  EXPECT_EQ(FallbackIn(kKeyAgent), "Agent Chat");
  EXPECT_EQ(FallbackIn(kKeyCenter), "bash");  // the surface's title, its kind below

  // With the "documents" selection the centre shows the document centre's card instead of the
  // surface.
  state_->Selection = "documents";
  Draw();
  EXPECT_EQ(FallbackIn(kKeyCenter), "Document Center");

  // Settings opens from the rail and closes on Escape with no callback set.
  Click("rail-settings");
  Draw();
  EXPECT_TRUE(state_->SettingsOpen);
  EXPECT_TRUE(Has("settings-overlay"));
  Draw({KeyDown(kit::Key::kEscape)});
  EXPECT_FALSE(state_->SettingsOpen);

  state_->Selection = "tabs";
  // The custom-controls flag is set before each draw, so the window controls appear for every
  // click. The assertion after the loop checks the tab click, which focuses pane p1 in the shell's
  // own state.
  for (const char* key : {"win-min", "win-max", "tb-folder", "tab-p1-s1"}) {
    state_->CustomWindowControls = true;
    Draw();
    Click(key);
  }
  EXPECT_EQ(state_->Workspaces[0].FocusedPaneID, "p1");
}

// The dashboard appears both with no active ID and with an ID that names no workspace in the list.
TEST_F(WorkbenchTest, NoActiveWorkspaceShowsTheDashboard) {
  Draw();
  EXPECT_TRUE(Has("dashboard"));
  state_->ActiveWorkspaceID = "gone";
  Draw();
  EXPECT_TRUE(Has("dashboard"));
}

// With no detail hook, the detail card is titled with the selected activity's English name.
TEST_F(WorkbenchTest, DetailFallbackTitleFollowsTheSelection) {
  const std::pair<const char*, const char*> cases[] = {
      {"files", "Explorer"},       {"backup", "Quick Backup"},
      {"remote", "Remote SSH"},    {"appConnections", "Connect Apps & MCP"},
      {"runDebug", "Run & Debug"}, {"workConsole", "Work Console"},
  };
  for (const auto& [sel, title] : cases) {
    state_->DetailVisible = true;
    state_->Selection = sel;
    Draw();
    EXPECT_EQ(FallbackIn(kKeyDetail), title) << sel;
  }
}

// The hook is called once in the frame with the current selection and replaces the fallback card.
TEST_F(WorkbenchTest, RenderHooksDrawInsteadOfFallbacks) {
  int detail_calls = 0;
  std::string selection;
  callbacks_.RenderDetailPane = [&](shell::Frame&, const std::string& sel, const theme::Resolved&) {
    ++detail_calls;
    selection = sel;
  };
  SelectActivity(*state_, "plugins");
  Draw();
  EXPECT_EQ(detail_calls, 1);
  EXPECT_EQ(selection, "plugins");
  EXPECT_EQ(FallbackIn(kKeyDetail), "");
}

// Dragging the divider 50 px to the right takes the sidebar from 272 to 322, both in the state and
// in the next layout.
TEST_F(WorkbenchTest, SidebarDividerDragWritesTheWidth) {
  Draw();
  kit::Vec2 d = CenterOf("split-sidebar-divider");
  Draw({MoveTo(d.x, d.y), Down(d.x, d.y)});
  Draw({MoveTo(d.x + 50, d.y)});
  Draw({Up(d.x + 50, d.y)});
  EXPECT_FLOAT_EQ(state_->SidebarWidth, 322);
  Draw();
  EXPECT_FLOAT_EQ(RectOf(kKeySidebar).w, 322);
  // Dragged past the maximum, the solver holds it at 420.
  d = CenterOf("split-sidebar-divider");
  Draw({MoveTo(d.x, d.y), Down(d.x, d.y)});
  // A 400 px drag would give 722, but the stored width ends at the 420 maximum.
  Draw({MoveTo(d.x + 400, d.y), Up(d.x + 400, d.y)});
  Draw();
  EXPECT_FLOAT_EQ(state_->SidebarWidth, 420);
}

// From 400, a 100 px drag to the right leaves 300, and two further frames keep it there rather
// than restoring 400.
TEST_F(WorkbenchTest, AgentDividerDragKeepsTheNewWidth) {
  state_->AgentChatVisible = true;
  state_->AgentChatWidth = 400;
  Draw();
  Draw();
  kit::Vec2 d = CenterOf("split-agent-divider");
  Draw({MoveTo(d.x, d.y), Down(d.x, d.y)});
  Draw({MoveTo(d.x + 100, d.y), Up(d.x + 100, d.y)});
  Draw();
  EXPECT_FLOAT_EQ(state_->AgentChatWidth, 300);
  Draw();
  Draw();
  EXPECT_FLOAT_EQ(state_->AgentChatWidth, 300);
  // Further right would leave less than 300: the chat snaps back to 300.
  d = CenterOf("split-agent-divider");
  Draw({MoveTo(d.x, d.y), Down(d.x, d.y)});
  Draw({MoveTo(d.x + 150, d.y), Up(d.x + 150, d.y)});
  Draw();
  Draw();
  EXPECT_FLOAT_EQ(state_->AgentChatWidth, 300);
}

// Zen mode, entered from the status strip, hides the rail, sidebar, detail and chat, so the centre
// spans all 1440 px. The exit pill brings all four back.
TEST_F(WorkbenchTest, ZenPillSitsInTheTitleBarAndRestoresThePanels) {
  state_->AgentChatVisible = true;
  SelectActivity(*state_, "files");
  Draw();
  Click("st-zen");
  Draw();
  ASSERT_TRUE(state_->ZenMode);
  kit::Rect pill = RectOf("zen-exit-pill");
  EXPECT_FLOAT_EQ(pill.h, 26);
  EXPECT_GT(pill.x, 1440 / 2) << "at the right";
  // In the title bar, clear of the centre where the top right pane keeps its tab buttons.
  EXPECT_LE(pill.Bottom(), RectOf(kKeyCenter).y);
  EXPECT_LE(pill.Right(), RectOf("tb-chat").x) << "beside the title bar's buttons, not over them";
  EXPECT_GE(pill.y, 0);
  EXPECT_FLOAT_EQ(RectOf(kKeyCenter).w, 1440);
  Click("zen-exit-pill");
  Draw();
  EXPECT_FALSE(state_->ZenMode);
  EXPECT_TRUE(Has(kKeyRail));
  EXPECT_TRUE(Has(kKeySidebar));
  EXPECT_TRUE(Has(kKeyDetail));
  EXPECT_TRUE(Has(kKeyAgent));
}

// st-sidebar undoes what tb-sidebar did, and st-activity removes the rail.
TEST_F(WorkbenchTest, ToggleButtonsFlipTheirPanels) {
  Draw();
  Click("tb-chat");
  Draw();
  EXPECT_TRUE(Has(kKeyAgent));
  Click("tb-sidebar");
  Draw();
  EXPECT_FALSE(Has(kKeySidebar));
  Click("st-sidebar");
  Draw();
  EXPECT_TRUE(Has(kKeySidebar));
  Click("st-activity");
  Draw();
  EXPECT_FALSE(Has(kKeyRail));
}

// The toasts get IDs toast-1 to toast-3 in push order. The two action toasts last 10 s, while the
// plain one is gone after 3.6 s.
TEST_F(WorkbenchTest, ToastsShowExpireAndRunTheirAction) {
  int ran = 0;
  PushActionToast(state_.get(), "success", "Saved", "all files", "Undo", std::chrono::seconds(10), [&] { ++ran; });
  PushActionToast(state_.get(), "info", "No action", "", "Undo", std::chrono::seconds(10), nullptr);
  PushToast(state_.get(), "warning", "Short", "");
  kit::FrameOutput out = Draw();
  ASSERT_TRUE(Has("toast-toast-1"));
  EXPECT_TRUE(Has("toast-act-toast-1"));
  EXPECT_FALSE(Has("toast-act-toast-2"));    // a label without an action shows no button
  ASSERT_TRUE(out.next_redraw.has_value());  // expiry shows without input
  kit::Rect col = RectOf("toast-toast-1");
  // 1424 = 1440 − 16: the column keeps a 16 px gap from the right edge.
  EXPECT_FLOAT_EQ(col.Right(), 1440 - 16);
  EXPECT_FLOAT_EQ(col.w, 300);

  wall_ += std::chrono::milliseconds(3600);
  Draw();
  EXPECT_FALSE(Has("toast-toast-3"));
  EXPECT_TRUE(Has("toast-toast-1"));

  // The action runs during the click's own frame, and the toast is gone from the next frame.
  Click("toast-act-toast-1");
  EXPECT_EQ(ran, 1);
  Draw();
  EXPECT_FALSE(Has("toast-toast-1"));
  // Once the last toast is closed, the toasts container is not built at all.
  Click("toast-x-toast-2");
  Draw();
  EXPECT_FALSE(Has("toast-toast-2"));
  EXPECT_FALSE(Has("toasts"));
}

// The callback receives the clicked button's index, 2 for "Save". Escape reports −2 instead.
TEST_F(WorkbenchTest, ConfirmReportsTheButtonAndEscapeCancels) {
  std::vector<int> answers;
  ShowConfirm(*state_, "Save changes?", "They will be lost.", {"Don't Save", "Cancel", "Save"},
              [&](int v) { answers.push_back(v); });
  Draw();
  Click("confirm-btn-2");
  EXPECT_EQ(answers, std::vector<int>{2});
  EXPECT_FALSE(state_->Confirm.Open);
  Draw();
  EXPECT_FALSE(Has("confirm-dialog"));

  ShowConfirm(*state_, "Close?", "", {"Close"}, [&](int v) { answers.push_back(v); });
  Draw();
  Draw({KeyDown(kit::Key::kEscape)});
  EXPECT_EQ(answers, (std::vector<int>{2, -2}));
  EXPECT_FALSE(state_->Confirm.Open);
}

// Notes 0 to 2 are unread, so the badge counts 3. The popover lists IDs 0 to 7 and leaves out 8
// and 9.
TEST_F(WorkbenchTest, BellBadgeAndPopoverListTheNewestEight) {
  for (int i = 0; i < 10; ++i) {
    model::Notification n;
    n.ID = std::to_string(i);
    n.Title = "note " + std::to_string(i);
    n.Read = i >= 3;
    state_->Notifications.push_back(n);
  }
  Draw();
  ASSERT_TRUE(Has("tb-bell-badge"));
  EXPECT_EQ(BellUnreadCount(*state_), 3);
  Click("tb-bell");
  Draw();
  ASSERT_TRUE(state_->NotifyPopoverOpen);
  EXPECT_TRUE(Has("bell-note-7"));
  EXPECT_FALSE(Has("bell-note-8"));

  // Mark All Read clears the badge at once and leaves the popover open.
  Click("bell-pop-mark");
  Draw();
  EXPECT_FALSE(Has("tb-bell-badge"));
  EXPECT_TRUE(state_->NotifyPopoverOpen);

  // Opening the inbox closes the popover and switches the selection to the notifications view.
  Click("bell-pop-inbox");
  Draw();
  EXPECT_FALSE(state_->NotifyPopoverOpen);
  EXPECT_EQ(state_->Selection, "notifications");
  EXPECT_TRUE(Has("notifications"));

  // A status count of 150 drives BellUnreadCount past 99, which BadgeText shows as "99+".
  state_->Status.UnreadNotifyCount = 150;
  EXPECT_EQ(theme::BadgeText(BellUnreadCount(*state_)), "99+");
}

// At 1099 px the compact bar drops the bell and chat buttons and offers the bell in the tb-plus
// menu. At 1100 the full bar and the plain creation menu return.
TEST_F(WorkbenchTest, CompactBarMovesBellAndChatIntoTheCreationMenu) {
  size_ = {1099, 800};
  Draw();
  EXPECT_FALSE(Has("tb-bell"));
  EXPECT_FALSE(Has("tb-chat"));
  Click("tb-plus");
  Draw();
  EXPECT_TRUE(Has("menu-bell"));
  Click("menu-bell");
  EXPECT_EQ(state_->Selection, "notifications");

  size_ = {1100, 800};
  Draw();
  EXPECT_TRUE(Has("tb-bell"));
  Click("tb-plus");
  Draw();
  EXPECT_TRUE(Has("menu-new"));
  EXPECT_FALSE(Has("menu-bell"));
}

// The percent rounds half up and clamps to 0–100, with NaN as 0. The version is trimmed, and a
// blank one gives no text. Phase names match case-sensitively, Checking shows nothing, and of
// these cases only ReadyToRestart sets ready.
TEST(UpdatePillTest, TextFollowsThePhase) {
  RegisterShellTexts();
  i18n::SetLocale("en");
  struct Case {
    const char* phase;
    const char* version;
    double pct;
    const char* want;
    bool ready;
  };
  const Case cases[] = {
      {"Downloading", "", 42.5, "Updating 43%", false},
      {"Downloading", "", 42.49, "Updating 42%", false},
      {"Downloading", "", 100.2, "Updating 100%", false},
      {"Downloading", "", -3, "Updating 0%", false},
      {"Downloading", "", std::nan(""), "Updating 0%", false},
      {"Available", "   ", 0, "", false},
      {"Available", " 2.1.0 ", 0, "Update 2.1.0", false},
      {"available", "2.1.0", 0, "", false},
      {"Checking", "2.1.0", 0, "", false},
      {"ReadyToRestart", "2.1.0", 0, "Update 2.1.0 · Restart", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + c.want);
    State s;
    s.UpdatePhase = c.phase;
    s.UpdateTargetVersion = c.version;
    s.UpdateDownloadPercent = c.pct;
    UpdatePill p = UpdatePillFor(s);
    EXPECT_EQ(p.text, c.want);
    EXPECT_EQ(p.ready, c.ready);
  }
}

// Ten recent projects show as entries 0 to 7, and while any exist the workspaces are not listed.
// Entry 3 has an empty name, so its label falls back to its path.
TEST_F(WorkbenchTest, DashboardListsRecentProjectsElseWorkspaces) {
  state_->Selection = "dashboard";
  for (int i = 0; i < 10; ++i)
    state_->RecentProjects.push_back({i == 3 ? "" : "proj" + std::to_string(i), "/p/" + std::to_string(i), {}});
  for (const char* id : {"w1", "w2", "w3"}) state_->Workspaces.push_back(model::testing::NamedWorkspace(id, id));
  std::vector<std::string> opened, selected;
  callbacks_.OnOpenFile = [&](const std::string& p) { opened.push_back(p); };
  callbacks_.OnSelectWorkspace = [&](const std::string& id) { selected.push_back(id); };
  Draw();
  EXPECT_TRUE(Has("dash-recent-7"));
  EXPECT_FALSE(Has("dash-recent-8"));
  EXPECT_FALSE(Has("dash-w1"));
  EXPECT_EQ(ui_->FindAutomation("dash-recent-3")->label, "/p/3");
  Click("dash-recent-3");
  EXPECT_EQ(opened, std::vector<std::string>{"/p/3"});

  // With no recent projects the workspaces are listed. The terminal shortcut selects the first
  // workspace through OnSelectWorkspace and switches to the tabs view.
  state_->RecentProjects.clear();
  Draw();
  EXPECT_TRUE(Has("dash-w3"));
  ASSERT_TRUE(Has("dash-terminal"));
  Click("dash-terminal");
  EXPECT_EQ(state_->Selection, "tabs");
  EXPECT_EQ(selected, std::vector<std::string>{"w1"});

  // With no workspaces the terminal shortcut gives way to dash-new.
  state_->Selection = "dashboard";
  state_->Workspaces.clear();
  Draw();
  EXPECT_FALSE(Has("dash-terminal"));
  EXPECT_TRUE(Has("dash-new"));
}

// An empty frame sets the baseline element count. Rendering with a null state or a null frame must
// add nothing to it.
TEST_F(WorkbenchTest, NothingWithoutState) {
  Frame([] {});
  size_t empty = ui_->ElementCount();
  Frame([&] {
    shell::Frame f;
    f.ui = ui_.get();
    Render(&f, nullptr, callbacks_);
    Render(nullptr, state_.get(), callbacks_);
  });
  EXPECT_EQ(ui_->ElementCount(), empty);
}

}  // namespace
}  // namespace kolu::ui::shell
