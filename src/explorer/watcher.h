#pragma once
// Watches the explorer's root for changes other programs make and turns them
// into two debounced notifications: the file tree changed, or the git
// metadata changed. inotify with one watch per folder (generated and
// dependency folders and most of ".git" are left out); when inotify cannot be
// used or its watch limit is reached, a poll of a fingerprint of the folders
// and of the git metadata takes over until the next stop.
//
// Notifications are published on the bus and passed to the callbacks from
// the watcher's own thread; a callback must not call Stop or Retarget.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "eventbus/eventbus.h"

namespace kolu::explorer {

inline constexpr std::chrono::milliseconds kWatchDebounce{250};
inline constexpr std::chrono::milliseconds kWatchPollInterval{500};
// Changes that never pause still notify this many debounce periods after the
// first one, so a folder that changes constantly is still refreshed.
inline constexpr int kDebounceMaxPeriods = 4;

struct WatcherOptions {
  std::chrono::milliseconds Debounce{0};      // zero or less: kWatchDebounce
  std::chrono::milliseconds PollInterval{0};  // zero or less: kWatchPollInterval
  std::function<void(const std::string& root)> OnExplorerChange;
  std::function<void(const std::string& root)> OnGitChange;
};

class Watcher {
 public:
  Watcher(std::string root, eventbus::Bus* bus, WatcherOptions opts);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::string Root() const;
  // Starts the watch thread and returns once its watches are in place; an
  // empty or "." root is never watched.
  void Start();
  // Returns once the watch thread has ended; nothing is published after.
  void Stop();
  // Stops, takes the new root and starts again unless it is empty; the same
  // root does nothing.
  void Retarget(std::string root);
  // Whether the running watch polls (inotify could not be used).
  bool Polling() const;

 private:
  class Task;
  void StopLocked();
  void StartLocked();

  std::mutex lifecycle_mu_;  // Start, Stop and Retarget, whole
  mutable std::mutex mu_;    // root_ and task_
  std::string root_;
  eventbus::Bus* bus_;
  WatcherOptions opts_;
  std::shared_ptr<Task> task_;
  std::jthread thread_;
};

std::unique_ptr<Watcher> NewWatcher(std::string root, eventbus::Bus* bus, WatcherOptions opts);

// Changes git status depends on: HEAD, the index, the refs.
bool IsGitMetaPath(std::string_view rel);
// Changes nobody needs to see: the rest of ".git", build and dependency folders.
bool ShouldIgnoreWatchPath(std::string_view rel);
// The repository's git folder for a root: ".git" itself or the folder a
// "gitdir:" file names; empty when there is none.
std::string ResolveGitDir(const std::string& root);

struct WatchFingerprint {
  uint64_t tree = 0;
  uint64_t git = 0;
  bool operator==(const WatchFingerprint&) const = default;
};
// Folders only (path, modification time, size; at most 2,500 below the root)
// and the git metadata files.
WatchFingerprint SnapshotWatchState(const std::string& root);

}  // namespace kolu::explorer
