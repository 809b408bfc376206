#pragma once
// SSH passwords kept between runs: a map from account keys to secrets,
// sealed with XChaCha20-Poly1305 under a random key in a file beside it
// (both owner-only, the folder 0700). And the in-memory rule that a password
// is tried once per target until the user acts again.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/ssh_config.h"

namespace kolu::remote {

inline constexpr std::string_view kVaultFileName = "ssh-credentials-v1.enc";
inline constexpr std::string_view kVaultKeyFileName = ".ssh-vault.key";
// An unreadable vault is renamed to this name plus a time stamp before a new
// one is started, so a save never destroys secrets that a restored key could open.
inline constexpr std::string_view kVaultSetAsideInfix = ".unreadable-";
inline constexpr size_t kMaxVaultBytes = 2097152;

enum class SecretState { kAbsent = 0, kStored = 1, kCleared = 2 };

struct Lookup {
  std::string secret;
  SecretState state = SecretState::kAbsent;
};

class Vault {
 public:
  const std::string& Dir() const { return dir_; }
  Result<Lookup> LookupAccount(std::string_view account);
  Status Save(std::string_view account, std::string_view secret);
  Status SaveSpec(const SSHSpec& spec, std::string_view secret);
  // {secret, found}
  Result<std::pair<std::string, bool>> LoadSpec(const SSHSpec& spec);
  Status ClearSpec(const SSHSpec& spec);

 private:
  friend Result<std::unique_ptr<Vault>> OpenVault(std::string_view dir);
  explicit Vault(std::string dir) : dir_(std::move(dir)) {}
  Result<std::map<std::string, std::string>> ReadLocked();
  Status WriteLocked(const std::map<std::string, std::string>& map);
  Result<std::string> Key();
  Result<std::string> Encrypt(std::string_view plaintext);
  Result<std::string> Decrypt(std::string_view bytes);
  std::string Path(std::string_view name) const;

  std::mutex mu_;
  const std::string dir_;
};

Result<std::unique_ptr<Vault>> OpenVault(std::string_view dir);

// The one account a secret of a target is kept under: user@host:port, and " via " with its jump
// hosts when it is reached through them; the local user's name when none is given. Empty
// without a host. A secret is never looked up under another target's key, nor under an alias
// or a bare host name that another account shares.
std::string AccountKey(const SSHSpec& spec);
// Removes carriage returns and line feeds at both ends, nothing else.
std::string SanitizeSecret(std::string_view text);
// Writes through an owner-only temporary file in the target's folder (made 0700).
Status WriteAtomic0600(const std::string& path, std::string_view bytes);

class AttemptGuard {
 public:
  bool Allow(std::string_view key);
  bool Used(std::string_view key);
  void Reset(std::string_view key);

 private:
  std::mutex mu_;
  std::map<std::string, int, std::less<>> used_;
};

std::unique_ptr<AttemptGuard> NewAttemptGuard();

}  // namespace kolu::remote
