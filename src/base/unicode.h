#pragma once
// Unicode character classes shared by the matchers (file search, symbol
// names, the palette's word starts).

namespace kolu::base {

bool IsNonASCIILetterOrDigit(char32_t cp);

// A Unicode letter (Lu, Ll, Lt, Lm, Lo) or decimal digit (Nd). Inline for
// ASCII, as the matchers ask it of nearly every character they score.
inline bool IsLetterOrDigit(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return IsNonASCIILetterOrDigit(cp);
}

}  // namespace kolu::base
