/*
 * Display labels, JSON conversion and a mutex-guarded bounded log of proxied connections. Open
 * appends a new entry with the next "px-N" ID and drops the oldest entries past the capacity.
 * Complete finds an entry by ID, searching from the newest end, and stamps it with end time,
 * status, error and duration. Filter and Clear read or empty the same vector under the same mutex,
 * and every entry handed out is a copy.
 */
#include "browser/traffic.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kolu::browser {

std::string ProxyTrafficEntry::TargetLabel() const { return fmt::format("{}:{}", Host, Port); }

std::string ProxyTrafficEntry::StatusLabel() const {
  // A non-blank error outranks any status code.
  if (!base::IsBlank(Error)) return "ERR";
  if (StatusCode) return std::to_string(*StatusCode);
  // An em dash means the entry ended with neither status nor error; an ellipsis means it is still
  // open.
  return EndedAt ? "\u2014" : "\u2026";
}

std::string ProxyTrafficEntry::DurationLabel() const {
  if (!DurationMs) return "\u2014";
  if (*DurationMs >= 1000) {
    // Ties go to the even digit, as a round-half-even printf does.
    const double tenths = std::nearbyint(double(*DurationMs) / 100.0);
    return fmt::format("{:.1f}s", tenths / 10.0);
  }
  return fmt::format("{}ms", *DurationMs);
}

nlohmann::json ToJSON(const ProxyTrafficEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.ID;
  j["startedAt"] = base::FormatRFC3339Nano(e.StartedAt);
  if (e.EndedAt) j["endedAt"] = base::FormatRFC3339Nano(*e.EndedAt);
  j["scheme"] = e.Scheme;
  j["host"] = e.Host;
  j["port"] = e.Port;
  if (e.StatusCode) j["statusCode"] = *e.StatusCode;
  if (e.DurationMs) j["durationMs"] = *e.DurationMs;
  if (!e.Error.empty()) j["error"] = e.Error;
  // The ordered_json is reparsed into nlohmann::json, whose objects keep their members in key
  // order rather than insertion order.
  return nlohmann::json::parse(j.dump());
}

ProxyTrafficEntry ProxyTrafficRecorder::Open(const std::string& scheme, const std::string& host, int port) {
  std::lock_guard lk(mu_);
  ProxyTrafficEntry e;
  // The counter is pre-incremented, so the first ID is "px-1". It is never reset, not even by
  // Clear.
  e.ID = "px-" + std::to_string(++seq_);
  e.StartedAt = base::Now();
  e.Scheme = scheme;
  e.Host = base::TrimSpaceCopy(host);
  e.Port = port;
  entries_.push_back(e);
  // With capacity 200, the 201st Open erases the first entry. With capacity 0 each new entry is
  // erased at once but still returned.
  if (entries_.size() > max_entries_) entries_.erase(entries_.begin(), entries_.end() - std::ptrdiff_t(max_entries_));
  return e;
}

std::optional<ProxyTrafficEntry> ProxyTrafficRecorder::Complete(const std::string& id, std::optional<int> status,
                                                                const std::string& error) {
  if (base::IsBlank(id)) return std::nullopt;
  std::lock_guard lk(mu_);
  // The search runs from the newest entry; an ID that has been trimmed away yields nullopt.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->ID != id) continue;
    const base::Time now = base::Now();
    it->EndedAt = now;
    it->StatusCode = status;
    it->Error = base::TrimSpaceCopy(error);
    // Clamped at zero in case the clock reads earlier than StartedAt.
    it->DurationMs =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - it->StartedAt).count());
    return *it;
  }
  return std::nullopt;
}

std::vector<ProxyTrafficEntry> ProxyTrafficRecorder::Filter(const std::string& query, bool errors_only) const {
  const std::string q = base::ToLowerASCII(base::TrimSpace(query));
  std::lock_guard lk(mu_);
  std::vector<ProxyTrafficEntry> out;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!q.empty() && base::ToLowerASCII(it->Host).find(q) == std::string::npos) continue;
    // With errors_only, an entry is kept only if it has an error or a status of 400 or more; an
    // open entry has neither and is skipped.
    if (errors_only && it->Error.empty() && !(it->StatusCode && *it->StatusCode >= 400)) continue;
    out.push_back(*it);
  }
  return out;
}

void ProxyTrafficRecorder::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

}  // namespace kolu::browser
