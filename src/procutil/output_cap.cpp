#include "procutil/output_cap.h"

#include <algorithm>

#include <fmt/format.h>

#include "procutil/decode.h"

namespace kolu::procutil {
namespace {

std::string Marker(uint64_t bytes) { return fmt::format("\n... [truncated {} bytes] ...\n", bytes); }

// Drops the UTF-8 continuation bytes at the start, so the tail begins on a character.
std::string_view SnapTailStart(std::string_view tail) {
  size_t i = 0;
  while (i < tail.size()) {
    const auto b = static_cast<unsigned char>(tail[i]);
    if (b < 0x80 || b > 0xBF) break;
    ++i;
  }
  return tail.substr(i);
}

}  // namespace

OutputCap::OutputCap(int64_t max, bool keep_tail)
    : max_(max > 0 ? static_cast<size_t>(max) : 0), keep_tail_(keep_tail && max > 0) {}

void OutputCap::Add(std::string_view chunk) {
  if (chunk.empty()) return;
  if (keep_tail_) {
    AddHeadAndTail(chunk);
  } else {
    AddHeadOnly(chunk);
  }
}

void OutputCap::AddHeadOnly(std::string_view chunk) {
  if (max_ == 0) {
    head_.append(chunk);
    return;
  }
  const size_t kept = head_.size();
  if (kept >= max_) {
    truncated_ = true;
  } else if (kept + chunk.size() <= max_) {
    head_.append(chunk);
  } else {
    head_.append(chunk.substr(0, max_ - kept));
    truncated_ = true;
  }
}

void OutputCap::AddHeadAndTail(std::string_view chunk) {
  total_ += chunk.size();
  if (head_.size() < max_) head_.append(chunk.substr(0, max_ - head_.size()));
  if (chunk.size() >= max_) {
    tail_.assign(chunk.substr(chunk.size() - max_));
    tail_start_ = 0;
    return;
  }
  if (tail_.size() < max_) {
    const size_t room = max_ - tail_.size();
    tail_.append(chunk.substr(0, room));
    chunk.remove_prefix(std::min(room, chunk.size()));
  }
  // Full: overwrite the oldest bytes in place, wrapping at the end.
  while (!chunk.empty()) {
    const size_t n = std::min(chunk.size(), max_ - tail_start_);
    tail_.replace(tail_start_, n, chunk.substr(0, n));
    chunk.remove_prefix(n);
    tail_start_ = (tail_start_ + n) % max_;
  }
}

std::string OutputCap::TailInOrder() const {
  std::string out;
  out.reserve(tail_.size());
  out.append(std::string_view(tail_).substr(tail_start_));
  out.append(std::string_view(tail_).substr(0, tail_start_));
  return out;
}

OutputCap::Kept OutputCap::Finish() {
  if (!keep_tail_) {
    if (truncated_) head_.resize(ValidPrefixLen(head_));
    return {std::move(head_), truncated_};
  }
  if (total_ <= max_) return {std::move(head_), false};
  const size_t marker_len = Marker(total_).size();
  if (marker_len >= max_) {
    head_.resize(ValidPrefixLen(std::string_view(head_).substr(0, max_)));
    return {std::move(head_), true};
  }
  size_t head_len = (max_ - marker_len) * 35 / 100;
  if (head_len < 1) head_len = 1;
  const size_t tail_len = max_ - marker_len - head_len;
  const std::string ordered = TailInOrder();
  std::string_view tail = ordered;
  if (tail.size() > tail_len) tail = tail.substr(tail.size() - tail_len);
  std::string_view head = std::string_view(head_).substr(0, head_len);
  head = head.substr(0, ValidPrefixLen(head));
  tail = SnapTailStart(tail);
  const uint64_t omitted = total_ - head.size() - tail.size();
  std::string out;
  out.reserve(max_);
  out.append(head);
  out.append(Marker(omitted));
  out.append(tail);
  return {std::move(out), true};
}

}  // namespace kolu::procutil
