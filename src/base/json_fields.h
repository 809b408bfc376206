#pragma once
// Small helpers for writing records field by field with omit-empty rules.
// Include only from *_json.cpp files: it pulls in nlohmann/json.hpp.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kolu::base {

// Sets key only when the value is not its type's empty value ("", 0, false,
// empty list or map), like an omitempty field.
template <class Json, class T>
void SetOmitEmpty(Json& obj, const char* key, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value) obj[key] = value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (value != T{}) obj[key] = value;
  } else if constexpr (requires { value.empty(); }) {
    if (!value.empty()) obj[key] = value;
  } else {
    obj[key] = value;
  }
}

// An absent list is written as null, an empty one as [].
template <class Json, class T>
Json ListOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return Json(nullptr);
  return Json(*list);
}

// The string at key of an object; empty when obj is no object or the value is no string.
template <class Json>
std::string StringAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// Reads key into out when present and of the right kind; leaves out unchanged otherwise.
template <class Json, class T>
void ReadField(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  try {
    out = it->template get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace kolu::base
