#pragma once
// FNV-1a 64 over a stream of integers (8 little-endian bytes) and texts (their length, then their
// bytes): the fingerprints of the pane's caches.

#include <cstdint>
#include <string_view>

namespace kolu::ui::agentchat {

class Fnv64 {
 public:
  void Bytes(std::string_view s) {
    for (unsigned char c : s) {
      h_ ^= c;
      h_ *= 0x100000001b3ull;
    }
  }
  void Int(int64_t v) {
    auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
      h_ ^= (u >> (8 * i)) & 0xff;
      h_ *= 0x100000001b3ull;
    }
  }
  void Str(std::string_view s) {
    Int(static_cast<int64_t>(s.size()));
    Bytes(s);
  }
  void Bool(bool b) { Int(b ? 1 : 0); }
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
};

}  // namespace kolu::ui::agentchat
