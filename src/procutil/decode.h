#pragma once
// Turning captured console bytes into text.

#include <string>
#include <string_view>

namespace kolu::procutil {

// Console output as text: a UTF-8 byte-order mark is dropped, a UTF-16 one
// (either byte order) selects UTF-16 decoding, valid UTF-8 passes unchanged,
// and anything else has each run of invalid bytes replaced by one U+FFFD.
// No legacy code page is ever applied.
std::string DecodeConsoleOutput(std::string_view bytes);

// Each maximal run of bytes that are not valid UTF-8 becomes one U+FFFD.
std::string SanitizeUTF8(std::string_view bytes);

// The length of the longest prefix that does not end inside a multi-byte
// sequence which is cut off but valid so far. Bytes that are invalid UTF-8
// are never trimmed: at an invalid byte the full length is returned.
size_t ValidPrefixLen(std::string_view bytes);

}  // namespace kolu::procutil
