// The browser panel drawn headless through the toolkit's automation registry, over a panel with
// no web view (the page area then shows its card).
#include "ui/browser/view.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::browser {
namespace {

using kit::testing::Down;
using kit::testing::KeyDown;
using kit::testing::MoveTo;
using kit::testing::Up;

// Each test gets a fresh panel and default callbacks, so DevTools is off and there is no external
// opener until a test sets one.
class BrowserViewTest : public kit::testing::KitTest {
 protected:
  // Texts are registered and the locale set to English before any frame is drawn. This lets the
  // tests compare labels such as "New Tab", "Reload" and "This page crashed" as literal strings.
  void SetUp() override {
    KitTest::SetUp();
    RegisterBrowserTexts();
    i18n::SetLocale("en");
    // Ensure is called before the first draw so the panel already has a tab; the tests read
    // Tabs.front() straight away.
    panel_ = std::make_shared<kolu::browser::PanelState>();
    panel_->Ensure();
  }
  // One call draws one frame of the panel with the given input events. A click's effect is checked
  // only after a later frame has been drawn.
  void Draw(std::vector<kit::InputEvent> events = {}) {
    Frame([&] { RenderBrowserPanel(ui_.get(), panel_.get(), cb_, r_); }, std::move(events));
  }
  // A click takes three frames: the pointer moves over the key, then it presses and releases, then
  // a plain frame draws the result. CenterOf needs the key to have been laid out in an earlier
  // frame.
  void Click(std::string_view key) {
    const auto c = CenterOf(key);
    Draw({MoveTo(c.x, c.y)});
    Draw({Down(c.x, c.y), Up(c.x, c.y)});
    Draw();
  }
  const kit::AutomationEntry* Entry(std::string_view key) { return ui_->FindAutomation(key); }

  std::shared_ptr<kolu::browser::PanelState> panel_;
  BrowserCallbacks cb_;
  // Resolve is given true and the palette looked up by an empty name.
  theme::Resolved r_ = theme::Resolve(true, theme::PaletteByName(""));
};

TEST_F(BrowserViewTest, ABlankTabShowsTheCardAndCannotMove) {
  // The first frame lays out the panel; entries and positions are read after the second.
  Draw();
  Draw();
  const std::string id = panel_->Tabs.front()->ID;
  ASSERT_NE(Entry(id), nullptr);
  // A tab's automation entry is keyed by its ID and labelled with its title. Back and forward
  // exist but are disabled because the tab has nothing to go to. Reload is shown but retry is not,
  // since there is no load error.
  EXPECT_EQ(Entry(id)->label, "New Tab");
  ASSERT_NE(Entry("browser-back"), nullptr);
  EXPECT_FALSE(Entry("browser-back")->enabled);
  EXPECT_FALSE(Entry("browser-forward")->enabled);
  EXPECT_TRUE(Has("browser-reload"));
  EXPECT_FALSE(Has("browser-retry"));

  Click("browser-newtab");
  EXPECT_EQ(panel_->ListTabs().size(), 2u);
  // Clicking "btab:" plus the active tab's ID closes that tab, taking the count from two back to
  // one.
  Click("btab:" + panel_->ActiveID);
  EXPECT_EQ(panel_->ListTabs().size(), 1u);
}

// The page's question is drawn above the page with the answers its kind allows; answering
// takes it away. DevTools, which this browser cannot open, has no button.
TEST_F(BrowserViewTest, APageDialogIsShownWithItsAnswers) {
  // Each case gives the dialog kind, the title shown for it, whether a cancel button and a text
  // field appear, and the button that answers it.
  struct Case {
    const char* type;
    const char* title;
    bool cancel, field;
    const char* button;
  };
  for (const Case& c : {Case{"alert", "This page says", false, false, "browser-dialog-ok"},
                        Case{"confirm", "This page says", true, false, "browser-dialog-cancel"},
                        Case{"prompt", "This page says", true, true, "browser-dialog-ok"},
                        Case{"beforeunload", "Leave this page?", true, false, "browser-dialog-cancel"}}) {
    SCOPED_TRACE(c.type);
    {
      // The tab's Dialog is written under the panel mutex, which the tests hold whenever they
      // touch tab fields.
      std::lock_guard lk(panel_->mu);
      panel_->Tabs.front()->Dialog = kolu::browser::PageDialog{c.type, "Really?", ""};
    }
    Draw();
    Draw();
    ASSERT_NE(Entry("browser-dialog"), nullptr);
    EXPECT_EQ(Entry("browser-dialog")->label, c.title);
    EXPECT_TRUE(Has("browser-dialog-ok"));
    EXPECT_EQ(Has("browser-dialog-cancel"), c.cancel);
    EXPECT_EQ(Has("browser-dialog-text"), c.field);
    Click(c.button);
    std::lock_guard lk(panel_->mu);
    // Any answer clears the tab's Dialog, so the next case starts with no dialog on the tab.
    EXPECT_FALSE(panel_->Tabs.front()->Dialog.has_value());
  }
  Draw();
  EXPECT_FALSE(Has("browser-dialog"));
  EXPECT_FALSE(Has("browser-devtools"));
  // The flag is read on every frame, so the DevTools button appears on the very next draw after it
  // is set.
  cb_.DevToolsAvailable = true;
  Draw();
  EXPECT_TRUE(Has("browser-devtools"));
}

// The zoom control is the list of the five choices; a pick applies to the active tab and closes it.
TEST_F(BrowserViewTest, ZoomIsPickedFromItsList) {
  Draw();
  Draw();
  EXPECT_FALSE(Has("browser-zoom-list"));
  // The list exists only after the zoom button is clicked. Picking 150% sets the panel's Zoom text
  // and sets the active tab's ZoomFactor to 1.5. It also closes the list and gives the button the
  // chosen label.
  Click("browser-zoom");
  for (const char* choice : {"75%", "100%", "125%", "150%", "200%"})
    EXPECT_TRUE(Has(std::string("browser-zoom-") + choice)) << choice;
  Click("browser-zoom-150%");
  EXPECT_EQ(panel_->Zoom, "150%");
  EXPECT_EQ(panel_->Active()->ZoomFactor, 1.5);
  EXPECT_FALSE(Has("browser-zoom-list"));
  EXPECT_EQ(Entry("browser-zoom")->label, "150%");
}

TEST_F(BrowserViewTest, AFailedLoadOffersRetryAndOpenExternal) {
  // Navigate succeeds without a web view. The error is then set by hand so the panel shows its
  // failure card, whose open-external button passes the tab's address to cb_.OnOpenExternal.
  ASSERT_TRUE(panel_->Navigate("http://127.0.0.1:9/x"));
  {
    std::lock_guard lk(panel_->mu);
    panel_->Tabs.front()->LastError = "browser: load failed";
  }
  std::vector<std::string> opened;
  cb_.OnOpenExternal = [&](const std::string& url) { opened.push_back(url); };
  Draw();
  Draw();
  ASSERT_TRUE(Has("browser-retry"));
  Click("browser-open-external");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "http://127.0.0.1:9/x");
}

// A crashed page gives way to a notice whose reload loads the same address again.
TEST_F(BrowserViewTest, ACrashedPageShowsANoticeThatReloadsIt) {
  std::vector<std::string> made;
  // The factory records each address it is asked to build a view for and returns an empty ref. The
  // record from the first navigation is cleared so that only the reload's request is counted.
  panel_->WebViewFactory = [&](const std::string& url) -> Result<kolu::browser::WebViewRef> {
    made.push_back(url);
    return kolu::browser::WebViewRef();
  };
  ASSERT_TRUE(panel_->Navigate("http://127.0.0.1:9/app"));
  made.clear();
  {
    std::lock_guard lk(panel_->mu);
    panel_->Tabs.front()->Crashed = true;
  }
  Draw();
  Draw();
  ASSERT_NE(Entry("browser-crash-reload"), nullptr);
  EXPECT_EQ(Entry("browser-crash-reload")->label, "Reload");
  ASSERT_NE(Entry("browser-crashed"), nullptr);
  EXPECT_EQ(Entry("browser-crashed")->label, "This page crashed");
  // The crash notice takes the place of the failure card, so retry is not offered.
  EXPECT_FALSE(Has("browser-retry"));

  // The reload waits on the browser, so it leaves the drawing thread.
  std::vector<std::function<void()>> steps;
  // Steps are queued rather than run. Nothing is made by the click itself; only running the queued
  // step rebuilds the same address and clears Crashed.
  cb_.InBackground = [&](std::function<void()> step) { steps.push_back(std::move(step)); };
  Click("browser-crash-reload");
  EXPECT_TRUE(made.empty());
  ASSERT_EQ(steps.size(), 1u);
  steps[0]();
  Draw();
  EXPECT_EQ(made, std::vector<std::string>{"http://127.0.0.1:9/app"});
  EXPECT_FALSE(Has("browser-crash-reload"));
  std::lock_guard lk(panel_->mu);
  EXPECT_FALSE(panel_->Tabs.front()->Crashed);
}

// The pointer is placed over the panel before keys are sent. A second Ctrl+F hides the find bar,
// and Escape closes a bar opened by Ctrl+F.
TEST_F(BrowserViewTest, CtrlFTogglesTheFindBarAndEscapeClosesIt) {
  Draw();
  const auto c = CenterOf("browser-panel");
  Draw({MoveTo(c.x, c.y)});
  Draw({KeyDown(kit::Key::kF, kit::kCtrl)});
  Draw();
  EXPECT_TRUE(Has("browser-find-text"));
  Draw({KeyDown(kit::Key::kF, kit::kCtrl)});
  Draw();
  EXPECT_FALSE(Has("browser-find-text"));
  Draw({KeyDown(kit::Key::kF, kit::kCtrl)});
  Draw({KeyDown(kit::Key::kEscape)});
  Draw();
  EXPECT_FALSE(Has("browser-find-text"));
}

// A typed sign-in address opens once, through the panel's own hook.
TEST_F(BrowserViewTest, AHandedOffAddressOpensOnce) {
  // When the panel's own opener is set, it alone receives the handed-off address. Once that opener
  // is cleared, CommitAddress falls back to the callbacks' opener.
  std::vector<std::string> by_panel, by_view;
  panel_->OnOpenExternal = [&](const std::string& url) { by_panel.push_back(url); };
  cb_.OnOpenExternal = [&](const std::string& url) { by_view.push_back(url); };
  {
    std::lock_guard lk(panel_->mu);
    panel_->Address = "https://accounts.google.com/";
  }
  CommitAddress(*panel_, cb_);
  EXPECT_EQ(by_panel.size(), 1u);
  EXPECT_TRUE(by_view.empty());
  panel_->OnOpenExternal = nullptr;
  CommitAddress(*panel_, cb_);
  EXPECT_EQ(by_view.size(), 1u);
}

}  // namespace
}  // namespace kolu::ui::browser
