#pragma once
// Line starts of a text, for conversions between byte offsets of the UTF-8
// text, UTF-16 offsets (the language servers' unit) and 1-based line and
// column numbers. Lines end at LF, CR LF or a lone CR.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::editor {

struct LineRange {
  int64_t StartLine = 0;
  int64_t EndLine = 0;
  int64_t StartByte = 0;
  int64_t EndByte = 0;
  bool operator==(const LineRange&) const = default;
};

struct LineCol {
  int64_t line = 0;
  int64_t column = 0;
  bool operator==(const LineCol&) const = default;
};

class LineIndex {
 public:
  explicit LineIndex(std::string_view text = {});

  int64_t LineCount() const { return static_cast<int64_t>(byte_starts_.size()); }
  int64_t ByteLen() const { return byte_len_; }
  int64_t UTF16Len() const { return utf16_len_; }
  LineCol LineColForByte(int64_t offset) const;
  LineCol LineColForUTF16(int64_t offset) const;
  int64_t UTF16ForByte(int64_t offset) const;
  int64_t ByteForUTF16(int64_t offset) const;
  LineRange LineRangeForSelection(int64_t a, int64_t b) const;

  int64_t LineByteStart(int64_t line) const { return byte_starts_[static_cast<size_t>(line)]; }
  int64_t LineByteEnd(int64_t line) const { return byte_ends_[static_cast<size_t>(line)]; }

 private:
  // 0-based line of an offset in the starts list of its unit.
  static size_t LineOf(const std::vector<int64_t>& starts, int64_t offset);
  int64_t UTF16Count(int64_t from, int64_t to) const;

  std::string bytes_;
  std::vector<int64_t> byte_starts_, utf16_starts_, byte_ends_, utf16_ends_;
  int64_t byte_len_ = 0;
  int64_t utf16_len_ = 0;
};

}  // namespace kolu::editor
