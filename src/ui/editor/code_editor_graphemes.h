#pragma once
// Grapheme clusters of a line: what a reader takes for one character (a letter with its
// combining marks, a flag, an emoji with its skin tone or joined parts) is one unit of width
// and of caret movement. Boundaries are utf8proc's.

#include <utf8proc.h>

#include <cstddef>
#include <string_view>

#include "base/text.h"

namespace kolu::ui::editor {

// The display width of one code point: wide East Asian letters and emoji 2, others 1.
inline int CodePointCells(char32_t cp) {
  if (cp < 0x80) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w <= 0 ? 1 : w;
}

// The end of the cluster that starts at i (the next byte when i starts no valid character).
// A line break is never joined to what follows.
inline size_t ClusterEnd(std::string_view text, size_t i) {
  if (i >= text.size()) return text.size();
  const auto first = static_cast<unsigned char>(text[i]);
  if (first == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
  size_t len = 1;
  char32_t prev = first < 0x80 ? first : base::DecodeUTF8(text, i, len);
  size_t at = i + (len == 0 ? 1 : len);
  // Plain ASCII followed by ASCII is the common case: one byte, one cluster.
  if (first < 0x80 && (at >= text.size() || static_cast<unsigned char>(text[at]) < 0x80)) return at;
  utf8proc_int32_t state = 0;
  while (at < text.size()) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b == '\n' || b == '\r') break;
    size_t next_len = 1;
    const char32_t cp = b < 0x80 ? b : base::DecodeUTF8(text, at, next_len);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cp),
                                         &state))
      break;
    prev = cp;
    at += next_len == 0 ? 1 : next_len;
  }
  return at;
}

// The start of the cluster that ends at i, at or after from (the line's start). The walk starts
// at the last ASCII byte before i, which always begins a cluster, so a long line costs little.
inline size_t ClusterStartBefore(std::string_view text, size_t from, size_t i) {
  size_t start = i;
  while (start > from && i - start < 256) {
    --start;
    if (static_cast<unsigned char>(text[start]) < 0x80) break;
  }
  if (start > from && text[start] == '\n' && text[start - 1] == '\r') --start;
  // No ASCII near: a character boundary far enough back.
  while (start > from && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  while (start < i) {
    const size_t end = ClusterEnd(text, start);
    if (end >= i) return start;
    start = end;
  }
  return start;
}

// The cells a cluster takes: its first character's width (marks and joined parts add none).
inline int ClusterCells(std::string_view cluster) {
  if (cluster.empty()) return 0;
  size_t len = 1;
  const auto first = static_cast<unsigned char>(cluster[0]);
  const char32_t cp = first < 0x80 ? first : base::DecodeUTF8(cluster, 0, len);
  int w = CodePointCells(cp);
  // A flag is two regional indicators, drawn as one wide picture.
  if (cp >= 0x1F1E6 && cp <= 0x1F1FF) w = 2;
  return w;
}

}  // namespace kolu::ui::editor
