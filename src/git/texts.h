#pragma once
// The source-control texts in four languages, registered once at start.

#include "i18n/i18n.h"

namespace kolu::git {

// In registration order.
i18n::Entries SourceControlTexts();

void RegisterSourceControlTexts();

}  // namespace kolu::git
