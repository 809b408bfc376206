#pragma once
// The user's private cache folder for disk tiers: $XDG_CACHE_HOME (an absolute
// path), else ~/.cache, plus "kolu". Folders made here are owner-only (0700).

#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::perf {

// The folder "<cache root>/kolu/<sub>" (sub may hold "/"), created with every
// missing parent at mode 0700. Fails when neither XDG_CACHE_HOME nor HOME
// gives an absolute path.
Result<std::string> UserCacheDir(std::string_view sub);

}  // namespace kolu::perf
