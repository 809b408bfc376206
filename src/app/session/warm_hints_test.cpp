// The warm-boot hints: what a run keeps of its views, through the snapshot file, and what the
// next start shows from it.
#include "app/session/warm_hints.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "explorer/state.h"
#include "git/source_control.h"
#include "ui/agentchat/state.h"
#include "ui/settings/state.h"

namespace kolu::app {
namespace {

// Builds the views from four pointers; explorer and source control default to absent, so most
// tests pass only settings and the pane.
WarmHintViews Views(ui::settings::State* settings, ui::agentchat::PaneState* agent, explorer::State* explorer = nullptr,
                    const git::SourceControl* scm = nullptr) {
  WarmHintViews v;
  v.settings = settings;
  v.agent = agent;
  v.explorer = explorer;
  v.scm = scm;
  return v;
}

TEST(WarmHintsTest, BrowsersAndModelsComeBackAtTheNextStart) {
  ui::settings::State settings;
  // The second browser has an ID but no name, and the third has neither field. Capture therefore
  // keeps "Chromium", then the ID "firefox", and drops the third.
  settings.DetectedBrowsers = {{"chromium", "Chromium"}, {"firefox", ""}, {"", ""}};
  ui::agentchat::PaneState pane;
  // The second model has no label, so its ID stands in for it; the third has neither a label nor
  // an ID and is dropped, which gives a Count of 2.
  pane.AvailableModels = {{.Provider = "custom", .ModelID = "m-1", .Label = "Model One", .Group = "byok"},
                          {.Provider = "custom", .ModelID = "m-2", .Label = "", .Group = "byok"},
                          {.Provider = "custom", .ModelID = "", .Label = "", .Group = "byok"}};
  pane.ModelID = "m-2";
  // Captured with the explorer and source control absent, so only browsers and models are filled.
  perf::WarmBootSnapshot snap = CaptureWarmBootHints(Views(&settings, &pane));
  EXPECT_EQ(snap.Browsers, (std::vector<std::string>{"Chromium", "firefox"}));
  EXPECT_EQ(snap.Models.Names, (std::vector<std::string>{"Model One", "m-2"}));
  EXPECT_EQ(snap.Models.Count, 2);
  EXPECT_EQ(snap.Models.Selected, "m-2");

  testutil::TempDir dir("kolu-warm-hints");
  // The snapshot goes through a real save to a file and a load back, so the test covers the stored
  // format as well as the capture.
  ASSERT_TRUE(perf::SaveWarmBootSnapshot(dir.Path(), snap));
  auto loaded = perf::LoadWarmBootSnapshot(dir.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();

  ui::settings::State next_settings;
  ui::agentchat::PaneState next_pane;
  // The configured model is replaced because the snapshot carries model names along with its
  // selection.
  next_pane.ModelID = "configured";
  ApplyWarmBootHints(*loaded, Views(&next_settings, &next_pane));
  ASSERT_EQ(next_settings.DetectedBrowsers.size(), 2u);
  EXPECT_EQ(next_settings.DetectedBrowsers[0].Name, "Chromium");
  ASSERT_EQ(next_pane.AvailableModels.size(), 2u);
  EXPECT_EQ(next_pane.AvailableModels[0].Label, "Model One");
  // "m-2" was stored as a name because its label was empty, so the restored option with ModelID
  // "m-2" matches the restored selection.
  EXPECT_EQ(next_pane.ModelID, "m-2");
}

TEST(WarmHintsTest, HintsOnlyFillWhatIsEmpty) {
  perf::WarmBootSnapshot snap;
  snap.Browsers = std::vector<std::string>{"Chromium"};
  snap.Models.Selected = "m-9";  // no names: the selection is not applied alone
  ui::settings::State settings;
  // Because a browser has already been detected, Apply leaves the list alone instead of putting
  // the saved "Chromium" in its place.
  settings.DetectedBrowsers = {{"firefox", "Firefox"}};
  ui::agentchat::PaneState pane;
  pane.ModelID = "configured";
  ApplyWarmBootHints(snap, Views(&settings, &pane));
  ASSERT_EQ(settings.DetectedBrowsers.size(), 1u);
  EXPECT_EQ(settings.DetectedBrowsers[0].ID, "firefox");
  EXPECT_EQ(pane.ModelID, "configured");
  EXPECT_TRUE(pane.AvailableModels.empty());
  // Absent views are skipped.
  ApplyWarmBootHints(snap, {});
  // With no settings view, Browsers stays nullopt rather than becoming an empty list.
  EXPECT_EQ(CaptureWarmBootHints({}).Browsers, std::nullopt);
}

TEST(WarmHintsTest, TheExplorersFolderAndLettersComeBackAndOnlyFillWhatIsEmpty) {
  explorer::State shown;
  shown.Root = "/work/proj";
  // b is inserted before a; the map orders them, so the captured Entries come out with a first.
  shown.Git = explorer::GitMap{{"/work/proj/b.txt", "?"}, {"/work/proj/a.txt", "M"}};
  perf::WarmBootSnapshot snap = CaptureWarmBootHints(Views(nullptr, nullptr, &shown));
  ASSERT_TRUE(snap.Workspaces);
  ASSERT_EQ(snap.Workspaces->count("/work/proj"), 1u);
  EXPECT_EQ(snap.Workspaces->at("/work/proj").Entries,
            (std::vector<std::string>{"/work/proj/a.txt", "/work/proj/b.txt"}));  // sorted

  testutil::TempDir dir("kolu-warm-hints");
  ASSERT_TRUE(perf::SaveWarmBootSnapshot(dir.Path(), snap));
  auto loaded = perf::LoadWarmBootSnapshot(dir.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  explorer::State next;
  ApplyWarmBootHints(*loaded, Views(nullptr, nullptr, &next));
  EXPECT_EQ(next.Root, "/work/proj");
  ASSERT_TRUE(next.Git);
  // The paths only: the letters are the real load's.
  EXPECT_EQ(*next.Git, (explorer::GitMap{{"/work/proj/a.txt", ""}, {"/work/proj/b.txt", ""}}));

  // A view with its own folder and a present but empty Git map counts as filled on both points, so
  // nothing from the snapshot reaches it.
  explorer::State busy;
  busy.Root = "/elsewhere";
  busy.Git = explorer::GitMap{};
  ApplyWarmBootHints(*loaded, Views(nullptr, nullptr, &busy));
  EXPECT_EQ(busy.Root, "/elsewhere");
  EXPECT_TRUE(busy.Git->empty());

  explorer::State none;  // no folder shown: no preview
  // Workspaces is engaged but empty, because capture always emplaces it.
  EXPECT_TRUE(CaptureWarmBootHints(Views(nullptr, nullptr, &none)).Workspaces->empty());
}

TEST(WarmHintsTest, TheSourceControlSummarySaysWhetherTheTreeIsDirty) {
  struct Case {
    const char* what;
    std::string branch;
    size_t changes;
    bool clean;
    std::string banner;
    bool dirty;
    std::string summary;
  };
  // The rows cover each way Dirty is decided: a listed change, a branch that is not clean, a clean
  // branch, no branch at all, and a banner that overrides the summary.
  for (const Case& c : std::vector<Case>{
           {"a change", "main", 1, false, "", true, "dirty"},
           {"no change, not clean", "main", 0, false, "", true, "dirty"},
           {"no change, clean", "main", 0, true, "", false, ""},
           {"no branch yet", "", 0, false, "", false, ""},
           {"the banner wins", "main", 2, false, "Merge in progress", true, "Merge in progress"},
       }) {
    SCOPED_TRACE(c.what);
    git::SourceControl panel;
    panel.Status.Branch = c.branch;
    panel.Status.Clean = c.clean;
    // Only Unstaged is filled; capture sums all four lists, so any one of them is enough.
    panel.Status.Unstaged.resize(c.changes);
    panel.Banner = c.banner;
    perf::WarmBootSnapshot snap = CaptureWarmBootHints(Views(nullptr, nullptr, nullptr, &panel));
    EXPECT_EQ(snap.Git.Branch, c.branch);
    EXPECT_EQ(snap.Git.Dirty, c.dirty);
    EXPECT_EQ(snap.Git.Summary, c.summary);
  }
}

}  // namespace
}  // namespace kolu::app
