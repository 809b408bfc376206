#pragma once
// What a handler learns about its call: when the server stops waiting for it,
// and a stop request raised when the server closes.

#include <chrono>
#include <stop_token>

namespace kolu::sdk::wire {

struct CallContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;

  bool Done() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
  std::chrono::nanoseconds Remaining() const {
    if (deadline == std::chrono::steady_clock::time_point::max()) return std::chrono::nanoseconds::max();
    return deadline - std::chrono::steady_clock::now();
  }
};

}  // namespace kolu::sdk::wire
