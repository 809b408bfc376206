/*
 * Derives what a server and its clients must agree on: response time-outs from two environment
 * variables, a sanitized tag with the folders and socket path built from it, and the endpoint file
 * that carries the address and a random token. ResolveTimeout reads the environment only for a
 * non-positive request. The endpoint record goes out through EncodeEndpoint and WritePrivateFile
 * and comes back through DecodeEndpoint, and peers compare tokens with TokensEqual.
 */
#include "sdk/wire/endpoint.h"

#include "base/random.h"
#include "datadir/datadir.h"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"

namespace kolu::sdk::wire {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Duration TimeoutFromEnv() {
  if (std::string ms = Env("KOLU_SDK_TIMEOUT_MS"); !ms.empty()) {
    int64_t n = 0;
    const char* b = ms.data();
    const char* e = ms.data() + ms.size();
    // A leading '+' is skipped because from_chars rejects it; leading space is not skipped, so "
    // 250" fails here.
    if (*b == '+') ++b;  // an optional sign, as a decimal parse allows
    auto [p, ec] = std::from_chars(b, e, n);
    if (ec == std::errc() && p == e && n > 0) {
      // 9'223'372'036'854 ms is the largest whole millisecond count whose nanoseconds fit in
      // int64_t; 9223372036855 and above give 15 s.
      if (n > 9'223'372'036'854LL) return kDefaultTimeout;
      return std::chrono::milliseconds(n);
    }
    // A digit string too long for int64_t gives 15 s without consulting the seconds variable; a
    // negative one falls through to it.
    if (ec == std::errc::result_out_of_range && p == e && ms[0] != '-') return kDefaultTimeout;
  }
  if (std::string sec = Env("KVT_CLI_RESPONSE_TIMEOUT_SEC"); !sec.empty()) {
    char* end = nullptr;
    errno = 0;
    double f = std::strtod(sec.c_str(), &end);
    // strtod skips leading white space, so a value counts only when it starts with a non-space and
    // every character was consumed.
    bool parsed = end == sec.c_str() + sec.size() && !std::isspace(static_cast<unsigned char>(sec[0]));
    if (parsed && errno == ERANGE && std::isinf(f)) parsed = true;
    if (parsed && f > 0 && std::isfinite(f)) {
      // The cap is INT64_MAX nanoseconds in seconds; "1e30" ends as 9223372036854774784 ns, the
      // nearest double.
      f = std::min(f, 9'223'372'036.854774);
      auto ns = static_cast<int64_t>(f * 1e9);
      // A value that truncates to 0 ns (1e-10 s) falls back to 15 s; one under a millisecond (1e-7
      // s, about 100 ns) is raised to 1 ms.
      if (ns > 0) return std::max<Duration>(Duration(ns), std::chrono::milliseconds(1));
    }
  }
  return kDefaultTimeout;
}

Duration ResolveTimeout(Duration d) {
  if (d <= Duration::zero()) return TimeoutFromEnv();
  if (d < std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
  return d;
}

// Same floor as ResolveTimeout, but a non-positive value maps straight to 15 s without reading the
// environment.
Duration NormalizeFallback(Duration d) {
  if (d <= Duration::zero()) return kDefaultTimeout;
  if (d < std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
  return d;
}

std::string SanitizeTag(std::string_view tag) {
  std::string t(tag);
  if (t.empty()) t = Env("KOLU_TAG");
  if (t.empty()) t = Env("KVT_TAG");
  if (t.empty()) return "default";
  // Replacement is byte-wise, so a two-byte UTF-8 letter becomes "__" and " x" becomes "_x".
  for (char& c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return t;
}

Result<std::string> AppDataDir() { return datadir::AppDataDir(); }

// The folder follows the desktop program's rule (one "_" per character), not
// the byte-wise rule of the socket tag, so both programs meet in one folder.
Result<std::string> ResolveDataDirForTag(std::string_view folder, std::string_view tag) {
  if (!folder.empty()) return std::string(folder);
  return datadir::AppDataDirForTag(tag);
}

std::string SocketPathForTag(std::string_view sanitized_tag, std::string_view data_dir) {
  std::string name = "kolu-sdk-" + std::string(sanitized_tag) + ".sock";
  // A relative XDG_RUNTIME_DIR is ignored and the socket goes under the data folder's run
  // directory.
  if (std::string rt = Env("XDG_RUNTIME_DIR"); !rt.empty() && rt[0] == '/') {
    return (fs::path(rt) / name).string();
  }
  return (fs::path(std::string(data_dir)) / "run" / name).string();
}

std::string EncodeEndpoint(const Endpoint& ep) {
  // ordered_json keeps insertion order, so the file lists version, transport, addr, token, then
  // pipe and tag only when non-empty.
  nlohmann::ordered_json o;
  o["version"] = ep.version;
  o["transport"] = ep.transport;
  o["addr"] = ep.addr;
  o["token"] = ep.token;
  if (!ep.pipe.empty()) o["pipe"] = ep.pipe;
  if (!ep.tag.empty()) o["tag"] = ep.tag;
  return base::EncodeJSON(o, base::JsonStyle{.indent = 2, .escape_html = true, .trailing_newline = true});
}

Result<Endpoint> DecodeEndpoint(std::string_view text) {
  json doc;
  if (!base::ParseJSONBounded(text, doc))
    return Fail("sdk: endpoint file is not valid JSON", std::string(base::kCorrupt));
  if (!doc.is_object()) return Fail("sdk: endpoint file does not hold an object", std::string(base::kCorrupt));
  Endpoint ep;
  // Cleared so a file without version or transport decodes as 0 and "" rather than the struct
  // defaults.
  ep.version = 0;
  ep.transport.clear();
  // The exact key wins; otherwise the first member, in the object's iteration order, whose ASCII
  // lower-case name equals the key.
  auto find = [&](const char* key) -> const json* {
    if (auto it = doc.find(key); it != doc.end()) return &*it;
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (base::ToLowerASCII(it.key()) == key) return &*it;
    return nullptr;
  };
  auto str = [&](const char* key, std::string& out) -> Status {
    const json* v = find(key);
    // A null member counts as absent and keeps the field's current value.
    if (!v || v->is_null()) return {};
    if (!v->is_string())
      return Fail(fmt::format("sdk: endpoint member {} is not a string", key), std::string(base::kCorrupt));
    out = v->get<std::string>();
    return {};
  };
  if (const json* v = find("version"); v && !v->is_null()) {
    if (!v->is_number_integer())
      return Fail("sdk: endpoint member version is not an integer", std::string(base::kCorrupt));
    ep.version = v->get<int>();
  }
  for (auto [key, field] : {std::pair{"transport", &ep.transport},
                            {"addr", &ep.addr},
                            {"token", &ep.token},
                            {"pipe", &ep.pipe},
                            {"tag", &ep.tag}}) {
    if (auto st = str(key, *field); !st) return std::unexpected(st.error());
  }
  return ep;
}

Result<std::string> RandomToken() {
  std::array<uint8_t, 32> buf{};
  if (!base::FillRandom(buf)) return FailErrno("sdk: random source", errno);
  return base::HexLower(buf);
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  return atomicfile::WriteFile(path, data, 0600);
}

bool TokensEqual(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only equal-length tokens go through sodium_memcmp, whose time
  // does not depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kolu::sdk::wire
