/*
 * Drives the settings window through the UI kit test fixture: each test clicks and types at
 * automation keys, then checks the store, the vault, files under a temporary home, toasts and the
 * window's State. SetUp gives the window a real store and vault in a temporary directory, plus
 * hooks that record what it asks of the App and point the desktop integrations at that directory.
 * Work the window starts off the UI thread comes back through post_ui into a queue, and RunPosted
 * runs one queued step as the UI loop would. Because of that queue, a test sees each background
 * result only after it calls RunPosted.
 */
#include "app/settings/settings_area.h"

#include <gtest/gtest.h>
#include <array>
#include <atomic>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "agentchat/providers/credentials.h"
#include "base/testing/temp_dir.h"
#include "config/store.h"
#include "fakemodel/fake_server.h"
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

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so the find
// checks below fail instead of throwing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test starts with the window already open over a fresh store and vault, and with the
// permission probe of opening already run and drawn.
class SettingsAreaTest : public ui::kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    size_ = {1280, 900};
    // Labels are compared as English text below, so the locale must be fixed before the first
    // frame.
    i18n::SetLocale("en");
    auto store = config::NewStore(dir_.Path());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = std::move(*store);
    // The vault lives in the same directory as settings.json, and its protector keeps its keys in
    // a "keys" subfolder. KeyGoesToTheVaultOnly reads both files to check that the key is in
    // neither.
    auto vault = agentchat::providers::OpenCredentialsVaultWith(dir_.Path(), secret::Protector(dir_.Join("keys")));
    ASSERT_TRUE(vault.has_value()) << vault.error().Message();
    vault_ = std::move(*vault);
    SettingsArea::Hooks hooks;
    // Counts the records handed to the App and keeps the last one, so tests can compare what the
    // App got with what the store holds.
    hooks.applied = [this](const config::Settings& s) {
      ++applied_;
      live_ = s;
    };
    // Queues the step instead of running it. Background tasks call this from their own threads, so
    // the queue is locked, and the condition variable wakes a waiting RunPosted.
    hooks.post_ui = [this](std::function<void()> fn) {
      std::lock_guard lock(posted_mu_);
      posted_.push_back(std::move(fn));
      posted_cv_.notify_all();
    };
    hooks.models_fetched = [this] { ++fetched_; };
    hooks.show_backup = [this] { ++backups_; };
    // Points every integration at a home inside the temporary directory. run_tool only records the
    // tool's name and returns empty output, so no real desktop database is touched.
    hooks.desktop = [this]() -> Result<syssetup::IntegrationEnv> {
      syssetup::IntegrationEnv env;
      env.dirs = {.home = dir_.Join("home"),
                  .data_home = dir_.Join("home/.local/share"),
                  .config_home = dir_.Join("home/.config")};
      env.run_tool = [this](const std::vector<std::string>& argv) {
        desktop_tools_.push_back(argv.front());
        return std::string();
      };
      return env;
    };
    // Each toast is kept as a kind, title and body triple, in the order the toasts came.
    hooks.toast = [this](std::string_view kind, std::string_view title, std::string_view body) {
      toasts_.push_back({std::string(kind), std::string(title), std::string(body)});
    };
    // The first probe reports the row as notDetermined and every later one as granted, so a test
    // can see the row change after its action probes again. The counter is atomic because probes
    // run off the UI thread.
    hooks.probe_permissions = [this] {
      const int n = ++probes_;
      return std::vector<ui::settings::PermissionItem>{
          {"pty", "Pseudo-terminal", "", "core", n == 1 ? "notDetermined" : "granted"}};
    };
    wire_ = std::make_unique<SettingsArea>(*store_, vault_.get(), std::move(hooks));
    config::Settings live = store_->Get();
    live.Locale = "en";
    // Opening posts exactly one step (the permission probe), which the next line waits for before
    // the first frame.
    wire_->Open(live, true);
    // Opening probes the permission rows in the background: one posted step.
    ASSERT_TRUE(RunPosted());
    Draw();
  }
  // The window's tasks post into this fixture: they end first.
  void TearDown() override { wire_.reset(); }
  // One frame of the window with the given input. Automation keys are only found after a frame has
  // laid them out.
  void Draw(std::vector<ui::kit::InputEvent> events = {}) {
    Frame([&] { wire_->Draw(*ui_); }, std::move(events));
  }
  // Hover, press and release happen in separate frames at the element's centre, as a pointer
  // would, and a last frame shows what the click changed.
  void Click(std::string_view key) {
    ui::kit::Vec2 p = CenterOf(key);
    Draw({MoveTo(p.x, p.y)});
    Draw({Down(p.x, p.y)});
    Draw({Up(p.x, p.y)});
    Draw();
  }
  // The click focuses the field; the text arrives in the next frame.
  void Type(std::string_view key, const std::string& text) {
    Click(key);
    Draw({TextIn(text)});
    Draw();
  }
  std::string SettingsFile() { return ReadAll(store_->Path()); }
  // Runs the next step a background task posted, as the UI loop would.
  bool RunPosted(std::chrono::seconds deadline = std::chrono::seconds(20)) {
    // Waits up to the deadline for a step and returns false if none came. The step runs after the
    // lock is released, so a step that posts again does not block on posted_mu_.
    std::function<void()> fn;
    {
      std::unique_lock lock(posted_mu_);
      if (!posted_cv_.wait_for(lock, deadline, [&] { return !posted_.empty(); })) return false;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    // Draws once so the step's result is laid out before the caller looks for it.
    Draw();
    return true;
  }

  // Members are destroyed in reverse order, so the temporary directory outlives the store, the
  // vault and the window that use it.
  testutil::TempDir dir_{"kolu-settings-wire"};
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<agentchat::providers::CredentialsVault> vault_;
  // Declared after store_ and vault_, which it refers to. posted_ and its mutex come later and
  // would be destroyed first, which is why TearDown resets this member explicitly.
  std::unique_ptr<SettingsArea> wire_;
  int applied_ = 0;
  int fetched_ = 0;
  int backups_ = 0;
  std::vector<std::string> desktop_tools_;
  std::vector<std::array<std::string, 3>> toasts_;
  std::atomic<int> probes_{0};
  config::Settings live_;
  std::mutex posted_mu_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
};

// The pty row starts as notDetermined, so its button grants. The action posts one step that probes
// again, and the second probe reports granted.
TEST_F(SettingsAreaTest, PermissionActionsProbeAgainAndBackupClosesTheWindow) {
  EXPECT_EQ(probes_, 1) << "opening the window probes";
  Click("settings.nav.permissions");
  ASSERT_TRUE(Has("perm-action:pty"));
  EXPECT_EQ(ui_->FindAutomation("perm-action:pty")->label, "Grant · Pseudo-terminal");
  Click("perm-action:pty");
  // The row's action is recorded as "id:action" when it is clicked, before the background step
  // runs.
  EXPECT_EQ(wire_->State().LastPermission, "pty:grant");
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(probes_, 2);
  EXPECT_EQ(ui_->FindAutomation("perm-status:pty")->label, "Granted");

  Click("settings.nav.backup");
  Click("settings.backup.now");
  EXPECT_EQ(backups_, 1);
  // The backup button hands over to the App and closes the settings window.
  EXPECT_FALSE(wire_->IsOpen());
}

// Choosing kolu for an extension registers the program with the desktop's "Open with" list;
// choosing the system's viewer leaves the desktop alone.
TEST_F(SettingsAreaTest, AFileAssociationForKoluRegistersWithTheDesktop) {
  // The entry goes under the fake data_home that the desktop hook set up.
  const std::string entry = dir_.Join("home/.local/share/applications/kolu.desktop");
  // An empty string means no error. Choosing the system viewer answers at once and posts nothing,
  // so neither the entry nor any tool run appears.
  EXPECT_EQ(wire_->Callbacks().OnAssociation(".png", "System"), "");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(desktop_tools_.empty());
  // The call answers at once, but the registration itself is the posted step run next.
  EXPECT_EQ(wire_->Callbacks().OnAssociation(".go", "kolu"), "");
  ASSERT_TRUE(RunPosted()) << "the desktop is asked off the UI thread";
  const std::string text = ReadAll(entry);
  EXPECT_NE(text.find("MimeType="), std::string::npos) << text;
  EXPECT_FALSE(desktop_tools_.empty()) << "the desktop's databases are brought up to date";
}

// Every permission row's button does something a person sees: its action on this system, or
// why there is none, and a failed action says so.
TEST_F(SettingsAreaTest, PermissionRowsRunTheirActionOrSayWhyNot) {
  using Toast = std::array<std::string, 3>;
  // Every case below runs the startup action first, which is what writes this file.
  const std::string autostart = dir_.Join("home/.config/autostart/kolu.desktop");
  struct Case {
    const char* id;
    const char* status;
    Toast toast;
  } cases[] = {
      {"startup", "notDetermined", {"info", "System check refreshed", ""}},
      {"camera", "denied", {"info", "System check refreshed", "Connect a camera, or add your user to the video group"}},
      {"accessibility", "unsupported", {"info", "System check refreshed", ""}},
      {"chromium",
       "notDetermined",
       {"info", "System check refreshed", "Install the chromium package for the embedded browser"}},
  };
  Click("settings.nav.permissions");
  for (const auto& c : cases) {
    // Sets the rows in State directly, so each id can be tried with any status whatever the probe
    // reports.
    wire_->State().Permissions = {{c.id, c.id, "", "core", c.status}};
    Draw();
    // Clearing the toasts before each click means exactly one toast per action is expected.
    toasts_.clear();
    Click("perm-action:" + std::string(c.id));
    ASSERT_TRUE(RunPosted()) << c.id;
    ASSERT_EQ(toasts_.size(), 1u) << c.id;
    EXPECT_EQ(toasts_[0], c.toast) << c.id;
  }
  // "Start at logon" is the autostart integration.
  EXPECT_NE(ReadAll(autostart).find("Exec="), std::string::npos);

  // The autostart folder cannot be made: the action fails and says why.
  std::filesystem::remove_all(dir_.Join("home/.config/autostart"));
  // A plain file at the folder's path makes it impossible to create the folder, so the startup
  // action must fail.
  std::ofstream(dir_.Join("home/.config/autostart")) << "a file where the folder belongs";
  wire_->State().Permissions = {{"startup", "startup", "", "core", "notDetermined"}};
  Draw();
  toasts_.clear();
  Click("perm-action:startup");
  ASSERT_TRUE(RunPosted());
  ASSERT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(toasts_[0][0], "error");
  EXPECT_EQ(toasts_[0][1], "Action failed");
  EXPECT_NE(toasts_[0][2].find("autostart"), std::string::npos) << toasts_[0][2];
}

// The app page's "Setup Wizard & Doctor" opens the system page, which runs the doctor and lets the
// integrations be installed and removed.
TEST_F(SettingsAreaTest, TheDoctorAndTheIntegrationsAreReachable) {
  ASSERT_TRUE(Has("settings.app.openWizard"));
  EXPECT_EQ(ui_->FindAutomation("settings.app.openWizard")->label, "Setup Wizard & Doctor");
  // The wizard button switches the window to the system page and starts the doctor in the
  // background.
  Click("settings.app.openWizard");
  EXPECT_EQ(wire_->State().Section, "system");
  ASSERT_TRUE(RunPosted());
  ASSERT_TRUE(Has("system-check:git"));
  ASSERT_TRUE(Has("system-check:pty"));
  EXPECT_NE(ui_->FindAutomation("settings.system.summary")->label.find("Ready: "), std::string::npos);
  // Integrations with nothing to do on this system show no action button.
  EXPECT_FALSE(Has("system-action:context_menu")) << "nothing to do on this system";

  const std::string handler = dir_.Join("home/.local/share/applications/kolu-url-handler.desktop");
  ASSERT_EQ(ui_->FindAutomation("system-action:url_scheme")->label, "Install");
  // Install and then Remove both post a step that runs the integration's action and then the
  // doctor again, so status and button label follow the new state.
  Click("system-action:url_scheme");
  ASSERT_TRUE(RunPosted());
  EXPECT_TRUE(std::filesystem::exists(handler));
  EXPECT_EQ(ui_->FindAutomation("settings.system.note")->label, "Done: kolu:// links");
  EXPECT_EQ(ui_->FindAutomation("system-status:url_scheme")->label, "Ready");
  ASSERT_EQ(ui_->FindAutomation("system-action:url_scheme")->label, "Remove");
  Click("system-action:url_scheme");
  ASSERT_TRUE(RunPosted());
  EXPECT_FALSE(std::filesystem::exists(handler));

  ASSERT_EQ(ui_->FindAutomation("system-action:autostart")->label, "Turn On");
  Click("system-action:autostart");
  ASSERT_TRUE(RunPosted());
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("home/.config/autostart/kolu.desktop")));
  // The check runs again on request.
  Click("settings.system.recheck");
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(ui_->FindAutomation("system-status:autostart")->label, "Ready");
  EXPECT_EQ(ui_->FindAutomation("system-action:autostart")->label, "Turn Off");
}

TEST_F(SettingsAreaTest, ChangesAreStoredAndApplied) {
  ASSERT_TRUE(Has("settings.nav.app"));
  // Option 1 of the appearance choice is light here. The change is stored, applied and written at
  // once, with no save button.
  Click("settings.app.appearance.1");
  EXPECT_GE(applied_, 1);
  EXPECT_EQ(live_.Appearance, "light");
  EXPECT_EQ(store_->Get().Appearance, "light");
  // The draft's Dark flag follows the chosen appearance as well as the App's.
  EXPECT_FALSE(wire_->State().Dark) << "the window itself turns light at once";
  EXPECT_NE(SettingsFile().find("\"appearance\": \"light\""), std::string::npos);
  // A second store opened on the folder sees it too (as after a restart).
  auto reopened = config::NewStore(dir_.Path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->Get().Appearance, "light");
}

TEST_F(SettingsAreaTest, ResetToDefaultsReachesTheStoreAndTheManagers) {
  Click("settings.app.appearance.1");
  ASSERT_EQ(store_->Get().Appearance, "light");
  const int applied_before = applied_;
  // Selects the reset section through State directly rather than through navigation.
  wire_->State().Section = "reset";
  Draw();
  Click("settings.reset.open");
  ASSERT_TRUE(Has("settings.resetDialog.button.1"));
  // Button 1 of the reset dialog confirms. The defaults go through the same store and applied hook
  // as any other change.
  Click("settings.resetDialog.button.1");
  const std::string defaults = config::Defaults().Appearance;
  EXPECT_EQ(store_->Get().Appearance, defaults);
  EXPECT_EQ(live_.Appearance, defaults);
  EXPECT_GT(applied_, applied_before);
  auto reopened = config::NewStore(dir_.Path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->Get().Appearance, defaults);
}

TEST_F(SettingsAreaTest, KeyGoesToTheVaultOnly) {
  // A marker string that must never show up in either file below.
  const std::string key = "sk-wire-PLAINTEXT-7731";
  Click("settings.nav.models");
  Click("settings.models.preset.custom");
  // A loopback http base URL is accepted, unlike the endpoint in
  // KeyIsNotStoredForAnInsecureEndpoint.
  Type("settings.models.baseURL.custom", "http://127.0.0.1:18080/v1");
  Type("settings.models.apiKey", key);
  Click("settings.models.saveKey");
  EXPECT_FALSE(wire_->State().ModelStatusIsError) << wire_->State().ModelStatusNote;
  auto secret = vault_->Get("custom");
  ASSERT_TRUE(secret.has_value()) << secret.error().Message();
  EXPECT_EQ(secret->api_key, key);
  EXPECT_EQ(secret->base_url, "http://127.0.0.1:18080/v1");
  EXPECT_TRUE(wire_->State().APIKeySaved["custom"]);
  // Saving the key also stores the typed base URL in settings, while the key itself stays in the
  // vault only.
  EXPECT_EQ(store_->Get().Agent.OpenAIBaseURL, "http://127.0.0.1:18080/v1");
  EXPECT_EQ(SettingsFile().find("PLAINTEXT"), std::string::npos);
  // The vault file keeps the key in protected form, so the plain marker is absent there too.
  EXPECT_EQ(ReadAll(dir_.Join(agentchat::providers::kVaultFileName)).find("PLAINTEXT"), std::string::npos);
}

TEST_F(SettingsAreaTest, FetchModelsUsesTheTypedOrStoredKey) {
  fakemodel::Server server;
  // The server answers with two model ids, which should become the fetched list in that order.
  server.Enqueue(fakemodel::Reply::Body(200, R"({"data":[{"id":"alpha"},{"id":"beta"}]})"));
  const std::string base = server.BaseURL() + "/v1";
  Click("settings.nav.models");
  Click("settings.models.preset.custom");
  Type("settings.models.baseURL.custom", base);
  Type("settings.models.apiKey", "sk-typed");
  Click("settings.models.fetch");
  // The note is set when the fetch starts, before any answer arrives.
  EXPECT_EQ(wire_->State().ModelStatusNote, "Fetching model catalog…");
  ASSERT_TRUE(RunPosted());
  EXPECT_EQ(wire_->State().FetchedModels, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(wire_->State().ModelStatusNote, "Fetched 2 models");
  EXPECT_EQ(fetched_, 1) << "the App is told, so the composer's model list takes them";
  EXPECT_TRUE(Has("settings.models.fetched.beta"));
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/v1/models");
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer sk-typed");

  // With the field empty, the key saved in the vault is used; a refusal is shown as an error.
  ASSERT_TRUE(vault_->Put("custom", "sk-stored", base));
  // Opening again clears the typed key, so the fetch must fall back to the key saved in the vault.
  // Opening also posts a new permission probe, which is run first.
  wire_->Open(store_->Get(), true);
  ASSERT_TRUE(RunPosted());  // the permission probe of opening
  Draw();
  server.Enqueue(fakemodel::Reply::Body(401, "bad key"));
  Click("settings.models.fetch");
  ASSERT_TRUE(RunPosted());
  EXPECT_TRUE(wire_->State().ModelStatusIsError);
  EXPECT_NE(wire_->State().ModelStatusNote.find("401"), std::string::npos) << wire_->State().ModelStatusNote;
  // A failed fetch leaves the earlier list and does not tell the App again.
  EXPECT_EQ(wire_->State().FetchedModels, (std::vector<std::string>{"alpha", "beta"})) << "a failure keeps the list";
  EXPECT_EQ(fetched_, 1);
  ASSERT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(server.Requests()[1].Header("Authorization"), "Bearer sk-stored");
}

// The server stalls the reply, so the fetch would hang until kFetchDeadline. Destroying the window
// must stop it through its stop source and come back well before that.
TEST_F(SettingsAreaTest, ClosingStopsAHangingFetch) {
  fakemodel::Server server;
  server.Enqueue(fakemodel::Reply::Stream().Stall());
  wire_->Callbacks().OnFetchModels("custom", server.BaseURL() + "/v1", "sk-x");
  ASSERT_TRUE(server.WaitStalled(std::chrono::seconds(10)));
  const auto t0 = std::chrono::steady_clock::now();
  wire_.reset();  // must not wait out the fetch deadline
  EXPECT_LT(std::chrono::steady_clock::now() - t0, SettingsArea::kFetchDeadline);
  // Lets the stalled handler end so the server can shut down.
  server.ReleaseStalls();
}

TEST_F(SettingsAreaTest, KeyIsNotStoredForAnInsecureEndpoint) {
  auto& s = wire_->State();
  s.Settings.Agent.DefaultProvider = "custom";
  // A plain http address that is not loopback; the URL check refuses it before the vault is
  // touched.
  s.Settings.Agent.OpenAIBaseURL = "http://models.example.net/v1";  // e.g. from the raw JSON page
  std::string err = wire_->Callbacks().OnSaveAPIKey("custom", "sk-nope");
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(vault_->Get("custom").has_value());
}

TEST_F(SettingsAreaTest, EscapeClosesUnlessRawJSONIsUnsaved) {
  const config::Settings before = store_->Get();
  Click("settings.nav.settingsJSON");
  // An unsaved, invalid JSON draft makes Escape ask instead of closing.
  wire_->State().JSONDraft = "{ not json";
  Draw({KeyDown(ui::kit::Key::kEscape)});
  Draw();
  EXPECT_TRUE(wire_->IsOpen());
  EXPECT_TRUE(wire_->State().jsonLeaveOpen);
  // Button 1 of the leave dialog closes and drops the draft; the store still equals its earlier
  // value.
  Click("settings.leaveDialog.button.1");
  EXPECT_FALSE(wire_->IsOpen());
  EXPECT_EQ(store_->Get(), before);  // the invalid text never reached the store
}

}  // namespace
}  // namespace kolu::app
