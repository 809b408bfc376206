#pragma once
// Who this program is: its name, version and build number.

#include <string_view>

namespace kolu::app {

inline constexpr std::string_view kAppName = "kolu";
inline constexpr std::string_view kVersion = "5.7.26";
inline constexpr int kDefaultBuild = 5726001;

// KOLU_BUILD, trimmed, when it is a decimal integer above 0; else 5726001.
int CurrentAppBuild();

}  // namespace kolu::app
