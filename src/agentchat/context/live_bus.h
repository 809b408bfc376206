#pragma once
// Short workspace signals raised while the agent works (a review that flags
// problems), merged by identity, aged out and bounded, handed to the next
// model request as one compact block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat::context {

struct LiveContextSignal {
  std::string Source;
  std::string Severity;  // "warn" or "error"
  std::string Origin;
  std::string Message;
  int64_t Count = 1;
  std::chrono::system_clock::time_point FirstSeen;
  std::chrono::system_clock::time_point LastSeen;
};

class LiveContextBus {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // capacity below 1 counts as 1; ttl of zero or less keeps signals until pushed out.
  LiveContextBus(size_t capacity, std::chrono::nanoseconds ttl, Clock now = {});

  void Publish(std::string_view source, std::string_view severity, std::string_view origin, std::string_view message);
  // Newest first; limit of 0 or less: all.
  std::vector<LiveContextSignal> Snapshot(int limit);
  // The "<live_workspace_signals>" block of the newest signals (limit below 1: 8), or empty.
  std::string FormatPromptContext(int limit);
  void Clear();

 private:
  void PruneLocked(std::chrono::system_clock::time_point now);
  std::chrono::system_clock::time_point Now() const;

  std::mutex mu_;
  size_t capacity_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  std::vector<LiveContextSignal> entries_;  // oldest first
};

}  // namespace kolu::agentchat::context
