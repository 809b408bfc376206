#pragma once
// XChaCha20-Poly1305 sealing through libsodium.

#include <optional>
#include <string>
#include <string_view>

namespace kolu::crypto {

inline constexpr size_t kXChaChaKeyBytes = 32;
inline constexpr size_t kXChaChaNonceBytes = 24;
inline constexpr size_t kXChaChaTagBytes = 16;

// The ciphertext followed by its tag; nullopt for a key or nonce of the wrong size.
std::optional<std::string> XChaChaSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                       std::string_view associated);
// nullopt when the key is wrong or the bytes were changed.
std::optional<std::string> XChaChaOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                       std::string_view associated);

}  // namespace kolu::crypto
