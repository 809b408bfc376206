#pragma once
// Text helpers with the system's conventions: "%q" quoting, durations written
// as "1m30s", and UTF-8 checks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::base {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len to the
// bytes consumed. An invalid or truncated sequence yields 0xFFFD with len 1.
char32_t DecodeUTF8(std::string_view s, size_t i, size_t& len);
void AppendUTF8(std::string& out, char32_t cp);
bool IsValidUTF8(std::string_view s);
// Code points, an invalid byte counting as one.
size_t RuneCount(std::string_view s);
// Every invalid byte sequence becomes U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Double-quoted with Go-style escapes: \a \b \f \n \r \t \v \\ \", \xNN for
// invalid bytes and other ASCII controls, \uXXXX / \UXXXXXXXX for unprintable runes.
std::string Quote(std::string_view s);

// "0s", "1.5s", "1m30s", "1h0m0s", "250ms", "1.5µs", "100ns", negative with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

std::string ToLowerASCII(std::string_view s);
std::string_view TrimSpace(std::string_view s);
inline std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }
// The lines of a text split at "\n" (a final empty line when it ends with one).
std::vector<std::string_view> SplitLines(std::string_view s);
// Standard Base64 with padding.
std::string Base64(std::string_view bytes);
// For a POSIX shell: the text in single quotes, each inner quote written '\''.
std::string ShellQuote(std::string_view text);
// A plain word (letters, digits, _-./:=@%+,) as it is, anything else as ShellQuote.
std::string ShellWord(std::string_view text);
// Strict inverse of Base64: none for a length that is not a multiple of 4, a character outside
// the alphabet, padding anywhere but the end, or bits set beyond the last byte.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace kolu::base
