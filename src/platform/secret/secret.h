#pragma once
// Per-user protection of small secrets: XChaCha20-Poly1305 under a random
// 32-byte key kept outside the data folder ($XDG_DATA_HOME, else
// ~/.local/share, + "kolu/keys"; folder 0700, key file 0600), so a copied data
// folder does not decrypt for another user or on another machine.
//
// Blob layout: "KS1" version tag, 24-byte nonce, ciphertext with its tag.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::secret {

class Protector {
 public:
  // Keys in key_dir (created 0700 on first use).
  explicit Protector(std::string key_dir);
  // The current user's key folder from the environment.
  static Result<Protector> ForCurrentUser();

  // Creates the key on first use.
  Result<std::string> Protect(std::string_view plaintext) const;
  // Fails for a foreign, damaged or truncated blob, or when no key exists.
  Result<std::string> Unprotect(std::string_view blob) const;

  const std::string& KeyDir() const { return key_dir_; }

 private:
  Result<std::string> LoadKey(bool create) const;
  std::string key_dir_;
};

}  // namespace kolu::secret
