#pragma once
// SHA-256 through OpenSSL: the one place the program hashes content.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kolu::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Incremental hashing for content read in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of the header
};

}  // namespace kolu::crypto
