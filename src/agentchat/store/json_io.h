#pragma once
// Whole-file JSON reading and atomic writing for the store, and the write
// coalescer that skips rewriting a file that already holds the same bytes.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::agentchat {

// How the store puts a file on disk; atomicfile::WriteFile unless a test
// injects another (for instance one that fails from some write on).
using WriteFileFunc = std::function<Status(std::string_view path, std::string_view data, uint32_t perm)>;
WriteFileFunc DefaultWriteFile();

// How the store adds lines to the end of a transcript: the file must be a
// regular file of exactly expected_size bytes (else kErrAppendMismatch and
// nothing is written); a failed write is cut back to that size. The data is
// on disk when it succeeds.
using AppendFileFunc = std::function<Status(std::string_view path, int64_t expected_size, std::string_view data)>;
AppendFileFunc DefaultAppendFile();
inline constexpr std::string_view kErrAppendMismatch = "agentchat.append_mismatch";

// Reads are always bounded: documents larger than this are refused.
inline constexpr int64_t kMaxJSONDocumentBytes = 64LL << 20;

// Reads at most max_bytes + 1 bytes, so callers can tell "too large" from
// "exactly max_bytes". Anything but a regular file (a FIFO, a device, and with
// no_follow a final symbolic link) fails with base::kInvalidArgument without
// blocking; other errors keep the errno (ENOENT for a missing file).
Result<std::string> ReadAtMost(std::string_view path, int64_t max_bytes, bool no_follow = false);

// Reads and parses a whole JSON document. A missing file fails with ENOENT,
// an empty file with "agentchat: empty json", a larger one than max_bytes
// with a too-large error.
Status ReadJSON(std::string_view path, nlohmann::json& target, int64_t max_bytes = kMaxJSONDocumentBytes);

// Writes value indented by two spaces plus a line feed, mode 0600.
Status WriteJSON(std::string_view path, const nlohmann::ordered_json& value, const WriteFileFunc& write = {});

// Generic maps come back with their members in ascending byte order of the
// keys, lists element by element; other values unchanged.
nlohmann::json CanonicalJSON(const nlohmann::json& value);

struct WriteReceipt {
  std::string Path;
  int64_t ByteCount = 0;
  std::string SHA256;
  bool operator==(const WriteReceipt&) const = default;
};

class AtomicWriteCoalescer {
 public:
  static constexpr size_t kMaxRemembered = 256;

  explicit AtomicWriteCoalescer(WriteFileFunc write = {});

  // Compact JSON plus a line feed, written with mode 0600 unless the file is
  // known or found to hold exactly these bytes. A generic value goes through
  // CanonicalJSON first; an ordered record is encoded as it is.
  Result<WriteReceipt> WriteIfChanged(std::string_view path, const nlohmann::json& value);
  Result<WriteReceipt> WriteIfChanged(std::string_view path, const nlohmann::ordered_json& record);
  // For a document the caller encoded itself (with its final line feed).
  Result<WriteReceipt> WriteEncodedIfChanged(std::string_view path, std::string_view encoded);

  size_t RememberedCount();
  bool Remembers(std::string_view path);

 private:
  void RememberLocked(const WriteReceipt& receipt);

  std::mutex mu_;
  std::map<std::string, WriteReceipt, std::less<>> last_;
  WriteFileFunc write_;
};

}  // namespace kolu::agentchat
