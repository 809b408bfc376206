// A test window that keeps what is posted to it until the test runs it, so a test decides when
// the UI thread's work happens.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/window_host.h"

namespace kolu::app::testing {

// A window that keeps what is posted to it until the test runs it.
class HeldPostWindow : public WindowHost {
 public:
  bool Post(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(fn));
    return true;
  }
  void Invalidate() override {}
  void SetEvents(WindowEvents) override {}
  void SetBackground(std::string_view) override {}
  void BringToFront() override {}
  // Runs what was posted (and what that posts) until nothing is left.
  void RunPosted() {
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lk(mu_);
        batch.swap(posted_);
      }
      if (batch.empty()) return;
      for (auto& fn : batch) fn();
    }
  }
  // Runs posted work until cond holds or the deadline passes (tasks post from their threads).
  bool RunUntil(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      RunPosted();
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    return posted_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace kolu::app::testing
