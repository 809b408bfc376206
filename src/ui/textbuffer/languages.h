#pragma once
// The code editor's language table: which language a file's name gives.

#include <string>
#include <string_view>

namespace kolu::ui::textbuffer {

// The language name for a path by its extension or file name; empty when none is known.
std::string LanguageForPath(std::string_view path);

}  // namespace kolu::ui::textbuffer
