/*
 * Small Unicode helpers over UTF-8 text: ASCII and validity checks that skip ASCII in 8-byte
 * words, per-character lowering with byte offsets, and a list of non-ASCII characters whose lower
 * case is ASCII.
 */
#include "explorer/unicode.h"

#include <cstring>

#include "base/text.h"
#include "base/unicode.h"

namespace kolu::explorer {

bool IsWordRune(char32_t cp) { return cp == '_' || base::IsLetterOrDigit(cp); }

bool IsPureASCII(std::string_view s) {
  // 64 bytes a step without a branch inside, so the compiler can widen it.
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t any = 0;
    for (size_t k = 0; k < 64; k += 8) {
      uint64_t word;
      std::memcpy(&word, p + i + k, 8);
      any |= word;
    }
    // The mask tests the top bit of every byte; any byte of 0x80 or above means non-ASCII.
    if ((any & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

void LowerRunes(std::string_view s, std::vector<char32_t>& runes, std::vector<size_t>* offsets) {
  runes.clear();
  if (offsets != nullptr) offsets->clear();
  // Each step decodes one character and advances by its byte length: "aé" gives runes a and é and
  // offsets 0, 1, 3.
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    runes.push_back(LowerRune(base::DecodeUTF8(s, i, len)));
    if (offsets != nullptr) offsets->push_back(i);
    i += len;
  }
  if (offsets != nullptr) offsets->push_back(s.size());
}

bool ValidUTF8Fast(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 1;
    const char32_t cp = base::DecodeUTF8(s, i, len);
    // Only a one-byte U+FFFD marks an invalid byte; a real U+FFFD in the text is three bytes long.
    if (cp == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

const std::vector<std::string>& NonASCIILoweringToASCII() {
  // Built once, on first call, by testing every code point above U+007F; surrogates are skipped
  // since they cannot be encoded.
  static const std::vector<std::string> kList = [] {
    std::vector<std::string> out;
    for (char32_t cp = 0x80; cp < 0x110000; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (LowerRune(cp) < 0x80) {
        std::string enc;
        base::AppendUTF8(enc, cp);
        out.push_back(enc);
      }
    }
    return out;
  }();
  return kList;
}

}  // namespace kolu::explorer
