/*
 * UTF-8, quoting, duration, Base64 and shell helpers built around one decoder, DecodeUTF8, which
 * answers either a code point and its byte length or U+FFFD with length 1. Validation, repair and
 * quoting step through text with that decoder and tell a genuine EF BF BD from an error by
 * comparing the bytes. Quote and FormatDuration produce Go-style text; Base64 and DecodeBase64 use
 * the standard padded alphabet, the decoder refusing any non-canonical input.
 */
#include "base/text.h"

#include <cctype>

namespace kolu::base {

char32_t DecodeUTF8(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the sequence length and its payload bits; min rejects overlong forms, so
  // C0 80, which decodes to 0 (below 0x80), is refused.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Lone continuation bytes (80 to BF) and lead bytes F8 and above cannot start a sequence.
    return 0xFFFD;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of s fails here instead of reading past it.
    if (i + k >= s.size()) return 0xFFFD;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Besides overlong forms, values above U+10FFFF and UTF-16 surrogate halves are rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  // len stays 1 on every failure path, so callers advance one byte past a bad one.
  len = need + 1;
  return cp;
}

// Writes one to four bytes by the code point's range; U+00E9 gives C3 A9.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {
// A decoded U+FFFD is only genuine when the bytes really were EF BF BD.
bool IsRealReplacement(std::string_view s, size_t i, size_t len) {
  return len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD";
}
}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = DecodeUTF8(s, i, len);
    if (cp == 0xFFFD && !IsRealReplacement(s, i, len)) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = DecodeUTF8(s, i, len);
    if (cp == 0xFFFD && !IsRealReplacement(s, i, len)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace {

// Printable in the sense of Go's strconv.IsPrint, for the ranges that matter:
// controls, format characters, separators other than ASCII space, private use.
bool IsPrintable(char32_t r) {
  // ASCII space through '~' is printable; the other C0 controls and DEL are not.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  // The private use areas: the block in the first plane and planes 15 and 16.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // Each noncharacter ending in FFFE or FFFF, in every plane, is unprintable.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeUTF8(s, i, len);
    // Invalid bytes are quoted one at a time as \xNN, so a lone C3 becomes \xc3.
    if (r == 0xFFFD && !IsRealReplacement(s, i, len)) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0xF]);
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintable(r)) {
      AppendUTF8(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out.push_back(kHexDigits[r >> 4]);
      out.push_back(kHexDigits[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexDigits[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v / 10^prec with trailing fraction zeros (and a bare ".") removed.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t div = 1;
  // prec is at most 9 at every call, so div stays far inside 64 bits.
  for (int k = 0; k < prec; ++k) div *= 10;
  out += std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int k = prec - 1; k >= 0; --k) {
    // Digits are filled from the right so leading fraction zeros survive: v = 1005000 with prec 6
    // gives "1.005" after trimming.
    digits[static_cast<size_t>(k)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += ".";
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Magnitude as unsigned so INT64_MIN works.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (n < 0) out.push_back('-');
  constexpr uint64_t kSecond = 1'000'000'000;
  // Below one second a single unit is used with its fraction: 999 ns stays "999ns" and 1500000 ns
  // becomes "1.5ms".
  if (u < kSecond) {
    if (u < 1'000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      AppendFraction(out, u, 3);
      out += "\xC2\xB5s";  // µs
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t hours = u / (3600 * kSecond);
  u -= hours * 3600 * kSecond;
  const uint64_t minutes = u / (60 * kSecond);
  u -= minutes * 60 * kSecond;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written whenever hours are, so 3600 s is "1h0m0s"; 90 s gives "1m30s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFraction(out, u, 9);
  out += "s";
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    DecodeUTF8(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      // An empty text, or one ending in "\n", yields a final empty element.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full three-byte group becomes four characters, taken six bits at a time from the 24-bit
  // value.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three and "="; "A" encodes as
  // "QQ==".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // At most two trailing '=' are set aside; an '=' anywhere else is not in the alphabet and fails
  // below.
  if (!in.empty() && in.back() == '=') pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size() - pad; ++i) {
    size_t v = kAlphabet.find(in[i]);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is emitted as soon as eight bits collect; leftover low bits stay in acc for the
    // padding check.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The padding leaves 4 or 2 bits over; they must be zero for the text to be canonical.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Each inner quote closes the quoted run, adds an escaped quote and reopens: it's becomes
    // 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string ShellWord(std::string_view text) {
  // Empty text is never plain, so it comes out as ''.
  bool plain = !text.empty();
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
    if (!ok) plain = false;
  }
  return plain ? std::string(text) : ShellQuote(text);
}

}  // namespace kolu::base
