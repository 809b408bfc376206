/*
 * Builds, once per text, the byte start and UTF-16 start of every line, and answers offset
 * conversions from them. A query finds its line by binary search over the starts, then walks only
 * that line's bytes to count or spend UTF-16 units. Units are counted from UTF-8 lead bytes alone:
 * continuation bytes add nothing and a lead of 0xF0 or above adds two. The starts lists always
 * hold at least one entry, and every query clamps its offset into the text first.
 */
#include "editor/line_index.h"

#include <algorithm>

namespace kolu::editor {
namespace {

// Continuation bytes 0x80-0xBF add no unit, and leads of 0xF0 and above start four-byte
// characters, which take a surrogate pair. Every other byte is one unit.
int UnitsOf(unsigned char b) {
  if (b >= 0x80 && b <= 0xBF) return 0;
  return b >= 0xF0 ? 2 : 1;
}

}  // namespace

LineIndex::LineIndex(std::string_view text) : bytes_(text) {
  // This is only a capacity guess; the vectors still grow past it when a text has more lines.
  const size_t room = text.size() / 36 + 16;
  for (auto* v : {&byte_starts_, &utf16_starts_, &byte_ends_, &utf16_ends_}) v->reserve(room);
  byte_starts_.push_back(0);
  utf16_starts_.push_back(0);
  int64_t u = 0;
  const auto n = static_cast<int64_t>(bytes_.size());
  for (int64_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(bytes_[static_cast<size_t>(i)]);
    // A break's bytes are not part of its line: the line ends at the break's first byte and the
    // next line starts after it. CR LF is taken as one break of two bytes and two units, so
    // "a\r\nb" has starts 0 and 3.
    if (b == '\n' || b == '\r') {
      byte_ends_.push_back(i);
      utf16_ends_.push_back(u);
      int64_t step = 1;
      if (b == '\r' && i + 1 < n && bytes_[static_cast<size_t>(i + 1)] == '\n') step = 2;
      i += step - 1;
      u += step;
      byte_starts_.push_back(i + 1);
      utf16_starts_.push_back(u);
      continue;
    }
    u += UnitsOf(b);
  }
  // The last line, which is empty after a final break, ends at the text's end.
  byte_ends_.push_back(n);
  utf16_ends_.push_back(u);
  byte_len_ = n;
  utf16_len_ = u;
}

size_t LineIndex::LineOf(const std::vector<int64_t>& starts, int64_t offset) {
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  const auto count = static_cast<size_t>(it - starts.begin());
  return count == 0 ? 0 : count - 1;
}

// Linear in the span; callers pass a line start and an offset on that same line.
int64_t LineIndex::UTF16Count(int64_t from, int64_t to) const {
  int64_t u = 0;
  for (int64_t i = from; i < to; ++i) u += UnitsOf(static_cast<unsigned char>(bytes_[static_cast<size_t>(i)]));
  return u;
}

// The column is 1 plus the UTF-16 units before the offset on its line. An offset inside a
// multi-byte character counts that character's lead.
LineCol LineIndex::LineColForByte(int64_t o) const {
  o = std::clamp<int64_t>(o, 0, byte_len_);
  const size_t line = LineOf(byte_starts_, o);
  return {static_cast<int64_t>(line) + 1, 1 + UTF16Count(byte_starts_[line], o)};
}

int64_t LineIndex::UTF16ForByte(int64_t o) const {
  o = std::clamp<int64_t>(o, 0, byte_len_);
  const size_t line = LineOf(byte_starts_, o);
  return utf16_starts_[line] + UTF16Count(byte_starts_[line], o);
}

LineCol LineIndex::LineColForUTF16(int64_t u) const {
  u = std::clamp<int64_t>(u, 0, utf16_len_);
  const size_t line = LineOf(utf16_starts_, u);
  return {static_cast<int64_t>(line) + 1, u - utf16_starts_[line] + 1};
}

// Walks the line from its start, spending one unit per character or two per four-byte lead. It
// skips the continuation bytes after each lead, so the result always lands on a character's start.
int64_t LineIndex::ByteForUTF16(int64_t u) const {
  u = std::clamp<int64_t>(u, 0, utf16_len_);
  const size_t line = LineOf(utf16_starts_, u);
  int64_t pos = byte_starts_[line];
  int64_t r = u - utf16_starts_[line];
  while (pos < byte_len_ && r > 0) {
    const auto b = static_cast<unsigned char>(bytes_[static_cast<size_t>(pos)]);
    if (b >= 0xF0) {
      if (r == 1) break;  // between the halves of a surrogate pair: the character's start
      r -= 2;
    } else {
      r -= 1;
    }
    ++pos;
    while (pos < byte_len_ && UnitsOf(static_cast<unsigned char>(bytes_[static_cast<size_t>(pos)])) == 0) ++pos;
  }
  return pos;
}

// The ends are ordered and clamped. EndLine is the line of the last selected unit (end-1), not of
// end, so a selection ending at a line's start does not reach that line, while the byte range
// still runs to end. An empty selection uses start's line for both.
LineRange LineIndex::LineRangeForSelection(int64_t a, int64_t b) const {
  const int64_t end = std::min(utf16_len_, std::max(a, b));
  const int64_t start = std::max<int64_t>(0, std::min(a, b));
  const int64_t last = (end > 0 && start < end - 1) ? end - 1 : start;
  return LineRange{static_cast<int64_t>(LineOf(utf16_starts_, start)) + 1,
                   static_cast<int64_t>(LineOf(utf16_starts_, last)) + 1, ByteForUTF16(start), ByteForUTF16(end)};
}

}  // namespace kolu::editor
