/*
 * Reads members of protocol JSON without failing: a missing member or one of the wrong type gives
 * an empty string, zero, a zero range or an empty list. These helpers nest: EditsOf uses RangeOf,
 * RangeOf uses PositionOf, and PositionOf uses IntOf.
 */
#pragma once
// Reading protocol members leniently: a missing or mistyped member reads as
// empty or zero. Internal to this package.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "editor/lsp/protocol.h"

namespace kolu::editor::lsp::detail {

inline std::string StrOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline int IntOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  // A fractional number is truncated by the cast, so a "line" of 3.7 reads as 3.
  return it->is_number_integer() ? static_cast<int>(it->get<int64_t>()) : static_cast<int>(it->get<double>());
}

inline Position PositionOf(const nlohmann::json& j) {
  if (!j.is_object()) return {};
  return {IntOf(j, "line"), IntOf(j, "character")};
}

inline LSPRange RangeOf(const nlohmann::json& j) {
  LSPRange r;
  if (!j.is_object()) return r;
  if (auto it = j.find("start"); it != j.end()) r.Start = PositionOf(*it);
  if (auto it = j.find("end"); it != j.end()) r.End = PositionOf(*it);
  return r;
}

inline std::vector<TextEdit> EditsOf(const nlohmann::json& j) {
  std::vector<TextEdit> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    // An entry without "range" reads the empty object here, which gives a range from (0,0) to
    // (0,0). Entries that are not objects are skipped above.
    out.push_back({RangeOf(e.value("range", nlohmann::json::object())), StrOf(e, "newText")});
  }
  return out;
}

}  // namespace kolu::editor::lsp::detail
