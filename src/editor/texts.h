#pragma once
// The editor's texts in four languages, registered once at start.

#include "i18n/i18n.h"

namespace kolu::editor {

// In the order they are registered: document center, large-file and preview, inspector, main.
i18n::Entries DocCenterTexts();
i18n::Entries LargeFileTexts();
i18n::Entries InspectorTexts();
i18n::Entries MainTexts();
// The language servers' state notices.
i18n::Entries LanguageServerTexts();
// The encoding picker: reopening and saving a file in the encoding the user names.
i18n::Entries EncodingTexts();

// Registers the four groups in that order.
void RegisterEditorTexts();

// The text of a key in the current locale.
std::string Tr(std::string_view key);

}  // namespace kolu::editor
