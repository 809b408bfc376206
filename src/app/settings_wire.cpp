/*
 * Joins the settings view to the store and the credentials vault: the view edits a State draft and
 * calls Callbacks, and SettingsWire answers those calls. A change or applied JSON goes through
 * Store into the store, and the stored record goes to the App through the applied hook. A typed
 * key goes through SaveKey into the vault only. Open reloads the draft from the live settings and
 * Draw shows it as a modal on every frame while open_ is set.
 */
#include "app/settings_wire.h"

#include <algorithm>

#include "agentchat/providers/credentials.h"
#include "base/text.h"
#include "config/store.h"
#include "i18n/i18n.h"
#include "ui/kit/ui.h"
#include "ui/settings/view.h"

namespace kolu::app {

// The draft is seeded from the store, so State is valid even before the first Open. The callbacks
// capture this, so whatever holds callbacks_ must not outlive the object.
SettingsWire::SettingsWire(config::Store& store, agentchat::providers::CredentialsVault* vault, Hooks hooks)
    : store_(store), vault_(vault), hooks_(std::move(hooks)), state_(ui::settings::NewState()) {
  state_.Settings = store_.Get();
  state_.ResetBound();
  callbacks_.OnChange = [this](const config::Settings& d) { Store(d); };
  callbacks_.OnApplyJSON = [this](const config::Settings& d) { Store(d); };
  callbacks_.OnCopy = [this](const std::string& text) {
    if (hooks_.copy_text) hooks_.copy_text(text);
  };
  callbacks_.OnSaveAPIKey = [this](const std::string& provider, const std::string& key) {
    return SaveKey(provider, key);
  };
  // Only clears the flag; the next Draw then returns without drawing.
  callbacks_.OnClose = [this] { open_ = false; };
}

// Clears the typed key, its visibility and the status note, so nothing from an earlier opening
// shows again.
void SettingsWire::Open(const config::Settings& live, bool dark) {
  state_.Settings = live;
  state_.Dark = dark;
  state_.APIKey.clear();
  state_.ShowAPIKey = false;
  state_.ModelStatusNote.clear();
  state_.ResetBound();
  RefreshSavedKeys();
  open_ = true;
}

void SettingsWire::RequestClose() { ui::settings::RequestClose(state_, callbacks_); }

void SettingsWire::Draw(ui::kit::Ui& ui) {
  if (!open_) return;
  ui::kit::Vec2 size = ui.DisplaySize();
  ui::kit::ModalOptions mo;
  // The card is at most 1080 by 760 and keeps a 24-pixel margin on every side. For example, a 1000
  // by 700 display gives a 952 by 652 card.
  mo.card = ui::kit::Style{}
                .Key("settings.modal")
                .Role("dialog", i18n::T("rail.settings"))
                .Size(std::min(1080.0f, size.x - 48), std::min(760.0f, size.y - 48))
                .Radius(10)
                .Clip();
  bool open = true;
  bool dismissed = ui.Modal("settings", &open, mo, [&] { ui::settings::RenderSettings(&ui, &state_, &callbacks_); });
  // Escape or a click outside passes the same confirmation as the close button.
  if (dismissed && open_) RequestClose();
}

void SettingsWire::Store(const config::Settings& draft) {
  // A nested call made while Update runs returns without storing anything, and without calling
  // applied.
  if (applying_) return;
  applying_ = true;
  auto saved = store_.Update([&](config::Settings& s) { s = draft; });
  applying_ = false;
  (void)saved;  // a failed save keeps the change in memory; the store reports it
  // The App gets the store's record rather than the draft, so it sees exactly what the store
  // holds.
  if (hooks_.applied) hooks_.applied(store_.Get());
}

std::string SettingsWire::SaveKey(const std::string& provider_in, const std::string& key_in) {
  // " Custom " becomes "custom". The providers named in the check below get no stored key.
  std::string provider = base::ToLowerASCII(base::TrimSpace(provider_in));
  std::string key(base::TrimSpace(key_in));
  if (provider.empty() || provider == "official" || provider == "brisel" || provider == "acp") {
    return i18n::T("settings.models.keyProvider");
  }
  if (key.empty()) return i18n::T("settings.models.keyEmpty");
  std::string base_url = ui::settings::ProviderBaseURL(state_);
  // The endpoint is checked before the vault, so a refused URL leaves the vault untouched.
  if (std::string refused = ui::settings::CheckBaseURL(base_url); !refused.empty()) return refused;
  if (vault_ == nullptr) return i18n::T("settings.models.vaultMissing");
  if (auto st = vault_->Put(provider, key, base_url); !st) return st.error().message();
  state_.APIKeySaved[provider] = true;
  return {};
}

// Names are lowered to match the lowercase provider names that SaveKey writes.
void SettingsWire::RefreshSavedKeys() {
  state_.APIKeySaved.clear();
  if (vault_ == nullptr) return;
  if (auto names = vault_->List()) {
    for (const auto& name : *names) state_.APIKeySaved[base::ToLowerASCII(name)] = true;
  }
}

}  // namespace kolu::app
