/*
 * Backs the settings modal. SettingsArea owns the view's ui::settings::State and wires the view's
 * callbacks to the config store, the credentials vault, the desktop integrations and the host's
 * hooks. Slow work (model fetches, permission probes and actions, the doctor, integrations) runs
 * as tasks on tasks_ when hooks_.post_ui is set, and each result is posted back. Posted results
 * check a weak_ptr to alive_, so an answer arriving after the area is gone does nothing. The
 * destructor requests stop on stop_ and waits for every task.
 */
#include "app/settings/settings_area.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "agentchat/providers/credentials.h"
#include "agentchat/providers/endpoints.h"
#include "base/text.h"
#include "config/store.h"
#include "datadir/datadir.h"
#include "i18n/i18n.h"
#include "terminal/profiles.h"
#include "ui/kit/ui.h"
#include "ui/settings/view.h"

namespace kolu::app {

SettingsArea::SettingsArea(config::Store& store, agentchat::providers::CredentialsVault* vault, Hooks hooks)
    : store_(store), vault_(vault), hooks_(std::move(hooks)), state_(ui::settings::NewState()) {
  // The draft starts from the stored settings, and ResetBound follows each fresh load of Settings,
  // here and in Open.
  state_.Settings = store_.Get();
  state_.ResetBound();
  // A change and an applied JSON document both go through Store, which replaces the whole stored
  // document with the draft.
  callbacks_.OnChange = [this](const config::Settings& d) { Store(d); };
  callbacks_.OnApplyJSON = [this](const config::Settings& d) { Store(d); };
  // "Reset to Defaults" writes the store's own defaults; the draft the window sends next
  // carries the same document.
  callbacks_.OnReset = [this] {
    // A failed reset leaves the theme and the host's applied hook untouched.
    if (!store_.Reset()) return;
    const config::Settings stored = store_.Get();
    state_.Dark = config::ResolveDark(stored.Appearance);
    if (hooks_.applied) hooks_.applied(stored);
  };
  callbacks_.OnCopy = [this](const std::string& text) {
    if (hooks_.copy_text) hooks_.copy_text(text);
  };
  callbacks_.OnSaveAPIKey = [this](const std::string& provider, const std::string& key) {
    return SaveKey(provider, key);
  };
  // Model fetching is offered only when answers can be posted back; without post_ui the view gets
  // no OnFetchModels callback.
  if (hooks_.post_ui) {
    callbacks_.OnFetchModels = [this](const std::string& provider, const std::string& base_url,
                                      const std::string& key) { FetchModels(provider, base_url, key); };
  }
  // Closing only hides the modal; the next Open refreshes its state.
  callbacks_.OnClose = [this] { open_ = false; };
  callbacks_.OnBackup = [this] {
    open_ = false;
    if (hooks_.show_backup) hooks_.show_backup();
  };
  callbacks_.OnPermission = [this](const std::string& id, const std::string& action) { PermissionAction(id, action); };
  // "kolu" puts this program in the desktop's "Open with" list of code files (and makes it the
  // handler of its workspace files); "System" leaves the desktop's own choice as it is. It asks
  // the desktop's tools many times: off the UI thread where there is a queue to answer on.
  callbacks_.OnAssociation = [this](const std::string&, const std::string& open_with) -> std::string {
    // Any choice other than "kolu" returns an empty note and changes nothing.
    if (open_with != "kolu") return {};
    auto install = [this]() -> std::string {
      auto env = Desktop();
      if (!env) return env.error().Message();
      if (Status st = syssetup::ApplyAction(syssetup::kActionFileAssoc, "", *env); !st) return st.error().Message();
      return {};
    };
    // Without a UI queue the install runs here, and its error message goes straight back to the
    // view.
    if (!hooks_.post_ui) return install();
    perf::GoSafe(tasks_, "settings.association", nullptr,
                 [install, post = hooks_.post_ui, alive = std::weak_ptr<bool>(alive_), this] {
                   std::string err = install();
                   post([this, alive, err] {
                     if (!alive.lock() || err.empty()) return;
                     state_.AssociationNote = err;
                     state_.AssociationNoteIsError = true;
                   });
                 });
    return {};
  };
  // Until the first-run wizard is drawn, its button opens the system page: the doctor and the integrations.
  callbacks_.OnOpenWizard = [this] {
    // GoSection switches to the system page before the doctor's probe starts.
    ui::settings::GoSection(state_, "system");
    RunDoctor();
  };
  callbacks_.OnRunDoctor = [this] { RunDoctor(); };
  callbacks_.OnIntegration = [this](const std::string& id, const std::string& action) {
    IntegrationAction(id, action);
  };
}

SettingsArea::~SettingsArea() {
  // Stopping stop_ cuts short any fetch still running through its stop_callback, and Wait then
  // blocks until every task has returned, because tasks still use this until they do.
  stop_.request_stop();
  tasks_.Wait();
}

void SettingsArea::Open(const config::Settings& live, bool dark) {
  state_.Settings = live;
  state_.Dark = dark;
  // Each opening clears the typed key and the model note and reloads the saved-key flags and shell
  // profiles, so nothing from an earlier opening shows.
  state_.APIKey.clear();
  state_.ShowAPIKey = false;
  state_.ModelStatusNote.clear();
  state_.ResetBound();
  RefreshSavedKeys();
  RefreshShellProfiles();
  // The rows shown are the last ones known until this desktop has answered again.
  ProbePermissionsLater();
  open_ = true;
}

void SettingsArea::RequestClose() { ui::settings::RequestClose(state_, callbacks_); }

void SettingsArea::Draw(ui::kit::Ui& ui) {
  if (!open_) return;
  ui::kit::Vec2 size = ui.DisplaySize();
  ui::kit::ModalOptions mo;
  // The card is capped at 1080 by 760 and otherwise keeps a 24-unit margin on each side; on a
  // display 800 wide it is 752 wide.
  mo.card = ui::kit::Style{}
                .Key("settings.modal")
                .Role("dialog", i18n::T("rail.settings"))
                .Size(std::min(1080.0f, size.x - 48), std::min(760.0f, size.y - 48))
                .Radius(10)
                .Clip();
  bool open = true;
  // open is a local the modal may clear; whether the area actually closes is left to
  // RequestClose's confirmation.
  bool dismissed = ui.Modal("settings", &open, mo, [&] { ui::settings::RenderSettings(&ui, &state_, &callbacks_); });
  // Escape or a click outside passes the same confirmation as the close button.
  if (dismissed && open_) RequestClose();
}

void SettingsArea::Store(const config::Settings& draft) {
  // A Store reached while an update is already running returns at once, so a draft cannot recurse
  // into the store.
  if (applying_) return;
  applying_ = true;
  auto saved = store_.Update([&](config::Settings& s) { s = draft; });
  applying_ = false;
  (void)saved;  // a failed save keeps the change in memory; the store reports it
  // The theme and the hook use what is read back from the store, not the draft passed in.
  const config::Settings stored = store_.Get();
  // The window itself follows a change of appearance at once.
  state_.Dark = config::ResolveDark(stored.Appearance);
  if (hooks_.applied) hooks_.applied(stored);
}

std::string SettingsArea::SaveKey(const std::string& provider_in, const std::string& key_in) {
  // Provider names are trimmed and lowercased before any check, so " Official " is refused just
  // like "official".
  std::string provider = base::ToLowerASCII(base::TrimSpace(provider_in));
  std::string key(base::TrimSpace(key_in));
  // An empty provider and these reserved names all get the same message about the provider.
  if (provider.empty() || provider == "official" || provider == "brisel" || provider == "acp") {
    return i18n::T("settings.models.keyProvider");
  }
  if (key.empty()) return i18n::T("settings.models.keyEmpty");
  std::string base_url = ui::settings::ProviderBaseURL(state_);
  // The base URL is checked before the vault, so a refused URL is reported even when there is no
  // vault.
  if (std::string refused = ui::settings::CheckBaseURL(base_url); !refused.empty()) return refused;
  if (vault_ == nullptr) return i18n::T("settings.models.vaultMissing");
  if (auto st = vault_->Put(provider, key, base_url); !st) return st.error().Message();
  // The flag is set under the normalized name, which matches RefreshSavedKeys lowercasing the
  // names it reads from the vault.
  state_.APIKeySaved[provider] = true;
  return {};
}

void SettingsArea::RefreshSavedKeys() {
  state_.APIKeySaved.clear();
  if (vault_ == nullptr) return;
  // A failed List leaves every flag cleared.
  if (auto names = vault_->List()) {
    for (const auto& name : *names) state_.APIKeySaved[base::ToLowerASCII(name)] = true;
  }
}

void SettingsArea::RefreshShellProfiles() {
  // The default profile first: a stored name this machine has no shell for starts it.
  std::vector<std::string> names;
  for (const auto& p : terminal::DiscoverProfiles()) {
    if (p.IsDefault) {
      // A default profile goes to the front; if several are marked default, the last one found
      // ends up first.
      names.insert(names.begin(), p.ID);
    } else {
      names.push_back(p.ID);
    }
  }
  // An empty discovery keeps the previous profile list rather than clearing it.
  if (!names.empty()) state_.ShellProfiles = std::move(names);
}

void SettingsArea::FetchModels(const std::string& provider_in, const std::string& base_url_in,
                               const std::string& key_in) {
  const std::string provider = base::ToLowerASCII(base::TrimSpace(provider_in));
  const std::string base_url(base::TrimSpace(base_url_in));
  // A refused URL is shown as an error note and nothing is fetched.
  if (std::string refused = ui::settings::CheckBaseURL(base_url); !refused.empty()) {
    state_.ModelStatusNote = refused;
    state_.ModelStatusIsError = true;
    return;
  }
  std::string key(base::TrimSpace(key_in));
  // With no key typed, the saved key for this provider is used; a missing vault or record leaves
  // the key empty and the fetch still goes ahead.
  if (key.empty() && vault_ != nullptr) {
    if (auto rec = vault_->Get(provider)) key = std::string(base::TrimSpace(rec->api_key));
  }
  state_.ModelStatusNote = i18n::T("settings.models.fetching");
  state_.ModelStatusIsError = false;
  // Each fetch gets a new number, and FetchAnswered drops any answer whose number is no longer the
  // latest, so of two quick fetches only the second one's answer shows.
  const uint64_t seq = ++fetch_seq_;
  auto answer = [this, alive = std::weak_ptr<bool>(alive_), seq](Result<std::vector<std::string>> got) {
    if (alive.lock()) FetchAnswered(seq, got);
  };
  perf::GoSafe(tasks_, "settings.fetchModels", nullptr,
               [stop = stop_.get_token(), post = hooks_.post_ui, answer, base_url, key] {
                 // Ends at the deadline or when the window goes, whichever comes first.
                 std::stop_source deadline;
                 // Closing the area through stop_ and the timer both stop the same deadline token
                 // that FetchModels watches.
                 std::stop_callback on_close(stop, [&deadline] { deadline.request_stop(); });
                 std::jthread timer([&deadline](std::stop_token done) {
                   std::mutex m;
                   std::condition_variable_any cv;
                   std::unique_lock lock(m);
                   // The predicate never holds, so the wait lasts until kFetchDeadline passes or
                   // the timer is stopped after the fetch returns; in either case deadline is then
                   // stopped, which only matters while the fetch is still running.
                   if (!cv.wait_for(lock, done, kFetchDeadline, [] { return false; })) deadline.request_stop();
                 });
                 auto got = agentchat::providers::FetchModels(deadline.get_token(), base_url, key);
                 // Stopping the timer before posting lets the jthread join at the end of the scope
                 // without waiting out the deadline.
                 timer.request_stop();
                 // The result is handed to the UI queue, where answer checks alive and the
                 // sequence number.
                 post([answer, got = std::move(got)] { answer(got); });
               });
}

// An empty id with inspect only probes: no action runs, and because asked is false there is no
// toast.
void SettingsArea::ProbePermissionsLater() { PermissionAction("", "inspect"); }

namespace {

// The integration a permission row acts through; "" for none.
std::string_view PermissionIntegration(std::string_view id) {
  // Both spellings of a row id lead to the same integration action.
  if (id == "path" || id == "cliPath") return syssetup::kActionCliPath;
  if (id == "startup" || id == "autostart") return syssetup::kActionAutostart;
  if (id == "protocol") return syssetup::kActionUrlScheme;
  if (id == "webview2") return syssetup::kActionWebView;
  if (id == "contextMenu") return syssetup::kActionContextMenu;
  return {};
}

// Why a row has nothing to run on this system (a text key), for the rows that have no action.
std::string NoActionReason(std::string_view id) {
  // Ids listed here have their own reason key, such as settings.perm.camera.none; any other id
  // gets the generic key.
  static constexpr std::string_view kWithReason[] = {"pty",        "chromium", "localNetwork",   "notifications",
                                                     "microphone", "camera",   "screenRecording"};
  for (std::string_view known : kWithReason)
    if (id == known) return "settings.perm." + std::string(id) + ".none";
  return "settings.perm.none";
}

}  // namespace

Result<syssetup::IntegrationEnv> SettingsArea::Desktop() const {
  // When set, the desktop hook replaces the real environment lookup.
  return hooks_.desktop ? hooks_.desktop() : syssetup::CurrentIntegrationEnv();
}

void SettingsArea::Toast(std::string_view kind, std::string_view title, std::string_view body) {
  if (hooks_.toast) hooks_.toast(kind, title, body);
}

void SettingsArea::PermissionAction(const std::string& id, const std::string& action) {
  // LastPermission records the row and action asked for, as id:action; the opening probe leaves it
  // untouched.
  if (!id.empty()) state_.LastPermission = id + ":" + action;
  // When set, the probe_permissions hook replaces the OS probe.
  auto probe = hooks_.probe_permissions ? hooks_.probe_permissions : [] { return ui::settings::ProbeOSPermissions(); };
  // The probe of an opening window is no one's request: no toast.
  const bool asked = !id.empty();
  auto deliver = [this, asked, alive = std::weak_ptr<bool>(alive_)](std::vector<ui::settings::PermissionItem> rows,
                                                                    std::string err, std::string reason) {
    if (!alive.lock()) return;
    // An empty probe result keeps the rows already shown.
    if (!rows.empty()) state_.Permissions = std::move(rows);
    if (!asked) return;
    if (!err.empty()) {
      Toast("error", i18n::T("toast.actionFailed"), err);
    } else {
      // A success toasts the reason's text when there is a reason, and otherwise has an empty
      // body.
      Toast("info", i18n::T("toast.permissionReady"), reason.empty() ? std::string() : i18n::T(reason));
    }
  };
  // The row's action on this system; its error, or why there is none.
  auto run = [this, id, action]() -> std::pair<std::string, std::string> {
    if (action == "inspect") return {};
    if (std::string_view integration = PermissionIntegration(id); !integration.empty()) {
      auto env = Desktop();
      if (!env) return {env.error().Message(), {}};
      if (Status st = syssetup::ApplyAction(integration, "", *env); !st) return {st.error().Message(), {}};
      return {};
    }
    if (id == "filesAndFolders") {
      // With no user config directory there is nothing to create, and this counts as success.
      if (auto dir = datadir::UserConfigDir()) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        if (ec) return {fmt::format("settings: create {}: {}", *dir, ec.message()), {}};
      }
      return {};
    }
    return {{}, NoActionReason(id)};
  };
  if (!hooks_.post_ui) {  // no UI queue: probe here, no action runs
    deliver(probe(), {}, {});
    return;
  }
  perf::GoSafe(tasks_, "settings.permission", nullptr, [run, probe, deliver, post = hooks_.post_ui] {
    auto [err, reason] = run();
    // The rows are probed on the task after the action has run, so they show its effect; only
    // deliver runs on the UI queue.
    post([deliver, rows = probe(), err, reason]() mutable { deliver(std::move(rows), err, reason); });
  });
}

bool SettingsArea::HasSavedKey() const {
  // Any provider marked saved counts; the answer feeds the doctor's has_api_key option.
  for (const auto& [provider, saved] : state_.APIKeySaved)
    if (saved) return true;
  return false;
}

syssetup::Snapshot SettingsArea::ProbeSystem(const syssetup::IntegrationEnv* env, bool has_api_key) const {
  syssetup::ProbeOptions o;
  if (env != nullptr) o.dirs = env->dirs;
  o.has_api_key = has_api_key;
  return hooks_.probe_system ? hooks_.probe_system(o) : syssetup::Probe(o);
}

void SettingsArea::ShowSnapshot(const syssetup::Snapshot& snap) {
  syssetup::RegisterTexts();
  state_.SystemChecks.clear();
  for (const auto& c : snap.Checks) {
    std::string detail = i18n::T(c.DetailKey) + c.DetailVal;
    // A check that is not ready and has a remediation command gets that command's text appended
    // after a separator.
    if (c.Status != syssetup::kStatusReady && !c.RemediationCommand.empty())
      detail += " · " + i18n::T(c.RemediationCommand);
    state_.SystemChecks.push_back({c.ID, i18n::T(c.TitleKey), detail, c.Status, {}});
  }
  state_.SystemIntegrations.clear();
  for (const auto& it : snap.Integrations) {
    std::string action;
    // A toggle that can act or undo offers the opposite of its current state. Otherwise undo wins
    // over install, and a row that can do neither gets no action.
    if (it.Toggle && (it.Actionable || it.Undoable)) {
      action = it.Enabled ? "off" : "on";
    } else if (it.Undoable) {
      action = "undo";
    } else if (it.Actionable) {
      action = "install";
    }
    state_.SystemIntegrations.push_back(
        {it.ID, i18n::T(it.TitleKey), i18n::T(it.DetailKey) + it.DetailExtra, it.Status, action});
  }
  state_.SystemSummary = i18n::Tf("settings.system.summary", snap.ReadyCount(), static_cast<int>(snap.Checks.size()),
                                  snap.IntegrationReadyCount(), static_cast<int>(snap.Integrations.size()));
  // RunDoctor and IntegrationAction set SystemBusy, and only this method clears it, once a
  // snapshot is shown.
  state_.SystemBusy = false;
}

void SettingsArea::RunDoctor() {
  state_.SystemBusy = true;
  auto env = Desktop();
  std::optional<syssetup::IntegrationEnv> e;
  // A failed desktop lookup still runs the probe, just without the integration directories.
  if (env) e = std::move(*env);
  const bool key = HasSavedKey();
  if (!hooks_.post_ui) {
    ShowSnapshot(ProbeSystem(e ? &*e : nullptr, key));
    return;
  }
  perf::GoSafe(tasks_, "settings.doctor", nullptr,
               [this, e, key, post = hooks_.post_ui, alive = std::weak_ptr<bool>(alive_)] {
                 syssetup::Snapshot snap = ProbeSystem(e ? &*e : nullptr, key);
                 post([this, alive, snap] {
                   if (alive.lock()) ShowSnapshot(snap);
                 });
               });
}

void SettingsArea::IntegrationAction(const std::string& id, const std::string& action) {
  state_.SystemBusy = true;
  auto work = [this, id, action, key = HasSavedKey()]() -> std::pair<std::string, syssetup::Snapshot> {
    auto env = Desktop();
    // Without a desktop environment nothing is applied, but a snapshot is still probed, so the
    // page refreshes alongside the error.
    if (!env) return {env.error().Message(), ProbeSystem(nullptr, key)};
    Status st = action == "undo" ? syssetup::UndoAction(id, "", *env) : syssetup::ApplyAction(id, "", *env);
    return {st ? std::string() : st.error().Message(), ProbeSystem(&*env, key)};
  };
  auto show = [this, id](const std::string& err, const syssetup::Snapshot& snap) {
    ShowSnapshot(snap);
    // The note uses the row's title from the fresh snapshot and falls back to the raw id.
    std::string title = id;
    for (const auto& row : state_.SystemIntegrations)
      if (row.ID == id) title = row.Title;
    state_.SystemNoteIsError = !err.empty();
    state_.SystemNote = err.empty() ? i18n::Tf("settings.system.done", title) : err;
    if (!err.empty()) {
      Toast("error", i18n::T("toast.actionFailed"), err);
    } else {
      Toast("info", i18n::T("toast.permissionReady"), {});
    }
  };
  if (!hooks_.post_ui) {
    auto [err, snap] = work();
    show(err, snap);
    return;
  }
  perf::GoSafe(tasks_, "settings.integration", nullptr,
               [work, show, post = hooks_.post_ui, alive = std::weak_ptr<bool>(alive_)] {
                 auto [err, snap] = work();
                 post([alive, show, err, snap] {
                   if (alive.lock()) show(err, snap);
                 });
               });
}

void SettingsArea::FetchAnswered(uint64_t seq, const Result<std::vector<std::string>>& got) {
  if (seq != fetch_seq_) return;
  if (!got) {
    state_.ModelStatusNote = got.error().Message();
    state_.ModelStatusIsError = true;
    return;
  }
  // Only a success replaces the fetched list, shows a count note and tells the host through
  // models_fetched; a failure keeps the previous list.
  state_.FetchedModels = *got;
  state_.ModelStatusNote = ui::settings::CountText("settings.models.fetched", got->size());
  state_.ModelStatusIsError = false;
  if (hooks_.models_fetched) hooks_.models_fetched();
}

}  // namespace kolu::app
