/*
 * Tests the chat pane state's plug-in tabs, the per-kind lookup helpers, the stage titles and the
 * pane's registered texts. The fixture registers the pane texts and switches to English before
 * each test, so localised expectations do not depend on what an earlier test left behind. Each
 * TEST_F works on its own PaneState. The tests pin down several rules: plug-in kinds match
 * exactly, opening a tab twice is harmless, closing the active tab falls back to another open one,
 * static launch states follow the installed and disabled extension lists, and unknown launch
 * states are refused. The two plain TESTs set their own locale and put English back.
 */
#include "ui/agentchat/state.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace kolu::ui::agentchat {
namespace {

class PluginTabsTest : public ::testing::Test {
 protected:
  // RegisterTexts registers only once, so calling it here before every test is cheap.
  void SetUp() override {
    RegisterTexts();
    i18n::SetLocale("en");
  }
  // gtest builds a new fixture object for every test, so each test starts with an empty PaneState.
  PaneState s_;
};

TEST_F(PluginTabsTest, OpenTwiceKeepsOneTabAndItsLaunchState) {
  s_.OpenPluginTab("codex");
  // A kind that has no stored state yet reads as "idle" through PluginEntry.
  EXPECT_EQ(s_.PluginEntry("codex").LaunchState, "idle");
  // The arguments are kind, launch state, panel handle and error, in the order the table test
  // below also uses.
  s_.SetPluginLaunchState("codex", "ready", "codex", "");
  // The second open must neither add a duplicate tab nor reset the stored "ready" state and
  // handle.
  s_.OpenPluginTab("codex");
  EXPECT_EQ(s_.OpenPluginTabs, std::vector<PluginTabKind>{"codex"});
  EXPECT_EQ(s_.ActivePluginTab, "codex");
  EXPECT_EQ(s_.PluginEntry("codex").LaunchState, "ready");
  EXPECT_EQ(s_.PluginEntry("codex").PanelHandle, "codex");
}

TEST_F(PluginTabsTest, InvalidKindsChangeNothing) {
  // Kinds are case-sensitive, so "Codex" is refused just like "" and an unknown name.
  for (std::string_view kind : {"", "Codex", "other"}) {
    s_.OpenPluginTab(kind);
    s_.SetPluginLaunchState(kind, "ready", "h", "");
  }
  EXPECT_TRUE(s_.OpenPluginTabs.empty());
  EXPECT_TRUE(s_.ActivePluginTab.empty());
  // PluginStates stays null until a valid kind gets a state, so invalid calls must not create the
  // map.
  EXPECT_EQ(s_.PluginStates, nullptr);
}

// Opening a tab makes it active, as the first test shows. Reopening and then closing codex while
// it is active therefore lands back on brisel, the remaining open tab.
TEST_F(PluginTabsTest, ClosingTheActiveTabFallsBackToTheLastOpenOne) {
  s_.OpenPluginTab("brisel");
  s_.OpenPluginTab("codex");
  s_.SelectPluginTab("brisel");
  s_.ClosePluginTab("codex");  // not active: stays on brisel
  EXPECT_EQ(s_.ActivePluginTab, "brisel");
  s_.OpenPluginTab("codex");
  s_.ClosePluginTab("codex");
  EXPECT_EQ(s_.ActivePluginTab, "brisel");
  s_.ClosePluginTab("brisel");
  EXPECT_EQ(s_.ActivePluginTab, "");
  EXPECT_EQ(s_.PluginEntry("brisel").LaunchState, "idle");  // the entry outlives its tab
  s_.SelectPluginTab("codex");                              // not open
  EXPECT_EQ(s_.ActivePluginTab, "");
}

TEST_F(PluginTabsTest, RecomputeFollowsInstalledAndDisabledLists) {
  struct Case {
    const char* name;
    std::string state, handle, error;
    std::vector<std::string> installed, disabled;
    std::string want_state, want_error;
  };
  // Each row holds a stored state, handle and error, the installed and disabled extension IDs, and
  // the expected result. Codex's extension ID is "openai.chatgpt". For example, "activating" with
  // error "x" that is installed becomes "idle", and the error is cleared.
  const std::vector<Case> cases = {
      {"not installed", "idle", "", "", {}, {}, "notInstalled", ""},
      {"installed, trimmed and any case", "activating", "", "x", {"  OPENAI.ChatGPT "}, {}, "idle", ""},
      {"in both lists counts as disabled", "idle", "", "", {"openai.chatgpt"}, {"openai.chatgpt"}, "disabled", ""},
      {"failed keeps its error", "failed", "", "boom", {"openai.chatgpt"}, {}, "failed", "boom"},
      {"live ready stays even when removed", "ready", "codex", "", {}, {"openai.chatgpt"}, "ready", ""},
      {"ready with a blank handle is not live", "ready", "  ", "", {"openai.chatgpt"}, {}, "idle", ""},
  };
  for (const auto& c : cases) {
    // A fresh state per row keeps one case's entries out of the next.
    PaneState st;
    st.SetPluginLaunchState("codex", c.state, c.handle, c.error);
    st.RecomputePluginStaticStates(c.installed, c.disabled);
    auto e = st.PluginEntry("codex");
    EXPECT_EQ(e.LaunchState, c.want_state) << c.name;
    EXPECT_EQ(e.Error, c.want_error) << c.name;
    EXPECT_EQ(e.PanelHandle, c.handle) << c.name;  // never cleared here
    // Both kinds get an entry, open or not.
    ASSERT_TRUE(st.PluginStates->contains("brisel")) << c.name;
    // Brisel is installed in no row, so its entry always reads "notInstalled".
    EXPECT_EQ(st.PluginStates->at("brisel").LaunchState, "notInstalled") << c.name;
  }
}

TEST_F(PluginTabsTest, LaunchStateOutsideTheSixIsIgnoredAndReadsAsIdle) {
  s_.SetPluginLaunchState("codex", "failed", "", "no node");
  // The capitalised "Ready" is not one of the accepted states, so the earlier "failed" state and
  // its error must survive.
  s_.SetPluginLaunchState("codex", "Ready", "h", "");
  EXPECT_EQ(s_.PluginEntry("codex").LaunchState, "failed");
  EXPECT_EQ(s_.PluginEntry("codex").Error, "no node");
  (*s_.PluginStates)["codex"].LaunchState = "weird";
  // Writing an invalid state straight into the map bypasses the setter, and PluginEntry still
  // reports "idle".
  EXPECT_EQ(s_.PluginEntry("codex").LaunchState, "idle");
}

// Each kind maps to an extension ID, a title, launch commands and a CLI binary. An unknown or
// wrongly cased kind yields empty values.
TEST_F(PluginTabsTest, KindValues) {
  EXPECT_EQ(ExtensionID("codex"), "openai.chatgpt");
  EXPECT_EQ(ExtensionID("brisel"), "brisel.brisel-code");
  EXPECT_EQ(DisplayTitle("codex"), "Codex");
  EXPECT_EQ(LaunchCommands("brisel").size(), 4u);
  EXPECT_EQ(CLIBinaryName("brisel"), "brisel-v1");
  EXPECT_EQ(ExtensionID("Codex"), "");
  EXPECT_TRUE(LaunchCommands("").empty());
}

// Only the lower-case and capitalised spellings of a stage ID are translated; "INTAKE" comes back
// unchanged. A node whose title differs from its ID keeps its own title ("Mine"), while a title
// equal to the ID is localised. Index 4 of the six default stages is Verify, and every default
// stage starts as "pending".
TEST(StageTitles, OnlyTheTwoSpellingsAreLocalised) {
  RegisterTexts();
  i18n::SetLocale("zh-Hans");
  EXPECT_EQ(StageTitleByID("intake"), "接收");
  EXPECT_EQ(StageTitleByID("Intake"), "接收");
  EXPECT_EQ(StageTitleByID("INTAKE"), "INTAKE");
  EXPECT_EQ(StageTitle(StageNode{"Verify", "Mine", "", false}), "Mine");
  EXPECT_EQ(StageTitle(StageNode{"Verify", "Verify", "", false}), "验证");
  EXPECT_EQ(StageTitle(DefaultStages()[4]), "验证");
  i18n::SetLocale("en");
  auto stages = DefaultStages();
  ASSERT_EQ(stages.size(), 6u);
  EXPECT_EQ(stages[0].ID, "Intake");
  EXPECT_EQ(stages[5].Title, "Review");
  for (const auto& st : stages) EXPECT_EQ(st.Status, "pending");
}

// The pane's own entries win for keys it shares with the shared catalogue. Under Japanese,
// "kolu.repair" returns its own key and the brand stays "kolu Agent".
TEST(PaneTexts, OwnTextsAndLanguageNeutralKeys) {
  RegisterTexts();
  i18n::SetLocale("en");
  EXPECT_EQ(i18n::T("chat.placeholder"), "Plan, build, or ask directly…");
  EXPECT_EQ(i18n::T("chat.context.cached"), "cached");
  EXPECT_EQ(i18n::T("chat.find.noResults"), "No results");
  i18n::SetLocale("ja");
  EXPECT_EQ(i18n::T("kolu.repair"), "kolu.repair");
  EXPECT_EQ(i18n::T("chat.brand"), "kolu Agent");
  // English is restored so that later tests see the locale they expect.
  i18n::SetLocale("en");
}

}  // namespace
}  // namespace kolu::ui::agentchat
