#pragma once
// Reading one argument of a decoded tool-argument object: a value of another
// JSON type counts as absent.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat {

inline std::string ArgText(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool ArgBool(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// A JSON number with its fraction dropped toward zero, else 0.
inline long ArgInt(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() ? static_cast<long>(it->get<double>()) : 0;
}

// The non-empty strings of an array, or a non-empty string as a list of one.
inline std::vector<std::string> ArgList(const nlohmann::json& args, const char* key) {
  std::vector<std::string> out;
  auto it = args.find(key);
  if (it == args.end()) return out;
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) out.push_back(it->get<std::string>());
  if (it->is_array())
    for (const auto& v : *it)
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
  return out;
}

// A path argument holding a control character is refused outright.
inline bool HasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace kolu::agentchat
