#pragma once
// A bounded log of proxied connections: each entry opened when a connection starts and completed
// with a status or an error when it ends. Any thread may record; readers get copies.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/timefmt.h"

namespace kolu::browser {

struct ProxyTrafficEntry {
  std::string ID;
  base::Time StartedAt{};
  std::optional<base::Time> EndedAt;
  std::string Scheme, Host;
  int Port = 0;
  std::optional<int> StatusCode;
  std::optional<int64_t> DurationMs;
  std::string Error;

  std::string TargetLabel() const;
  std::string StatusLabel() const;
  std::string DurationLabel() const;
};
nlohmann::json ToJSON(const ProxyTrafficEntry& e);

class ProxyTrafficRecorder {
 public:
  explicit ProxyTrafficRecorder(size_t max_entries) : max_entries_(max_entries) {}

  ProxyTrafficEntry Open(const std::string& scheme, const std::string& host, int port);
  // The completed entry, or nullopt when no entry has that ID (any more).
  std::optional<ProxyTrafficEntry> Complete(const std::string& id, std::optional<int> status, const std::string& error);
  // Newest first; hosts containing the query (any case); errors only: an error or a status >= 400.
  std::vector<ProxyTrafficEntry> Filter(const std::string& host_query, bool errors_only) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  const size_t max_entries_;
  uint64_t seq_ = 0;
  std::vector<ProxyTrafficEntry> entries_;
};

}  // namespace kolu::browser
