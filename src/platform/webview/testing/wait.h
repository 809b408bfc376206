#pragma once
// Waiting on a page's condition in tests: polled, with a deadline, never a fixed sleep.

#include <chrono>
#include <thread>

namespace kolu::testutil {

template <class F>
bool WaitUntil(F&& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kolu::testutil
