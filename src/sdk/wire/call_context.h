#pragma once
// What a handler learns about its call: when the server stops waiting for it,
// a stop request raised when the server closes, and who is calling.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>

namespace kolu::sdk::wire {

// The calling process as the kernel names it when the connection was made.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

struct CallContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;
  // Known for Unix-socket callers (SO_PEERCRED); none over TCP.
  std::optional<PeerCredentials> peer;

  bool Done() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
  std::chrono::nanoseconds Remaining() const {
    if (deadline == std::chrono::steady_clock::time_point::max()) return std::chrono::nanoseconds::max();
    return deadline - std::chrono::steady_clock::now();
  }
};

}  // namespace kolu::sdk::wire
