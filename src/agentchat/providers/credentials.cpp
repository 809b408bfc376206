/*
 * Keeps one API key and optional base URL per provider name in a single encrypted JSON file inside
 * a private directory. Opening the vault creates the directory chain. Every public call normalizes
 * the provider name, takes mu_, and loads the whole file by reading, decrypting and parsing it.
 * Writes then change the map and store it back by re-encoding, encrypting and replacing the file.
 * Load and Store take no lock themselves, so callers hold mu_ around the whole load-modify-store
 * sequence.
 */
#include "agentchat/providers/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "netutil/http.h"

namespace kolu::agentchat::providers {
namespace {

// Trims surrounding whitespace but keeps case, so " openai " and "openai" reach the same record
// while "OpenAI" does not; empty names and names with a control byte (below 32, or 127) are
// rejected.
Result<std::string> NormalizeProvider(std::string_view name) {
  std::string n(base::TrimSpace(name));
  if (n.empty()) return Fail("agentchat: provider required", std::string(base::kInvalidArgument));
  for (unsigned char c : n) {
    if (c < 32 || c == 127) return Fail("agentchat: invalid provider name", std::string(base::kInvalidArgument));
  }
  return n;
}

// The whole file when it holds at most limit bytes; a missing file is ENOENT.
Result<std::string> ReadBoundedFile(const std::string& path, size_t limit) {
  // Rewrites a too-large error to name the file and the limit, and wraps any other error, keeping
  // its errno so Load can recognise ENOENT.
  auto data = base::ReadRegularFile(path, limit);
  if (!data && data.error().Is(base::kTooLarge)) {
    return Fail("agentchat: " + std::filesystem::path(path).filename().string() + " exceeds " + std::to_string(limit) +
                    " bytes",
                std::string(base::kTooLarge));
  }
  if (!data) return Fail(data.error().Wrap("agentchat"));
  return data;
}

}  // namespace

CredentialsVault::CredentialsVault(std::string dir, secret::Protector protector)
    : dir_(std::move(dir)), protector_(std::move(protector)) {}

Result<std::unique_ptr<CredentialsVault>> OpenCredentialsVaultWith(std::string_view dir, secret::Protector protector) {
  std::string d(base::TrimSpace(dir));
  if (d.empty()) return Fail("agentchat: credentials directory required", std::string(base::kInvalidArgument));
  // Every folder made here, parents included, is private to the user.
  std::string path;
  // For "/home/u/.kolu" the components are "/", "home", "u", ".kolu", so path grows to "/home",
  // then "/home/u", then "/home/u/.kolu"; folders that already exist are accepted through EEXIST,
  // and mkdir leaves their mode as it is.
  for (const auto& part : std::filesystem::path(d)) {
    path = (std::filesystem::path(path) / part).string();
    // The root needs no mkdir; a trailing slash yields an empty last component, which is skipped.
    if (part == "/" || part.empty()) continue;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return FailErrno("agentchat: create " + path, errno);
  }
  return std::unique_ptr<CredentialsVault>(new CredentialsVault(d, std::move(protector)));
}

Result<std::unique_ptr<CredentialsVault>> OpenCredentialsVault(std::string_view dir) {
  auto protector = secret::Protector::ForCurrentUser();
  if (!protector) return std::unexpected(protector.error());
  return OpenCredentialsVaultWith(dir, std::move(*protector));
}

Result<std::map<std::string, SecretRecord>> CredentialsVault::Load() {
  std::map<std::string, SecretRecord> out;
  auto blob = ReadBoundedFile(dir_ + "/" + kVaultFileName, kVaultMaxBytes);
  if (!blob) {
    // A missing file is an empty vault, so the first Put works without any setup.
    if (blob.error().SysErrno() == ENOENT) return out;
    return std::unexpected(blob.error());
  }
  auto plain = protector_.Unprotect(*blob);
  if (!plain) return std::unexpected(plain.error().WrapAs("agentchat: CryptUnprotectData failed"));
  // Empty plaintext, and a JSON null below, also count as an empty vault.
  if (plain->empty()) return out;
  // The depth check runs before parse so a deeply nested document is refused without recursive
  // parsing.
  if (base::JSONNestingDepth(*plain, base::kMaxJSONDepth) > base::kMaxJSONDepth) {
    return Fail("agentchat: decode credentials: nesting too deep", std::string(base::kCorrupt));
  }
  try {
    auto doc = nlohmann::json::parse(*plain);
    if (doc.is_null()) return out;
    if (!doc.is_object()) return Fail("agentchat: decode credentials: not an object", std::string(base::kCorrupt));
    for (auto& [name, rec] : doc.items()) {
      if (!rec.is_object()) return Fail("agentchat: decode credentials: bad record", std::string(base::kCorrupt));
      SecretRecord r;
      // A missing or null field stays empty; a non-string value throws a json exception, which the
      // catch below reports as corrupt.
      if (auto it = rec.find("apiKey"); it != rec.end() && !it->is_null()) r.APIKey = it->get<std::string>();
      if (auto it = rec.find("baseURL"); it != rec.end() && !it->is_null()) r.BaseURL = it->get<std::string>();
      out[name] = std::move(r);
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("agentchat: decode credentials: ") + e.what(), std::string(base::kCorrupt));
  }
  return out;
}

Status CredentialsVault::Store(const std::map<std::string, SecretRecord>& records) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, r] : records) {
    // apiKey is always written and baseURL only when non-empty; Load reads an absent baseURL back
    // as empty, so records round-trip unchanged.
    nlohmann::json rec = {{"apiKey", r.APIKey}};
    if (!r.BaseURL.empty()) rec["baseURL"] = r.BaseURL;
    doc[name] = std::move(rec);
  }
  std::string plain = base::EncodeJSON(doc);
  auto blob = protector_.Protect(plain);
  // The plaintext copy is zeroed whether or not encryption succeeded.
  std::fill(plain.begin(), plain.end(), '\0');
  if (!blob) return std::unexpected(blob.error().WrapAs("agentchat: CryptProtectData failed"));
  // Replaces the vault file with owner-only mode 0600.
  return atomicfile::WriteFile(dir_ + "/" + kVaultFileName, *blob, 0600);
}

Status CredentialsVault::Put(std::string_view provider, std::string_view api_key, std::string_view base_url) {
  auto name = NormalizeProvider(provider);
  if (!name) return std::unexpected(name.error());
  // Keys travel in request headers: a pasted line break would end the header.
  const std::string_view key = base::TrimSpace(api_key);
  const std::string_view url = base::TrimSpace(base_url);
  if (!netutil::ValidHeaderValue(key)) {
    return Fail("agentchat: invalid api key", std::string(base::kInvalidArgument));
  }
  // Validation runs before the lock; the lock then spans Load and Store, so two Puts on the same
  // vault object cannot drop each other's record.
  std::lock_guard lock(mu_);
  auto records = Load();
  if (!records) return std::unexpected(records.error());
  (*records)[*name] = SecretRecord{std::string(key), std::string(url)};
  return Store(*records);
}

Result<CredentialsVault::Secret> CredentialsVault::Get(std::string_view provider) {
  auto name = NormalizeProvider(provider);
  if (!name) return std::unexpected(name.error());
  std::lock_guard lock(mu_);
  auto records = Load();
  if (!records) return std::unexpected(records.error());
  auto it = records->find(*name);
  // The distinct kCredentialNotFound code lets callers tell an absent record apart from read or
  // decrypt failures.
  if (it == records->end()) return Fail("agentchat: credential not found", std::string(kCredentialNotFound));
  return Secret{it->second.APIKey, it->second.BaseURL};
}

Status CredentialsVault::Delete(std::string_view provider) {
  auto name = NormalizeProvider(provider);
  if (!name) return std::unexpected(name.error());
  std::lock_guard lock(mu_);
  auto records = Load();
  if (!records) return std::unexpected(records.error());
  // Erasing an absent name is not an error, and the file is still rewritten.
  records->erase(*name);
  return Store(*records);
}

Result<std::vector<std::string>> CredentialsVault::List() {
  std::lock_guard lock(mu_);
  auto records = Load();
  if (!records) return std::unexpected(records.error());
  std::vector<std::string> names;
  // std::map iteration yields the names in sorted order.
  for (const auto& [k, v] : *records) names.push_back(k);
  return names;
}

}  // namespace kolu::agentchat::providers
