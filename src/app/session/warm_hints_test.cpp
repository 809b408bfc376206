// The warm-boot hints: what a run keeps of its views, through the snapshot file, and what the
// next start shows from it.
#include "app/session/warm_hints.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "ui/agentchat/state.h"
#include "ui/settings/state.h"

namespace kolu::app {
namespace {

TEST(WarmHintsTest, BrowsersAndModelsComeBackAtTheNextStart) {
  ui::settings::State settings;
  settings.DetectedBrowsers = {{"chromium", "Chromium"}, {"firefox", ""}, {"", ""}};
  ui::agentchat::PaneState pane;
  pane.AvailableModels = {{.Provider = "custom", .ModelID = "m-1", .Label = "Model One", .Group = "byok"},
                          {.Provider = "custom", .ModelID = "m-2", .Label = "", .Group = "byok"},
                          {.Provider = "custom", .ModelID = "", .Label = "", .Group = "byok"}};
  pane.ModelID = "m-2";
  perf::WarmBootSnapshot snap = CaptureWarmBootHints({&settings, &pane});
  EXPECT_EQ(snap.Browsers, (std::vector<std::string>{"Chromium", "firefox"}));
  EXPECT_EQ(snap.Models.Names, (std::vector<std::string>{"Model One", "m-2"}));
  EXPECT_EQ(snap.Models.Count, 2);
  EXPECT_EQ(snap.Models.Selected, "m-2");

  testutil::TempDir dir("kolu-warm-hints");
  ASSERT_TRUE(perf::SaveWarmBootSnapshot(dir.Path(), snap));
  auto loaded = perf::LoadWarmBootSnapshot(dir.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();

  ui::settings::State next_settings;
  ui::agentchat::PaneState next_pane;
  next_pane.ModelID = "configured";
  ApplyWarmBootHints(*loaded, {&next_settings, &next_pane});
  ASSERT_EQ(next_settings.DetectedBrowsers.size(), 2u);
  EXPECT_EQ(next_settings.DetectedBrowsers[0].Name, "Chromium");
  ASSERT_EQ(next_pane.AvailableModels.size(), 2u);
  EXPECT_EQ(next_pane.AvailableModels[0].Label, "Model One");
  EXPECT_EQ(next_pane.ModelID, "m-2");
}

TEST(WarmHintsTest, HintsOnlyFillWhatIsEmpty) {
  perf::WarmBootSnapshot snap;
  snap.Browsers = std::vector<std::string>{"Chromium"};
  snap.Models.Selected = "m-9";  // no names: the selection is not applied alone
  ui::settings::State settings;
  settings.DetectedBrowsers = {{"firefox", "Firefox"}};
  ui::agentchat::PaneState pane;
  pane.ModelID = "configured";
  ApplyWarmBootHints(snap, {&settings, &pane});
  ASSERT_EQ(settings.DetectedBrowsers.size(), 1u);
  EXPECT_EQ(settings.DetectedBrowsers[0].ID, "firefox");
  EXPECT_EQ(pane.ModelID, "configured");
  EXPECT_TRUE(pane.AvailableModels.empty());
  // Absent views are skipped.
  ApplyWarmBootHints(snap, {});
  EXPECT_EQ(CaptureWarmBootHints({}).Browsers, std::nullopt);
}

}  // namespace
}  // namespace kolu::app
