#pragma once
// The disk tier's record files: one compact JSON object per key, named by the
// SHA-256 of the key's quoted form. Value-type independent; TierCache turns
// the value member into its own type. Included by tiercache.h only.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace kolu::perf::tier {

// A record file larger than this is never read (and is swept at open).
inline constexpr size_t kDefaultMaxRecordBytes = size_t{32} << 20;

struct RecordHeader {
  int64_t schema = 0;
  std::string fingerprint;   // left out of the file when empty
  int64_t expires_unix = 0;  // nanoseconds since the epoch; 0: never expires
  int64_t cost = 0;
};

// 64 lower-case hex digits of SHA-256 of the key's quoted form, then ".json".
std::string RecordFileName(std::string_view key);
std::string RecordPath(std::string_view dir, std::string_view key);

// {"schema":..,"fingerprint":..,"expires_unix":..,"cost":..,"value":<value_json>} and "\n".
std::string EncodeRecord(const RecordHeader& header, std::string_view value_json);

// Header plus the value member. Member names match regardless of case; a
// missing "schema" reads as 0. nullopt for anything that does not decode.
struct DecodedRecord {
  RecordHeader header;
  nlohmann::ordered_json value;  // null when absent
};
std::optional<DecodedRecord> DecodeRecord(std::string_view text);

// The file's bytes; nullopt when it is missing, unreadable or over max_bytes.
std::optional<std::string> ReadRecordFile(const std::string& path, size_t max_bytes);

// Deletes the file; a file that does not exist counts as success.
Status RemoveRecordFile(const std::string& path);

// Deletes the record files in dir that expired before now or exceed
// max_bytes. Only names of the record form are touched. Returns how many.
size_t SweepRecords(const std::string& dir, base::Time now, size_t max_bytes);

base::Time FromUnixNanos(int64_t nanos);  // 0 → the zero time
int64_t ToUnixNanos(base::Time t);        // the zero time → 0

}  // namespace kolu::perf::tier
