#pragma once
// The credentials vault "credentials-v1.enc": one record per provider name
// (API key, optional base URL), encrypted for the current user. Every call
// reads and decrypts the file; every change re-encrypts and replaces it.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/secret/secret.h"

namespace kolu::agentchat::providers {

// Code of the error Get returns for a provider without a record.
inline constexpr std::string_view kCredentialNotFound = "agentchat.credential_not_found";

struct SecretRecord {
  std::string APIKey;
  std::string BaseURL;
};

class CredentialsVault {
 public:
  struct Secret {
    std::string api_key;
    std::string base_url;
  };

  Status Put(std::string_view provider, std::string_view api_key, std::string_view base_url);
  Result<Secret> Get(std::string_view provider);
  Status Delete(std::string_view provider);
  Result<std::vector<std::string>> List();

  const std::string& Dir() const { return dir_; }

 private:
  friend Result<std::unique_ptr<CredentialsVault>> OpenCredentialsVault(std::string_view dir);
  friend Result<std::unique_ptr<CredentialsVault>> OpenCredentialsVaultWith(std::string_view dir,
                                                                            secret::Protector protector);
  CredentialsVault(std::string dir, secret::Protector protector);
  Result<std::map<std::string, SecretRecord>> Load();
  Status Store(const std::map<std::string, SecretRecord>& records);

  std::mutex mu_;
  std::string dir_;
  secret::Protector protector_;
};

// Creates dir (0700) and returns a vault on it, protected for the current user.
Result<std::unique_ptr<CredentialsVault>> OpenCredentialsVault(std::string_view dir);
// The same with an explicit protector (tests, other key folders).
Result<std::unique_ptr<CredentialsVault>> OpenCredentialsVaultWith(std::string_view dir, secret::Protector protector);

inline constexpr size_t kVaultMaxBytes = 2097152;
inline constexpr const char* kVaultFileName = "credentials-v1.enc";

}  // namespace kolu::agentchat::providers
