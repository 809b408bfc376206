#pragma once
// The settings window for one frame: navigation with search on the left, the
// selected page on the right, and the two confirmation dialogs.

#include <string>
#include <string_view>

#include "ui/kit/ui.h"
#include "ui/settings/state.h"

namespace kolu::ui::settings {

// Fills whatever area the caller's box gives it. cb may be null.
void RenderSettings(kit::Ui* ui, State* s, const Callbacks* cb);

// The draft's palette in the state's dark or light mode.
struct Colors;

// Registers the window's texts with the catalogue (idempotent).
void RegisterTexts();
// The text of a key that holds a count ("%d"), in its singular form (key + ".one") for one.
std::string CountText(std::string_view key, size_t n);

// Model-page helpers.
std::string ProviderBaseURL(const State& s);
void ApplyProviderPreset(State& s, const std::string& id);
// Adds NewModelID for the page's provider; false (with a note) when it is blank.
bool AddCustomModel(State& s);
// Adds (or replaces) model_id for the page's provider at its base URL; false (with a note) when blank.
bool AddModelEntry(State& s, std::string_view model_id, std::string_view label);
void RemoveCustomModel(State& s, const std::string& provider, const std::string& model);
void SelectDefaultModel(State& s, const std::string& provider, const std::string& model);

// The key behind a masked field after an edit: mask is the field's text (bullets
// for the old key's characters plus what was typed), caret the caret after the
// edit in code points. Bullets before the first typed character and after the
// caret keep the old key's characters at those ends.
std::string UnmaskKey(std::string_view mask, std::string_view old_key, size_t caret);

}  // namespace kolu::ui::settings
