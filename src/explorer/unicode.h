#pragma once
// Unicode helpers shared by the explorer's matchers: word characters, lowered
// runes and a fast whole-text UTF-8 check (case folding lives in base).

#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace kolu::explorer {

using base::IsSpaceRune;
using base::LowerRune;
using base::TrimUnicodeSpace;

// "_", a Unicode letter or a Unicode decimal digit.
bool IsWordRune(char32_t cp);
bool IsPureASCII(std::string_view s);
// Every character lowered on its own, into runes (cleared first); with
// offsets, the byte offset of each character and then the text's size.
void LowerRunes(std::string_view s, std::vector<char32_t>& runes, std::vector<size_t>* offsets = nullptr);
// Same answer as base::IsValidUTF8, but skips ASCII eight bytes at a time.
bool ValidUTF8Fast(std::string_view s);
// UTF-8 encodings of every character above U+007F whose lower case is ASCII
// (the few that let a non-ASCII line match an ASCII query without case).
const std::vector<std::string>& NonASCIILoweringToASCII();

}  // namespace kolu::explorer
