#pragma once
// The explorer's own texts in the program's four languages.

#include "i18n/i18n.h"

namespace kolu::explorer {

// Every "explorer." entry (the tab names belong to the base catalogue).
const i18n::Entries& ExplorerTexts();
// Registers them with the catalogue; called once at program start.
void RegisterTexts();

}  // namespace kolu::explorer
