/*
 * Provides small helpers for records: new IDs, millisecond-truncated UTC time, single-line titles,
 * code-point truncation, and a check for whether a transcript holds any dialogue.
 */
#include "agentchat/store/records.h"

#include "base/random.h"

#include <sys/random.h>

#include <fmt/format.h>
#include <cerrno>

#include "base/text.h"

namespace kolu::agentchat {

std::string NewID() {
  std::array<uint8_t, 16> bytes{};
  // When the random source fails, a nanosecond timestamp stands in. Unlike the hex form, such an
  // ID is not 32 characters long.
  if (!base::FillRandom(bytes)) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return fmt::format("id-{}", nanos);
  }
  return base::HexLower(bytes);
}

Time NowUTC(Clock& clock) { return std::chrono::floor<std::chrono::milliseconds>(clock.Now()); }

std::string OneLine(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (auto cut = s.find_first_of("\r\n"); cut != std::string_view::npos) s = s.substr(0, cut);
  return std::string(base::TrimSpace(s));
}

// The text is walked one code point at a time, advancing by the length DecodeUTF8 reports, and the
// bytes up to that point are kept. n of 0 gives an empty string, and a text shorter than n comes
// back whole.
std::string TruncateRunes(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t runes = 0; i < text.size() && runes < n; ++runes) {
    size_t len = 1;
    base::DecodeUTF8(text, i, len);
    i += len;
  }
  return std::string(text.substr(0, i));
}

bool HoldsDialogue(const std::vector<Message>& messages) {
  for (const auto& m : messages) {
    // Only "user" and "assistant" count, so a transcript holding only context messages has no
    // dialogue.
    if (m.Role == "user" || m.Role == "assistant") return true;
  }
  return false;
}

}  // namespace kolu::agentchat
