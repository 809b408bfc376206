// The shell's own catalogue texts in four languages, registered once at start.
#pragma once

#include "i18n/i18n.h"

namespace kolu::ui::shell {

// The shell's entries: English, Simplified Chinese, Traditional Chinese, Japanese.
const i18n::Entries& ShellEntries();
// Registers ShellEntries() with the program-wide catalogue.
void RegisterShellTexts();

}  // namespace kolu::ui::shell
