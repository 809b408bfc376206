#include "workspace/id.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace kolu::workspace {
namespace {

bool FillRandom(std::array<uint8_t, 16>& bytes) {
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

void PutBigEndian(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

std::string NewID(std::string_view prefix) {
  static std::atomic<uint64_t> fallback_counter{0};
  std::array<uint8_t, 16> bytes{};
  if (!FillRandom(bytes)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    PutBigEndian(bytes.data(),
                 static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    PutBigEndian(bytes.data() + 8, ++fallback_counter);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(prefix.size() + 33);
  if (!prefix.empty()) {
    id.append(prefix);
    id.push_back('-');
  }
  for (uint8_t b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

}  // namespace kolu::workspace
