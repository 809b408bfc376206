/*
 * Encrypts and decrypts small secrets with libsodium's XChaCha20-Poly1305 under a per-user key
 * file in key_dir_. Protect and Unprotect each fetch the key through LoadKey, which reads the file
 * and, only for Protect, creates it when missing; the key copy is wiped after each use. A blob is
 * the tag, a random nonce and the ciphertext with its MAC, and the tag is also authenticated as
 * associated data, so a changed tag makes decryption fail.
 */
#include "platform/secret/secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kolu::secret {
namespace {

constexpr std::string_view kTag = "KS1";
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kMacBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr const char* kKeyFile = "secret-key-v1";

// A negative result means the library cannot be used, so no key is read or made.
Status Init() {
  if (sodium_init() < 0) return Fail("secret: crypto library unavailable");
  return {};
}

// Accepts only a file of exactly kKeyBytes: reading one byte more tells a longer file apart, e.g.
// a 33-byte file reads 33 and is rejected as damaged. A symlink in the key's place fails to open
// because of O_NOFOLLOW.
Result<std::string> ReadKeyFile(const std::string& path) {
  // Non-blocking and regular files only: a FIFO in the key's place must not hang start-up.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return FailErrno("secret: open key", errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail("secret: key file is not a regular file", std::string(base::kCorrupt));
  }
  char buf[kKeyBytes + 1];
  ssize_t n = read(fd, buf, sizeof buf);
  // Saved before close can change errno.
  int err = errno;
  close(fd);
  if (n < 0) return FailErrno("secret: read key", err);
  if (static_cast<size_t>(n) != kKeyBytes) return Fail("secret: key file is damaged", std::string(base::kCorrupt));
  std::string key(buf, kKeyBytes);
  // The stack copy is wiped; the returned string is the remaining copy.
  sodium_memzero(buf, sizeof buf);
  return key;
}

}  // namespace

Protector::Protector(std::string key_dir) : key_dir_(std::move(key_dir)) {}

// XDG_DATA_HOME counts only when it is an absolute path; otherwise HOME=/home/u gives
// /home/u/.local/share/kolu/keys.
Result<Protector> Protector::ForCurrentUser() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Fail("secret: cannot determine the user's data folder");
    base = std::string(home) + "/.local/share";
  }
  return Protector(base + "/kolu/keys");
}

Result<std::string> Protector::LoadKey(bool create) const {
  if (auto st = Init(); !st) return std::unexpected(st.error());
  const std::string path = key_dir_ + "/" + kKeyFile;
  auto existing = ReadKeyFile(path);
  // Only a missing file (ENOENT) with create set leads to a new key; a damaged, unreadable or
  // non-regular file is returned as an error rather than replaced.
  if (existing || !create || existing.error().SysErrno() != ENOENT) return existing;
  std::error_code ec;
  std::filesystem::create_directories(key_dir_, ec);
  if (ec) return Fail("secret: create key folder: " + ec.message());
  // Tightens the folder's mode even when it already existed.
  chmod(key_dir_.c_str(), 0700);
  // A new key is written to a private temporary file and linked into place,
  // so two processes racing here agree on one key.
  std::string tmp = key_dir_ + "/.key-XXXXXX";
  // mkstemp replaces the XXXXXX in tmp in place, which is why tmp.data() is passed.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return FailErrno("secret: create key", errno);
  fchmod(fd, 0600);
  unsigned char key[kKeyBytes];
  randombytes_buf(key, sizeof key);
  // The key is on disk before it gets its final name, so that name never points at a partly
  // written key.
  bool ok = write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && fsync(fd) == 0;
  int err = errno;
  close(fd);
  sodium_memzero(key, sizeof key);
  if (!ok) {
    unlink(tmp.c_str());
    return FailErrno("secret: write key", err);
  }
  // link fails with EEXIST when another process installed its key first; the temporary name is
  // removed either way.
  int linked = link(tmp.c_str(), path.c_str());
  err = errno;
  unlink(tmp.c_str());
  if (linked != 0 && err != EEXIST) return FailErrno("secret: install key", err);
  if (linked == 0) {
    // The new name must reach the disk too: a key lost in a crash would leave
    // every secret protected with it unreadable.
    int dir = open(key_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return FailErrno("secret: open key folder", errno);
    int synced = fsync(dir);
    err = errno;
    close(dir);
    if (synced != 0) return FailErrno("secret: sync key folder", err);
  }
  // Reading back rather than returning the generated bytes makes racing processes all use the key
  // actually in place.
  return ReadKeyFile(path);
}

Result<std::string> Protector::Protect(std::string_view plaintext) const {
  auto key = LoadKey(true);
  if (!key) return std::unexpected(key.error());
  // Sized for tag, nonce, plaintext and MAC: a 10-byte secret gives 3 + 24 + 10 + 16 = 53 bytes.
  std::string out(kTag.size() + kNonceBytes + plaintext.size() + kMacBytes, '\0');
  std::memcpy(out.data(), kTag.data(), kTag.size());
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kTag.size());
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long clen = 0;
  // Encrypts straight into the buffer after the nonce.
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &clen,
                                             reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                                             reinterpret_cast<const unsigned char*>(kTag.data()), kTag.size(), nullptr,
                                             nonce, reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  out.resize(kTag.size() + kNonceBytes + clen);
  return out;
}

Result<std::string> Protector::Unprotect(std::string_view blob) const {
  // The shortest valid blob holds an empty secret: 3 + 24 + 16 = 43 bytes; anything shorter, or
  // with a wrong prefix, fails before a key is loaded.
  if (blob.size() < kTag.size() + kNonceBytes + kMacBytes || !blob.starts_with(kTag)) {
    return Fail("secret: not a protected blob", std::string(base::kCorrupt));
  }
  // Unprotect never creates a key, so a missing key file comes back as its open error.
  auto key = LoadKey(false);
  if (!key) return std::unexpected(key.error());
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kTag.size());
  const auto* cipher = nonce + kNonceBytes;
  size_t clen = blob.size() - kTag.size() - kNonceBytes;
  // The length check guarantees clen >= kMacBytes, so this size cannot go below zero.
  std::string out(clen - kMacBytes, '\0');
  unsigned long long mlen = 0;
  int rc =
      crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &mlen, nullptr, cipher,
                                                 clen, reinterpret_cast<const unsigned char*>(kTag.data()), kTag.size(),
                                                 nonce, reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  // A wrong key or an altered nonce, ciphertext or tag all fail the same MAC check.
  if (rc != 0) return Fail("secret: blob does not decrypt for this user", std::string(base::kCorrupt));
  out.resize(mlen);
  return out;
}

}  // namespace kolu::secret
