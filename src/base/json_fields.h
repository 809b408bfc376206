#pragma once
// Small helpers for writing records field by field with omit-empty rules,
// and for reading numbers with a range check.
// Include only from *_json.cpp files: it pulls in nlohmann/json.hpp.

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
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

// The number v as T when it is a number T can hold (an integer T takes a
// fraction truncated toward zero); nullopt otherwise. Converting a double
// outside T's range is undefined behaviour, so get<T> never sees one.
template <class T, class Json>
std::optional<T> NumberAs(const Json& v) {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
  if (!v.is_number()) return std::nullopt;
  if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      const auto u = v.template get<uint64_t>();
      if (!std::in_range<T>(u)) return std::nullopt;
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const auto i = v.template get<int64_t>();
      if (!std::in_range<T>(i)) return std::nullopt;
      return static_cast<T>(i);
    }
    const double d = std::trunc(v.template get<double>());
    const double top = std::ldexp(1.0, std::numeric_limits<T>::digits);  // one past the largest
    const double bottom = std::is_signed_v<T> ? -top : 0.0;
    if (!std::isfinite(d) || d < bottom || d >= top) return std::nullopt;
    return static_cast<T>(d);
  } else {
    const double d = v.template get<double>();
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(d);
  }
}

}  // namespace kolu::base
