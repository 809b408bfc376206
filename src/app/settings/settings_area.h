#pragma once
// The settings area: the settings window. Opens it over the frame with a copy
// of the live settings, stores every change through the settings store and
// hands the stored record to the App, and puts typed API keys into the
// credentials vault (never into settings.json), and asks an endpoint for its
// model list in the background; probes this desktop's permissions and runs a
// permission row's action in the background.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/settings.h"
#include "perf/gosafe.h"
#include "syssetup/doctor.h"
#include "syssetup/integrations.h"
#include "ui/settings/state.h"

namespace kolu::config {
class Store;
}
namespace kolu::agentchat::providers {
class CredentialsVault;
}
namespace kolu::ui::kit {
class Ui;
}

namespace kolu::app {

class SettingsArea {
 public:
  struct Hooks {
    // The record the store now holds; the App applies it to its managers.
    std::function<void(const config::Settings&)> applied;
    std::function<void(const std::string&)> copy_text;
    // Runs a step on the UI thread later (any thread). Without it the
    // window offers no model fetch.
    std::function<void(std::function<void()>)> post_ui;
    // UI thread: a fetch brought a new model list (State().FetchedModels).
    std::function<void()> models_fetched;
    // UI thread: the backup page's button; the window has closed.
    std::function<void()> show_backup;
    // How the permission rows are probed (any thread); empty: the desktop's own probes.
    std::function<std::vector<ui::settings::PermissionItem>()> probe_permissions;
    // The desktop the file associations register with; empty: the current user's.
    std::function<Result<syssetup::IntegrationEnv>()> desktop;
    // A toast of the workbench (UI thread): kind "info" or "error", a title and a body.
    std::function<void(std::string_view kind, std::string_view title, std::string_view body)> toast;
    // How the environment doctor looks at this machine; empty: the real one.
    std::function<syssetup::Snapshot(const syssetup::ProbeOptions&)> probe_system;
  };

  // The longest a model-list fetch may take.
  static constexpr std::chrono::seconds kFetchDeadline{15};

  // vault may be null: the key field then reports that keys cannot be stored.
  SettingsArea(config::Store& store, agentchat::providers::CredentialsVault* vault, Hooks hooks);
  // Stops a running fetch and waits for it.
  ~SettingsArea();
  SettingsArea(const SettingsArea&) = delete;
  SettingsArea& operator=(const SettingsArea&) = delete;

  // Copies the live settings into the draft and shows the window.
  void Open(const config::Settings& live, bool dark);
  // Closes through the unsaved-JSON confirmation.
  void RequestClose();
  bool IsOpen() const { return open_; }
  // UI thread, once per frame: draws the window as a modal when open.
  void Draw(ui::kit::Ui& ui);

  ui::settings::State& State() { return state_; }
  const ui::settings::Callbacks& Callbacks() const { return callbacks_; }

 private:
  void Store(const config::Settings& draft);
  std::string SaveKey(const std::string& provider, const std::string& key);
  void RefreshSavedKeys();
  void RefreshShellProfiles();
  void FetchModels(const std::string& provider, const std::string& base_url, const std::string& key);
  void FetchAnswered(uint64_t seq, const Result<std::vector<std::string>>& got);
  // Runs the system action of a permission row, then probes every row again, off the UI thread.
  void PermissionAction(const std::string& id, const std::string& action);
  void ProbePermissionsLater();
  // The system page: the doctor in the background, and an integration's action then the doctor.
  void RunDoctor();
  void IntegrationAction(const std::string& id, const std::string& action);
  // Any thread: the doctor's answer for the rows of the page.
  syssetup::Snapshot ProbeSystem(const syssetup::IntegrationEnv* env, bool has_api_key) const;
  bool HasSavedKey() const;
  void ShowSnapshot(const syssetup::Snapshot& snap);
  Result<syssetup::IntegrationEnv> Desktop() const;
  void Toast(std::string_view kind, std::string_view title, std::string_view body);

  config::Store& store_;
  agentchat::providers::CredentialsVault* vault_;
  Hooks hooks_;
  ui::settings::State state_;
  ui::settings::Callbacks callbacks_;
  bool open_ = false;
  bool applying_ = false;
  // Only the newest fetch's answer is shown.
  uint64_t fetch_seq_ = 0;
  // Posted steps check it: the window may be gone when they run.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::stop_source stop_;
  perf::TaskGroup tasks_;  // last: waited for before the rest goes
};

}  // namespace kolu::app
