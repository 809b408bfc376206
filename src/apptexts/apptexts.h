#pragma once
// The application's own catalogue entries (slash commands, command palette,
// confirmations, toasts...). The App calls RegisterAppTexts() once at start,
// before any of these texts is looked up.

#include "i18n/i18n.h"

namespace kolu::apptexts {

// The entries, all four languages.
i18n::Entries AppTexts();

// Registers AppTexts() with the catalogue in one call.
void RegisterAppTexts();

}  // namespace kolu::apptexts
