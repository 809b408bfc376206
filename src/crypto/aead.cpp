/*
 * Seals and opens byte strings with XChaCha20-Poly1305 through libsodium. Both calls check that
 * the library started and that the key and nonce have the right sizes, and answer nullopt before
 * calling into libsodium when either check fails.
 */
#include "crypto/aead.h"

#include <sodium.h>

namespace kolu::crypto {
namespace {
bool Ready() {
  // sodium_init runs once, on the first call from any thread, because this is a function-local
  // static; a negative result leaves every later seal and open answering nullopt.
  static const bool kReady = sodium_init() >= 0;
  return kReady;
}
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

std::optional<std::string> XChaChaSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                       std::string_view associated) {
  if (!Ready() || key.size() != kXChaChaKeyBytes || nonce.size() != kXChaChaNonceBytes) return std::nullopt;
  // Room for the ciphertext and its 16-byte tag: "secret" (6 bytes) seals to 22 bytes.
  std::string out(plaintext.size() + kXChaChaTagBytes, '\0');
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len, U(plaintext),
                                             plaintext.size(), U(associated), associated.size(), nullptr, U(nonce),
                                             U(key));
  out.resize(len);
  return out;
}

std::optional<std::string> XChaChaOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                       std::string_view associated) {
  // Input shorter than one tag cannot hold a sealed message, so it is refused before the
  // subtraction below.
  if (!Ready() || key.size() != kXChaChaKeyBytes || nonce.size() != kXChaChaNonceBytes ||
      sealed.size() < kXChaChaTagBytes)
    return std::nullopt;
  std::string out(sealed.size() - kXChaChaTagBytes, '\0');
  unsigned long long len = 0;
  // A nonzero result means the tag did not match the key, nonce, associated data or bytes.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len, nullptr, U(sealed),
                                                 sealed.size(), U(associated), associated.size(), U(nonce),
                                                 U(key)) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace kolu::crypto
