/*
 * Lower-casing, white-space tests, trimming and letter-or-digit tests over UTF-8 text. ASCII is
 * handled inline; other code points are decoded with DecodeUTF8 and passed to utf8proc for their
 * case and category. Both lowering entry points share one loop, which differs only in what it does
 * with a byte that does not decode.
 */
#include "base/unicode.h"

#include <utf8proc.h>

#include "base/text.h"

namespace kolu::base {
namespace {

// Moves one byte at a time over ASCII and one decoded sequence at a time otherwise, by the length
// DecodeUTF8 reports. With keep_invalid, a single byte that decodes to U+FFFD is copied raw, so a
// lone 0xFF stays 0xFF instead of becoming U+FFFD.
std::string Lower(std::string_view s, bool keep_invalid) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t cp = DecodeUTF8(s, i, len);
    if (keep_invalid && cp == 0xFFFD && len == 1) {
      out.push_back(s[i]);
    } else {
      AppendUTF8(out, LowerRune(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace

bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The eleven spaces U+2000 to U+200A are tested as one range instead of as separate cases.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

char32_t LowerNonASCIIRune(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

std::string LowerUnicode(std::string_view s) { return Lower(s, false); }

std::string LowerUnicodeKeepingInvalid(std::string_view s) { return Lower(s, true); }

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 0;
    const char32_t cp = DecodeUTF8(s, b, len);
    if (!IsSpaceRune(cp)) break;
    b += len;
  }
  size_t e = s.size();
  // Trims from the end by stepping back over continuation bytes (10xxxxxx) to the start of the
  // last sequence, never past b.
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    const char32_t cp = DecodeUTF8(s, start, len);
    // A tail whose last sequence does not decode to end exactly at e stops the trim, so broken
    // bytes at the end are kept.
    if (start + len != e || !IsSpaceRune(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool IsNonASCIILetterOrDigit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace kolu::base
