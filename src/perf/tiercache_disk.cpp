/*
 * Keeps cache records on disk as one JSON file per key, named by the SHA-256 hex of the quoted
 * key. EncodeRecord writes the header fields ahead of the raw value JSON, and DecodeRecord reads
 * them back, matching member names case-insensitively and accepting only integers that fit in 64
 * signed bits. SweepRecords walks the folder, touches only names shaped like record files, and
 * removes oversized ones outright and expired ones after ExpiryScan reads just the top-level
 * expiry. Zero time and 0 nanoseconds map to each other, meaning "never expires".
 */
#include "perf/tiercache_disk.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file_read.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "crypto/sha256.h"

namespace kolu::perf::tier {
namespace {

bool IsRecordName(std::string_view name) {
  // 64 hex digits plus ".json" (5 characters) make 69; only lowercase hex passes, so other files
  // in the folder are never swept.
  if (name.size() != 64 + 5 || !name.ends_with(".json")) return false;
  for (size_t i = 0; i < 64; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An integer member as a signed 64-bit number; floats and strings do not decode.
bool ReadInt(const nlohmann::ordered_json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // A value above INT64_MAX is rejected rather than wrapped to a negative number.
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

// Finds the top-level "expires_unix" without decoding the value member.
class ExpiryScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<int64_t> expires;

  // Any non-integer value clears want_, so a key followed by a string, float or null yields
  // nothing.
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t v) override { return Number(v); }
  bool number_unsigned(number_unsigned_t v) override {
    // An unsigned number too large for int64 is treated like any other non-matching value.
    return v > static_cast<uint64_t>(INT64_MAX) ? Value() : Number(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    // Entering a container clears want_, so a nested object under "expires_unix" never counts, and
    // depth_ keeps keys inside "value" (depth 2 or more) from matching.
    ++depth_;
    want_ = false;
    return true;
  }
  bool key(string_t& k) override {
    want_ = depth_ == 1 && base::ToLowerASCII(k) == "expires_unix";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    want_ = false;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // A parse error stops the scan with expires still empty, so the sweep keeps that file.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Value() {
    want_ = false;
    return true;
  }
  bool Number(int64_t v) {
    if (!want_) return true;
    expires = v;
    // Returning false ends sax_parse early, sparing the parse of whatever follows, such as a large
    // value.
    return false;  // found: stop here
  }
  int depth_ = 0;
  bool want_ = false;
};

}  // namespace

std::string RecordFileName(std::string_view key) { return crypto::Sha256Hex(base::Quote(key)) + ".json"; }

std::string RecordPath(std::string_view dir, std::string_view key) {
  return (std::filesystem::path(dir) / RecordFileName(key)).string();
}

std::string EncodeRecord(const RecordHeader& header, std::string_view value_json) {
  // Header fields come before the value; value_json is inserted verbatim and must already be JSON.
  std::string out = "{\"schema\":" + std::to_string(header.schema);
  if (!header.fingerprint.empty()) {
    out += ",\"fingerprint\":";
    base::AppendJSONString(out, header.fingerprint);
  }
  out += ",\"expires_unix\":" + std::to_string(header.expires_unix);
  out += ",\"cost\":" + std::to_string(header.cost);
  out += ",\"value\":";
  out += value_json;
  out += "}\n";
  return out;
}

std::optional<DecodedRecord> DecodeRecord(std::string_view text) {
  nlohmann::ordered_json doc;
  if (!base::ParseJSONBounded(text, doc) || !doc.is_object()) return std::nullopt;
  DecodedRecord record;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Names are lowercased, so "Schema" and "schema" both set the schema; unknown names are
    // ignored.
    const std::string name = base::ToLowerASCII(it.key());
    const auto& v = it.value();
    if (name == "value") {
      record.value = v;
      continue;
    }
    // A null field keeps its default, whereas a null "value" is stored because that branch runs
    // first.
    if (v.is_null()) continue;
    if (name == "schema") {
      // A field of the wrong type rejects the whole record rather than just that field.
      if (!ReadInt(v, record.header.schema)) return std::nullopt;
    } else if (name == "fingerprint") {
      if (!v.is_string()) return std::nullopt;
      record.header.fingerprint = v.get<std::string>();
    } else if (name == "expires_unix") {
      if (!ReadInt(v, record.header.expires_unix)) return std::nullopt;
    } else if (name == "cost") {
      if (!ReadInt(v, record.header.cost)) return std::nullopt;
    }
  }
  return record;
}

std::optional<std::string> ReadRecordFile(const std::string& path, size_t max_bytes) {
  auto data = base::ReadRegularFile(path, max_bytes);
  if (!data) return std::nullopt;
  return std::move(*data);
}

Status RemoveRecordFile(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return FailErrno("perf: remove " + path, errno);
  }
  return {};
}

size_t SweepRecords(const std::string& dir, base::Time now, size_t max_bytes) {
  if (base::TrimSpace(dir).empty()) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  const int64_t now_nanos = ToUnixNanos(now);
  size_t removed = 0;
  // An error while advancing sets ec, and the loop stops with the count so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!IsRecordName(name)) continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const std::string path = it->path().string();
    // An oversized file is removed without reading it.
    bool remove = it->file_size(file_ec) > max_bytes;
    if (!remove && !file_ec) {
      auto text = ReadRecordFile(path, max_bytes);
      // A file that cannot be read is kept.
      if (!text) continue;
      ExpiryScan scan;
      nlohmann::json::sax_parse(*text, &scan);
      // An expiry of 0 never expires; with expiry 1000 and now 1000 the file goes, the same >=
      // rule Entry::Expired uses.
      remove = scan.expires && *scan.expires != 0 && now_nanos >= *scan.expires;
    }
    // Only successful unlinks are counted; failures are passed over.
    if (remove && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

base::Time FromUnixNanos(int64_t nanos) {
  // Mapping 0 back to zero time lets a never-expiring entry round-trip through ToUnixNanos.
  if (nanos == 0) return base::kZeroTime;
  return base::Time(std::chrono::nanoseconds(nanos));
}

int64_t ToUnixNanos(base::Time t) {
  if (base::IsZero(t)) return 0;
  return t.time_since_epoch().count();
}

}  // namespace kolu::perf::tier
