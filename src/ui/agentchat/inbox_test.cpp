/*
 * Tests the inbox pane through the pane test fixture. They check which statuses count as open,
 * that only open proposals render above the composer, that the layout switches from compact rows
 * to cards at the 520 bound, and that each button reports its decision on every click while the
 * status stays as the wiring left it. Each test sets fields on s_ or cb_, then calls Settle before
 * looking up elements by key.
 */
#include "ui/agentchat/inbox.h"

#include <gtest/gtest.h>

#include "ui/agentchat/pane_test_fixture.h"

namespace kolu::ui::agentchat {
namespace {

// Builds a proposal from its id, status, title and detail; every other field keeps its default.
ProposedAction Proposal(std::string id, std::string status, std::string title = "Run tests", std::string detail = {}) {
  ProposedAction p;
  p.ID = std::move(id);
  p.Status = std::move(status);
  p.Title = std::move(title);
  p.Detail = std::move(detail);
  return p;
}

// The capitalised and leading-blank variants must count as closed, because only an empty status or
// one exactly equal to "pending" is open.
TEST(ProposalOpenTest, OnlyEmptyOrExactlyPendingIsOpen) {
  struct Case {
    const char* status;
    bool open;
  } cases[] = {{"", true},          {"pending", true},    {"Pending", false},  {" pending", false},
               {"approved", false}, {"dismissed", false}, {"deferred", false}, {"expired", false}};
  for (const Case& c : cases) EXPECT_EQ(ProposalOpen(Proposal("p", c.status)), c.open) << '"' << c.status << '"';
}

using InboxTest = testing::PaneFrameTest;

// The first list has no open proposal ("Pending" differs in case), so the inbox key must be
// absent. In the second list only b (empty) and c (pending) show, in list order.
TEST_F(InboxTest, ShowsOnlyOpenProposalsAboveTheComposer) {
  s_.ProposedActions = {Proposal("a", "approved"), Proposal("b", "Pending"), Proposal("c", "dismissed")};
  Settle();
  EXPECT_FALSE(Has("chat-inbox")) << "nothing open: no inbox and no separator";

  s_.ProposedActions = {Proposal("a", "approved"), Proposal("b", ""), Proposal("c", "pending"),
                        Proposal("d", "Pending")};
  Settle();
  ASSERT_TRUE(Has("chat-inbox"));
  EXPECT_EQ(KeysWith("proposal-"), (std::vector<std::string>{"proposal-b", "proposal-c"}));
  EXPECT_LT(RectOf("chat-inbox").y, BoxOf("composer").y) << "the inbox sits in the bottom band, before the composer";
  EXPECT_EQ(LabelOf("approve:b"), "approve:b");
  EXPECT_LE(RectOf("chat-inbox").h, 140);
}

// 519 is the widest compact pane and 520 the narrowest card pane, the two sides of
// kInboxCardWidth.
TEST_F(InboxTest, CompactRowsBelow520CardsFrom520) {
  s_.ProposedActions = {Proposal("p1", "", "Update the lockfile", "")};
  struct Case {
    float width;
    bool compact;
  } cases[] = {{519, true}, {520, false}};
  for (const Case& c : cases) {
    s_.ColumnWidth = c.width;
    Settle();
    const kit::Rect row = RectOf("proposal-p1");
    const kit::Rect approve = RectOf("approve:p1");
    if (c.compact) {
      EXPECT_FLOAT_EQ(row.h, 22) << c.width;
      EXPECT_FLOAT_EQ(approve.y, row.y) << "the buttons stand on the title's line";
    } else {
      EXPECT_GT(approve.y, row.y + 10) << "a card puts its buttons under the title";
      EXPECT_LT(row.h, 60) << "an empty detail adds no second line";
    }
  }
  // Adding a detail must grow the card by more than 8 px, which shows that the detail takes a line
  // of its own.
  s_.ProposedActions[0].Detail = "Two packages changed their hashes upstream.";
  Settle();
  const float with_detail = RectOf("proposal-p1").h;
  s_.ProposedActions[0].Detail.clear();
  Settle();
  EXPECT_GT(with_detail, RectOf("proposal-p1").h + 8);
}

TEST_F(InboxTest, EachButtonReportsItsDecisionEveryTimeItIsClicked) {
  std::vector<std::string> decided;
  cb_.OnDecideProposal = [&](const std::string& id, const std::string& d) { decided.push_back(id + " " + d); };
  s_.ProposedActions = {Proposal("x1", ""), Proposal("x2", "pending")};
  // The same clicks run at a compact width (400) and a card width (600), so the buttons of both
  // layouts are checked.
  for (const float width : {400.0f, 600.0f}) {
    s_.ColumnWidth = width;
    decided.clear();
    Settle();
    Click("approve:x1");
    Click("approve:x1");  // the wiring has not updated the list yet
    Click("dismiss:x2");
    Click("defer:x1");
    EXPECT_EQ(decided, (std::vector<std::string>{"x1 approved", "x1 approved", "x2 dismissed", "x1 deferred"}))
        << width;
    EXPECT_EQ(s_.ProposedActions[0].Status, "") << "the pane leaves the status to the wiring";
  }
  // With null_callbacks_ set, the click has no hook to reach, and the proposal must still render
  // afterwards.
  null_callbacks_ = true;
  Click("approve:x1");  // no hook: nothing happens, nothing breaks
  EXPECT_TRUE(Has("proposal-x1"));

  // A wiring that answers at once, inside the click's frame.
  null_callbacks_ = false;
  // This hook clears the list from inside the click. The decision must be reported once, and the
  // inbox must be gone on the next frame.
  cb_.OnDecideProposal = [&](const std::string& id, const std::string& d) {
    decided.push_back(id + " " + d);
    s_.ProposedActions.clear();
  };
  decided.clear();
  Click("approve:x1");
  EXPECT_EQ(decided, (std::vector<std::string>{"x1 approved"}));
  EXPECT_FALSE(Has("chat-inbox"));
}

}  // namespace
}  // namespace kolu::ui::agentchat
