// The split stage and the pane tab strip drawn headless through the toolkit's automation registry.
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"
#include "ui/shell/areas.h"
#include "ui/shell/stage.h"
#include "ui/shell/strings.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::testing::Down;
using kit::testing::KeyDown;
using kit::testing::MoveTo;
using kit::testing::TextIn;
using kit::testing::Up;

// Builds a terminal tab whose title is "T-" plus its ID. The overflow test looks for titles such
// as "T-h" in the mark's label.
model::Surface Tab(std::string id, bool pinned = false) {
  model::Surface s;
  s.ID = id;
  s.Kind = std::string(model::kSurfaceTerminal);
  s.Title = "T-" + id;
  s.Pinned = pinned;
  return s;
}

// Wraps one pane in a leaf node with the ID "leaf-" plus the pane ID. The first tab becomes the
// active one, and an empty tab list leaves ActiveSurfaceID empty.
model::DeepPtr<model::SplitNode> Leaf(std::string pane_id, std::vector<model::Surface> tabs) {
  model::SplitNode n;
  n.ID = "leaf-" + pane_id;
  model::Pane p;
  p.ID = std::move(pane_id);
  p.Surfaces = std::move(tabs);
  if (!p.Surfaces.empty()) p.ActiveSurfaceID = p.Surfaces.front().ID;
  n.Pane = std::move(p);
  return model::DeepPtr<model::SplitNode>(std::move(n));
}

// Stores the ratio exactly as given, with no clamping, so the ratio test can feed the stage values
// outside the drawable range.
model::DeepPtr<model::SplitNode> Split(std::string id, std::string axis, float ratio,
                                       model::DeepPtr<model::SplitNode> a, model::DeepPtr<model::SplitNode> b) {
  model::SplitNode n;
  n.ID = std::move(id);
  n.Axis = std::move(axis);
  n.Ratio = ratio;
  n.First = std::move(a);
  n.Second = std::move(b);
  return model::DeepPtr<model::SplitNode>(std::move(n));
}

// Registers the shell texts and the English locale so label checks such as "Unpin Tab" match. Each
// test starts from one workspace "W" with no root split, which draws as an empty pane until a test
// sets RootSplit.
class StageTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    RegisterShellTexts();
    i18n::SetLocale("en");
    state_ = NewState();
    Ensure(*state_);
    model::Workspace ws;
    ws.ID = "W";
    state_->Workspaces.push_back(std::move(ws));
  }

  model::Workspace& Ws() { return state_->Workspaces.front(); }

  // Draws one frame of the split stage inside an 800 by 600 box, delivering the given input events
  // during that frame.
  void Draw(std::vector<kit::InputEvent> events = {}) {
    theme::Resolved r = ColorsOf(*state_);
    Frame(
        [&] {
          ui_->Box(kit::Style{}.Size(800, 600), [&] {
            shell::Frame f;
            f.ui = ui_.get();
            f.width = 800;
            RenderSplitStage(f, *state_, Ws(), cb_, r);
          });
        },
        std::move(events));
  }

  // Presses and releases at the key's centre in one frame, then draws a frame with no events so
  // that changes made by the click appear in the automation registry.
  void Click(std::string_view key, kit::MouseButton button = kit::MouseButton::kLeft, int clicks = 1) {
    kit::Vec2 c = CenterOf(key);
    Draw({MoveTo(c.x, c.y), Down(c.x, c.y, clicks, button), Up(c.x, c.y, button)});
    Draw();
  }

  // A key is present only if the frame just drawn registered it. Enabled also answers false for a
  // missing key.
  bool Has(std::string_view key) { return ui_->FindAutomation(key) != nullptr; }
  bool Enabled(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr && e->enabled;
  }

  std::unique_ptr<State> state_;
  Callbacks cb_;
};

TEST_F(StageTest, FocusBarOnlyAboveTheFocusedOfSeveralPanesAndNeverWhileZoomed) {
  Ws().RootSplit = Leaf("P1", {Tab("a")});
  Ws().FocusedPaneID = "P1";
  Draw();
  Draw();
  EXPECT_FALSE(Has("pane-focus-P1")) << "one pane: no bar";

  // Two panes side by side with P2 focused: only P2 gets the 2-high bar, and it sits above P2's
  // tab strip.
  Ws().RootSplit = Split("s", "horizontal", 0.5f, Leaf("P1", {Tab("a")}), Leaf("P2", {Tab("b")}));
  Ws().FocusedPaneID = "P2";
  Draw();
  Draw();
  EXPECT_FALSE(Has("pane-focus-P1"));
  ASSERT_TRUE(Has("pane-focus-P2"));
  EXPECT_EQ(RectOf("pane-focus-P2").h, 2);
  EXPECT_LT(RectOf("pane-focus-P2").y, RectOf("pane-tabs-P2").y);

  // Zoomed: that pane alone, no bar, and the badge gives the whole tree back.
  std::vector<std::string> toggled;
  // The callback only records the request. The test expects the shell's own copy to clear
  // ZoomedPaneID, because nothing here writes to it.
  cb_.OnToggleZoomPane = [&](const std::string& w, const std::string& p) { toggled.push_back(w + "/" + p); };
  Ws().ZoomedPaneID = "P2";
  Draw();
  Draw();
  EXPECT_FALSE(Has("pane-P1"));
  EXPECT_FALSE(Has("pane-focus-P2"));
  EXPECT_EQ(RectOf("pane-P2").w, 800);
  Click("pane-zoomed-badge-P2");
  EXPECT_EQ(toggled, (std::vector<std::string>{"W/P2"}));
  EXPECT_TRUE(Ws().ZoomedPaneID.empty());
  EXPECT_TRUE(Has("pane-P1"));

  // A zoom naming no pane of the tree is ignored.
  Ws().ZoomedPaneID = "gone";
  Draw();
  Draw();
  EXPECT_TRUE(Has("pane-P1") && Has("pane-P2"));
}

// A ratio of 0.3 lies inside the accepted range and draws P1 at 30% of 800, which is 240. The
// values 0.95, 0.0 and NaN all fall back to an even split. The 0.02 tolerance leaves room for the
// divider.
TEST_F(StageTest, ModelRatiosOutsideTheRangeDrawEven) {
  struct Case {
    float ratio;
    float share;
  };
  for (const Case& c : {Case{0.3f, 0.3f}, Case{0.95f, 0.5f}, Case{0.0f, 0.5f}, Case{NAN, 0.5f}}) {
    // A fresh state for each case keeps split memory keyed by "s" from carrying over into the next
    // case.
    state_ = NewState();
    Ensure(*state_);
    model::Workspace w;
    w.ID = "W";
    w.RootSplit = Split("s", "horizontal", c.ratio, Leaf("P1", {Tab("a")}), Leaf("P2", {Tab("b")}));
    state_->Workspaces.push_back(std::move(w));
    Draw();
    Draw();
    EXPECT_NEAR(RectOf("pane-P1").w / 800, c.share, 0.02) << c.ratio;
  }
}

// The "vertical" axis stacks the panes, so at 0.5 the top pane P1 is about 300 of the 600 pixels.
TEST_F(StageTest, StackedDividerDragsAndReportsTheNewRatioOnce) {
  Ws().RootSplit = Split("s", "vertical", 0.5f, Leaf("P1", {Tab("a")}), Leaf("P2", {Tab("b")}));
  std::vector<float> reported;
  cb_.OnSplitRatioChanged = [&](const std::string& w, const std::string& id, float ratio) {
    EXPECT_EQ(w, "W");
    EXPECT_EQ(id, "s");
    reported.push_back(ratio);
    Ws().RootSplit->Ratio = ratio;  // as the application's next projection would
  };
  Draw();
  Draw();
  // The first frames only record the ratio they see, so nothing is reported before the drag.
  EXPECT_TRUE(reported.empty()) << "the first sighting only records";
  kit::Rect top = RectOf("pane-P1");
  EXPECT_NEAR(top.h, 300, 4);
  EXPECT_LT(top.y + top.h, RectOf("pane-P2").y + 1) << "first on top";
  kit::Vec2 d = CenterOf("split-s-divider");
  // Dragging the divider 60 pixels down on a 600-high stage gives 0.5 + 60/600 = 0.6. P1 then
  // grows to 360.
  Draw({MoveTo(d.x, d.y), Down(d.x, d.y)});
  Draw({MoveTo(d.x, d.y + 60)});
  Draw({Up(d.x, d.y + 60)});
  Draw();
  // After the report, the recorded value equals the new ratio, so the later frames find no
  // difference and the callback fires exactly once.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NEAR(reported[0], 0.6f, 0.01f);
  EXPECT_NEAR(RectOf("pane-P1").h, 360, 4);
}

// With no root split, the empty pane has an empty ID. Its keys end in "W-", and the callback
// receives "W" with an empty pane ID.
TEST_F(StageTest, EmptyPanesOfferTheirActions) {
  std::vector<std::string> asked;
  cb_.OnNewTerminalTab = [&](const std::string& w, const std::string& p) { asked.push_back("tab " + w + "/" + p); };
  Draw();
  Draw();
  Click("empty-term-W-");
  EXPECT_EQ(asked, (std::vector<std::string>{"tab W/"}));
  // Without a file dialog, Open File shows the explorer.
  Click("empty-file-W-");
  EXPECT_TRUE(state_->DetailVisible);
  EXPECT_EQ(state_->Selection, model::kSidebarFiles);
}

// Clamping sends index 7 to the end and -3 to the front. Moving B to its own place, or naming the
// unknown tab X, leaves the order unchanged. The active tab stays B in every case.
TEST(ReorderSurfaceInState, MovesWithinTheShellsCopy) {
  struct Case {
    std::string tab;
    int to;
    std::vector<std::string> want;
  };
  // Each case starts from A, B, C with B active.
  const Case table[] = {
      {"A", 2, {"B", "C", "A"}},  {"C", 0, {"C", "A", "B"}}, {"B", 7, {"A", "C", "B"}},
      {"B", -3, {"B", "A", "C"}}, {"B", 1, {"A", "B", "C"}}, {"X", 0, {"A", "B", "C"}},
  };
  for (const auto& c : table) {
    // Each case builds its own State, so the moves never build on one another.
    State s;
    model::Workspace w;
    w.ID = "W";
    w.RootSplit = Leaf("P", {Tab("A"), Tab("B"), Tab("C")});
    w.RootSplit->Pane->ActiveSurfaceID = "B";
    s.Workspaces.push_back(std::move(w));
    ReorderSurfaceInState(&s, "W", "P", c.tab, c.to);
    std::vector<std::string> got;
    for (const auto& t : s.Workspaces[0].RootSplit->Pane->Surfaces) got.push_back(t.ID);
    EXPECT_EQ(got, c.want) << c.tab << " to " << c.to;
    EXPECT_EQ(s.Workspaces[0].RootSplit->Pane->ActiveSurfaceID, "B");
  }
}

TEST_F(StageTest, TabsSelectCloseAndProtectPinnedOnes) {
  Ws().RootSplit = Leaf("P", {Tab("a"), Tab("b", true)});
  std::vector<std::string> closed, selected;
  cb_.OnCloseSurface = [&](const std::string&, const std::string&, const std::string& s) { closed.push_back(s); };
  cb_.OnSelectSurface = [&](const std::string&, const std::string&, const std::string& s) { selected.push_back(s); };
  // An attention entry keyed by surface ID is what draws the tab's dot. Selecting b must remove
  // both the entry and the dot.
  state_->SurfaceAttention["b"] = "bell";
  Draw();
  Draw();
  EXPECT_TRUE(Has("tab-x-P-a"));
  EXPECT_FALSE(Has("tab-x-P-b")) << "a pinned tab has no close button";
  EXPECT_TRUE(Has("tab-dot-P-b"));
  // Selecting updates the shell's copy of the active tab as well as calling OnSelectSurface.
  Click("tab-P-b");
  EXPECT_EQ(selected, (std::vector<std::string>{"b"}));
  EXPECT_EQ(Ws().RootSplit->Pane->ActiveSurfaceID, "b");
  EXPECT_FALSE(state_->SurfaceAttention.contains("b"));
  EXPECT_FALSE(Has("tab-dot-P-b"));
  Click("tab-x-P-a");
  EXPECT_EQ(closed, (std::vector<std::string>{"a"}));

  // The pinned tab's menu: Close disabled, Unpin offered.
  Click("tab-P-b", kit::MouseButton::kRight);
  ASSERT_TRUE(Has("tab-menu-close-P-b"));
  EXPECT_FALSE(Enabled("tab-menu-close-P-b"));
  EXPECT_EQ(ui_->FindAutomation("tab-menu-pin-P-b")->label, "Unpin Tab");
}

TEST_F(StageTest, TabMenuEntriesFollowThePositionAndMoveWithoutACallback) {
  Ws().RootSplit = Leaf("P", {Tab("a")});
  Draw();
  Draw();
  Click("tab-P-a", kit::MouseButton::kRight);
  // With a single tab, the test expects every position-dependent entry in this list to be
  // disabled.
  for (const char* off : {"close-left", "move-left", "move-right", "split-with", "move-next", "copy-path"}) {
    EXPECT_FALSE(Enabled(std::string("tab-menu-") + off + "-P-a")) << off;
  }
  EXPECT_TRUE(Enabled("tab-menu-close-right-P-a"));

  Ws().RootSplit = Leaf("P", {Tab("a"), Tab("b"), Tab("c")});
  // Clears the menu left open by the previous right-click before the three-tab layout is drawn.
  state_->TabMenuOpen = false;
  Draw();
  Draw();
  Click("tab-P-c", kit::MouseButton::kRight);
  EXPECT_FALSE(Enabled("tab-menu-move-right-P-c"));
  EXPECT_TRUE(Enabled("tab-menu-close-right-P-c"));
  // No reorder callback is set. Moving c left still turns a, b, c into a, c, b on the shell's copy
  // and closes the menu.
  Click("tab-menu-move-left-P-c");
  std::vector<std::string> order;
  for (const auto& t : Ws().RootSplit->Pane->Surfaces) order.push_back(t.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_FALSE(state_->TabMenuOpen);
}

TEST_F(StageTest, PaneActionsMenuAndButtonsSplit) {
  Ws().RootSplit = Leaf("P", {Tab("a")});
  std::vector<std::string> splits;
  cb_.OnSplitPane = [&](const std::string& w, const std::string& p, const std::string& axis) {
    splits.push_back(w + "/" + p + "/" + axis);
  };
  Draw();
  Draw();
  // The vertical button is clicked first, so the recorded order is vertical, then horizontal.
  Click("pane-split-v-P");
  Click("pane-more-P", kit::MouseButton::kRight);
  ASSERT_TRUE(Has("pane-menu-split-h-P"));
  EXPECT_EQ(ui_->FindAutomation("pane-menu-zoom-P")->label, "Toggle Zoom");
  Click("pane-menu-split-h-P");
  EXPECT_EQ(splits, (std::vector<std::string>{"W/P/vertical", "W/P/horizontal"}));
  EXPECT_FALSE(Has("pane-menu-split-h-P")) << "choosing closes the menu";
}

// A pane a fifth of the stage wide still shows its tab: the split and browser buttons give way
// (the pane's menu keeps them).
TEST_F(StageTest, ANarrowPaneKeepsItsTabsInView) {
  // At 0.8 the right-hand pane Q gets about 20% of 800, roughly 160 pixels. That is too narrow for
  // the split and browser buttons.
  Ws().RootSplit =
      Split("S", std::string(model::kAxisHorizontal), 0.8f, Leaf("P", {Tab("a")}), Leaf("Q", {Tab("b"), Tab("c")}));
  for (int i = 0; i < 3; ++i) Draw();
  ASSERT_LT(RectOf("pane-tabs-Q").w, 320);
  EXPECT_FALSE(Has("pane-split-h-Q"));
  EXPECT_FALSE(Has("pane-browser-Q"));
  EXPECT_TRUE(Has("pane-more-Q"));
  EXPECT_TRUE(Has("pane-split-h-P")) << "the wide pane keeps its buttons";
  // The first tab must start inside the row, be at least 40 pixels wide, and end before the pane's
  // menu button.
  kit::Rect row = RectOf("pane-tabs-Q"), tab = RectOf("tab-Q-b"), more = RectOf("pane-more-Q");
  EXPECT_GE(tab.x, row.x);
  EXPECT_GE(tab.w, 40);
  EXPECT_LE(tab.Right(), more.x) << "the first tab is in view, left of the pane's buttons";
}

// Tabs a narrow pane cannot show are counted in a mark after the strip; a click on it brings
// the next hidden tab into view, and a pane whose tabs all fit has no mark.
TEST_F(StageTest, TabsOutOfViewAreMarkedAndTheMarkScrollsToThem) {
  // Seven tabs, b to h, in a pane about 30% of 800 wide, so some of them cannot be shown.
  std::vector<model::Surface> many;
  for (char id = 'b'; id <= 'h'; ++id) many.push_back(Tab(std::string(1, id)));
  Ws().RootSplit =
      Split("S", std::string(model::kAxisHorizontal), 0.7f, Leaf("P", {Tab("a")}), Leaf("Q", std::move(many)));
  for (int i = 0; i < 4; ++i) Draw();
  EXPECT_FALSE(Has("pane-tabs-more-P")) << "one tab fits";
  ASSERT_TRUE(Has("pane-tabs-more-Q"));
  const auto* mark = ui_->FindAutomation("pane-tabs-more-Q");
  EXPECT_TRUE(mark->label.starts_with("Tabs out of view: ")) << mark->label;
  // The scroll area's rectangle comes from the previous frame. The in-view check allows half a
  // pixel at each edge.
  const kit::Rect area = *ui_->PrevRect("pane-tabs-scroll-Q");
  auto in_view = [&](std::string_view key) {
    const kit::Rect r = RectOf(key);
    return r.x >= area.x - 0.5f && r.Right() <= area.Right() + 0.5f;
  };
  ASSERT_TRUE(in_view("tab-Q-b"));
  ASSERT_FALSE(in_view("tab-Q-h"));
  std::string first_hidden;
  // Finds the first tab after b that lies outside the scroll area. One click on the mark must
  // bring it into view.
  for (char id = 'c'; id <= 'h' && first_hidden.empty(); ++id)
    if (!in_view("tab-Q-" + std::string(1, id))) first_hidden = "tab-Q-" + std::string(1, id);
  EXPECT_NE(mark->label.find("T-h"), std::string::npos) << mark->label;
  EXPECT_EQ(mark->label.find("T-b"), std::string::npos) << "a tab in view is not listed";
  EXPECT_LE(RectOf("pane-tabs-more-Q").Right(), RectOf("pane-more-Q").x) << "the mark is in the strip";
  Click("pane-tabs-more-Q");
  for (int i = 0; i < 3; ++i) Draw();
  EXPECT_TRUE(in_view(first_hidden));
  // Clicking on reaches the last tab; from there the mark counts the ones now out on the left.
  for (int i = 0; i < 8 && !in_view("tab-Q-h"); ++i) {
    Click("pane-tabs-more-Q");
    for (int j = 0; j < 2; ++j) Draw();
  }
  EXPECT_TRUE(in_view("tab-Q-h"));
  ASSERT_TRUE(Has("pane-tabs-more-Q"));
  // At the far end, b has scrolled out on the left, so the mark now lists it.
  EXPECT_NE(ui_->FindAutomation("pane-tabs-more-Q")->label.find("T-b"), std::string::npos);
}

TEST_F(StageTest, DoubleClickRenamesWithATrimmedTitleAndEscapeCancels) {
  Ws().RootSplit = Leaf("P", {Tab("a")});
  std::vector<std::string> renamed;
  cb_.OnRenameSurface = [&](const std::string&, const std::string&, const std::string& s, const std::string& t) {
    renamed.push_back(s + "=" + t);
  };
  Draw();
  Draw();
  kit::Vec2 c = CenterOf("tab-P-a");
  // A single click followed by a press with a click count of 2 forms the double click that starts
  // the rename.
  Draw({MoveTo(c.x, c.y), Down(c.x, c.y), Up(c.x, c.y), Down(c.x, c.y, 2), Up(c.x, c.y)});
  Draw();
  ASSERT_EQ(state_->SurfaceRenameID, "a");
  Draw();
  // Ctrl+A selects the current title so the typed text replaces it. The padded "  build  " must
  // arrive trimmed as "build".
  Draw({KeyDown(kit::Key::kA, kit::kCtrl)});
  Draw({TextIn("  build  ")});
  Draw({KeyDown(kit::Key::kEnter)});
  Draw();
  EXPECT_EQ(renamed, (std::vector<std::string>{"a=build"}));
  EXPECT_TRUE(state_->SurfaceRenameID.empty());

  // A second rename cancelled with Escape clears SurfaceRenameID without calling OnRenameSurface
  // again.
  Draw({MoveTo(c.x, c.y), Down(c.x, c.y), Up(c.x, c.y), Down(c.x, c.y, 2), Up(c.x, c.y)});
  Draw();
  Draw({KeyDown(kit::Key::kEscape)});
  Draw();
  EXPECT_TRUE(state_->SurfaceRenameID.empty());
  EXPECT_EQ(renamed.size(), 1u);
}

TEST_F(StageTest, AMenuWhoseTabWentAwayCloses) {
  Ws().RootSplit = Leaf("P", {Tab("a"), Tab("b")});
  Draw();
  Draw();
  Click("tab-P-b", kit::MouseButton::kRight);
  ASSERT_TRUE(state_->TabMenuOpen);
  // Removing the tab from the model alone must close its menu on the next frame.
  Ws().RootSplit = Leaf("P", {Tab("a")});  // closed by another route
  Draw();
  EXPECT_FALSE(state_->TabMenuOpen);
}

}  // namespace
}  // namespace kolu::ui::shell
