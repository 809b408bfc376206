#pragma once
// Unicode character classes and simple case folding shared by the matchers
// (file search, symbol names, the palette's word starts, the composer's
// pickers) and the trimming of typed text.

#include <string>
#include <string_view>

namespace kolu::base {

// Unicode White_Space.
bool IsSpaceRune(char32_t cp);
char32_t LowerNonASCIIRune(char32_t cp);
// Simple (one code point) lower case; inline for ASCII, as the matchers fold
// nearly every character they compare.
inline char32_t LowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return LowerNonASCIIRune(cp);
}
// Every character lowered on its own; a byte that is not UTF-8 becomes U+FFFD.
std::string LowerUnicode(std::string_view s);
// The same, but bytes that are not UTF-8 stay as they are, so file names and
// file text still compare byte for byte.
std::string LowerUnicodeKeepingInvalid(std::string_view s);
// Unicode white space trimmed from both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

bool IsNonASCIILetterOrDigit(char32_t cp);

// A Unicode letter (Lu, Ll, Lt, Lm, Lo) or decimal digit (Nd). Inline for
// ASCII, as the matchers ask it of nearly every character they score.
inline bool IsLetterOrDigit(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return IsNonASCIILetterOrDigit(cp);
}

}  // namespace kolu::base
