#pragma once
// Where the desktop program keeps its data. kolu and kvt both resolve it here,
// so a tag or KOLU_DATA_DIR always leads both programs to the same folder.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::datadir {

// Every code point other than ASCII letters, digits, "-" and "_" becomes one "_".
std::string SanitizeTagChars(std::string_view tag);

// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
Result<std::string> UserConfigDir();

// KOLU_DATA_DIR when set; otherwise UserConfigDir() + "kolu", and with
// KOLU_TAG (else KVT_TAG) set, below that "dev" and the sanitised tag.
Result<std::string> AppDataDir();

// The folder for an explicit tag: KOLU_DATA_DIR when set (it is the folder for
// every tag), else UserConfigDir() + "kolu/dev/<sanitised tag>"; a blank tag
// gives AppDataDir(), which reads the tag from the environment.
Result<std::string> AppDataDirForTag(std::string_view tag);

}  // namespace kolu::datadir
