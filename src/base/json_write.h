#pragma once
// JSON text with the system's conventions. Members keep the order of the value
// (build records with nlohmann::ordered_json in field order; plain nlohmann::json
// objects come out in byte order of their keys). Strings escape "<", ">", "&",
// U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029 unless asked not
// to; invalid UTF-8 becomes U+FFFD; control characters other than \n \r \t are
// written as \u00XX.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kolu::base {

struct JsonStyle {
  int indent = 0;           // 0: compact; otherwise spaces per level
  bool escape_html = true;  // "<", ">", "&" as \u003c ...
  bool trailing_newline = false;
};

std::string EncodeJSON(const nlohmann::json& value, const JsonStyle& style = {});
std::string EncodeJSON(const nlohmann::ordered_json& value, const JsonStyle& style = {});

// A float as Go's encoder writes it: shortest digits, plain decimal between
// 1e-6 and 1e21, exponent form ("1e-7", "1e+21") outside.
std::string FormatJSONNumber(double f);

// Appends one JSON string literal (with quotes) to out.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

}  // namespace kolu::base
