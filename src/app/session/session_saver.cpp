#include "app/session/session_saver.h"

#include <algorithm>
#include <utility>

#include "perf/gosafe.h"

namespace kolu::app {

SessionSaver::SessionSaver(Hooks hooks, SessionSaveTiming timing) : hooks_(std::move(hooks)), timing_(timing) {}

SessionSaver::~SessionSaver() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void SessionSaver::Start() {
  if (thread_.joinable()) return;
  NoteChanged();
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void SessionSaver::NoteChanged() {
  {
    std::lock_guard lock(wake_mu_);
    const auto now = Clock::now();
    if (!first_change_) first_change_ = now;
    last_change_ = now;
    ++changes_;
  }
  wake_.notify_all();
}

void SessionSaver::SaveNow() { (void)Write(Take()); }

void SessionSaver::Finish() {
  std::call_once(finish_once_, [this] {
    {
      std::lock_guard lock(write_mu_);
      finishing_ = true;
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    // Taken after every other save has ended or been refused: nothing can follow it.
    (void)WriteCapture(Take(), true);
  });
}

SessionSaver::Capture SessionSaver::Take() {
  std::lock_guard lock(capture_mu_);
  Capture c;
  c.generation = ++taken_;
  c.snapshot = hooks_.capture ? hooks_.capture() : workspace::SessionSnapshot{};
  return c;
}

bool SessionSaver::Write(const Capture& capture) { return WriteCapture(capture, false); }

bool SessionSaver::WriteCapture(const Capture& capture, bool last) {
  Status saved;
  {
    // Held through the write: the check and the file it guards change together.
    std::lock_guard lock(write_mu_);
    if (!last && (finishing_ || capture.generation <= written_)) return false;
    written_ = std::max(written_, capture.generation);
    if (hooks_.write) saved = hooks_.write(capture.snapshot, last);
  }
  if (!saved && hooks_.failed) hooks_.failed(saved.error());
  return true;
}

void SessionSaver::Loop(std::stop_token stop) {
  auto next_periodic = Clock::now() + timing_.period;
  std::unique_lock lock(wake_mu_);
  while (!stop.stop_requested()) {
    auto due = next_periodic;
    if (first_change_) due = std::min({due, last_change_ + timing_.settle, *first_change_ + timing_.max_delay});
    const uint64_t seen = changes_;
    // A change wakes the loop early only to move the deadline.
    wake_.wait_until(lock, stop, due, [&] { return changes_ != seen; });
    if (stop.stop_requested()) return;
    if (Clock::now() < due) continue;
    // Changes from here on are in this capture or in the next save.
    first_change_.reset();
    lock.unlock();
    perf::RunGuarded("session.save", nullptr, [this] { SaveNow(); });
    lock.lock();
    next_periodic = Clock::now() + timing_.period;
  }
}

}  // namespace kolu::app
