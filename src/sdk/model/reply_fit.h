// Fitting control-API replies into one frame: the budget, the encoded size of a text and its
// longest prefix that fits. Used by the built-in model and by the App's handlers.
#pragma once

#include <cstddef>
#include <string_view>

namespace kolu::sdk::model {

bool Blank(std::string_view s);

// Replies stay inside one frame: texts and listings are cut to this many
// bytes of encoded JSON and the reply marked "truncated".
inline constexpr size_t kReplyBudget = 768 * 1024;
// The bytes s takes inside a JSON string.
size_t EncodedSize(std::string_view s);
// The longest prefix of s (whole UTF-8 characters) whose encoded form fits
// budget bytes; cut tells whether anything was left out.
std::string_view FitText(std::string_view s, size_t budget, bool& cut);

}  // namespace kolu::sdk::model
