#pragma once
// Small text helpers shared by the files of this package.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace kolu::agentchat::context::text {

inline bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Whether s holds any of the needles.
inline bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (Contains(s, n)) return true;
  return false;
}

inline std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The words of s split at ASCII white space.
inline std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace kolu::agentchat::context::text
