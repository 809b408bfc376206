#pragma once
// What the server and kvt share below the server: time-outs, tags and data
// folders, the token and the endpoint file.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::sdk::wire {

using Duration = std::chrono::nanoseconds;
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(15);

// KOLU_SDK_TIMEOUT_MS, else KVT_CLI_RESPONSE_TIMEOUT_SEC, else 15 s.
Duration TimeoutFromEnv();
// <= 0: TimeoutFromEnv(); below 1 ms: 1 ms.
Duration ResolveTimeout(Duration d);
// <= 0: 15 s; below 1 ms: 1 ms (the connection fallback rule).
Duration NormalizeFallback(Duration d);

// Empty tag: KOLU_TAG, else KVT_TAG, else "default"; every byte outside
// A-Z a-z 0-9 - _ becomes "_". Shared by server and client.
std::string SanitizeTag(std::string_view tag);

// The data folder of the desktop program: KOLU_DATA_DIR when set, else
// $XDG_CONFIG_HOME (or ~/.config) joined with "kolu".
Result<std::string> AppDataDir();

// A non-empty folder as given; otherwise the folder for the tag. When
// KOLU_DATA_DIR is set it is the folder for every tag, as AppDataDir says, so
// kvt and the desktop program always meet in the same place; without it a
// non-blank tag selects <config>/kolu/dev/<sanitized tag>.
Result<std::string> ResolveDataDirForTag(std::string_view folder, std::string_view tag);

// The Unix socket that stands in for the named pipe of a tag:
// $XDG_RUNTIME_DIR/kolu-sdk-<tag>.sock, else <data folder>/run/kolu-sdk-<tag>.sock
// (the run folder is made 0700 by the server).
std::string SocketPathForTag(std::string_view sanitized_tag, std::string_view data_dir);

inline constexpr std::string_view kEndpointFileName = "kolu-sdk.endpoint.json";

struct Endpoint {
  int version = 1;
  std::string transport = "tcp-loopback";
  std::string addr;
  std::string token;
  std::string pipe;  // omitted when empty
  std::string tag;   // omitted when empty
};

// Two-space indented JSON with a final line feed.
std::string EncodeEndpoint(const Endpoint& ep);
// Member names match without regard to case; unknown members are ignored.
Result<Endpoint> DecodeEndpoint(std::string_view text);

// 32 random bytes as 64 lower-case hex characters.
Result<std::string> RandomToken();

// Writes value + "\n" to path with mode 0600 atomically; the file is never
// visible with wider permissions.
Status WritePrivateFile(const std::string& path, std::string_view data);

// Constant-time comparison of two tokens (length first, then every byte).
bool TokensEqual(std::string_view a, std::string_view b);

}  // namespace kolu::sdk::wire
