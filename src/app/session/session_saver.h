#pragma once
// Keeps "session-snapshot-v1.json" current while the program runs: a save
// soon after the workbench changes, one periodically, and the last word at
// exit. Captures are numbered in the order they are taken and one is written
// only when no newer one has been, so a save that started earlier can never
// put an older workbench back over a newer one. The saves of the thread run
// off the UI thread; the exit save runs on the caller's.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "workspace/snapshot/snapshot.h"

namespace kolu::app {

struct SessionSaveTiming {
  // A change is saved once the workbench has been still this long...
  std::chrono::milliseconds settle{1000};
  // ...and never later than this after it, however many changes follow.
  std::chrono::milliseconds max_delay{3000};
  // Without changes, the file is rewritten this often (for the terminals' output).
  std::chrono::milliseconds period{30000};
};

class SessionSaver {
 public:
  struct Hooks {
    // Any thread: the workbench now, read from state that guards itself.
    std::function<workspace::SessionSnapshot()> capture;
    // Writes one capture; last is the exit save.
    std::function<Status(const workspace::SessionSnapshot&, bool last)> write;
    // A save that failed (the file keeps what it had; the next save tries again).
    std::function<void(const Error&)> failed;
  };
  struct Capture {
    uint64_t generation = 0;
    workspace::SessionSnapshot snapshot;
  };

  SessionSaver(Hooks hooks, SessionSaveTiming timing);
  // Stops the thread; writes nothing more.
  ~SessionSaver();
  SessionSaver(const SessionSaver&) = delete;
  SessionSaver& operator=(const SessionSaver&) = delete;

  // Starts the thread of the change and periodic saves. What the workbench
  // holds at start counts as a change.
  void Start();
  // Any thread: the workbench changed.
  void NoteChanged();
  // Any thread: captures and writes now, on the calling thread.
  void SaveNow();
  // Stops the thread (a save under way completes first), then captures and
  // writes the last word on the calling thread. Once; every save after it,
  // from any thread, is dropped.
  void Finish();

  // The two steps of a save. Take numbers the capture; Write writes it unless
  // a newer capture was written already (true when it was written or tried).
  Capture Take();
  bool Write(const Capture& capture);

 private:
  void Loop(std::stop_token stop);
  bool WriteCapture(const Capture& capture, bool last);

  Hooks hooks_;
  SessionSaveTiming timing_;

  std::mutex capture_mu_;  // held across a capture: numbers follow the order of the state read
  uint64_t taken_ = 0;     // (capture_mu_)

  std::mutex write_mu_;     // held across a write
  uint64_t written_ = 0;    // (write_mu_) the newest capture written or tried
  bool finishing_ = false;  // (write_mu_) only the last word is written now

  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> first_change_;  // (wake_mu_) the oldest change not saved yet
  Clock::time_point last_change_;                  // (wake_mu_)
  uint64_t changes_ = 0;                           // (wake_mu_) wakes the thread to rearm

  std::once_flag finish_once_;
  std::jthread thread_;  // started by Start, joined by Finish or the destructor
};

}  // namespace kolu::app
