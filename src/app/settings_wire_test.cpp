/*
 * Drives SettingsWire end to end through the UI kit test fixture. A config store and a credentials
 * vault are built in a temporary folder, and the settings window is opened on the store's current
 * settings. Tests then feed it synthetic pointer, key and text events frame by frame. Each test
 * checks the effect where it lands: the applied hook, the store, the settings file on disk, or the
 * vault file. A change only passes if it goes through the widgets, the wire and the persistence
 * layer.
 */
#include "app/settings_wire.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agentchat/providers/credentials.h"
#include "base/testing/temp_dir.h"
#include "config/store.h"
#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"
#include "ui/settings/view.h"

namespace kolu::app {
namespace {

using ui::kit::testing::Down;
using ui::kit::testing::KeyDown;
using ui::kit::testing::MoveTo;
using ui::kit::testing::TextIn;
using ui::kit::testing::Up;

// A file that cannot be opened yields an empty string, so the find() checks below simply see npos.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SettingsWireTest : public ui::kit::testing::KitTest {
 protected:
  // The base fixture is set up first. The locale is forced to "en" so the translated labels and
  // keys are stable. The store and the vault share dir_, and the vault's protector keeps its keys
  // under dir_/keys.
  void SetUp() override {
    KitTest::SetUp();
    size_ = {1280, 900};
    i18n::SetLocale("en");
    auto store = config::NewStore(dir_.path());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    auto vault = agentchat::providers::OpenCredentialsVaultWith(dir_.path(), secret::Protector(dir_.Join("keys")));
    ASSERT_TRUE(vault.has_value()) << vault.error().message();
    vault_ = std::move(*vault);
    // The applied hook counts each apply and keeps the last settings, so tests can see what the
    // running program would receive without a real shell.
    wire_ = std::make_unique<SettingsWire>(*store_, vault_.get(), SettingsWire::Hooks{.applied = [this](const config::Settings& s) {
                                                                                       ++applied_;
                                                                                       live_ = s;
                                                                                     },
                                                                                     .copy_text = {}});
    config::Settings live = store_->Get();
    live.Locale = "en";
    // The second argument is the dark flag, as ShellArea::OpenSettingsAt passes it. The first Draw
    // lays the window out so Has and CenterOf can find widget keys.
    wire_->Open(live, true);
    Draw();
  }
  void Draw(std::vector<ui::kit::InputEvent> events = {}) {
    Frame([&] { wire_->Draw(*ui_); }, std::move(events));
  }
  // Hover, press and release each get their own frame, then an empty frame draws the result of the
  // release. A press with no prior hover frame may not reach the widget under the pointer.
  void Click(std::string_view key) {
    ui::kit::Vec2 p = CenterOf(key);
    Draw({MoveTo(p.x, p.y)});
    Draw({Down(p.x, p.y)});
    Draw({Up(p.x, p.y)});
    Draw();
  }
  // Focuses the field by clicking it, then delivers the whole text as one input event.
  void Type(std::string_view key, const std::string& text) {
    Click(key);
    Draw({TextIn(text)});
    Draw();
  }
  std::string SettingsFile() { return ReadAll(store_->Path()); }

  testutil::TempDir dir_{"kolu-settings-wire"};
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<agentchat::providers::CredentialsVault> vault_;
  std::unique_ptr<SettingsWire> wire_;
  int applied_ = 0;
  config::Settings live_;
};

// Appearance option index 1 is "light". The test checks it in four places: the hook's copy, the
// store, the JSON text of the file, and a freshly opened store.
TEST_F(SettingsWireTest, ChangesAreStoredAndApplied) {
  ASSERT_TRUE(Has("settings.nav.app"));
  Click("settings.app.appearance.1");
  EXPECT_GE(applied_, 1);
  EXPECT_EQ(live_.Appearance, "light");
  EXPECT_EQ(store_->Get().Appearance, "light");
  EXPECT_NE(SettingsFile().find("\"appearance\": \"light\""), std::string::npos);
  // A second store opened on the folder sees it too (as after a restart).
  auto reopened = config::NewStore(dir_.path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->Get().Appearance, "light");
}

TEST_F(SettingsWireTest, KeyGoesToTheVaultOnly) {
  // The key carries the marker "PLAINTEXT", so both files on disk can be searched for it.
  const std::string key = "sk-wire-PLAINTEXT-7731";
  Click("settings.nav.models");
  Click("settings.models.preset.custom");
  Type("settings.models.baseURL.custom", "http://127.0.0.1:18080/v1");
  Type("settings.models.apiKey", key);
  Click("settings.models.saveKey");
  EXPECT_FALSE(wire_->State().ModelStatusIsError) << wire_->State().ModelStatusNote;
  auto secret = vault_->Get("custom");
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  EXPECT_EQ(secret->api_key, key);
  EXPECT_EQ(secret->base_url, "http://127.0.0.1:18080/v1");
  EXPECT_TRUE(wire_->State().APIKeySaved["custom"]);
  // The base URL goes to both places: into the vault entry alongside the key, and into the
  // ordinary settings.
  EXPECT_EQ(store_->Get().Agent.OpenAIBaseURL, "http://127.0.0.1:18080/v1");
  EXPECT_EQ(SettingsFile().find("PLAINTEXT"), std::string::npos);
  // The vault file must not contain the marker either, so the key is not held there as written.
  EXPECT_EQ(ReadAll(dir_.Join(agentchat::providers::kVaultFileName)).find("PLAINTEXT"), std::string::npos);
}

// The UI is bypassed here by setting the state directly and calling the callback. A non-empty
// return is the error text. Unlike the loopback http address accepted in the test above, this
// plain http endpoint is refused and nothing reaches the vault.
TEST_F(SettingsWireTest, KeyIsNotStoredForAnInsecureEndpoint) {
  auto& s = wire_->State();
  s.Settings.Agent.DefaultProvider = "custom";
  s.Settings.Agent.OpenAIBaseURL = "http://models.example.net/v1";  // e.g. from the raw JSON page
  std::string err = wire_->Callbacks().OnSaveAPIKey("custom", "sk-nope");
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(vault_->Get("custom").has_value());
}

// Escape with an unparsable raw JSON draft keeps the window open and raises the leave dialog
// instead. Its button index 1 closes the window, and the store still equals the snapshot taken
// before.
TEST_F(SettingsWireTest, EscapeClosesUnlessRawJSONIsUnsaved) {
  const config::Settings before = store_->Get();
  Click("settings.nav.settingsJSON");
  wire_->State().JSONDraft = "{ not json";
  Draw({KeyDown(ui::kit::Key::kEscape)});
  Draw();
  EXPECT_TRUE(wire_->IsOpen());
  EXPECT_TRUE(wire_->State().jsonLeaveOpen);
  Click("settings.leaveDialog.button.1");
  EXPECT_FALSE(wire_->IsOpen());
  EXPECT_EQ(store_->Get(), before);  // the invalid text never reached the store
}

}  // namespace
}  // namespace kolu::app
