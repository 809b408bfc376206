#include "terminal/output_pipe.h"

#include <optional>

namespace kolu::terminal {

struct OutputPipe::State {
  std::function<void(std::string_view)> sink;
  std::function<void(int)> on_end;
  size_t capacity;

  std::mutex mu;
  std::condition_variable data_cv;   // parser waits for bytes, the end or close
  std::condition_variable space_cv;  // pushers wait for room
  std::string queued;
  std::optional<int> end_code;
  bool closed = false;
  std::jthread parser;

  void Run() {
    std::string batch;
    for (;;) {
      std::optional<int> end;
      {
        std::unique_lock lock(mu);
        const bool idle = queued.empty();
        data_cv.wait(lock, [&] { return closed || !queued.empty() || end_code; });
        if (idle && !end_code && queued.size() < kBatchBytes) {
          data_cv.wait_for(lock, kGather, [&] { return closed || end_code || queued.size() >= kBatchBytes; });
        }
        if (closed) return;
        batch.clear();
        batch.swap(queued);  // the two buffers trade places and keep their capacity
        if (batch.empty()) end = end_code;
      }
      space_cv.notify_all();
      if (!batch.empty()) {
        sink(batch);
        continue;
      }
      if (end) {
        if (on_end) on_end(*end);
        return;
      }
    }
  }
};

OutputPipe::OutputPipe(std::function<void(std::string_view)> sink, std::function<void(int)> on_end, size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->on_end = std::move(on_end);
  state_->capacity = capacity;
  // The thread shares the state, so a Close from one of the callbacks (which
  // cannot join) leaves it valid until the thread is done.
  state_->parser = std::jthread([state = state_] { state->Run(); });
}

OutputPipe::~OutputPipe() { Close(); }

bool OutputPipe::Push(std::string_view bytes) {
  if (bytes.empty()) return true;
  State& s = *state_;
  bool wake = false;
  {
    std::unique_lock lock(s.mu);
    s.space_cv.wait(lock, [&] { return s.closed || s.queued.empty() || s.queued.size() + bytes.size() <= s.capacity; });
    if (s.closed || s.end_code) return false;
    const size_t before = s.queued.size();
    s.queued.append(bytes);
    // The parser waits for the first byte, then for a batch: only those wake it.
    wake = before == 0 || (before < kBatchBytes && s.queued.size() >= kBatchBytes);
  }
  if (wake) s.data_cv.notify_one();
  return true;
}

void OutputPipe::Finish(int code) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || s.end_code) return;
    s.end_code = code;
  }
  s.data_cv.notify_one();
}

void OutputPipe::Close() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.queued.clear();
  }
  s.data_cv.notify_all();
  s.space_cv.notify_all();
  if (s.parser.get_id() == std::this_thread::get_id()) {
    s.parser.detach();
  } else if (s.parser.joinable()) {
    s.parser.join();
  }
}

}  // namespace kolu::terminal
