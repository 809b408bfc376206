#pragma once
// The catalogue's built-in entries (window chrome), all four languages.

#include "i18n/i18n.h"

namespace kolu::i18n {

Entries BuiltinEntries();

}  // namespace kolu::i18n
