/*
 * Checks the drawers around the transcript in two ways: LintPrompt and ShownChangePaths through
 * tables of cases, and the drawn context strip, changes drawer and statechart through the
 * PaneFrameTest fixture. Fixture tests set fields on the pane state s_ and hooks on cb_, call
 * Settle to draw, then read keyed boxes with Has, RectOf and LabelOf and press them with Click.
 * Setting null_callbacks_ redraws the pane with no hooks, which shows which state changes the
 * drawers make by themselves.
 */
#include "ui/agentchat/drawers.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/pane_test_fixture.h"

namespace kolu::ui::agentchat {
namespace {

// Defaults to one added and no removed line. The parameters run path, lint, summary, added,
// removed, but the struct is filled as path, added, removed, lint, summary, so the order is
// swapped here on purpose.
FileChangeItem Change(std::string path, std::string lint, std::string summary = {}, int64_t added = 1,
                      int64_t removed = 0) {
  return FileChangeItem{std::move(path), added, removed, std::move(lint), std::move(summary)};
}

TEST(LintPromptTest, JoinsTheSummariesOfFilesWithFindings) {
  // Only the verdicts warn, error and not-installed add a line. The verdicts clean and skipped and
  // an empty verdict add nothing. A summary of only blanks is dropped, while a leading space on a
  // real summary is kept.
  struct Case {
    const char* name;
    std::vector<FileChangeItem> items;
    std::string want;
  } cases[] = {
      {"all clean", {Change("a", "clean", "fine"), Change("b", "clean")}, ""},
      {"warn and error, second with a leading space",
       {Change("a", "warn", "a.go:3: unused x"), Change("b", "clean", "ignored"),
        Change("c", "error", " c.go:9: bad call")},
       "a.go:3: unused x\n c.go:9: bad call"},
      {"blank summary", {Change("a", "error", "   \t")}, ""},
      {"no verdict", {Change("a", "", "text")}, ""},
      {"linter missing counts", {Change("a", "not-installed", "ruff not found")}, "ruff not found"},
      {"why none ran is no finding", {Change("a", "skipped", "untrusted workspace")}, ""},
  };
  // Each case's name goes into the failure message so a broken row can be found.
  for (const Case& c : cases) EXPECT_EQ(LintPrompt(c.items), c.want) << c.name;
}

TEST(ShownChangePathsTest, DropTheSharedFolderAndKeepWhatTellsFilesApart) {
  struct Case {
    // Row three is the lone-file rule: /w/proj/src/main.go keeps src/. Row four shows that the
    // shared folder is cut at whole path segments and not characters: a.txt and ab.txt share the
    // letter a, but only /w/ is dropped.
    std::vector<std::string> paths, want;
  } cases[] = {
      {{"/w/proj/src/a.go", "/w/proj/src/b.go"}, {"a.go", "b.go"}},
      {{"/w/proj/api/main.go", "/w/proj/cli/main.go"}, {"api/main.go", "cli/main.go"}},
      {{"/w/proj/src/main.go"}, {"src/main.go"}},
      {{"/w/a.txt", "/w/ab.txt", "/w/sub/a.txt"}, {"a.txt", "ab.txt", "sub/a.txt"}},
      {{"notes.txt"}, {"notes.txt"}},
  };
  for (const Case& c : cases) {
    std::vector<FileChangeItem> items;
    for (const auto& p : c.paths) items.push_back(Change(p, "clean"));
    // The first path labels a failing case, since these rows have no name field.
    EXPECT_EQ(ShownChangePaths(items), c.want) << c.paths.front();
  }
}

using DrawerTest = testing::PaneFrameTest;

TEST_F(DrawerTest, ContextStripShowsOnlyWhatIsSet) {
  Settle();
  EXPECT_FALSE(Has("chat-context-strip")) << "no chip and no operator view: no empty line";

  s_.OperatorSnapshotActive = true;
  Settle();
  ASSERT_TRUE(Has("chat-context-strip"));
  // Even with only the badge, the strip is one row 22 high.
  EXPECT_FLOAT_EQ(RectOf("chat-context-strip").h, 22);
  EXPECT_FALSE(Has("active-file-chip"));
  EXPECT_EQ(LabelOf("operator-badge"), "Operator View");
  // The 600 / 2 bound takes the pane as 600 wide.
  EXPECT_GT(RectOf("operator-badge").x, 600 / 2) << "the badge sits at the right end";
}

TEST_F(DrawerTest, ChipClicksFlipInclusionAndReportIt) {
  std::vector<bool> reported;
  cb_.OnToggleActiveFile = [&](bool included) { reported.push_back(included); };
  s_.ActiveFileChip = "src/main.cpp:42";
  Settle();
  ASSERT_TRUE(Has("active-file-chip"));
  const float included_width = RectOf("active-file-chip").w;
  // Each click flips ActiveFileDisabled and reports the new inclusion, so the first click reports
  // false (excluded) and the second reports true.
  Click("active-file-chip");
  EXPECT_TRUE(s_.ActiveFileDisabled);
  EXPECT_GT(RectOf("active-file-chip").w, included_width) << "the excluded chip adds \"(Excluded)\"";
  Click("active-file-chip");
  EXPECT_FALSE(s_.ActiveFileDisabled);
  EXPECT_EQ(reported, (std::vector<bool>{false, true}));

  // From here the pane draws without hooks. The chip must still flip because the drawer changes
  // the state itself, not through the hook.
  null_callbacks_ = true;
  Click("active-file-chip");
  EXPECT_TRUE(s_.ActiveFileDisabled) << "the chip flips without a hook";
}

// Action keys carry the path and row keys also carry the index, so each call is checked against
// the row it came from.
TEST_F(DrawerTest, RowsReportKeepDropAndOpenForTheirOwnPath) {
  cb_.OnKeepFile = [&](const std::string& p) { calls_.push_back("keep " + p); };
  cb_.OnDropFile = [&](const std::string& p) { calls_.push_back("drop " + p); };
  cb_.OnOpenFile = [&](const std::string& p) { calls_.push_back("open " + p); };
  cb_.OnKeepAll = [&] { calls_.push_back("keep all"); };
  cb_.OnDropAll = [&] { calls_.push_back("drop all"); };
  s_.ShowChanges = true;
  s_.PendingChanges = {Change("src/a.go", "clean", "", 3, 1), Change("src/b.go", "pending")};
  Settle();
  EXPECT_TRUE(Has("change-src/a.go-0"));
  EXPECT_TRUE(Has("change-src/b.go-1"));
  Click("keep-file:src/b.go");
  Click("drop-file:src/a.go");
  Click("change-path:src/a.go");
  Click("changes-keep-all");
  // One file is clean and the other pending, so LintPrompt is empty and the button is not drawn.
  EXPECT_FALSE(Has("changes-fix-with-agent")) << "no findings, nothing to fix";

  // The first Drop All only sets confirmDrop. Only confirm-drop-confirm calls OnDropAll, so two
  // Drop All clicks still give a single "drop all".
  Click("changes-drop-all");
  EXPECT_TRUE(s_.confirmDrop) << "Drop All only asks";
  Click("confirm-drop-cancel");
  // Cancel leaves the list as it was.
  EXPECT_EQ(s_.PendingChanges.size(), 2u);
  Click("changes-drop-all");
  Click("confirm-drop-confirm");
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"keep src/b.go", "drop src/a.go", "open src/a.go", "keep all", "drop all"}));
}

// With ShowChanges on and no files, the bulk buttons stay but the list box is not drawn. Turning
// ShowChanges off removes the whole drawer.
TEST_F(DrawerTest, EmptyListStillOffersKeepAllAndDropAll) {
  s_.ShowChanges = true;
  Settle();
  EXPECT_TRUE(Has("changes-keep-all"));
  EXPECT_TRUE(Has("changes-drop-all"));
  EXPECT_FALSE(Has("changes-list"));
  s_.ShowChanges = false;
  Settle();
  EXPECT_FALSE(Has("changes-drawer"));
}

TEST_F(DrawerTest, FixWithAgentFillsTheComposerWithoutOpeningPickers) {
  std::vector<std::string> prompts;
  cb_.OnFixWithAgent = [&](const std::string& p) { prompts.push_back(p); };
  s_.ShowChanges = true;
  // A summary that holds a slash command and a mention trigger.
  s_.PendingChanges = {Change("a.go", "warn", "/init a.go:1 @main unused"), Change("b.go", "error", " b.go:2: x")};
  Settle();
  Click("changes-fix-with-agent");
  // The two summaries joined by a newline, with b's leading space kept.
  const std::string want = "/init a.go:1 @main unused\n b.go:2: x";
  EXPECT_EQ(prompts, (std::vector<std::string>{want}));
  EXPECT_EQ(s_.ComposerText, want);
  // One more frame, so the composer has drawn its new text before the pickers are checked.
  Settle();
  EXPECT_FALSE(s_.ShowSlashPicker);
  EXPECT_FALSE(s_.ShowMentionPicker);

  // The composer is filled even without hooks, so the drawer writes ComposerText itself.
  null_callbacks_ = true;
  s_.ComposerText.clear();
  Click("changes-fix-with-agent");
  EXPECT_EQ(s_.ComposerText, want) << "without a hook the prompt still lands in the composer";
}

TEST_F(DrawerTest, LintBadgesAndLongPathsKeepTheButtonsVisible) {
  s_.ShowChanges = true;
  // A folder name of 300 characters is far wider than the drawer. The buttons must keep a usable
  // width and stay inside it, and the path must stay under half the drawer plus 200.
  const std::string long_path = "src/" + std::string(300, 'x') + "/deep/file.go";
  // The not-installed verdict and the counts 12 and 4 add more items that compete for the row's
  // width.
  s_.PendingChanges = {Change(long_path, "not-installed", "", 12, 4)};
  Settle();
  const kit::Rect drawer = RectOf("changes-drawer");
  for (const std::string& key : {"keep-file:" + long_path, "drop-file:" + long_path}) {
    ASSERT_TRUE(Has(key)) << key;
    const kit::Rect b = RectOf(key);
    EXPECT_GT(b.w, 20) << key;
    EXPECT_LE(b.x + b.w, drawer.x + drawer.w) << key;
  }
  EXPECT_LT(RectOf("change-path:" + long_path).w, drawer.w / 2 + 200);
}

}  // namespace
}  // namespace kolu::ui::agentchat

namespace kolu::ui::agentchat {
namespace {

// Width 539 is just below the 540 threshold, so the stages stack in a column. An empty Statechart
// gives the six default stages, each pending, and each key joins title and index.
TEST_F(DrawerTest, StatechartShowsDefaultsAndEachStagesLook) {
  s_.ShowStatechart = true;
  s_.ColumnWidth = 539;
  Settle();
  ASSERT_TRUE(Has("chat-statechart"));
  EXPECT_EQ(LabelOf("stage-Plan-2"), "Plan: pending");
  for (const char* key :
       {"stage-Intake-0", "stage-Context-1", "stage-Plan-2", "stage-Execute-3", "stage-Verify-4", "stage-Review-5"})
    EXPECT_TRUE(Has(key)) << key;
  EXPECT_GT(RectOf("stage-Context-1").y, RectOf("stage-Intake-0").y) << "below 540 the stages stand in a column";
  EXPECT_FALSE(Has("chat-statechart-line"));

  s_.ColumnWidth = 540;
  // Custom stages replace the defaults, and their lowercase IDs get their titles from the
  // catalogue.
  s_.Statechart = {{"intake", "", "verified", false}, {"execute", "", "done", true}, {"lint", "", "active", false}};
  Settle();
  ASSERT_TRUE(Has("chat-statechart-line"));
  EXPECT_FLOAT_EQ(RectOf("stage-execute-1").y, RectOf("stage-intake-0").y) << "540 and wider: one line";
  // Titles from the catalogue by ID, an unknown ID as it stands; the check follows either mark.
  EXPECT_EQ(LabelOf("stage-intake-0"), "Intake: verified, verified");
  EXPECT_EQ(LabelOf("stage-execute-1"), "Execute: done, verified");
  EXPECT_EQ(LabelOf("stage-lint-2"), "lint: active");
  // Turning ShowStatechart off removes the whole chart, not just its stages.
  s_.ShowStatechart = false;
  Settle();
  EXPECT_FALSE(Has("chat-statechart"));
}

}  // namespace
}  // namespace kolu::ui::agentchat
