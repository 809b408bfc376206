/*
 * Makes prefixed identifiers from 16 random bytes in lower-case hex, falling back to clock and
 * counter bytes.
 */
#include "workspace/id.h"

#include "base/random.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace kolu::workspace {
namespace {

// Fills eight bytes, most significant first: v = 0x0102 leaves out[6] = 0x01 and out[7] = 0x02,
// with zeros before them.
void PutBigEndian(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

std::string NewID(std::string_view prefix) {
  // Makes two fallback IDs taken in the same nanosecond still differ.
  static std::atomic<uint64_t> fallback_counter{0};
  std::array<uint8_t, 16> bytes{};
  if (!base::FillRandom(bytes)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    PutBigEndian(bytes.data(),
                 static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    PutBigEndian(bytes.data() + 8, ++fallback_counter);
  }
  std::string id;
  if (!prefix.empty()) {
    id.append(prefix);
    id.push_back('-');
  }
  return id + base::HexLower(bytes);
}

}  // namespace kolu::workspace
