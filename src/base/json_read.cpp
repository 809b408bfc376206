/*
 * Measures how deeply arrays and objects nest with one flat pass over the text, then parses only
 * text within the bound, for both the plain and the key-order-keeping JSON types. ParseBounded
 * runs the depth scan before the parser, so overly deep input never reaches it; on either failure
 * the output becomes a discarded value and the optional error string gets a reason.
 */
#include "base/json_read.h"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace kolu::base {

size_t JSONNestingDepth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // Inside a string, a backslash makes the next character inert, so in "\"[" neither the quote
    // nor the bracket ends or opens anything.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // The scan stops as soon as the depth passes limit, so the result is then limit + 1.
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // Unmatched closers are ignored rather than taking the depth below zero, so "]]]]["
        // reports 1.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

namespace {

template <class Json>
bool ParseBounded(std::string_view text, Json& out, std::string* error, size_t max_depth) {
  if (JSONNestingDepth(text, max_depth) > max_depth) {
    out = Json(nlohmann::json::value_t::discarded);
    if (error) *error = "nesting deeper than " + std::to_string(max_depth) + " levels";
    return false;
  }
  try {
    out = Json::parse(text);
    return true;
  } catch (const nlohmann::json::exception& e) {
    out = Json(nlohmann::json::value_t::discarded);
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace

bool ParseJSONBounded(std::string_view text, nlohmann::json& out, std::string* error, size_t max_depth) {
  return ParseBounded(text, out, error, max_depth);
}

bool ParseJSONBounded(std::string_view text, nlohmann::ordered_json& out, std::string* error, size_t max_depth) {
  return ParseBounded(text, out, error, max_depth);
}

}  // namespace kolu::base
