/*
 * Test helpers for the explorer. TempTree makes a unique folder with mkdtemp, gives write, mkdir,
 * symlink, FIFO and read helpers for paths inside it, and removes the whole tree when destroyed.
 * BackgroundState routes a State's OnInvalidate and PostUI callbacks into a counter and a queue
 * behind one mutex. A test then runs frames that drain that queue and call Prepare, sleeping on
 * the condition variable between frames until a condition holds or a deadline passes.
 */
#pragma once
// A temporary folder tree for the explorer's tests.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "explorer/state.h"

namespace kolu::explorer::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kolu-explorer-XXXXXX").string();
    // mkdtemp fills the XXXXXX in tmpl's own buffer, so the name is unique among concurrent tests.
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(root_, ec);
  }
  // Copies are deleted because two objects would remove the same root.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& content) const {
    const std::filesystem::path p = Path(rel);
    // Parent folders are made first, so rel may name a nested path.
    std::filesystem::create_directories(p.parent_path());
    // Binary mode writes the content byte for byte, with no newline translation.
    std::ofstream(p, std::ios::binary) << content;
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::filesystem::create_symlink(target, Path(rel));
  }
  void Fifo(const std::string& rel) const { ::mkfifo(Path(rel).c_str(), 0600); }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string root_;
};

// A State in background mode with a UI queue the test drains, the way the
// window drains the App's queue between frames.
class BackgroundState {
 private:
  // Before state: its tasks reach these until the state is gone.
  std::mutex mu_;
  // Woken by both callbacks, so FramesUntil sleeps only until there is something new to do.
  std::condition_variable cv_;
  // Counts OnInvalidate calls; FramesUntil compares it against a snapshot to notice a new one.
  uint64_t invalidations_ = 0;
  std::deque<std::function<void()>> queue_;

 public:
  BackgroundState() {
    state.OnInvalidate = [this] {
      std::lock_guard lock(mu_);
      ++invalidations_;
      cv_.notify_all();
    };
    // Tasks posted from background threads wait here until the next Frame runs them on the test
    // thread.
    state.PostUI = [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }
  // The watcher is stopped first, so no task reaches the callbacks while members are being
  // destroyed.
  ~BackgroundState() { state.StopWatcher(); }

  // Draws frames (drain, prepare) until done() holds; false at the deadline.
  bool FramesUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Frame();
      if (done()) return true;
      std::unique_lock lock(mu_);
      // The snapshot is taken under the lock, so an invalidation between Frame and the wait still
      // ends the wait.
      uint64_t seen = invalidations_;
      if (!cv_.wait_until(lock, deadline, [&] { return invalidations_ != seen || !queue_.empty(); })) {
        // At the deadline one more frame runs before the final check, so work posted just before
        // the timeout still counts.
        lock.unlock();
        Frame();
        return done();
      }
    }
  }
  void Frame() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      // The queue is swapped out and run outside the lock, so a task may post more work without
      // deadlocking; that work waits for the next frame.
      work.swap(queue_);
    }
    for (auto& fn : work) fn();
    // Prepare runs after the queued tasks, so it sees their effects.
    state.Prepare();
  }
  size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  State state;
};

}  // namespace kolu::explorer::testing
