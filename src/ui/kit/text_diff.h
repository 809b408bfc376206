// Where two texts part: the bytes they share at their start and at their end, and an
// assignment that rewrites only the bytes between. Long edited texts (a composer of thousands of
// lines) keep their shadow copies in step this way: comparing runs at memory speed, and an edit
// writes and allocates only what it changed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kolu::ui::kit {

// Bytes a and b share at their start, of the first n. Large blocks first, then small ones
// inside the block that differs, so a long text costs few calls.
inline size_t CommonPrefix(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (size_t block : {size_t{4096}, size_t{64}})
    while (i + block <= n && std::memcmp(a + i, b + i, block) == 0) i += block;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Bytes the texts ending at a_end and b_end share at their end, of the last n.
inline size_t CommonSuffix(const char* a_end, const char* b_end, size_t n) {
  size_t i = 0;
  for (size_t block : {size_t{4096}, size_t{64}})
    while (i + block <= n && std::memcmp(a_end - i - block, b_end - i - block, block) == 0) i += block;
  while (i < n && a_end[-1 - static_cast<ptrdiff_t>(i)] == b_end[-1 - static_cast<ptrdiff_t>(i)]) ++i;
  return i;
}

// Makes `to` equal to `from` by replacing only the bytes between their common prefix and
// suffix (its storage is kept unless it must grow); true when `to` changed.
inline bool AssignChanged(std::string& to, std::string_view from) {
  if (from.data() == to.data() && from.size() == to.size()) return false;
  const size_t lim = std::min(to.size(), from.size());
  const size_t pre = CommonPrefix(to.data(), from.data(), lim);
  if (pre == to.size() && pre == from.size()) return false;
  const size_t suf = CommonSuffix(to.data() + to.size(), from.data() + from.size(), lim - pre);
  to.replace(pre, to.size() - pre - suf, from.data() + pre, from.size() - pre - suf);
  return true;
}

}  // namespace kolu::ui::kit
