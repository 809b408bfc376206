#pragma once
// How a file's bytes become the editor's UTF-8 text and back. A byte-order
// mark names UTF-8 or UTF-16; bytes that are not UTF-8 go to charset
// detection (its names mapped to the converter's), and a legacy charset is used
// only when its conversion gives the very same bytes back; otherwise the bytes
// are kept as they are ("UTF-8"), so an unedited save never changes a byte, and
// a file taken for a charset that failed that check opens read-only.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::editor {

using TextEncoding = std::string;

inline constexpr std::string_view kUTF8 = "UTF-8";
inline constexpr std::string_view kUTF8BOM = "UTF-8 BOM";
inline constexpr std::string_view kUTF16LE = "UTF-16 LE";
inline constexpr std::string_view kUTF16BE = "UTF-16 BE";

// "UTF-8 BOM", "UTF-16 LE", "UTF-16 BE" by the leading mark, else "UTF-8".
TextEncoding DetectBOM(std::string_view bytes);

struct DecodedText {
  std::string text;
  TextEncoding encoding;
  bool ok = false;
  // Not UTF-8, and the charset the bytes were taken for does not map them both ways: the file
  // is shown as its bytes and kept read-only (typing would write a third encoding into it).
  std::string uncertain;
};

// On ok false the caller takes the bytes as text unchanged with "UTF-8".
// UTF-16 with an unpaired surrogate does not decode (it could not be written back as it was).
DecodedText DecodeTextBytes(std::string_view bytes);

// The text in the encoding, with its mark. "UTF-8" (or an empty or unknown
// name) gives the bytes unchanged. A legacy charset that cannot hold a
// character of the text fails with "editor: text cannot be encoded as <name>".
Result<std::string> EncodeTextBytes(std::string_view text, std::string_view encoding);

// The encodings a user may pick for a file: the four the editor knows by their marks, then the
// legacy charsets by the converter's names.
const std::vector<TextEncoding>& PickableEncodings();

// The bytes read strictly in the named encoding (a leading mark of that encoding is dropped);
// "editor: bytes are not <name>" when any byte does not map.
Result<std::string> DecodeAs(std::string_view bytes, std::string_view encoding);

// A UTF-16 mark and strictly decodable UTF-16 after it, else a zero byte in the first 8,192 bytes.
bool IsBinary(std::string_view bytes);

}  // namespace kolu::editor
