/*
 * Checks the closed-history ordering, its cap and its refusals, and that reopening renames
 * terminals and moves their saved output.
 */
#include "workspace/closed_history.h"

#include <gtest/gtest.h>

#include "workspace/split.h"

namespace kolu::workspace {
namespace {

model::Surface ModifiedTab(std::string id, std::string kind = "terminal") {
  model::Surface s;
  s.ID = std::move(id);
  s.Kind = std::move(kind);
  s.Modified = true;
  return s;
}

// Every closed tab belongs to workspace ws and pane P1 and carries the output out-<id>.
ClosedTab Closed(const std::string& id) { return ClosedTab{"ws", "P1", ModifiedTab(id), "out-" + id}; }

// Records a, then w1, then b: the two tabs come back as b then a before w1, and the emptied
// history yields monostate.
TEST(ClosedHistory, TabsComeBackNewestFirstAndBeforeWorkspaces) {
  ClosedHistory h;
  model::Workspace ws;
  ws.ID = "w1";
  h.RecordTab(Closed("a"));
  h.RecordWorkspace({ws, {}});
  h.RecordTab(Closed("b"));
  auto first = h.TakeNewest();
  ASSERT_TRUE(std::holds_alternative<ClosedTab>(first));
  EXPECT_EQ(std::get<ClosedTab>(first).Surface.ID, "b");
  EXPECT_EQ(std::get<ClosedTab>(h.TakeNewest()).Surface.ID, "a");
  auto third = h.TakeNewest();
  ASSERT_TRUE(std::holds_alternative<ClosedWorkspace>(third));
  EXPECT_EQ(std::get<ClosedWorkspace>(third).Workspace.ID, "w1");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(h.TakeNewest()));
}

TEST(ClosedHistory, KeepsOnlyTheNewestTwentyAndRefusesNamelessEntries) {
  ClosedHistory h;
  for (int i = 0; i < 25; ++i) h.RecordTab(Closed("t" + std::to_string(i)));
  h.RecordTab(ClosedTab{"ws", "P1", ModifiedTab(""), ""});
  h.RecordTab(ClosedTab{"", "P1", ModifiedTab("x"), ""});
  h.RecordWorkspace({});
  EXPECT_EQ(h.TabCount(), kClosedHistoryLimit);
  EXPECT_EQ(h.WorkspaceCount(), 0u);
  std::string oldest;
  while (h.TabCount() > 0) oldest = std::get<ClosedTab>(h.TakeNewest()).Surface.ID;
  // Of t0 through t24 the cap keeps t5 through t24, and the nameless entries added later were
  // refused, so draining newest first ends on t5.
  EXPECT_EQ(oldest, "t5");
}

TEST(ClosedHistory, ReopenedWorkspaceGetsFreshTerminalsWithTheirOutput) {
  model::Pane pane;
  pane.ID = "P1";
  pane.Surfaces = {ModifiedTab("old-1"), ModifiedTab("doc", "file"), ModifiedTab("old-2")};
  pane.ActiveSurfaceID = "old-2";
  model::Workspace ws;
  ws.ID = "w1";
  ws.RootSplit = MakeLeaf(pane);
  int n = 0;
  // make_id runs only for the two terminals, so old-1 becomes new-1 and old-2 becomes new-2, while
  // doc keeps its ID.
  Reopened r = PrepareReopenedWorkspace({ws, {{"old-2", "hello"}}}, [&] { return "new-" + std::to_string(++n); });
  const model::Pane* p = FirstPane(r.Workspace.RootSplit.get());
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->Surfaces.size(), 3u);
  EXPECT_EQ(p->Surfaces[0].ID, "new-1");
  EXPECT_EQ(p->Surfaces[1].ID, "doc");  // only terminals are renamed
  EXPECT_EQ(p->Surfaces[2].ID, "new-2");
  EXPECT_EQ(p->ActiveSurfaceID, "new-2");
  for (const auto& s : p->Surfaces) EXPECT_FALSE(s.Modified);
  // Only old-2 had saved output, so only its new ID appears.
  EXPECT_EQ(r.Scrollbacks, (std::map<std::string, std::string>{{"new-2", "hello"}}));

  // A single closed tab keeps its own output under its new ID.
  ClosedTab t = PrepareReopenedTab(Closed("x"), [] { return std::string("fresh"); });
  EXPECT_EQ(t.Surface.ID, "fresh");
  EXPECT_EQ(t.Scrollback, "out-x");
  EXPECT_FALSE(t.Surface.Modified);
}

}  // namespace
}  // namespace kolu::workspace
