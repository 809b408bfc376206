/*
 * Computes SHA-256 with OpenSSL's EVP interface, either in one call or through a stream that owns
 * an EVP context from its construction to its destruction.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include "base/random.h"

#include <stdexcept>

namespace kolu::crypto {

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  // A context that cannot be allocated or set up is freed and reported as bad_alloc, so a
  // constructed stream always holds an initialised context.
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::bad_alloc();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Sha256Digest Sha256Stream::Finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // The length written to len is not used: a SHA-256 digest fills exactly the 32 bytes that
  // Sha256Digest holds.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  const auto d = Sha256(data);
  // Lower-case hex of the 32 digest bytes gives 64 characters.
  return base::HexLower(d);
}

}  // namespace kolu::crypto
