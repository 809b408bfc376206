// Setting values the shell compares as keys.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace kolu::ui::shell {

// Trimmed and lower-cased, so " Local" and "local" agree.
inline std::string NormalizedKey(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// The sidebar's host filters.
inline bool IsHostScope(std::string_view s) { return s == "all" || s == "local" || s == "remote"; }

}  // namespace kolu::ui::shell
