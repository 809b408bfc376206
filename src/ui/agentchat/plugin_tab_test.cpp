/*
 * Tests the plug-in tab view through the whole pane: the status badge and body for each launch
 * state, the buttons disabled for a missing hook, the web-view hand-off when ready, and the
 * toolbar and diagnostic actions. Record wires hooks to append "name:kind" to calls_, so each test
 * compares the exact sequence of hooks a click caused.
 */
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "ui/agentchat/header.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/state.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::agentchat {
namespace {

using kit::testing::Down;
using kit::testing::MoveTo;
using kit::testing::Up;

class PluginTabTest : public kit::testing::KitTest {
 protected:
  // Opens the codex tab and wires all eight hooks before every test.
  void SetUp() override {
    KitTest::SetUp();
    RegisterTexts();
    i18n::SetLocale("en");
    size_ = {900, 700};
    s_.ColumnWidth = 900;
    s_.OpenPluginTab("codex");
    for (const char* hook : {"open", "close", "new", "reload", "popout", "native", "terminal", "install"}) Record(hook);
  }
  // Hooks are assigned by name, so a test can start from empty Callbacks and wire only the ones it
  // needs.
  void Record(const std::string& name) {
    auto note = [this, name](const PluginTabKind& kind) { calls_.push_back(name + ":" + kind); };
    if (name == "open") cb_.OnOpenPluginTab = note;
    if (name == "close") cb_.OnClosePluginTab = note;
    if (name == "new") cb_.OnNewPluginSession = note;
    if (name == "reload") cb_.OnReloadPluginTab = note;
    if (name == "popout") cb_.OnPopoutPluginTab = note;
    if (name == "native") cb_.OnFallbackNativeChat = note;
    if (name == "terminal") cb_.OnFallbackTerminalCLI = note;
    if (name == "install") cb_.OnEnableOrInstallPlugin = note;
  }
  kit::FrameOutput Draw(std::vector<kit::InputEvent> events = {}) {
    return Frame([&] { Pane(ui_.get(), &s_, &cb_); }, std::move(events));
  }
  // Settles before the assert so the key exists. Unlike the pane fixture, it draws no frame after
  // the release, and calls_ is read straight after the click frame.
  void Click(std::string_view key) {
    Draw();
    Draw();
    ASSERT_TRUE(Has(key)) << key;
    kit::Vec2 c = CenterOf(key);
    Draw({MoveTo(c.x, c.y)});
    Draw({Down(c.x, c.y, 1, kit::MouseButton::kLeft), Up(c.x, c.y, kit::MouseButton::kLeft)});
  }
  // A missing element counts as disabled.
  bool Enabled(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr && e->enabled;
  }
  std::string LabelOf(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->label : "<none>";
  }

  PaneState s_;
  Callbacks cb_;
  std::vector<std::string> calls_;
};

// For each state, checks the badge text, the body element and its main button; the failed state's
// retry reports through the install hook.
TEST_F(PluginTabTest, TheBodyFollowsTheLaunchState) {
  const struct {
    const char* state;
    const char* status;
    const char* body;    // element the body shows
    const char* action;  // its main button, empty for none
    const char* hook;    // what that button reports
  } cases[] = {
      {"idle", "Idle", "plugin-card", "plugin:start", "open:codex"},
      {"notInstalled", "Not Installed", "plugin-card", "plugin:install", "install:codex"},
      {"disabled", "Disabled", "plugin-card", "plugin:install", "install:codex"},
      {"failed", "Failed", "plugin-card", "plugin:retry", "install:codex"},
      {"activating", "Starting…", "plugin-spinner", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    s_.SetPluginLaunchState("codex", c.state, "", "port in use");
    s_.ActivePluginTab = "codex";
    calls_.clear();
    Draw();
    Draw();
    EXPECT_EQ(LabelOf("plugin-status"), c.status);
    EXPECT_TRUE(Has(c.body)) << c.body;
    EXPECT_FALSE(Has("chat-composer-stack")) << "the conversation shows under a plug-in tab";
    // An empty action string marks the activating case, which has no button to click.
    if (*c.action == 0) continue;
    EXPECT_EQ(LabelOf(c.action), c.action);
    Click(c.action);
    EXPECT_EQ(calls_, std::vector<std::string>{c.hook});
  }
}

// An action no one carries out is drawn disabled and takes no click; the ones that work locally
// (back to the native chat, close) stay live.
TEST_F(PluginTabTest, ActionsWithoutTheirHookAreDisabled) {
  // Starts from empty Callbacks with only the native hook, so every listed action lacks its hook;
  // a click must report nothing and leave the tab active.
  cb_ = Callbacks{};
  Record("native");
  const struct {
    const char* state;
    const char* action;
  } cases[] = {
      {"ready", "plugin:new-session"}, {"ready", "plugin:reload"}, {"ready", "plugin:popout"},
      {"idle", "plugin:start"},        {"failed", "plugin:retry"}, {"notInstalled", "plugin:install"},
      {"idle", "plugin:terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.action);
    s_.SetPluginLaunchState("codex", c.state, "", "");
    s_.ActivePluginTab = "codex";
    calls_.clear();
    Click(c.action);
    EXPECT_FALSE(Enabled(c.action));
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(s_.ActivePluginTab, "codex");
  }
  EXPECT_TRUE(Enabled("plugin:back-native"));
  Click("plugin:back-native");
  EXPECT_EQ(calls_, std::vector<std::string>{"native:codex"});
}

// The handle "wv-1" set with the ready state reaches the web-view hook together with the kind.
// With the hook removed, the placeholder's label names the plug-in.
TEST_F(PluginTabTest, ReadyTabHandsItsBodyToTheWiring) {
  s_.SetPluginLaunchState("codex", "ready", "wv-1", "");
  std::vector<std::string> drawn;
  cb_.RenderPluginWebView = [&](kit::Ui&, const PluginTabKind& kind, const std::string& handle) {
    drawn.push_back(kind + "@" + handle);
  };
  Draw();
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back(), "codex@wv-1");
  EXPECT_EQ(LabelOf("plugin-status"), "Ready");
  cb_.RenderPluginWebView = nullptr;
  Draw();
  Draw();
  EXPECT_EQ(LabelOf("plugin-placeholder"), "Codex is ready in this tab.");
}

// Each toolbar action reports its own hook once. Going back clears only the active tab, while
// closing also empties OpenPluginTabs and the view disappears.
TEST_F(PluginTabTest, ToolbarActionsReportAndLeaveTheTab) {
  s_.SetPluginLaunchState("codex", "ready", "wv-1", "");
  for (const auto& [action, hook] : std::vector<std::pair<std::string, std::string>>{
           {"plugin:new-session", "new:codex"}, {"plugin:reload", "reload:codex"}, {"plugin:popout", "popout:codex"}}) {
    calls_.clear();
    Click(action);
    EXPECT_EQ(calls_, std::vector<std::string>{hook}) << action;
  }
  calls_.clear();
  Click("plugin:back-native");
  EXPECT_EQ(calls_, std::vector<std::string>{"native:codex"});
  EXPECT_TRUE(s_.ActivePluginTab.empty());
  EXPECT_EQ(s_.OpenPluginTabs, std::vector<PluginTabKind>{"codex"}) << "going back keeps the tab open";

  s_.ActivePluginTab = "codex";
  calls_.clear();
  Click("plugin:close");
  EXPECT_EQ(calls_, std::vector<std::string>{"close:codex"});
  EXPECT_TRUE(s_.OpenPluginTabs.empty());
  Draw();
  EXPECT_FALSE(Has("plugin-tab-view"));

  // The diagnostic's way out: the native chat, or the CLI in a terminal.
  s_.OpenPluginTab("brisel");
  // A second kind in the not-installed state shows the diagnostic card. Its terminal button
  // reports without leaving the tab, then use-native leaves it.
  s_.SetPluginLaunchState("brisel", "notInstalled", "", "");
  calls_.clear();
  Click("plugin:terminal");
  Click("plugin:use-native");
  EXPECT_EQ(calls_, (std::vector<std::string>{"terminal:brisel", "native:brisel"}));
  EXPECT_TRUE(s_.ActivePluginTab.empty());
}

}  // namespace
}  // namespace kolu::ui::agentchat
