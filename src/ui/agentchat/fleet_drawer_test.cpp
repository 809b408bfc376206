/*
 * Tests the fleet drawer's helpers with tables of cases and its drawn behaviour through the
 * PaneFrameTest fixture. The subclass sets the pane to 600 by 900, opens the drawer and records
 * each hook call as a line in calls_, so tests can compare the exact order of launches, steers and
 * stops. State is edited directly on s_, Settle redraws, and Click and Type drive the keyed
 * controls.
 */
#include "ui/agentchat/fleet_drawer.h"

#include <gtest/gtest.h>

#include "ui/agentchat/pane_test_fixture.h"

namespace kolu::ui::agentchat {
namespace {

// Only ID and status are set; every other field is left as default-constructed.
MultiACPWorkerItem Worker(std::string id, std::string status) {
  MultiACPWorkerItem w;
  w.ID = std::move(id);
  w.Status = std::move(status);
  return w;
}

TEST(FleetStatusStyleTest, TrimmedAnyCaseWordsAndPendingForTheRest) {
  // The expected labels are English, so the locale and the texts are set up before the palette is
  // resolved.
  i18n::SetLocale("en");
  RegisterTexts();
  const theme::Resolved r = Paint(nullptr, nullptr);
  struct Case {
    const char* status;
    const char* label;
    theme::Color color;
  } cases[] = {
      {"completed", "Done", r.Success},
      {" COMPLETED ", "Done", r.Success},
      {"done", "Done", r.Success},
      {"failed", "Failed", r.Danger},
      {"Running", "Running", r.Accent},
      {"canceled", "Cancelled", r.TextTertiary},
      {"cancelled", "Cancelled", r.TextTertiary},
      {"pending", "Pending", r.TextTertiary},
      {"", "Pending", r.TextTertiary},
      {"exploded", "Pending", r.TextTertiary},
  };
  for (const Case& c : cases) {
    const FleetStatus s = FleetStatusStyle(c.status, r);
    EXPECT_EQ(s.label, c.label) << '"' << c.status << '"';
    EXPECT_EQ(C(s.color), C(c.color)) << '"' << c.status << '"';
  }
  EXPECT_TRUE(FleetWorkerRunning(Worker("a", "RUNNING")));
  EXPECT_FALSE(FleetWorkerRunning(Worker("a", " running"))) << "the button check does not trim";
}

TEST(FleetMetaLineTest, PartsInOrderJoinedByDots) {
  struct Case {
    const char* name;
    MultiACPWorkerItem w;
    std::string want;
  };
  // Prompt tokens without completion tokens still print as the pair, 1200/0.
  MultiACPWorkerItem phase_tokens_files = Worker("w", "running");
  phase_tokens_files.Phase = "execute";
  phase_tokens_files.PromptTokens = 1200;
  phase_tokens_files.FilesChanged = 3;
  MultiACPWorkerItem tools_only = Worker("w", "running");
  tools_only.ActiveTools = {"read_file", "grep"};
  MultiACPWorkerItem completion_only = Worker("w", "done");
  completion_only.CompletionTokens = 7;
  const Case cases[] = {
      {"phase, prompt tokens, files", phase_tokens_files, "execute \xC2\xB7 1200/0 tok \xC2\xB7 3 files"},
      {"tools joined by commas", tools_only, "read_file, grep"},
      {"completion tokens alone", completion_only, "0/7 tok"},
      {"nothing at all", Worker("w", "pending"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FleetMetaLine(c.w), c.want) << c.name;
}

class FleetDrawerTest : public testing::PaneFrameTest {
 protected:
  void SetUp() override {
    PaneFrameTest::SetUp();
    size_ = {600, 900};
    s_.ShowFleetDrawer = true;
    // Each target is followed by a semicolon, so an empty list reads as "[]".
    cb_.OnLaunchACPFleet = [&](const std::string& task, const std::vector<std::string>& targets) {
      std::string t = "launch " + task + " [";
      for (const std::string& name : targets) t += name + ";";
      calls_.push_back(t + "]");
    };
    cb_.OnSteerACPWorker = [&](const std::string& id, const std::string& text) {
      calls_.push_back("steer " + id + " " + text);
    };
    cb_.OnCancelACPWorker = [&](const std::string& id) { calls_.push_back("stop " + id); };
    cb_.OnCancelAllACPWorkers = [&] { calls_.push_back("stop all"); };
    cb_.OnRefreshACPTargets = [&] { calls_.push_back("refresh"); };
  }
};

// A blank task sends nothing and keeps the draft. A real task is sent trimmed, with every target,
// and clears the draft.
TEST_F(FleetDrawerTest, BlankTaskDoesNothingAndARealOneGoesWithEveryTarget) {
  Settle();
  ASSERT_TRUE(Has("fleet-drawer"));
  Type("fleet-prompt", "   ", true);
  Click("fleet-launch");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(s_.fleetPromptDraft, "   ") << "the blanks stay in the field";

  s_.fleetPromptDraft.clear();
  Type("fleet-prompt", " fix the build ", true);
  EXPECT_EQ(calls_, (std::vector<std::string>{"launch fix the build []"})) << "no targets: an empty list";
  EXPECT_EQ(s_.fleetPromptDraft, "");

  s_.FleetTargets = {"grok", "claude"};
  s_.fleetPromptDraft = "port it";
  Settle();
  EXPECT_TRUE(Has("fleet-target-grok-0"));
  EXPECT_TRUE(Has("fleet-target-claude-1"));
  Click("fleet-target-grok-0");  // chips only inform
  Click("fleet-launch");
  EXPECT_EQ(calls_.back(), "launch port it [grok;claude;]");
  // Two launches in all: clicking the chip sent nothing.
  EXPECT_EQ(calls_.size(), 2u);

  null_callbacks_ = true;
  s_.fleetPromptDraft = "kept";
  Settle();
  Click("fleet-launch");
  EXPECT_EQ(s_.fleetPromptDraft, "kept") << "no hook: the task stays";
}

// Stop All and the per-worker Stop exist only while some worker runs, and "RUNNING" counts in any
// case.
TEST_F(FleetDrawerTest, StopAllOnlyWhileAWorkerRuns) {
  s_.FleetWorkers = {Worker("a", "completed"), Worker("b", "failed")};
  Settle();
  EXPECT_FALSE(Has("fleet-stop-all"));
  EXPECT_FALSE(Has("fleet-stop:a")) << "finished workers have no Stop";
  s_.FleetWorkers.push_back(Worker("c", "RUNNING"));
  Settle();
  Click("fleet-stop-all");
  Click("fleet-stop:c");
  Click("fleet-refresh");
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop all", "stop c", "refresh"}));
}

// A single box, tracked by fleetSteerTarget, moves from card to card.
TEST_F(FleetDrawerTest, OneSteerBoxMovesBetweenRunningWorkers) {
  s_.FleetWorkers = {Worker("A", "running"), Worker("B", "running")};
  Settle();
  // No box is shown until a steer button is clicked.
  EXPECT_EQ(KeysWith("fleet-steer-input:"), std::vector<std::string>{});
  Click("fleet-steer-open:A");
  EXPECT_EQ(KeysWith("fleet-steer-input:"), (std::vector<std::string>{"fleet-steer-input:A"}));
  s_.fleetSteerDraft = "draft for A";
  Click("fleet-steer-open:B");
  EXPECT_EQ(s_.fleetSteerTarget, "B");
  EXPECT_EQ(s_.fleetSteerDraft, "") << "moving the box empties its text";
  EXPECT_EQ(KeysWith("fleet-steer-input:"), (std::vector<std::string>{"fleet-steer-input:B"}));
  s_.fleetSteerDraft = "for B";
  Click("fleet-steer-open:B");
  EXPECT_EQ(KeysWith("fleet-steer-input:"), std::vector<std::string>{}) << "a second click closes it";
  EXPECT_EQ(s_.fleetSteerDraft, "for B") << "and keeps the text";

  // Reopening B after closing counts as a move, so the draft is cleared before the test fills it
  // with blanks.
  Click("fleet-steer-open:B");
  s_.fleetSteerDraft = "  ";
  Settle();
  Click("fleet-steer-send:B");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(s_.fleetSteerTarget, "B") << "blank guidance keeps the box open";
  // Entered text is sent trimmed to B's hook and closes the box.
  Type("fleet-steer-input:B", "use the cache", true);
  EXPECT_EQ(calls_, (std::vector<std::string>{"steer B use the cache"}));
  EXPECT_EQ(s_.fleetSteerTarget, "");
  EXPECT_EQ(s_.fleetSteerDraft, "");

  // The target outlives the worker's run: the box returns when a worker of that ID runs again.
  Click("fleet-steer-open:A");
  s_.FleetWorkers[0].Status = "completed";
  Settle();
  EXPECT_FALSE(Has("fleet-steer-input:A"));
  s_.FleetWorkers[0].Status = "running";
  Settle();
  EXPECT_TRUE(Has("fleet-steer-input:A"));
}

// Two workers share one ID: the index in the row key keeps them apart, and the first card's error
// hides its preview.
TEST_F(FleetDrawerTest, CardsShowErrorOverPreviewAndDuplicatesStaySeparate) {
  MultiACPWorkerItem w = Worker("grok-1", "failed");
  w.Role = "maker";
  w.TargetName = "grok";
  w.Branch = "fleet/grok-1";
  w.Error = "exit status 2";
  w.OutputPreview = "partial output";
  s_.FleetWorkers = {w, Worker("grok-1", "pending")};
  Settle();
  EXPECT_EQ(KeysWith("fleet-worker-", "listitem"),
            (std::vector<std::string>{"fleet-worker-grok-1-0", "fleet-worker-grok-1-1"}));
  const kit::Rect a = RectOf("fleet-worker-grok-1-0"), b = RectOf("fleet-worker-grok-1-1");
  EXPECT_GE(b.y, a.y + a.h) << "two cards, one under the other";
  bool preview = false, error = false;
  // The texts are found through automation labels, because the cards give the error and the
  // preview their own roles.
  for (const kit::AutomationEntry& e : ui_->Automation()) {
    preview |= e.label == "partial output";
    error |= e.label == "exit status 2";
  }
  EXPECT_TRUE(error);
  EXPECT_FALSE(preview) << "the error replaces the preview";

  // An empty worker list draws no rows, and closing the drawer removes it entirely.
  s_.FleetWorkers.clear();
  Settle();
  EXPECT_TRUE(KeysWith("fleet-worker-", "listitem").empty());
  s_.ShowFleetDrawer = false;
  Settle();
  EXPECT_FALSE(Has("fleet-drawer"));
}

}  // namespace
}  // namespace kolu::ui::agentchat
