/*
 * Provides helpers for the terminal tests. Recorder subscribes to every bus event, copies Activity
 * and model::Notification payloads under its mutex, and wakes waiters; Poke lets output callbacks
 * wake them too. WaitFor re-runs a predicate each time the number of pokes and recorded items
 * changes, until a deadline. CleanShell and CleanEnv start bash or sh without start-up files and
 * with the prompt "kolu$ ", which screen checks match.
 */
#pragma once
// Shared by the terminal tests: a bus recorder and waits with deadlines.

#include <any>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "eventbus/eventbus.h"
#include "model/model.h"
#include "terminal/manager.h"
#include "terminal/session.h"

namespace kolu::terminal::testing {

using namespace std::chrono_literals;

// Records what sessions publish and wakes waiters on every event and output.
class Recorder {
 public:
  explicit Recorder(eventbus::Bus& bus) {
    remove_ = bus.SubscribeAll([this](const eventbus::Event& e) {
      std::lock_guard l(mu_);
      if (auto* a = std::any_cast<Activity>(&e.Payload)) activities_.push_back(*a);
      if (auto* n = std::any_cast<model::Notification>(&e.Payload)) notes_.push_back(*n);
      cv_.notify_all();
    });
  }
  ~Recorder() { remove_(); }
  void Poke() {
    std::lock_guard l(mu_);
    ++pokes_;
    cv_.notify_all();
  }
  // Waits until pred() holds, re-checking on every event or output.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds d = 5s) {
    auto deadline = std::chrono::steady_clock::now() + d;
    std::unique_lock l(mu_);
    while (true) {
      // pred runs without mu_ held because it may call Activities() or Notes(), which lock mu_
      // themselves.
      l.unlock();
      bool ok = pred();
      l.lock();
      if (ok) return true;
      // Any new poke, activity or note since pred ran ends the wait. A Clear() that shrinks the
      // vectors changes the sum too.
      auto seen = pokes_ + activities_.size() + notes_.size();
      if (!cv_.wait_until(l, deadline, [&] { return pokes_ + activities_.size() + notes_.size() != seen; })) {
        l.unlock();
        // At the deadline pred gets one last check, so a condition that became true without a
        // wakeup still passes.
        return pred();
      }
    }
  }
  std::vector<Activity> Activities() {
    std::lock_guard l(mu_);
    return activities_;
  }
  std::vector<model::Notification> Notes() {
    std::lock_guard l(mu_);
    return notes_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    activities_.clear();
    notes_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Activity> activities_;
  std::vector<model::Notification> notes_;
  size_t pokes_ = 0;
  eventbus::Remover remove_;
};

inline bool ScreenHas(Session& s, const std::string& needle) {
  return s.ReadScreenText().find(needle) != std::string::npos;
}

// bash and sh without start-up files, in a known environment.
inline std::vector<std::string> CleanShell(const std::string& shell) {
  if (shell == "bash") return {"/bin/bash", "--norc", "--noprofile", "-i"};
  return {"/bin/sh", "-i"};
}

// HOME, the XDG directories and HISTFILE all point inside the given directory, so files the shell
// writes under them stay there.
inline std::vector<std::string> CleanEnv(const std::string& home) {
  return {"HOME=" + home,
          "PS1=kolu$ ",
          "PATH=/usr/bin:/bin",
          "LANG=C.UTF-8",
          "LC_ALL=C.UTF-8",
          "XDG_CONFIG_HOME=" + home + "/.config",
          "XDG_CACHE_HOME=" + home + "/.cache",
          "ENV=",
          "BASH_ENV=",
          "HISTFILE=" + home + "/.hist"};
}

}  // namespace kolu::terminal::testing
