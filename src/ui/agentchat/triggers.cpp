#include "ui/agentchat/triggers.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/unicode.h"

namespace kolu::ui::agentchat {
namespace {

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The code point that ends just before byte `at` (at > floor); its first byte goes to *start. A
// broken sequence counts as its last byte alone.
char32_t RuneBefore(std::string_view text, size_t at, size_t floor = 0, size_t* start_out = nullptr) {
  size_t start = at - 1;
  while (start > floor && at - start < 4 && IsContinuation(static_cast<unsigned char>(text[start]))) --start;
  size_t len = 0;
  char32_t cp = base::DecodeUTF8(text, start, len);
  if (start + len != at) {
    start = at - 1;
    cp = base::DecodeUTF8(text, start, len);
  }
  if (start_out != nullptr) *start_out = start;
  return cp;
}

// Offset of the first white-space code point at or after `from`, else the text's length.
size_t FirstSpace(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) return i;
      ++i;
      continue;
    }
    size_t len = 0;
    if (IsSpaceRune(base::DecodeUTF8(text, i, len))) return i;
    i += len == 0 ? 1 : len;
  }
  return text.size();
}

bool IsMentionBlocker(char32_t cp) {
  return base::IsLetterOrDigit(cp) || cp == '.' || cp == '_' || cp == '%' || cp == '+' || cp == '-';
}

}  // namespace

std::optional<ComposerTrigger> MentionAround(std::string_view text, int64_t caret) {
  size_t c = static_cast<size_t>(std::clamp<int64_t>(caret, 0, static_cast<int64_t>(text.size())));
  // A line break between the "@" and the caret ends the mention, so only the caret's line is
  // searched (a long draft is not scanned on every key).
  const void* nl = c == 0 ? nullptr : memrchr(text.data(), '\n', c);
  const size_t line = nl == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  const void* hit = c == line ? nullptr : memrchr(text.data() + line, '@', c - line);
  if (hit == nullptr) return std::nullopt;
  size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
  if (at > 0 && IsMentionBlocker(RuneBefore(text, at))) return std::nullopt;
  size_t end = FirstSpace(text, at + 1);
  if (c > end) return std::nullopt;
  return ComposerTrigger{"mention", std::string(text.substr(at + 1, c - at - 1)), static_cast<int64_t>(at),
                         static_cast<int64_t>(end)};
}

std::optional<ComposerTrigger> SlashAround(std::string_view text, int64_t caret) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  size_t c = static_cast<size_t>(std::clamp<int64_t>(caret, 0, static_cast<int64_t>(text.size())));
  size_t end = FirstSpace(text, 0);
  if (c > end) return std::nullopt;
  std::string query = c <= 1 ? std::string() : std::string(text.substr(1, c - 1));
  return ComposerTrigger{"slash", std::move(query), 0, static_cast<int64_t>(end)};
}

ComposerTrigger ParseComposerTriggerAt(std::string_view text, int64_t caret) {
  int64_t n = static_cast<int64_t>(text.size());
  caret = std::clamp<int64_t>(caret, 0, n);
  while (caret > 0 && caret < n && IsContinuation(static_cast<unsigned char>(text[static_cast<size_t>(caret)])))
    --caret;
  if (auto m = MentionAround(text, caret)) return *std::move(m);
  if (auto s = SlashAround(text, caret)) return *std::move(s);
  return {};
}

ComposerTrigger ParseComposerTrigger(std::string_view text) {
  return ParseComposerTriggerAt(text, static_cast<int64_t>(text.size()));
}

int64_t ByteOffset(std::string_view text, int64_t count) {
  if (count < 1) return 0;
  // Counting the bytes that start a code point, as the text field does; a run of ASCII is
  // skipped eight bytes at a time.
  const size_t n = text.size();
  size_t i = 0;
  int64_t seen = 0;
  while (i < n) {
    if (i + 8 <= n && count - seen > 8) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        seen += 8;
        continue;
      }
    }
    if (!IsContinuation(static_cast<unsigned char>(text[i]))) {
      if (seen == count) return static_cast<int64_t>(i);
      ++seen;
    }
    ++i;
  }
  return static_cast<int64_t>(n);
}

int64_t CodePointIndex(std::string_view text, int64_t byte_offset) {
  size_t stop = static_cast<size_t>(std::clamp<int64_t>(byte_offset, 0, static_cast<int64_t>(text.size())));
  int64_t n = 0;
  for (size_t i = 0; i < stop;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c >= 0x80) base::DecodeUTF8(text, i, len);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

std::string ApplyTrigger(std::string_view text, const ComposerTrigger& t, std::string_view replacement) {
  std::string out;
  if (t.Start >= 0 && t.End >= t.Start && t.End <= static_cast<int64_t>(text.size())) {
    out.reserve(text.size() + replacement.size());
    out.append(text.substr(0, static_cast<size_t>(t.Start)));
    out.append(replacement);
    out.append(text.substr(static_cast<size_t>(t.End)));
  } else {
    out.assign(text);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kolu::ui::agentchat
