/*
 * Unit tests for the workspace layout operations, built on small fixtures (Tab, MakePane, Leaf,
 * Split) that assemble trees by hand with fixed node, pane and tab IDs, so that expectations can
 * name them directly. Most tests start from a fresh TwoPanes tree, keep a copy taken before the
 * call, and compare that copy with the tree afterwards to prove that a refused operation changes
 * nothing. Table-driven cases check results, error kinds and the repair of active tabs. Two seeded
 * random tests then run long sequences of operations and check the tab set and the tree's
 * invariants after every step.
 */
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "workspace/id.h"
#include "workspace/split.h"

namespace kolu::workspace {
namespace {

using model::Pane;
using model::SplitNode;
using model::Surface;

// The title is derived from the ID (for example "A" gets "t-A"), so a test can prove that a moved
// tab kept its own fields.
Surface Tab(std::string id, std::string kind = "terminal") {
  Surface s;
  s.ID = std::move(id);
  s.Kind = std::move(kind);
  s.Title = "t-" + s.ID;
  return s;
}

Pane MakePane(std::string id, std::vector<std::string> tabs, std::string active = "") {
  Pane p;
  p.ID = std::move(id);
  for (auto& t : tabs) p.Surfaces.push_back(Tab(t));
  // An explicit active ID wins; with none given, the first tab becomes active, and a pane with no
  // tabs keeps an empty active ID.
  p.ActiveSurfaceID = active.empty() && !p.Surfaces.empty() ? p.Surfaces.front().ID : active;
  return p;
}

// A leaf carries a Pane and no children; Split below builds the opposite shape, with children and
// no Pane.
Tree Leaf(std::string id, Pane pane) {
  SplitNode n;
  n.ID = std::move(id);
  n.Pane = std::move(pane);
  return Tree(std::move(n));
}

// Every hand-built split starts at ratio 0.5, which is the known baseline the ratio and EvenSplits
// tests depend on.
Tree Split(std::string id, Tree first, Tree second, std::string axis = "horizontal") {
  SplitNode n;
  n.ID = std::move(id);
  n.Axis = std::move(axis);
  n.Ratio = 0.5f;
  n.First = std::move(first);
  n.Second = std::move(second);
  return Tree(std::move(n));
}

// Dereferences p without a check, so callers must pass a pane that exists.
std::vector<std::string> TabIDs(const Pane* p) {
  std::vector<std::string> ids;
  for (const auto& s : p->Surfaces) ids.push_back(s.ID);
  return ids;
}

// Two panes side by side: P1 [A, B, C] (B active) | P2 [D].
Tree TwoPanes() {
  // The node IDs split-root, split-1 and split-2 are named directly by the ratio and collapse
  // tests.
  return Split("split-root", Leaf("split-1", MakePane("P1", {"A", "B", "C"}, "B")),
               Leaf("split-2", MakePane("P2", {"D"})));
}

TEST(NewID, FormatAndUniqueness) {
  const std::regex shape("pane-[0-9a-f]{32}");
  const std::string a = NewID("pane");
  const std::string b = NewID("pane");
  // 37 is the five characters of "pane-" plus 32 hex digits; with an empty prefix only the 32
  // digits remain and no dash is added.
  EXPECT_EQ(a.size(), 37u);
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(NewID(""), std::regex("[0-9a-f]{32}")));
}

// Splitting the root leaf replaces the root with a new split node that has a fresh "split-" ID.
// The old leaf moves down as First and keeps its own ID.
TEST(SplitPane, SplitsRootLeafInPlace) {
  Tree root = Leaf("split-old", MakePane("P1", {"A"}));
  Surface fresh;  // no ID, kind or title
  fresh.WorkingDir = "/w";
  auto new_pane = SplitPane(root, "P1", "vertical", fresh);
  ASSERT_TRUE(new_pane.has_value());
  EXPECT_TRUE(root->ID.starts_with("split-"));
  EXPECT_NE(root->ID, "split-old");
  EXPECT_EQ(root->Axis, "vertical");
  EXPECT_EQ(root->Ratio, 0.5f);
  EXPECT_FALSE(root->Pane.has_value());
  EXPECT_EQ(root->First->ID, "split-old");
  EXPECT_EQ(root->First->Pane->ID, "P1");
  const Pane& second = *root->Second->Pane;
  EXPECT_EQ(second.ID, *new_pane);
  EXPECT_TRUE(second.ID.starts_with("pane-"));
  ASSERT_EQ(second.Surfaces.size(), 1u);
  // The tab passed in had no ID, kind or title, so all three are filled in: a generated "surface-"
  // ID, the "terminal" kind and the "Terminal" title. The tab also becomes active in its new pane.
  EXPECT_TRUE(second.Surfaces[0].ID.starts_with("surface-"));
  EXPECT_EQ(second.Surfaces[0].Kind, "terminal");
  EXPECT_EQ(second.Surfaces[0].Title, "Terminal");
  EXPECT_EQ(second.ActiveSurfaceID, second.Surfaces[0].ID);
}

TEST(SplitPane, AxisOtherThanTheTwoNamesIsHorizontal) {
  // Axis matching is exact and case-sensitive: only "vertical" yields vertical, so "Vertical", ""
  // and any other word all fall back to horizontal.
  const std::pair<const char*, const char*> cases[] = {{"vertical", "vertical"},
                                                       {"horizontal", "horizontal"},
                                                       {"", "horizontal"},
                                                       {"Vertical", "horizontal"},
                                                       {"diagonal", "horizontal"}};
  for (const auto& [axis, want] : cases) {
    Tree root = Leaf("s", MakePane("P1", {"A"}));
    ASSERT_TRUE(SplitPane(root, "P1", axis, Tab("X")).has_value());
    EXPECT_EQ(root->Axis, want) << axis;
  }
}

TEST(SurfaceIDs, BlankIDsAndDuplicates) {
  Tree root = TwoPanes();
  // AddSurface treats an all-space ID as missing and generates a "surface-" ID in its place.
  ASSERT_TRUE(AddSurface(root, "P2", Tab("   ")).has_value());
  EXPECT_TRUE(FindPane(root.get(), "P2")->Surfaces.back().ID.starts_with("surface-"));

  auto split = SplitPane(root, "P2", "horizontal", Tab("   "));
  ASSERT_TRUE(split.has_value());
  // SplitPane, by contrast, keeps the all-space ID exactly as given, and this test pins that
  // difference between the two operations.
  EXPECT_EQ(FindPane(root.get(), *split)->Surfaces[0].ID, "   ");

  // A tab ID used in another pane is refused by both, and nothing changes.
  const Tree before = root;
  // Tab "A" already exists in P1, so adding it to P2 is refused with kDuplicateSurface even though
  // P2 itself does not hold it.
  auto add = AddSurface(root, "P2", Tab("A"));
  ASSERT_FALSE(add.has_value());
  EXPECT_TRUE(add.error().Is(kDuplicateSurface));
  EXPECT_EQ(add.error().Message(), "workspace: duplicate surface");
  auto dup_split = SplitPane(root, "P2", "vertical", Tab("B"));
  ASSERT_FALSE(dup_split.has_value());
  EXPECT_TRUE(dup_split.error().Is(kDuplicateSurface));
  EXPECT_EQ(root, before);
}

TEST(SplitTree, LookupErrorsLeaveTreeUnchanged) {
  struct Case {
    const char* name;
    std::function<Status(Tree&)> op;
    std::string_view want;
  };
  // Turns a Result<std::string> into a Status by dropping its value, so that SplitPane and
  // SplitWithSurface fit the same case signature as the other operations.
  auto status = [](auto r) -> Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  const Case cases[] = {
      {"add/missing pane", [](Tree& t) { return AddSurface(t, "nope", Tab("X")); }, kPaneNotFound},
      {"add/blank pane", [](Tree& t) { return AddSurface(t, "  ", Tab("X")); }, kPaneNotFound},
      {"split/missing pane", [&](Tree& t) { return status(SplitPane(t, "nope", "vertical", Tab("X"))); },
       kPaneNotFound},
      {"select/blank tab", [](Tree& t) { return SelectSurface(t, "P1", " "); }, kSurfaceNotFound},
      {"select/tab elsewhere", [](Tree& t) { return SelectSurface(t, "P1", "D"); }, kSurfaceNotFound},
      {"reorder/missing pane", [](Tree& t) { return ReorderSurface(t, "nope", "A", 1); }, kPaneNotFound},
      {"reorder/tab elsewhere", [](Tree& t) { return ReorderSurface(t, "P2", "A", 0); }, kSurfaceNotFound},
      {"splitwith/empty pane id", [&](Tree& t) { return status(SplitWithSurface(t, "", "A", "vertical")); },
       kPaneNotFound},
      {"splitwith/tab elsewhere", [&](Tree& t) { return status(SplitWithSurface(t, "P1", "D", "vertical")); },
       kSurfaceNotFound},
      {"move/missing tab", [](Tree& t) { return MoveSurface(t, "zz", "P2", 0); }, kSurfaceNotFound},
      {"move/missing target", [](Tree& t) { return MoveSurface(t, "A", "nope", 0); }, kPaneNotFound},
      {"move/blank target", [](Tree& t) { return MoveSurface(t, "A", " ", 0); }, kPaneNotFound},
  };
  // Each case gets a fresh tree, so one case's change cannot hide another case's failure.
  for (const auto& c : cases) {
    Tree root = TwoPanes();
    const Tree before = root;
    auto st = c.op(root);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Message();
    EXPECT_EQ(root, before) << c.name;
  }
  // A default Tree has no root at all; both AddSurface and MoveSurface report kPaneNotFound on it.
  Tree none;
  EXPECT_TRUE(AddSurface(none, "P1", Tab("X")).error().Is(kPaneNotFound));
  EXPECT_TRUE(MoveSurface(none, "A", "P1", 0).error().Is(kPaneNotFound));
}

// When the active tab closes, the tab before it becomes active, or the new first tab when the
// closed tab was first; closing an inactive tab keeps the current choice.
TEST(CloseSurface, ActiveTabRepair) {
  struct Case {
    const char* close;
    const char* active_before;
    std::vector<std::string> left;
    const char* active_after;
  } cases[] = {
      {"C", "C", {"A", "B"}, "B"},  // closing the active third tab activates the second
      {"A", "B", {"B", "C"}, "B"},  // closing an inactive tab keeps the active one
      {"A", "A", {"B", "C"}, "B"},  // closing the active first tab activates the new first
      {"B", "B", {"A", "C"}, "A"},
  };
  for (const auto& c : cases) {
    Tree root = Leaf("s", MakePane("P1", {"A", "B", "C"}, c.active_before));
    const CloseResult r = CloseSurface(root, "P1", c.close);
    EXPECT_TRUE(r.Closed);
    // The pane survives with its remaining tabs, so focus stays on the same pane.
    EXPECT_EQ(r.FocusPaneID, "P1");
    EXPECT_EQ(TabIDs(root->Pane ? &*root->Pane : nullptr), c.left) << c.close;
    EXPECT_EQ(root->Pane->ActiveSurfaceID, c.active_after) << c.close;
  }
}

// Closing P2's only tab removes P2's leaf. The root split is then replaced by the sibling leaf,
// which keeps its own ID "split-1", and focus moves to P1.
TEST(CloseSurface, EmptiedPaneLeavesTreeAndParentCollapses) {
  Tree root = TwoPanes();
  CloseResult r = CloseSurface(root, "P2", "D");
  EXPECT_TRUE(r.Closed);
  EXPECT_EQ(r.FocusPaneID, "P1");
  ASSERT_TRUE(IsLeaf(root.get()));
  EXPECT_EQ(root->ID, "split-1") << "the sibling takes the split's place with its own ID";
  EXPECT_EQ(TabIDs(&*root->Pane), (std::vector<std::string>{"A", "B", "C"}));

  // Nested: the sibling of an emptied first child is a subtree; focus its first pane.
  root = Split("r", Leaf("l1", MakePane("P1", {"A"})),
               Split("inner", Leaf("l2", MakePane("P2", {"B"})), Leaf("l3", MakePane("P3", {"C"}))));
  r = CloseSurface(root, "P1", "A");
  // The sibling here is the "inner" subtree, so focus goes to its first pane in tree order, P2,
  // and "inner" becomes the new root.
  EXPECT_EQ(r.FocusPaneID, "P2");
  EXPECT_EQ(root->ID, "inner");
  EXPECT_EQ(AllSurfaces(root.get()).size(), 2u);
}

// The root leaf is never removed: its pane stays, now empty, with an empty active ID, and it keeps
// focus.
TEST(CloseSurface, LastTabOfOnlyPaneKeepsEmptyPane) {
  Tree root = Leaf("s", MakePane("P1", {"A"}));
  const CloseResult r = CloseSurface(root, "P1", "A");
  EXPECT_TRUE(r.Closed);
  EXPECT_EQ(r.FocusPaneID, "P1");
  ASSERT_TRUE(IsLeaf(root.get()));
  EXPECT_TRUE(root->Pane->Surfaces.empty());
  EXPECT_EQ(root->Pane->ActiveSurfaceID, "");
}

TEST(CloseSurface, NothingToCloseChangesNothing) {
  // The five cases are an unknown tab, a tab that lives in another pane, an unknown pane, an empty
  // pane ID and an empty tab ID. Each returns Closed false with no focus pane.
  for (auto [pane, tab] : {std::pair{"P1", "zz"}, {"P1", "D"}, {"nope", "A"}, {"", "A"}, {"P1", ""}}) {
    Tree root = TwoPanes();
    const Tree before = root;
    const CloseResult r = CloseSurface(root, pane, tab);
    EXPECT_FALSE(r.Closed) << pane << "/" << tab;
    EXPECT_EQ(r.FocusPaneID, "");
    EXPECT_EQ(root, before);
  }
}

// "hollow" has neither a pane nor children. Removing P1's leaf would leave no leaf anywhere, so
// the split collapses to a leaf that keeps the root's ID "r" and holds P1, now empty.
TEST(CloseSurface, MalformedTreeWithoutOtherLeafKeepsPaneAsRoot) {
  // A split whose other child holds no pane: removing the leaf would leave nothing.
  SplitNode hollow;
  hollow.ID = "hollow";
  Tree root = Split("r", Leaf("l1", MakePane("P1", {"A"})), Tree(std::move(hollow)));
  const CloseResult r = CloseSurface(root, "P1", "A");
  EXPECT_TRUE(r.Closed);
  EXPECT_EQ(r.FocusPaneID, "P1");
  ASSERT_TRUE(IsLeaf(root.get()));
  EXPECT_EQ(root->ID, "r");
  EXPECT_EQ(root->Pane->ID, "P1");
  EXPECT_TRUE(root->Pane->Surfaces.empty());
}

// The index applies after the tab is taken out and is clamped. For example, "A" at 2: removing it
// leaves [B, C], and inserting at 2 gives [B, C, A]. Reordering never changes the active tab.
TEST(ReorderSurface, ClampsIndexAndKeepsActive) {
  struct Case {
    const char* tab;
    int64_t index;
    std::vector<std::string> want;
  } cases[] = {
      {"A", 9, {"B", "C", "A"}}, {"A", -3, {"A", "B", "C"}}, {"C", 0, {"C", "A", "B"}},
      {"A", 2, {"B", "C", "A"}}, {"B", 1, {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    Tree root = TwoPanes();
    ASSERT_TRUE(ReorderSurface(root, "P1", c.tab, c.index).has_value());
    const Pane* p1 = FindPane(root.get(), "P1");
    EXPECT_EQ(TabIDs(p1), c.want) << c.tab << "->" << c.index;
    EXPECT_EQ(p1->ActiveSurfaceID, "B");
  }
}

// Here the index counts positions in the pane before removal. For example, "A" to 2 on [A, B, C]
// means "before C": after A is removed that slot is index 1, giving [B, A, C]. Large or negative
// indexes clamp to the ends.
TEST(MoveSurface, WithinPaneIndexCountsPositionsBeforeRemoval) {
  struct Case {
    const char* tab;
    int64_t index;
    std::vector<std::string> want;
  } cases[] = {
      {"A", 2, {"B", "A", "C"}},  {"A", 3, {"B", "C", "A"}},  {"C", 0, {"C", "A", "B"}},
      {"C", -5, {"C", "A", "B"}}, {"B", 99, {"A", "C", "B"}},
  };
  for (const auto& c : cases) {
    Tree root = TwoPanes();
    ASSERT_TRUE(MoveSurface(root, c.tab, "P1", c.index).has_value());
    EXPECT_EQ(TabIDs(FindPane(root.get(), "P1")), c.want) << c.tab << "->" << c.index;
    EXPECT_EQ(FindPane(root.get(), "P1")->ActiveSurfaceID, "B");
  }
}

// A tab moved to another pane becomes active there. Its source pane had it active, so the source
// activates A instead.
TEST(MoveSurface, BetweenPanesActivatesMovedTabAndRepairsSource) {
  Tree root = TwoPanes();
  ASSERT_TRUE(MoveSurface(root, "B", "P2", 0).has_value());
  const Pane* p1 = FindPane(root.get(), "P1");
  const Pane* p2 = FindPane(root.get(), "P2");
  EXPECT_EQ(TabIDs(p1), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(p1->ActiveSurfaceID, "A") << "the moved tab was active in its source";
  EXPECT_EQ(TabIDs(p2), (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(p2->ActiveSurfaceID, "B");
  EXPECT_EQ(FindSurface(root.get(), "B")->Title, "t-B") << "the tab keeps its fields";
}

TEST(MoveSurface, OnlyTabOfPaneRemovesPaneAndCollapsesParent) {
  Tree root = TwoPanes();
  // Moving D empties P2, so P2's leaf leaves the tree and the root split collapses into P1's leaf.
  // D lands at index 1 and becomes active.
  ASSERT_TRUE(MoveSurface(root, "D", "P1", 1).has_value());
  ASSERT_TRUE(root);
  ASSERT_TRUE(IsLeaf(root.get())) << "root collapsed into the remaining leaf";
  EXPECT_EQ(TabIDs(&*root->Pane), (std::vector<std::string>{"A", "D", "B", "C"}));
  EXPECT_EQ(root->Pane->ActiveSurfaceID, "D");

  // Deeper: an inner split collapses, the root split stays.
  root = Split("r", Split("inner", Leaf("l1", MakePane("P1", {"A"})), Leaf("l2", MakePane("P2", {"B"}))),
               Leaf("l3", MakePane("P3", {"C"})));
  // Emptying P2 collapses only "inner" into its remaining child l1, which takes inner's place as
  // the First child of "r".
  ASSERT_TRUE(MoveSurface(root, "B", "P3", 0).has_value());
  EXPECT_EQ(root->ID, "r");
  EXPECT_EQ(root->First->ID, "l1");
  EXPECT_EQ(AllPanes(root.get()).size(), 2u);
  EXPECT_EQ(FindPane(root.get(), "P2"), nullptr);
}

TEST(SplitWithSurface, MovesTabIntoNewPane) {
  Tree root = Leaf("s", MakePane("P1", {"A"}));
  const Tree before = root;
  // A pane with a single tab is not split: the call succeeds with an empty ID and leaves the tree
  // unchanged.
  auto none = SplitWithSurface(root, "P1", "A", "vertical");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  EXPECT_EQ(root, before) << "a pane with one tab is not split";

  root = TwoPanes();
  // B leaves P1, which then activates A. B becomes the only tab of the new pane and keeps its
  // title, and the total tab count stays at four.
  auto made = SplitWithSurface(root, "P1", "B", "vertical");
  ASSERT_TRUE(made.has_value());
  ASSERT_FALSE(made->empty());
  const Pane* p1 = FindPane(root.get(), "P1");
  EXPECT_EQ(TabIDs(p1), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(p1->ActiveSurfaceID, "A");
  const Pane* fresh = FindPane(root.get(), *made);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(TabIDs(fresh), (std::vector<std::string>{"B"}));
  EXPECT_EQ(fresh->Surfaces[0].Title, "t-B");
  EXPECT_EQ(AllSurfaces(root.get()).size(), 4u);
}

TEST(SplitWithSurface, RefusedSplitGivesTheTabBack) {
  // A restored tree may carry a blank pane ID, which the split refuses.
  Tree root = Leaf("s", MakePane("   ", {"A", "B"}, "B"));
  const Tree before = root;
  auto r = SplitWithSurface(root, "   ", "B", "vertical");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kPaneNotFound));
  EXPECT_EQ(root, before);
}

TEST(SetSplitRatio, ClampsAndRefusesNonSplits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each pair is input and expected result: values below 0.15 or above 0.85 clamp to those bounds,
  // NaN and -inf become 0.5, and in-range values, including the bound 0.15, pass through
  // unchanged.
  const std::pair<float, float> cases[] = {{0.05f, 0.15f}, {0.95f, 0.85f}, {nan, 0.5f},
                                           {-inf, 0.5f},   {0.3f, 0.3f},   {0.15f, 0.15f}};
  for (const auto& [in, want] : cases) {
    Tree root = TwoPanes();
    EXPECT_TRUE(SetSplitRatio(root, "split-root", in));
    EXPECT_EQ(root->Ratio, want) << in;
  }
  Tree root = TwoPanes();
  // Only split nodes are accepted; a leaf ID, an unknown ID or a blank ID all return false and
  // leave the ratio at 0.5.
  EXPECT_FALSE(SetSplitRatio(root, "split-1", 0.3f)) << "a leaf has no ratio";
  EXPECT_FALSE(SetSplitRatio(root, "nope", 0.3f));
  EXPECT_FALSE(SetSplitRatio(root, " ", 0.3f));
  EXPECT_EQ(root->Ratio, 0.5f);
  // The return value reports that the node was found, not that the ratio changed.
  EXPECT_TRUE(SetSplitRatio(root, "split-root", 0.5f)) << "the same ratio again is still true";
}

TEST(SplitTree, TreeOrderAndFirstLeaf) {
  Tree root = Split("r", Split("inner", Leaf("l1", MakePane("P1", {"A", "B"})), Leaf("l2", MakePane("P2", {"C"}))),
                    Leaf("l3", MakePane("P3", {"D"})));
  std::vector<std::string> order;
  for (const auto& s : AllSurfaces(root.get())) order.push_back(s.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(FirstLeaf(root.get())->ID, "l1");
  // P3's sibling is the "inner" subtree, whose first pane is P1. P1's sibling is the leaf holding
  // P2.
  EXPECT_EQ(SiblingPaneID(root.get(), "P3"), "P1");
  EXPECT_EQ(SiblingPaneID(root.get(), "P1"), "P2");
  EXPECT_EQ(SiblingPaneID(root.get(), "nope"), "");
  EXPECT_EQ(FindParentOfPane(root.get(), "P2").parent->ID, "inner");
  // P2's leaf is the Second child of "inner", so is_first is false.
  EXPECT_FALSE(FindParentOfPane(root.get(), "P2").is_first);
  EXPECT_EQ(FindPane(root.get(), ""), nullptr);
  // Writing through the returned pointer shows that FindSurface hands back the tab stored in the
  // tree, not a copy.
  FindSurface(root.get(), "C")->Title = "changed";
  EXPECT_EQ(FindPane(root.get(), "P2")->Surfaces[0].Title, "changed") << "FindSurface returns the stored tab";
}

// Random sequences of operations lose exactly the tabs closed, never duplicate one, never leave an
// emptied pane (other than the root leaf), and keep every active ID valid.
TEST(SplitTree, RandomOperationsKeepInvariants) {
  // A fixed seed makes any failing round and step reproducible. The run is 40 rounds of 60 random
  // operations, each round starting from a single pane with a single tab.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 40; ++round) {
    Tree root = Leaf("s", MakePane("P0", {"T0"}));
    std::set<std::string> expected{"T0"};
    int next_tab = 1;
    for (int step = 0; step < 60; ++step) {
      auto panes = AllPanes(root.get());
      auto tabs = AllSurfaces(root.get());
      // The list of panes is never empty because the root never vanishes (asserted below), so the
      // modulo is always defined.
      auto pick_pane = [&] { return panes[rng() % panes.size()]->ID; };
      // With no tabs left, the name "none" matches no tab, so the chosen operation fails and must
      // change nothing.
      auto pick_tab = [&] { return tabs.empty() ? std::string("none") : tabs[rng() % tabs.size()].ID; };
      // The index ranges over -1..4, which includes a negative value and values past the end to
      // exercise clamping.
      const int idx = static_cast<int>(rng() % 6) - 1;
      std::string source_pane;  // the pane a close or move took a tab from
      switch (rng() % 6) {
        case 0: {
          const std::string id = "T" + std::to_string(next_tab++);
          // The expected set changes only when the operation reports success, so it tracks exactly
          // the tabs that should exist.
          if (AddSurface(root, pick_pane(), Tab(id))) expected.insert(id);
          break;
        }
        case 1: {
          const std::string id = "T" + std::to_string(next_tab++);
          if (SplitPane(root, pick_pane(), rng() % 2 ? "vertical" : "horizontal", Tab(id))) expected.insert(id);
          break;
        }
        case 2: {
          const std::string tab = pick_tab();
          // CloseSurface needs the tab's pane, so the tab is located first; a tab that no longer
          // exists skips the step.
          const SurfaceLocation loc = FindSurfaceLocation(root.get(), tab);
          if (!loc.pane) break;
          source_pane = loc.pane->ID;
          if (CloseSurface(root, source_pane, tab).Closed) expected.erase(tab);
          break;
        }
        case 3: {
          const std::string tab = pick_tab();
          const SurfaceLocation loc = FindSurfaceLocation(root.get(), tab);
          // Moves never change the set of tabs. The source pane is recorded only for the
          // emptied-pane check below.
          if (loc.pane) source_pane = loc.pane->ID;
          (void)MoveSurface(root, tab, pick_pane(), idx);
          break;
        }
        case 4:
          (void)SplitWithSurface(root, pick_pane(), pick_tab(), "vertical");
          break;
        case 5:
          (void)ReorderSurface(root, pick_pane(), pick_tab(), idx);
          break;
      }
      std::set<std::string> now;
      for (const auto& s : AllSurfaces(root.get())) {
        EXPECT_TRUE(now.insert(s.ID).second) << "duplicate tab " << s.ID;
      }
      ASSERT_EQ(now, expected) << "round " << round << " step " << step;
      ASSERT_TRUE(root) << "the tree never vanishes";
      // Splitting an empty root pane may keep it empty inside a split; closing
      // or moving tabs empties a pane only when it is the root leaf.
      if (const Pane* src = FindPane(root.get(), source_pane); src && src->Surfaces.empty()) {
        EXPECT_TRUE(IsLeaf(root.get())) << "an emptied pane stayed in a split tree";
      }
      // Every empty pane has an empty active ID, and every other pane's active ID names one of its
      // own tabs.
      for (const Pane* p : AllPanes(root.get())) {
        if (p->Surfaces.empty()) {
          EXPECT_EQ(p->ActiveSurfaceID, "");
        } else {
          EXPECT_TRUE(PaneHasSurface(*p, p->ActiveSurfaceID)) << "active tab missing in " << p->ID;
        }
      }
    }
  }
}

// Moves, reorders and split-offs never change the set of tabs.
TEST(SplitTree, RearrangingNeverLosesATab) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Six tabs in one pane give the rearranging operations room to split and move tabs from the
    // very first step.
    Tree root = Leaf("s", MakePane("P0", {"T0", "T1", "T2", "T3", "T4", "T5"}));
    std::multiset<std::string> want;
    for (const auto& s : AllSurfaces(root.get())) want.insert(s.ID);
    for (int step = 0; step < 50; ++step) {
      auto panes = AllPanes(root.get());
      auto tabs = AllSurfaces(root.get());
      const std::string pane = panes[rng() % panes.size()]->ID;
      const std::string tab = tabs[rng() % tabs.size()].ID;
      // The index ranges over -2..5 against panes of varying size, covering clamping at both ends.
      const int64_t index = static_cast<int64_t>(rng() % 8) - 2;
      switch (rng() % 3) {
        case 0:
          (void)MoveSurface(root, tab, pane, index);
          break;
        case 1:
          (void)ReorderSurface(root, pane, tab, index);
          break;
        case 2:
          (void)SplitWithSurface(root, pane, tab, "horizontal");
          break;
      }
      std::multiset<std::string> got;
      for (const auto& s : AllSurfaces(root.get())) got.insert(s.ID);
      // A multiset comparison catches a duplicated tab as well as a lost one.
      ASSERT_EQ(got, want) << "round " << round << " step " << step;
    }
  }
}

TEST(SurfaceMarks, PinAndRenameFindTheTabInAnyPane) {
  Tree root = TwoPanes();
  ASSERT_TRUE(SetSurfacePinned(root, "D", true));
  EXPECT_TRUE(FindSurface(root.get(), "D")->Pinned);
  ASSERT_TRUE(SetSurfacePinned(root, "D", false));
  EXPECT_FALSE(FindSurface(root.get(), "D")->Pinned);
  EXPECT_FALSE(SetSurfacePinned(root, "nope", true));

  // The title is trimmed and locked; a later blank title is refused and leaves "build" in place.
  ASSERT_TRUE(RenameSurface(root, "C", "  build  "));
  EXPECT_EQ(FindSurface(root.get(), "C")->Title, "build");
  EXPECT_TRUE(FindSurface(root.get(), "C")->TitleLocked);
  // A blank title changes nothing.
  EXPECT_FALSE(RenameSurface(root, "C", "   "));
  EXPECT_EQ(FindSurface(root.get(), "C")->Title, "build");
}

TEST(EvenSplits, EverySplitToHalfOnceOnly) {
  // The outer split is set to 0.8 and the inner split (TwoPanes' root) to 0.2; one call brings
  // both to 0.5.
  Tree root = Split("outer", TwoPanes(), Leaf("split-3", MakePane("P3", {"E"})), "vertical");
  root->Ratio = 0.8f;
  root->First->Ratio = 0.2f;
  EXPECT_TRUE(EvenSplits(root));
  EXPECT_EQ(root->Ratio, 0.5f);
  EXPECT_EQ(root->First->Ratio, 0.5f);
  // Every split is already even, so nothing changes and the call returns false.
  EXPECT_FALSE(EvenSplits(root));
}

TEST(NextPaneID, TreeOrderWrapping) {
  Tree root = Split("outer", TwoPanes(), Leaf("split-3", MakePane("P3", {"E"})));
  // Tree order is P1, P2, P3, and the pane after the last wraps to the first; an unknown pane and
  // a single-pane tree both give an empty ID.
  EXPECT_EQ(NextPaneID(root.get(), "P1"), "P2");
  EXPECT_EQ(NextPaneID(root.get(), "P2"), "P3");
  EXPECT_EQ(NextPaneID(root.get(), "P3"), "P1");
  EXPECT_EQ(NextPaneID(root.get(), "P9"), "");
  Tree one = Leaf("l", MakePane("P1", {"A"}));
  EXPECT_EQ(NextPaneID(one.get(), "P1"), "");
}

}  // namespace
}  // namespace kolu::workspace
