/*
 * Checks and cleans workspace names one decoded code point at a time. BadName rejects invalid
 * UTF-8, C0 and C1 controls and bidirectional controls, then names longer than kMaxNameRunes code
 * points, and answers the first reason found. StripNameControls drops those same characters but
 * copies invalid bytes through.
 */
#include "workspace/name.h"

#include "base/text.h"

namespace kolu::workspace {
namespace {

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Marks and controls of the bidirectional algorithm: ALM, LRM, RLM, the
// embeddings and overrides (LRE..RLO) and the isolates (LRI..PDI).
bool IsBidiControl(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string BadName(std::string_view name) {
  if (!base::IsValidUTF8(name)) return "name must be valid UTF-8";
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const char32_t c = base::DecodeUTF8(name, i, len);
    if (IsControl(c)) return "name must not contain control characters";
    if (IsBidiControl(c)) return "name must not contain bidirectional control characters";
    // A zero length from the decoder still advances one byte, so the loop always ends.
    i += len == 0 ? 1 : len;
  }
  if (base::RuneCount(name) > kMaxNameRunes)
    return "name is too long (at most " + std::to_string(kMaxNameRunes) + " characters)";
  return {};
}

std::string StripNameControls(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const char32_t c = base::DecodeUTF8(name, i, len);
    if (len == 0) len = 1;
    // A U+FFFD decoded from anything but its own three-byte encoding marks an invalid sequence,
    // which is kept as it is rather than dropped.
    const bool bad_byte = c == 0xFFFD && name.substr(i, len) != "\xEF\xBF\xBD";
    if (bad_byte || (!IsControl(c) && !IsBidiControl(c))) out.append(name.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace kolu::workspace
