#include "editor/encoding.h"

#include <uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/text.h"

namespace kolu::editor {
namespace {

constexpr std::string_view kBomUTF8 = "\xEF\xBB\xBF";
constexpr std::string_view kBomLE = "\xFF\xFE";
constexpr std::string_view kBomBE = "\xFE\xFF";
constexpr size_t kBinaryWindow = 8192;
// Detection looks at this much; it is sure long before.
constexpr size_t kDetectWindow = 256 * 1024;

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// A converter that stops at the first byte or character it cannot map.
Converter Strict(const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  Converter c(ucnv_open(name, &err));
  if (U_FAILURE(err)) return nullptr;
  ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return nullptr;
  return c;
}

// from -> to in one go through ICU's pivot; false when any unit does not map.
bool Convert(const char* from, const char* to, std::string_view in, std::string& out) {
  out.clear();
  Converter src = Strict(from);
  Converter dst = Strict(to);
  if (!src || !dst) return false;
  std::u16string pivot(in.size() + 1, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = ucnv_toUChars(src.get(), pivot.data(), static_cast<int32_t>(pivot.size()), in.data(),
                                static_cast<int32_t>(in.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    pivot.assign(static_cast<size_t>(units) + 1, u'\0');
    err = U_ZERO_ERROR;
    ucnv_resetToUnicode(src.get());
    units = ucnv_toUChars(src.get(), pivot.data(), static_cast<int32_t>(pivot.size()), in.data(),
                          static_cast<int32_t>(in.size()), &err);
  }
  if (U_FAILURE(err)) return false;
  out.assign(static_cast<size_t>(units) * 4 + 16, '\0');
  err = U_ZERO_ERROR;
  int32_t bytes = ucnv_fromUChars(dst.get(), out.data(), static_cast<int32_t>(out.size()), pivot.data(), units, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return false;
  out.resize(static_cast<size_t>(bytes));
  return true;
}

const char* IcuName(std::string_view encoding) {
  if (encoding == kUTF16LE) return "UTF-16LE";
  if (encoding == kUTF16BE) return "UTF-16BE";
  return nullptr;
}

// The charset uchardet names for bytes that are not UTF-8; empty when unsure.
std::string DetectLegacy(std::string_view bytes) {
  uchardet_t det = uchardet_new();
  if (det == nullptr) return {};
  std::string charset;
  if (uchardet_handle_data(det, bytes.data(), std::min(bytes.size(), kDetectWindow)) == 0) {
    uchardet_data_end(det);
    if (const char* name = uchardet_get_charset(det); name != nullptr) charset = name;
  }
  uchardet_delete(det);
  if (charset == "ASCII" || charset == "UTF-8" || charset.starts_with("UTF-16") || charset.starts_with("UTF-32")) {
    return {};
  }
  return charset;
}

// The detector's names the converter does not know, or that it gives for a sibling charset.
std::string ConverterName(std::string detected, std::string_view bytes) {
  // Unified Hangul Code: Korean code page 949, a superset of EUC-KR.
  if (detected == "UHC") return "WINDOWS-949";
  // The ISO charsets have C1 controls at 80-9F where the Windows code pages of the same
  // script have letters and punctuation: text with such bytes is the Windows one.
  static constexpr std::pair<std::string_view, std::string_view> kWindowsOf[] = {
      {"ISO-8859-1", "WINDOWS-1252"},  {"ISO-8859-2", "WINDOWS-1250"}, {"ISO-8859-7", "WINDOWS-1253"},
      {"ISO-8859-8", "WINDOWS-1255"},  {"ISO-8859-9", "WINDOWS-1254"}, {"ISO-8859-13", "WINDOWS-1257"},
      {"ISO-8859-15", "WINDOWS-1252"},
  };
  const bool c1 = std::ranges::any_of(bytes, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 && b <= 0x9F;
  });
  if (c1) {
    for (const auto& [iso, windows] : kWindowsOf) {
      if (detected == iso) return std::string(windows);
    }
  }
  return detected;
}

}  // namespace

TextEncoding DetectBOM(std::string_view bytes) {
  if (bytes.starts_with(kBomUTF8)) return TextEncoding(kUTF8BOM);
  if (bytes.starts_with(kBomLE)) return TextEncoding(kUTF16LE);
  if (bytes.starts_with(kBomBE)) return TextEncoding(kUTF16BE);
  return TextEncoding(kUTF8);
}

DecodedText DecodeTextBytes(std::string_view bytes) {
  DecodedText out;
  out.encoding = DetectBOM(bytes);
  if (out.encoding == kUTF16LE || out.encoding == kUTF16BE) {
    std::string_view body = bytes.substr(2);
    if (body.size() % 2 != 0) return out;
    out.ok = Convert(IcuName(out.encoding), "UTF-8", body, out.text);
    if (!out.ok) out.text.clear();
    return out;
  }
  if (out.encoding == kUTF8BOM) {
    std::string_view body = bytes.substr(kBomUTF8.size());
    if (!base::IsValidUTF8(body)) return out;
    out.text = std::string(body);
    out.ok = true;
    return out;
  }
  if (base::IsValidUTF8(bytes)) {
    out.text = std::string(bytes);
    out.ok = true;
    return out;
  }
  // Not UTF-8: a legacy charset, when it maps these bytes both ways exactly.
  std::string charset = DetectLegacy(bytes);
  // Not UTF-8 and no charset named: nothing is known that typing could be written in.
  if (charset.empty()) out.uncertain = "unknown";
  if (!charset.empty()) {
    charset = ConverterName(std::move(charset), bytes.substr(0, kDetectWindow));
    std::string text;
    std::string back;
    if (Convert(charset.c_str(), "UTF-8", bytes, text) && Convert("UTF-8", charset.c_str(), text, back) &&
        back == bytes) {
      out.text = std::move(text);
      out.encoding = std::move(charset);
      out.ok = true;
      return out;
    }
    // Taken for a charset that does not give these bytes back: neither that charset nor UTF-8
    // may write into it.
    out.uncertain = std::move(charset);
  }
  return out;
}

Result<std::string> EncodeTextBytes(std::string_view text, std::string_view encoding) {
  if (encoding == kUTF16LE || encoding == kUTF16BE) {
    // Bytes that are not UTF-8 become U+FFFD, as the mark promises UTF-16.
    const std::string valid = base::ToValidUTF8(text);
    std::string body;
    if (!Convert("UTF-8", IcuName(encoding), valid, body)) {
      return Fail("editor: text cannot be encoded as " + std::string(encoding));
    }
    return std::string(encoding == kUTF16LE ? kBomLE : kBomBE) + body;
  }
  if (encoding == kUTF8BOM) return std::string(kBomUTF8) + std::string(text);
  if (encoding.empty() || encoding == kUTF8) return std::string(text);
  std::string name(encoding);
  if (Converter probe = Strict(name.c_str()); !probe) return std::string(text);
  std::string out;
  if (!Convert("UTF-8", name.c_str(), text, out)) return Fail("editor: text cannot be encoded as " + name);
  return out;
}

const std::vector<TextEncoding>& PickableEncodings() {
  static const std::vector<TextEncoding> kAll = {
      TextEncoding(kUTF8),
      TextEncoding(kUTF8BOM),
      TextEncoding(kUTF16LE),
      TextEncoding(kUTF16BE),
      "WINDOWS-1252",
      "ISO-8859-1",
      "ISO-8859-15",
      "WINDOWS-1250",
      "ISO-8859-2",
      "WINDOWS-1251",
      "KOI8-R",
      "KOI8-U",
      "WINDOWS-1253",
      "WINDOWS-1254",
      "WINDOWS-1255",
      "WINDOWS-1256",
      "WINDOWS-1257",
      "WINDOWS-1258",
      "WINDOWS-874",
      "SHIFT_JIS",
      "EUC-JP",
      "GB18030",
      "BIG5",
      "EUC-KR",
      "WINDOWS-949",
  };
  return kAll;
}

Result<std::string> DecodeAs(std::string_view bytes, std::string_view encoding) {
  auto refused = [&] { return Fail("editor: bytes are not " + std::string(encoding)); };
  if (encoding == kUTF16LE || encoding == kUTF16BE) {
    std::string_view body = bytes;
    if (body.starts_with(encoding == kUTF16LE ? kBomLE : kBomBE)) body.remove_prefix(2);
    std::string text;
    if (body.size() % 2 != 0 || !Convert(IcuName(encoding), "UTF-8", body, text)) return refused();
    return text;
  }
  if (encoding == kUTF8 || encoding == kUTF8BOM) {
    std::string_view body = bytes;
    if (encoding == kUTF8BOM && body.starts_with(kBomUTF8)) body.remove_prefix(kBomUTF8.size());
    if (!base::IsValidUTF8(body)) return refused();
    return std::string(body);
  }
  const std::string name(encoding);
  std::string text;
  if (!Strict(name.c_str()) || !Convert(name.c_str(), "UTF-8", bytes, text)) return refused();
  return text;
}

bool IsBinary(std::string_view bytes) {
  TextEncoding bom = DetectBOM(bytes);
  if (bom == kUTF16LE || bom == kUTF16BE) {
    std::string_view body = bytes.substr(2);
    std::string ignored;
    if (body.size() % 2 == 0 && Convert(IcuName(bom), "UTF-8", body, ignored)) return false;
  }
  return bytes.substr(0, kBinaryWindow).find('\0') != std::string_view::npos;
}

}  // namespace kolu::editor
