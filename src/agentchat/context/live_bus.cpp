/*
 * Keeps a bounded, mutex-guarded list of workspace signals, oldest first. Publish normalizes a
 * message, then either merges it into an identical signal (moving that signal to the end) or
 * appends it, evicting the oldest at capacity. Snapshot and FormatPromptContext read newest first.
 * Each locked entry point first prunes expired signals, using the injected clock when one is set.
 */
#include "agentchat/context/live_bus.h"

#include <algorithm>

#include "base/text.h"

namespace kolu::agentchat::context {

LiveContextBus::LiveContextBus(size_t capacity, std::chrono::nanoseconds ttl, Clock now)
    : capacity_(std::max<size_t>(capacity, 1)), ttl_(ttl), now_(std::move(now)) {}

std::chrono::system_clock::time_point LiveContextBus::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

// Callers must hold mu_. A signal is dropped when its LastSeen is strictly before now minus ttl,
// and merging refreshes LastSeen, so repeated signals stay alive.
void LiveContextBus::PruneLocked(std::chrono::system_clock::time_point now) {
  if (ttl_.count() <= 0 || entries_.empty()) return;
  const auto cutoff = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl_);
  std::erase_if(entries_, [&](const LiveContextSignal& s) { return s.LastSeen < cutoff; });
}

void LiveContextBus::Publish(std::string_view source, std::string_view severity, std::string_view origin,
                             std::string_view raw_message) {
  std::string message(base::TrimSpace(raw_message));
  if (message.empty()) return;
  // Messages are cut to 400 bytes plus an ellipsis before identity is compared, so two long
  // messages that share their first 400 bytes merge.
  if (message.size() > 400) message = message.substr(0, 400) + "…";
  // Only "warn", ignoring case and surrounding spaces, stays a warning. Any other severity, such
  // as "info", is stored as "error".
  const std::string sev = base::ToLowerASCII(base::TrimSpace(severity)) == "warn" ? "warn" : "error";
  const std::string org(base::TrimSpace(origin));
  const auto now = Now();
  std::lock_guard lock(mu_);
  PruneLocked(now);
  // Identity is source, trimmed origin and message. The source is not trimmed, so "review " and
  // "review" are different signals.
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const LiveContextSignal& s) {
    return s.Source == source && s.Origin == org && s.Message == message;
  });
  // The merged copy keeps FirstSeen, gains one count and can only be raised to error, then moves
  // to the end as newest.
  if (same != entries_.end()) {
    LiveContextSignal s = *same;
    ++s.Count;
    s.LastSeen = now;
    if (sev == "error") s.Severity = "error";
    entries_.erase(same);
    entries_.push_back(std::move(s));
    return;
  }
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  entries_.push_back({std::string(source), sev, org, message, 1, now, now});
}

std::vector<LiveContextSignal> LiveContextBus::Snapshot(int limit) {
  std::lock_guard lock(mu_);
  PruneLocked(Now());
  size_t n = entries_.size();
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  // Reverse iterators give newest first, and n is already clamped to the size.
  return std::vector<LiveContextSignal>(entries_.rbegin(), entries_.rbegin() + static_cast<std::ptrdiff_t>(n));
}

std::string LiveContextBus::FormatPromptContext(int limit) {
  auto signals = Snapshot(limit < 1 ? 8 : limit);
  if (signals.empty()) return {};
  std::string out = "<live_workspace_signals>\n";
  for (const auto& s : signals) {
    out += "- [" + s.Source + "/" + s.Severity + "] ";
    if (!s.Origin.empty()) out += "(" + s.Origin + ") ";
    out += s.Message;
    if (s.Count > 1) out += " (x" + std::to_string(s.Count) + ")";
    out += "\n";
  }
  return out + "</live_workspace_signals>";
}

void LiveContextBus::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace kolu::agentchat::context
