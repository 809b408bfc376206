/*
 * Vault keeps one JSON object mapping account keys to secrets in a single encrypted file. Each
 * public call trims the account, takes mu_, and reads and decrypts the whole file through
 * ReadLocked. A save changes the map and rewrites it whole through WriteLocked, Encrypt and
 * WriteAtomic0600. Key() loads the key file, or creates a random one on demand, so the first
 * Encrypt or Decrypt may write it. AttemptGuard, separately, counts one try per trimmed key in
 * memory.
 */
#include "remote/vault.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/random.h"
#include "base/text.h"
#include "crypto/aead.h"
#include "remote/quick_spec.h"

namespace kolu::remote {
namespace {

namespace fs = std::filesystem;

// File layout: kMagic (4 bytes), kVersion (1 byte), the nonce, then the sealed text with its tag;
// the 5 in kHeader counts magic and version.
constexpr std::string_view kMagic = "KLUV";
constexpr char kVersion = '1';
// The same label is passed to both seal and open.
constexpr std::string_view kLabel = "kolu-ssh-vault-v1";
static_assert(kLabel.size() == 17);
constexpr size_t kHeader = 5 + crypto::kXChaChaNonceBytes;
// Shortest possible file, the sealing of an empty plaintext; with a 24-byte nonce and 16-byte tag
// it is 45 bytes, the overhead the tests check.
constexpr size_t kMinFile = kHeader + crypto::kXChaChaTagBytes;
// Marks failures caused by the file's content rather than by I/O; Save sets the file aside only
// for this code.
constexpr std::string_view kCorruptCode = "vault_unreadable";

// Retries short writes from the current offset and retries EINTR; any other error stops with
// errno.
Status WriteAll(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("remote: write", errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// A blank dir is refused. Only the final folder is set to 0700, even when it already existed;
// intermediate folders keep their default modes.
Result<std::unique_ptr<Vault>> OpenVault(std::string_view dir) {
  if (base::IsBlank(dir)) return Fail("remote: vault directory is empty");
  std::error_code ec;
  fs::create_directories(std::string(dir), ec);
  if (ec) return Fail(Error(ec.message()).Wrap("remote: vault dir"));
  if (::chmod(std::string(dir).c_str(), 0700) != 0)
    return Fail(Error::Errno("chmod", errno).Wrap("remote: vault dir mode"));
  return std::unique_ptr<Vault>(new Vault(std::string(dir)));
}

std::string Vault::Path(std::string_view name) const { return (fs::path(dir_) / name).string(); }

// The host is trimmed and lowercased, the user trimmed or else the local user, port <= 0 becomes
// 22, and a jump is added unless it is "none" in any case. {User "ops", Host " DB1 ", Port 0,
// ProxyJump "j"} gives "ops@db1:22 via j".
std::string AccountKey(const SSHSpec& spec) {
  const std::string host = base::ToLowerASCII(base::TrimSpace(spec.Host));
  if (host.empty()) return {};
  std::string user = base::TrimSpaceCopy(spec.User);
  if (user.empty()) user = LocalUserName();
  std::string key = fmt::format("{}@{}:{}", user, host, spec.Port <= 0 ? 22 : spec.Port);
  const std::string jump = base::TrimSpaceCopy(spec.ProxyJump);
  if (!jump.empty() && base::ToLowerASCII(jump) != "none") key += " via " + jump;
  return key;
}

// "\r\npw \n" becomes "pw "; inner characters and spaces stay.
std::string SanitizeSecret(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(text);
}

// A blank account returns kAbsent without reading the file; a missing entry is kAbsent, a stored
// empty secret kCleared, and read or decrypt failures are returned.
Result<Lookup> Vault::LookupAccount(std::string_view account_in) {
  std::string account = base::TrimSpaceCopy(account_in);
  if (account.empty()) return Lookup{};
  std::lock_guard lock(mu_);
  auto map = ReadLocked();
  if (!map) return Fail(map.error());
  auto it = map->find(account);
  if (it == map->end()) return Lookup{};
  std::string secret = SanitizeSecret(it->second);
  SecretState state = secret.empty() ? SecretState::kCleared : SecretState::kStored;
  return Lookup{std::move(secret), state};
}

Status Vault::Save(std::string_view account_in, std::string_view secret) {
  std::string account = base::TrimSpaceCopy(account_in);
  if (account.empty()) return Fail("remote: vault account is empty");
  std::lock_guard lock(mu_);
  auto map = ReadLocked();
  // Missing-file and I/O failures are not set aside; they fall through to the error return below.
  if (!map && map.error().Is(kCorruptCode)) {
    // Kept under another name: a save starts a new vault but never destroys
    // what the old key (restored from a backup) could still open.
    const std::string from = Path(kVaultFileName);
    // Seconds since the epoch form the suffix of the kept file's name.
    const auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string to = fmt::format("{}{}{}", from, kVaultSetAsideInfix, stamp);
    // If the rename fails, the original corruption error is returned and nothing is written.
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(map.error());
    map = std::map<std::string, std::string>{};
  }
  // An empty secret is stored as "", which LookupAccount reports as kCleared.
  if (!map) return Fail(map.error());
  (*map)[account] = SanitizeSecret(secret);
  return WriteLocked(*map);
}

Status Vault::SaveSpec(const SSHSpec& spec, std::string_view secret) {
  const std::string account = AccountKey(spec);
  if (account.empty()) return Fail("remote: vault account is empty");
  // Save sanitizes again, which changes nothing for text already sanitized.
  return Save(account, SanitizeSecret(secret));
}

Result<std::pair<std::string, bool>> Vault::LoadSpec(const SSHSpec& spec) {
  // A spec without a host gives an empty key, which LookupAccount answers with kAbsent.
  auto found = LookupAccount(AccountKey(spec));
  if (!found) return Fail(found.error());
  // Only kStored counts as found; cleared and absent both give {"", false}.
  if (found->state == SecretState::kStored) return std::pair{found->secret, true};
  return std::pair{std::string(), false};
}

Status Vault::ClearSpec(const SSHSpec& spec) {
  const std::string account = AccountKey(spec);
  if (account.empty()) return {};
  // Writes an empty secret instead of deleting, so a later lookup reports kCleared rather than
  // kAbsent.
  return Save(account, "");
}

// A missing file, an empty file, an empty plaintext and JSON null all give an empty map. JSON that
// is not an object of strings throws in get and is reported with the corruption code too.
Result<std::map<std::string, std::string>> Vault::ReadLocked() {
  auto bytes = base::ReadRegularFile(Path(kVaultFileName), kMaxVaultBytes, base::LastLink::kRefuse);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::map<std::string, std::string>{};
    if (bytes.error().Is(base::kTooLarge))
      return Fail(fmt::format("remote: vault file exceeds {} bytes", kMaxVaultBytes));
    return Fail(bytes.error());
  }
  if (bytes->empty()) return std::map<std::string, std::string>{};
  auto plain = Decrypt(*bytes);
  if (!plain) return Fail(plain.error());
  if (plain->empty()) return std::map<std::string, std::string>{};
  try {
    auto j = nlohmann::json::parse(*plain);
    if (j.is_null()) return std::map<std::string, std::string>{};
    return j.get<std::map<std::string, std::string>>();
  } catch (const std::exception& e) {
    return Fail(Error(e.what(), kCorruptCode).Wrap("remote: vault json"));
  }
}

Status Vault::WriteLocked(const std::map<std::string, std::string>& map) {
  std::string text;
  try {
    // dump throws on invalid UTF-8 in a key or secret, reported here without the corruption code.
    text = nlohmann::json(map).dump();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()).Wrap("remote: vault json"));
  }
  auto sealed = Encrypt(text);
  if (!sealed) return Fail(sealed.error());
  return WriteAtomic0600(Path(kVaultFileName), *sealed);
}

Result<std::string> Vault::Key() {
  const std::string path = Path(kVaultKeyFileName);
  // The read limit equals the key size, so 33 bytes reports kTooLarge, while 32 bytes is used as
  // is.
  auto bytes = base::ReadRegularFile(path, crypto::kXChaChaKeyBytes, base::LastLink::kRefuse);
  if (bytes && bytes->size() == crypto::kXChaChaKeyBytes) return *bytes;
  if (!bytes) {
    if (bytes.error().Is(base::kTooLarge))
      return Fail(fmt::format("remote: vault key file exceeds {} bytes", crypto::kXChaChaKeyBytes));
    if (!base::IsNotExist(bytes.error())) return Fail(bytes.error());
  }
  // A missing or short key file gets a new random key written over it, so a vault sealed with the
  // old key no longer opens but stays on disk.
  std::string key(crypto::kXChaChaKeyBytes, '\0');
  if (!base::FillRandom({reinterpret_cast<uint8_t*>(key.data()), key.size()}))
    return Fail("remote: random source failed");
  if (auto st = WriteAtomic0600(path, key); !st) return Fail(st.error());
  return key;
}

// Each call draws a new nonce, so sealing the same map twice gives different files.
Result<std::string> Vault::Encrypt(std::string_view plaintext) {
  auto key = Key();
  if (!key) return Fail(key.error());
  std::string nonce(crypto::kXChaChaNonceBytes, '\0');
  if (!base::FillRandom({reinterpret_cast<uint8_t*>(nonce.data()), nonce.size()}))
    return Fail("remote: random source failed");
  auto sealed = crypto::XChaChaSeal(*key, nonce, plaintext, kLabel);
  if (!sealed) return Fail("remote: vault cipher unavailable");
  std::string out;
  out.reserve(kHeader + sealed->size());
  out += kMagic;
  out += kVersion;
  out += nonce;
  out += *sealed;
  return out;
}

Result<std::string> Vault::Decrypt(std::string_view bytes) {
  // Size, magic and version are checked before Key(), so a malformed file fails without creating a
  // key.
  if (bytes.size() < kMinFile) return Fail(Error("remote: vault ciphertext is truncated", kCorruptCode));
  if (bytes.substr(0, 4) != kMagic || bytes[4] != kVersion)
    return Fail(Error("remote: vault magic mismatch", kCorruptCode));
  auto key = Key();
  if (!key) return Fail(key.error());
  // The nonce is bytes 5 to 5 + nonce size; the sealed text is everything after the header.
  auto plain = crypto::XChaChaOpen(*key, bytes.substr(5, crypto::kXChaChaNonceBytes), bytes.substr(kHeader), kLabel);
  // A wrong key and tampered bytes look the same here; both carry the corruption code, so Save
  // sets such a file aside.
  if (!plain) return Fail(Error("message authentication failed", kCorruptCode).Wrap("remote: vault decrypt"));
  return *plain;
}

// Creates the parent folder, then a temporary named with 16 hex digits from 8 random bytes; O_EXCL
// and O_NOFOLLOW refuse an existing file or link at that name.
Status WriteAtomic0600(const std::string& path, std::string_view bytes) {
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (fs::create_directories(dir, ec); ec) return Fail(ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  uint8_t rnd[8];
  if (!base::FillRandom(rnd)) return Fail("remote: random source failed");
  const std::string tmp = (dir / (target.filename().string() + ".tmp-" + base::HexLower(rnd))).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FailErrno("remote: create " + tmp, errno);
  // Any failure after open closes the descriptor if still open and unlinks the temporary, so no
  // partial file is left.
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(Error::Errno("remote: chmod", errno));
  if (auto st = WriteAll(fd, bytes); !st) return fail(st.error());
  // The data reaches disk before the rename makes it visible under the final name.
  if (::fsync(fd) != 0) return fail(Error::Errno("remote: fsync", errno));
  int rc = ::close(fd);
  // Cleared before checking rc, so fail never closes the descriptor a second time.
  fd = -1;
  if (rc != 0) return fail(Error::Errno("remote: close", errno));
  if (::chmod(tmp.c_str(), 0600) != 0) return fail(Error::Errno("remote: chmod", errno));
  if (auto st = atomicfile::RenameReplace(tmp, path); !st) return fail(st.error());
  return {};
}

// A blank key is never allowed. The first Allow for a trimmed key returns true and every later one
// false until Reset; std::less<> lets lookups take the string_view without copying.
bool AttemptGuard::Allow(std::string_view key_in) {
  std::string_view key = base::TrimSpace(key_in);
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = used_.find(key);
  if (it != used_.end() && it->second >= 1) return false;
  used_[std::string(key)] += 1;
  return true;
}

bool AttemptGuard::Used(std::string_view key_in) {
  std::string_view key = base::TrimSpace(key_in);
  std::lock_guard lock(mu_);
  auto it = used_.find(key);
  // A blank or unknown key reports false, since Allow never inserts a blank one.
  return it != used_.end() && it->second > 0;
}

void AttemptGuard::Reset(std::string_view key_in) {
  std::string_view key = base::TrimSpace(key_in);
  std::lock_guard lock(mu_);
  if (auto it = used_.find(key); it != used_.end()) used_.erase(it);
}

std::unique_ptr<AttemptGuard> NewAttemptGuard() { return std::make_unique<AttemptGuard>(); }

}  // namespace kolu::remote
