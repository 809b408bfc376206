/*
 * Fills buffers from getrandom, looping over short reads, and renders bytes as lower-case hex
 * pairs.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/text.h"

namespace kolu::base {

bool FillRandom(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
    if (n < 0) {
      // An interrupted call is retried; any other error returns false with buf only partly filled.
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string HexLower(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: byte 0xA5 becomes "a5".
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace kolu::base
