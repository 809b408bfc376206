#include "procutil/decode.h"

#include "base/text.h"

namespace kolu::procutil {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid or cut off.
size_t ValidSequenceLen(std::string_view s, size_t i) {
  size_t len = 0;
  const char32_t cp = base::DecodeUTF8(s, i, len);
  if (cp == 0xFFFD && len == 1) return 0;
  return len;
}

// True when s[i..] is a multi-byte sequence cut off by the end of s whose
// bytes are valid as far as they go.
bool IsCutOffSequence(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  const size_t have = s.size() - i;
  if (have >= need) return false;
  for (size_t k = 1; k < have; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return false;
  }
  return true;
}

std::string DecodeUTF16(std::string_view bytes, bool big_endian) {
  if (bytes.size() < 2) return SanitizeUTF8(bytes);
  const size_t units = bytes.size() / 2;  // an odd last byte is dropped
  auto unit_at = [&](size_t k) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
  };
  std::string out;
  out.reserve(units);
  for (size_t k = 0; k < units; ++k) {
    const char16_t u = unit_at(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char16_t next = unit_at(k + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        base::AppendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(next) - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out.append(kReplacement);
    } else {
      base::AppendUTF8(out, u);
    }
  }
  return out;
}

bool HasPrefix(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string SanitizeUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool in_invalid_run = false;
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = ValidSequenceLen(bytes, i);
    if (len == 0) {
      if (!in_invalid_run) out.append(kReplacement);
      in_invalid_run = true;
      ++i;
      continue;
    }
    in_invalid_run = false;
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

size_t ValidPrefixLen(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (IsCutOffSequence(bytes, i)) return i;
    const size_t len = ValidSequenceLen(bytes, i);
    if (len == 0) return bytes.size();
    i += len;
  }
  return bytes.size();
}

std::string DecodeConsoleOutput(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (HasPrefix(bytes, "\xEF\xBB\xBF")) return SanitizeUTF8(bytes.substr(3));
  if (HasPrefix(bytes, "\xFF\xFE")) return DecodeUTF16(bytes.substr(2), false);
  if (HasPrefix(bytes, "\xFE\xFF")) return DecodeUTF16(bytes.substr(2), true);
  if (base::IsValidUTF8(bytes)) return std::string(bytes);
  return SanitizeUTF8(bytes);
}

}  // namespace kolu::procutil
