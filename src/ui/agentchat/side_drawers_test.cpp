/*
 * Tests the chat pane's side drawers in two layers. Pure helpers (plan step marks, log filtering,
 * combo hop text) are checked with case tables. Each drawer is then built through the pane
 * fixture: the test sets fields of the shared state s_ and callbacks cb_, calls Settle, and
 * inspects keyed widgets by presence, label and position. Clicks and typing confirm that hooks
 * fire with the expected arguments and that state fields change, or stay, as the pane leaves them.
 * The last test pins the vertical order of every drawer between the transcript body and the
 * composer.
 */
#include "ui/agentchat/side_drawers.h"

#include <gtest/gtest.h>

#include "ui/agentchat/pane_test_fixture.h"

namespace kolu::ui::agentchat {
namespace {

// Status matching is exact and case-sensitive: only "completed" and "in-progress" get their own
// mark. "pending", the empty string and "Completed" all fall back to the same pending glyph and
// the tertiary text colour.
TEST(PlanMarkTest, StatusGivesGlyphAndColour) {
  const theme::Resolved r = Paint(nullptr, nullptr);
  struct Case {
    const char* status;
    std::string_view glyph;
    theme::Color color;
  } cases[] = {{"completed", "\xE2\x9C\x93", r.Success},
               {"in-progress", "\xE2\x97\x8F", r.Accent},
               {"pending", "\xE2\x97\x8B", r.TextTertiary},
               {"", "\xE2\x97\x8B", r.TextTertiary},
               {"Completed", "\xE2\x97\x8B", r.TextTertiary}};
  for (const Case& c : cases) {
    const PlanStepMark m = PlanMark(c.status, r);
    EXPECT_EQ(m.glyph, c.glyph) << c.status;
    EXPECT_EQ(C(m.color), C(c.color)) << c.status;
  }
}

// The filter is trimmed of outer blanks and compared case-insensitively, non-ASCII letters
// included, so "échec" matches "ÉCHEC x". An empty or all-blank filter keeps every index, but
// inner runs of blanks are kept, so "disk  full" with two spaces matches nothing.
TEST(LogLinesShownTest, FilterIsTrimmedAndCaseFolded) {
  const std::vector<std::string> lines = {"INFO start", "Error: disk full", "warn slow", "fatal ERROR", "ÉCHEC x"};
  struct Case {
    const char* filter;
    std::vector<size_t> want;
  } cases[] = {
      {"", {0, 1, 2, 3, 4}}, {"  \t ", {0, 1, 2, 3, 4}}, {"  ERROR ", {1, 3}}, {"error:", {1}}, {"nothing", {}},
      {"échec", {4}},        {"disk  full", {}},  // inner blanks stay
  };
  // The result is the ordered list of indexes into lines that stay visible; for example "  ERROR "
  // trims to "ERROR" and keeps 1 and 3.
  for (const Case& c : cases) EXPECT_EQ(LogLinesShown(lines, c.filter), c.want) << '"' << c.filter << '"';
}

// Hop text is laid out as Detail(Slot): Status, and the Model field is never shown; an empty
// detail leaves just "(light): off". The "%s" and "%" in the third case show the parts are joined
// literally, not used as a format.
TEST(ComboHopTextTest, DetailSlotAndStatus) {
  EXPECT_EQ(ComboHopText({"plan", "m", "done", "outline"}), "outline(plan): done");
  EXPECT_EQ(ComboHopText({"light", "m", "off", ""}), "(light): off");
  EXPECT_EQ(ComboHopText({"main", "", "50%", "a%sb"}), "a%sb(main): 50%") << "texts are never formats";
}

using SideDrawerTest = testing::PaneFrameTest;

// Fields go in the order ID, Title, Status; an empty ID is allowed and exercised below.
PlanStep Step(std::string id, std::string title, std::string status) {
  return {std::move(id), std::move(title), std::move(status)};
}

// The drawer depends only on having steps, not on the mode. Row keys use the step ID, or the
// step's position when the ID is empty, so the second step becomes plan-1. The toggle label
// switches glyph as the drawer collapses, and PlanCollapsed in the state records it.
TEST_F(SideDrawerTest, PlanSitsAboveTheTranscriptAndCollapses) {
  cb_.OnApprovePlan = [] {};
  s_.Mode = "plan";
  Settle();
  EXPECT_FALSE(Has("plan-drawer")) << "no steps: no drawer, whatever the mode";

  s_.PlanSteps = {Step("s1", "Read the code", "completed"), Step("", "Write the fix", "in-progress"),
                  Step("s3", "Run the tests", "pending")};
  Settle();
  ASSERT_TRUE(Has("plan-drawer"));
  EXPECT_EQ(KeysWith("plan-"),
            (std::vector<std::string>{"plan-drawer", "plan-toggle", "plan-approve", "plan-s1", "plan-1", "plan-s3"}))
      << "an empty ID is identified by the position";
  EXPECT_EQ(LabelOf("plan-toggle"), "Plan \xE2\x96\xBE");
  // The plan drawer sits above the transcript's scroll body, while the other drawers tested here
  // sit below it.
  EXPECT_LT(RectOf("plan-drawer").y, BoxOf("chat-scroll-body").y);

  Click("plan-toggle");
  EXPECT_TRUE(s_.PlanCollapsed);
  EXPECT_EQ(LabelOf("plan-toggle"), "Plan \xE2\x96\xB8");
  EXPECT_FALSE(Has("plan-s1")) << "collapsed: only the title line";
  Click("plan-toggle");
  EXPECT_TRUE(Has("plan-s1"));
}

// The approve button needs all three conditions together: mode "plan", no streaming turn, and a
// non-null OnApprovePlan. Every table row after the first breaks exactly one of them.
TEST_F(SideDrawerTest, ApproveAndExecuteOnlyInPlanModeWhileIdleWithAHook) {
  int approved = 0;
  cb_.OnApprovePlan = [&] { ++approved; };
  s_.PlanSteps = {Step("s1", "Step", "pending")};
  struct Case {
    const char* mode;
    bool streaming;
    bool hook;
    bool shown;
  } cases[] = {{"plan", false, true, true},
               {"plan", true, true, false},
               {"agent", false, true, false},
               {"plan", false, false, false}};
  for (const Case& c : cases) {
    s_.Mode = c.mode;
    s_.IsStreaming = c.streaming;
    // The hook condition is toggled through the fixture's null_callbacks_ flag.
    null_callbacks_ = !c.hook;
    Settle();
    EXPECT_EQ(Has("plan-approve"), c.shown) << c.mode << " streaming=" << c.streaming << " hook=" << c.hook;
  }
  // A showing state is restored before clicking, so the click hits a real button and the counter
  // reaches exactly one.
  null_callbacks_ = false;
  s_.Mode = "plan";
  s_.IsStreaming = false;  // the turn ended: the button is back
  Settle();
  Click("plan-approve");
  EXPECT_EQ(approved, 1);
}

// The hook receives the whole ExternalSessionItem, so Source arrives as well as ID. Clearing the
// list inside the hook checks that the pane copes when its data is replaced during the click.
TEST_F(SideDrawerTest, ExternalSessionsOpenTheWholeItem) {
  std::vector<ExternalSessionItem> opened;
  cb_.OnOpenExternalSession = [&](ExternalSessionItem item) {
    opened.push_back(item);
    s_.ExternalSessions.clear();  // the wiring may replace the list at once
  };
  s_.ShowExternalSessions = true;
  Settle();
  EXPECT_EQ(LabelOf("external-drawer"), "External Sessions");
  EXPECT_TRUE(Has("external-drawer"));
  // With no sessions, only the drawer's own key carries the external- prefix.
  EXPECT_TRUE(KeysWith("external-").size() == 1) << "an empty list shows only its note";

  // The first item has an empty ID, so its key and label fall back to its position 0, as with plan
  // steps.
  s_.ExternalSessions = {{"", "Fix flaky test", "", "/tmp/a.jsonl", {}}, {"s-2", "Port the parser", "claude", "", {}}};
  Settle();
  EXPECT_EQ(LabelOf("external-0"), "external:0");
  EXPECT_EQ(LabelOf("external-s-2"), "external:s-2");
  EXPECT_GT(RectOf("external-drawer").y, BoxOf("chat-scroll-body").y) << "under the transcript";
  Click("external-s-2");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].ID, "s-2");
  EXPECT_EQ(opened[0].Source, "claude");
}

TEST_F(SideDrawerTest, LogDrawerFiltersAndSaysWhenNothingMatches) {
  s_.ShowLogDrawer = true;
  Settle();
  ASSERT_TRUE(Has("log-drawer"));
  EXPECT_FLOAT_EQ(RectOf("log-drawer").h, 112);
  EXPECT_FALSE(Has("log-list")) << "no log: the empty note";

  s_.ExecutionLogs = {"INFO start", "Error: disk full", "warn slow", "fatal ERROR"};
  Settle();
  EXPECT_EQ(KeysWith("log-"),
            (std::vector<std::string>{"log-drawer", "log-filter", "log-list", "log-0", "log-1", "log-2", "log-3"}));
  // With lines present, the list is in follow-end mode, pinned to the newest line.
  EXPECT_TRUE(s_.logList.follow_end);

  Type("log-filter", "  ERROR ");
  EXPECT_EQ(s_.logFilter, "  ERROR ");
  EXPECT_EQ(LabelOf("log-0"), "Error: disk full");
  EXPECT_EQ(LabelOf("log-1"), "fatal ERROR");
  EXPECT_FALSE(Has("log-2"));

  // Set directly rather than typed: the filter is plain state, read again on the next Settle.
  s_.logFilter = "segfault";
  Settle();
  EXPECT_FALSE(Has("log-list")) << "lines exist but none matches";
  s_.ShowLogDrawer = false;
  Settle();
  EXPECT_FALSE(Has("log-drawer"));
  EXPECT_EQ(s_.logFilter, "segfault") << "the filter outlives the drawer";
}

// 500 lines make the list virtualise. After two Settle calls with follow_end on, the newest line
// log-499 must be built and the first must not, and a line added afterwards must also come into
// view.
TEST_F(SideDrawerTest, LogDrawerKeepsTheNewestLineInView) {
  s_.ShowLogDrawer = true;
  for (int i = 0; i < 500; ++i) s_.ExecutionLogs.push_back("line " + std::to_string(i));
  Settle();
  Settle();
  EXPECT_TRUE(Has("log-499"));
  EXPECT_FALSE(Has("log-0")) << "virtualised: rows far above the view are not built";
  s_.ExecutionLogs.push_back("line 500");
  Settle();
  EXPECT_TRUE(Has("log-500"));
}

std::string DiffOfLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "\n" : "") + std::string("+line ") + std::to_string(i);
  return out;
}

// Diff previews are capped at eight lines. The 4-line diff is about half the 8-line height (within
// 2), and the 20-line one equals the 8-line one exactly. Card keys join the path and the draft's
// index, so the 200-character path stays in the key. Its card must remain one line high and end at
// or before x = 600.
TEST_F(SideDrawerTest, SpeculativePreviewShowsAtMostEightDiffLines) {
  Settle();
  EXPECT_FALSE(Has("spec-drafts")) << "no previews: no panel";
  const std::string long_path = "src/" + std::string(200, 'p') + "/x.go";
  s_.SpeculativeDrafts = {{"a.go", DiffOfLines(4), 4, 0, false},
                          {"b.go", DiffOfLines(8), 8, 0, false},
                          {long_path, DiffOfLines(20), 20, 3, true}};
  Settle();
  ASSERT_TRUE(Has("spec-drafts"));
  EXPECT_GT(RectOf("spec-drafts").y, BoxOf("chat-scroll-body").y);
  EXPECT_TRUE(Has("spec-draft-a.go-0"));
  EXPECT_TRUE(Has("spec-draft-" + long_path + "-2"));
  const float four = RectOf("spec-diff-0").h, eight = RectOf("spec-diff-1").h, twenty = RectOf("spec-diff-2").h;
  EXPECT_NEAR(four * 2, eight, 2);
  EXPECT_FLOAT_EQ(twenty, eight) << "the first 8 lines only";
  const kit::Rect card = RectOf("spec-draft-" + long_path + "-2");
  EXPECT_LT(card.h, eight + 40) << "the long path stays on one line";
  EXPECT_LE(card.x + card.w, 600);
}

// The apply hook gets main, light, plan and review in that order, exactly as typed. Outer blanks
// and an all-blank light model pass through unchanged, and the state fields are left as they are.
TEST_F(SideDrawerTest, ComboAppliesTheFieldsAsTypedAndListsHops) {
  std::vector<std::vector<std::string>> applied;
  cb_.OnApplyComboConfig = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    applied.push_back({a, b, c, d});
  };
  s_.ShowComboDrawer = true;
  s_.ComboMainModel = " gpt-main ";
  s_.ComboLightModel = "   ";
  s_.ComboReviewModel = "rev";
  Settle();
  EXPECT_FALSE(Has("combo-hops"));
  Type("combo-plan", "planner");
  Click("combo-apply");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], (std::vector<std::string>{" gpt-main ", "   ", "planner", "rev"}));
  EXPECT_EQ(s_.ComboLightModel, "   ") << "the pane does not clear or trim the fields";

  // Hop keys join slot and index; labels follow ComboHopText.
  s_.ComboHops = {{"main", "m", "done", "draft"}, {"light", "m", "off", ""}};
  Settle();
  EXPECT_EQ(LabelOf("hop-main-0"), "draft(main): done");
  EXPECT_EQ(LabelOf("hop-light-1"), "(light): off");
  EXPECT_GT(RectOf("combo-drawer").y, BoxOf("chat-scroll-body").y);
}

// Steering sends the trimmed draft and clears it, but only when the trimmed text is not empty and
// OnSteerTurn exists; otherwise the draft stays. Rewinding a checkpoint calls its hook at once,
// opens no modal and leaves the list alone.
TEST_F(SideDrawerTest, CheckpointsSteerOnlyRealTextWithAHook) {
  std::vector<std::string> steered, rewound;
  cb_.OnSteerTurn = [&](const std::string& t) { steered.push_back(t); };
  cb_.OnRewindACPCheckpoint = [&](const std::string& id) { rewound.push_back(id); };
  s_.ShowCheckpointsDrawer = true;
  s_.TurnSummaryText = "verified · 2 files";
  s_.ACPCheckpoints = {{"cp-a", 3, "before refactor", {"a.go"}}, {"cp-b", 4, "after tests", {}}};
  Settle();
  // Checkpoint row keys join the ID and index; the label is "#", the turn, then the label.
  EXPECT_EQ(LabelOf("acp-cp-cp-a-0"), "#3 before refactor");
  EXPECT_EQ(LabelOf("acp-turn-summary"), "verified · 2 files");
  EXPECT_LE(RectOf("checkpoints-drawer").h, 150);

  // Typing with true as the last argument triggers the send; the next case shows a non-blank text
  // going through the same way.
  Type("acp-steer-input", "   ", true);
  EXPECT_TRUE(steered.empty()) << "blank: nothing sent";
  EXPECT_EQ(s_.steerDraft, "   ") << "and the field is left as it was";

  s_.steerDraft.clear();
  Type("acp-steer-input", "  focus on the parser ", true);
  EXPECT_EQ(steered, (std::vector<std::string>{"focus on the parser"}));
  EXPECT_EQ(s_.steerDraft, "");

  null_callbacks_ = true;
  s_.steerDraft = "keep me";
  Settle();
  Click("acp-steer");
  EXPECT_EQ(s_.steerDraft, "keep me") << "no hook: the typed text stays";
  null_callbacks_ = false;
  Click("acp-steer");
  EXPECT_EQ(steered.back(), "keep me");
  EXPECT_EQ(s_.steerDraft, "");

  Click("acp-cp-cp-b-1-rewind");
  EXPECT_EQ(rewound, (std::vector<std::string>{"cp-b"})) << "at once, no dialog";
  EXPECT_FALSE(ui_->ModalOpen());
  EXPECT_EQ(s_.ACPCheckpoints.size(), 2u);
}

// Every optional drawer is turned on at once in a 1400-high pane. Each must start below the
// previous one, from the transcript body down to the composer.
TEST_F(SideDrawerTest, DrawersUnderTheTranscriptKeepTheirOrder) {
  s_.SpeculativeDrafts = {{"a.go", "+x", 1, 0, false}};
  s_.ShowExternalSessions = true;
  s_.ShowFleetDrawer = true;
  s_.ShowComboDrawer = true;
  s_.ShowCheckpointsDrawer = true;
  s_.ShowLogDrawer = true;
  size_ = {600, 1400};
  Settle();
  const char* order[] = {"chat-scroll-body", "spec-drafts",        "external-drawer", "fleet-drawer",
                         "combo-drawer",     "checkpoints-drawer", "log-drawer",      "composer"};
  for (size_t i = 1; i < std::size(order); ++i)
    EXPECT_LT(BoxOf(order[i - 1]).y, BoxOf(order[i]).y) << order[i - 1] << " before " << order[i];
}

}  // namespace
}  // namespace kolu::ui::agentchat
