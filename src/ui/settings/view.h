#pragma once
// The settings window for one frame: navigation with search on the left, the
// selected page on the right, and the two confirmation dialogs.

#include "ui/kit/ui.h"
#include "ui/settings/state.h"

namespace kolu::ui::settings {

// Fills whatever area the caller's box gives it. cb may be null.
void RenderSettings(kit::Ui* ui, State* s, const Callbacks* cb);

// The draft's palette in the state's dark or light mode.
struct Colors;

// Registers the window's texts with the catalogue (idempotent).
void RegisterTexts();

// Model-page helpers.
std::string ProviderBaseURL(const State& s);
void ApplyProviderPreset(State& s, const std::string& id);
// Adds NewModelID for the page's provider; false (with a note) when it is blank.
bool AddCustomModel(State& s);
void RemoveCustomModel(State& s, const std::string& provider, const std::string& model);
void SelectDefaultModel(State& s, const std::string& provider, const std::string& model);

}  // namespace kolu::ui::settings
