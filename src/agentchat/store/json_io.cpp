/*
 * Reads, writes and appends the store's JSON files, and skips rewriting a file that already holds
 * the bytes about to be written. ReadJSON reads through ReadAtMost, which fetches one byte past
 * the limit so an oversized file can be told apart. It then rejects empty or too-deeply nested
 * input before parsing. Appends check the file's size before writing and cut a failed write back
 * to that size. AtomicWriteCoalescer encodes a value, hashes it with SHA-256 and compares it
 * against a remembered receipt or the bytes on disk. Its receipts live in a map guarded by mu_ and
 * capped at kMaxRemembered entries.
 */
#include "agentchat/store/json_io.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "agentchat/store/errors.h"
#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "crypto/sha256.h"

namespace kolu::agentchat {

namespace {

constexpr uint32_t kDocumentPerm = 0600;  // owner-only, as everything in the data folder

// A path is refused when it is blank after trimming or holds a NUL, CR or LF anywhere. The
// explicit length of 3 is what puts the NUL into the search set, because a plain literal would end
// at it.
bool InvalidCoalescePath(std::string_view path) {
  return base::TrimSpace(path).empty() || path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

}  // namespace

WriteFileFunc DefaultWriteFile() {
  return [](std::string_view path, std::string_view data, uint32_t perm) {
    return atomicfile::WriteFile(path, data, perm);
  };
}

AppendFileFunc DefaultAppendFile() {
  return [](std::string_view path, int64_t expected_size, std::string_view data) -> Status {
    const std::string p(path);
    // O_APPEND places every write at the current end of the file, O_NOFOLLOW refuses a final
    // symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO.
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return FailErrno("open " + p, errno);
    // Every failure after the size check goes through this lambda, which truncates to
    // expected_size and closes the descriptor. If the truncate itself fails, the error is tagged
    // kErrAppendMismatch, because the file's length is no longer the one the caller knows.
    auto fail = [&](const std::string& what, int err) {
      // A torn tail would glue onto the next line: cut back to what was there.
      const bool cut = ::ftruncate(fd, expected_size) == 0;
      ::close(fd);
      Error e = Error::Errno(what + " " + p, err);
      if (!cut) return Fail(Error(e.Message(), std::string(kErrAppendMismatch)));
      return Fail(std::move(e));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("stat", errno);
    // The size check runs before any byte is written. For example, if the caller expects 100 bytes
    // but the file now holds 120, the function closes the file without truncating and nothing of
    // the other writer's data is lost.
    if (!S_ISREG(st.st_mode) || st.st_size != expected_size) {
      ::close(fd);
      return Fail("agentchat: " + p + " changed on disk", std::string(kErrAppendMismatch));
    }
    size_t off = 0;
    // The loop resumes after short writes and retries on EINTR, so the whole of data is written or
    // the tail is cut back.
    while (off < data.size()) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", errno);
      }
      off += static_cast<size_t>(n);
    }
    // Success is reported only after fdatasync, so a returned OK means the data is on disk. A sync
    // failure still rolls the file back.
    if (::fdatasync(fd) != 0) return fail("sync", errno);
    // Once the sync has succeeded, a close error is reported without truncating.
    if (::close(fd) != 0) return FailErrno("close " + p, errno);
    return {};
  };
}

// A negative max_bytes is treated as 0, so at most one byte is read. With max_bytes 101, a
// 102-byte file comes back as 102 bytes and the caller sees it as too large.
Result<std::string> ReadAtMost(std::string_view path, int64_t max_bytes, bool no_follow) {
  // The shared reader: non-blocking open, regular files only, so a FIFO or
  // device in the data folder cannot hang the store.
  auto read = base::ReadRegularPrefix(std::string(path), static_cast<size_t>(std::max<int64_t>(max_bytes, 0)) + 1,
                                      no_follow ? base::LastLink::kRefuse : base::LastLink::kFollow);
  if (!read) return std::unexpected(read.error());
  return std::move(read->bytes);
}

Status ReadJSON(std::string_view path, nlohmann::json& target, int64_t max_bytes) {
  auto data = ReadAtMost(path, max_bytes);
  if (!data) return Fail(data.error());
  // This uses the extra byte ReadAtMost returned: any length above max_bytes means the file is
  // larger than allowed.
  if (static_cast<int64_t>(data->size()) > max_bytes) return Fail(ErrTooLarge("json file", path, max_bytes));
  if (data->empty()) return Fail(ErrEmptyJSON());
  // The nesting depth is measured on the raw text so that over-deep documents are refused before
  // the parser sees them, with the same kCorrupt tag that parse errors carry.
  if (base::JSONNestingDepth(*data, base::kMaxJSONDepth) > base::kMaxJSONDepth) {
    return Fail(
        fmt::format("agentchat: decode {}: nesting deeper than {} levels", base::Quote(path), base::kMaxJSONDepth),
        std::string(base::kCorrupt));
  }
  // Parser exceptions become kCorrupt errors that name the file, so a bad document fails the call
  // instead of escaping it.
  try {
    target = nlohmann::json::parse(*data);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("agentchat: decode {}: {}", base::Quote(path), e.what()), std::string(base::kCorrupt));
  }
  return {};
}

// When no write function is given, atomicfile::WriteFile is used directly with the owner-only
// mode.
Status WriteJSON(std::string_view path, const nlohmann::ordered_json& value, const WriteFileFunc& write) {
  const std::string bytes =
      base::EncodeJSON(value, base::JsonStyle{.indent = 2, .escape_html = true, .trailing_newline = true});
  return write ? write(path, bytes, kDocumentPerm) : atomicfile::WriteFile(path, bytes, kDocumentPerm);
}

// Objects are rebuilt member by member into a fresh nlohmann::json object, whose map keeps keys in
// ascending order. Arrays keep their element order, but every nested object inside them is rebuilt
// too.
nlohmann::json CanonicalJSON(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = CanonicalJSON(it.value());
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& el : value) out.push_back(CanonicalJSON(el));
    return out;
  }
  return value;
}

// An empty function is replaced by DefaultWriteFile, so write_ is always callable.
AtomicWriteCoalescer::AtomicWriteCoalescer(WriteFileFunc write)
    : write_(write ? std::move(write) : DefaultWriteFile()) {}

Result<WriteReceipt> AtomicWriteCoalescer::WriteIfChanged(std::string_view path, const nlohmann::json& value) {
  if (InvalidCoalescePath(path)) {
    return Fail("agentchat: invalid coalesce path " + base::Quote(path), std::string(kErrInvalidCoalescePath));
  }
  std::string bytes = base::EncodeJSON(CanonicalJSON(value), base::JsonStyle{.trailing_newline = true});
  return WriteEncodedIfChanged(path, bytes);
}

Result<WriteReceipt> AtomicWriteCoalescer::WriteIfChanged(std::string_view path, const nlohmann::ordered_json& record) {
  if (InvalidCoalescePath(path)) {
    return Fail("agentchat: invalid coalesce path " + base::Quote(path), std::string(kErrInvalidCoalescePath));
  }
  // An ordered record keeps its insertion order, so callers control the key layout of the bytes
  // that get compared.
  std::string bytes = base::EncodeJSON(record, base::JsonStyle{.trailing_newline = true});
  return WriteEncodedIfChanged(path, bytes);
}

Result<WriteReceipt> AtomicWriteCoalescer::WriteEncodedIfChanged(std::string_view path, std::string_view encoded) {
  // The path is checked again here because callers may use this entry point directly without going
  // through WriteIfChanged.
  if (InvalidCoalescePath(path)) {
    return Fail("agentchat: invalid coalesce path " + base::Quote(path), std::string(kErrInvalidCoalescePath));
  }
  // The lock is held across the stat, read and write, so two calls for the same path cannot both
  // decide to write or interleave their bookkeeping.
  std::lock_guard lock(mu_);
  WriteReceipt receipt{std::string(path), static_cast<int64_t>(encoded.size()), crypto::Sha256Hex(encoded)};
  struct stat st {};
  const bool exists = ::stat(receipt.Path.c_str(), &st) == 0;
  // A skip is only possible when the file exists, is not a directory and has exactly the encoded
  // length. Any size difference forces a write without reading the file.
  if (exists && !S_ISDIR(st.st_mode) && st.st_size == receipt.ByteCount) {
    // If the remembered digest matches, the write is skipped without reading the file. A same-size
    // change made by another program therefore goes unnoticed.
    if (auto it = last_.find(path); it != last_.end() && it->second.SHA256 == receipt.SHA256) return receipt;
    // When nothing matching is remembered, the file is read back and hashed. This lets a file that
    // already holds the bytes, for instance from an earlier run, be adopted without a rewrite.
    auto on_disk = ReadAtMost(path, receipt.ByteCount);
    if (on_disk && on_disk->size() == encoded.size() && crypto::Sha256Hex(*on_disk) == receipt.SHA256) {
      RememberLocked(receipt);
      return receipt;
    }
  }
  // A failed write returns the error and leaves any earlier receipt for this path as it was.
  if (auto st_write = write_(path, encoded, kDocumentPerm); !st_write) return Fail(st_write.error());
  RememberLocked(receipt);
  return receipt;
}

// The caller must hold mu_. A new path evicts the smallest keys in byte order until 255 remain,
// while an already known path is overwritten in place. For example, with "p000" through "p255"
// remembered, adding "zzz" evicts "p000" regardless of age.
void AtomicWriteCoalescer::RememberLocked(const WriteReceipt& receipt) {
  if (last_.find(receipt.Path) == last_.end()) {
    while (last_.size() > kMaxRemembered - 1) last_.erase(last_.begin());
  }
  last_[receipt.Path] = receipt;
}

size_t AtomicWriteCoalescer::RememberedCount() {
  std::lock_guard lock(mu_);
  return last_.size();
}

bool AtomicWriteCoalescer::Remembers(std::string_view path) {
  std::lock_guard lock(mu_);
  return last_.find(path) != last_.end();
}

}  // namespace kolu::agentchat
