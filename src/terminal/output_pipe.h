#pragma once
// Hands a source's output to a parser thread of its own, so reading and
// parsing run side by side. The buffer between them is bounded: a source
// that outruns the parser waits in Push (the pty then stops being read and
// the kernel holds the program back). The end of the output is queued like
// data, so the end callback runs after the last byte was parsed.
//
// A program writing line by line hands over a few bytes at a time; waking
// the parser for each piece costs more than parsing it and, on a busy
// machine, holds the source back. So the parser, woken from idle, gathers
// for at most kGather (well under a frame, so typed keys still echo in the
// next one) or until kBatchBytes wait, and takes what came as one batch. A
// parser that is behind takes the backlog at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kolu::terminal {

class OutputPipe {
 public:
  // Small enough that the backlog a key's echo waits behind parses in a few
  // milliseconds, large enough that the source keeps reading while a frame
  // holds the parser.
  static constexpr size_t kDefaultCapacity = 256 << 10;
  static constexpr size_t kBatchBytes = 64 << 10;
  static constexpr std::chrono::microseconds kGather{1000};

  // sink gets the bytes in order, in batches; on_end once after the last.
  OutputPipe(std::function<void(std::string_view)> sink, std::function<void(int code)> on_end,
             size_t capacity = kDefaultCapacity);
  // Closes.
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Queues bytes, waiting while the buffer is full. False once closed (the
  // bytes are dropped). A chunk larger than the capacity is taken whole
  // when the buffer is empty.
  bool Push(std::string_view bytes);
  // Queues the end: on_end(code) runs after what was pushed before.
  void Finish(int code);
  // Drops what is queued, releases waiting pushers and stops the parser
  // thread; no callback runs after it returns, unless called from one of the
  // callbacks, where it returns at once and no further callback follows.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kolu::terminal
