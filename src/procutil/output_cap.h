#pragma once
// Keeps the bytes of one output stream under a cap: either the head only, or
// the head and the tail around a "[truncated N bytes]" marker.

#include <cstdint>
#include <string>
#include <string_view>

namespace kolu::procutil {

class OutputCap {
 public:
  // max <= 0 keeps everything; keep_tail only matters with a cap.
  OutputCap(int64_t max, bool keep_tail);

  void Add(std::string_view chunk);

  struct Kept {
    std::string bytes;
    bool truncated = false;
  };
  // The kept bytes once the stream has ended.
  Kept Finish();

 private:
  void AddHeadOnly(std::string_view chunk);
  void AddHeadAndTail(std::string_view chunk);
  // The last bytes seen, oldest first.
  std::string TailInOrder() const;

  size_t max_;
  bool keep_tail_;
  bool truncated_ = false;
  uint64_t total_ = 0;
  std::string head_;
  // The last max_ bytes seen (head-and-tail mode), as a ring: it grows until
  // full, then tail_start_ is where its oldest byte is and the next one goes.
  std::string tail_;
  size_t tail_start_ = 0;
};

}  // namespace kolu::procutil
