#pragma once
// A small HTTP endpoint on the loopback interface that takes log records
// posted by a program under test and appends them to <workspace>/.kolu/debug.log,
// one JSON object per line, for an agent to read. Each start makes a new
// token; a request without it is refused with 403, so no other local program
// or web page can write into the log. No CORS header is sent, a request's
// body is capped, and the log is kept near its size limit by rotation.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kolu::debug {

inline constexpr size_t kIngestBodyLimit = 256 * 1024;
inline constexpr int64_t kIngestLogLimit = 2 * 1024 * 1024;
inline constexpr const char* kIngestTokenHeader = "X-Kolu-Ingest-Token";

class NDJSONIngestServer {
 public:
  NDJSONIngestServer();
  ~NDJSONIngestServer();
  NDJSONIngestServer(const NDJSONIngestServer&) = delete;
  NDJSONIngestServer& operator=(const NDJSONIngestServer&) = delete;

  // The URL to post to, with the token as its "token" query parameter.
  // A second start for the same workspace answers the running URL.
  Result<std::string> Start(std::string_view workspace);
  Status Stop();
  std::string URL() const;
  std::string LogPath() const;
  // The token alone, for clients that send it in the X-Kolu-Ingest-Token header.
  std::string Token() const;
  // The last n records (0 or less: 50; at most 5,000), oldest first.
  Result<std::vector<std::string>> Tail(int n) const;
  Status Clear();
  // "running", "url", "logPath", "count".
  nlohmann::json StatusInfo() const;
  // Rotation threshold; 0 or less means 2 MiB.
  void SetMaxLogBytes(int64_t bytes);

 private:
  struct Server;
  friend struct Server;
  // Answers the HTTP status of one request to /ingest that passed the token check.
  int Ingest(std::string_view body);
  Status StopLocked();
  void RotateLocked(const std::string& path, int64_t max);

  mutable std::mutex mu_;
  std::mutex lifecycle_mu_;
  std::string workspace_;
  std::string log_path_;
  std::string url_;
  std::string token_;
  int64_t count_ = 0;
  int64_t max_log_bytes_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace kolu::debug
