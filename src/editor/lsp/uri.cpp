#include "editor/lsp/uri.h"

#include <algorithm>

namespace kolu::editor::lsp {
namespace {

// Bytes left as they are by PathToURI; every other byte, '%' included, is escaped, which is why
// URIToPath can restore the path exactly.
bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '/':
    case ':':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// -1 marks a non-hex digit, which URIToPath treats as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length in bytes and UTF-16 units of the character at text[i]; an invalid
// sequence is one byte of one unit.
std::pair<size_t, int> CharAt(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  uint32_t cp = 0;
  if (b < 0x80) return {1, 1};
  if ((b & 0xE0) == 0xC0)
    len = 2, cp = b & 0x1F;
  else if ((b & 0xF0) == 0xE0)
    len = 3, cp = b & 0x0F;
  else if ((b & 0xF8) == 0xF0)
    len = 4, cp = b & 0x07;
  else
    return {1, 1};
  // A lead byte whose sequence runs past the end of the text counts as one invalid byte.
  if (i + len > text.size()) return {1, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return {1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return {1, 1};
  // Example: F0 9F 98 80 decodes to 0x1F600, above 0xFFFF, so it is 4 bytes and 2 units.
  return {len, cp > 0xFFFF ? 2 : 1};
}

}  // namespace

std::string PathToURI(std::string_view path) {
  std::string out = "file://";
  if (path.empty() || path.front() != '/') out += '/';
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      // High nibble then low nibble, e.g. a blank (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string URIToPath(std::string_view uri) {
  while (!uri.empty() && (uri.front() == ' ' || uri.front() == '\t' || uri.front() == '\n' || uri.front() == '\r'))
    uri.remove_prefix(1);
  while (!uri.empty() && (uri.back() == ' ' || uri.back() == '\t' || uri.back() == '\n' || uri.back() == '\r'))
    uri.remove_suffix(1);
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  // A malformed escape anywhere leaves the whole text undecoded.
  std::string out;
  out.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out += uri[i];
      continue;
    }
    // A '%' needs two characters after it: in "bad%2" the '%' is at size-2, so the trimmed text
    // without its scheme is returned undecoded.
    if (i + 2 >= uri.size()) return std::string(uri);
    const int hi = HexValue(uri[i + 1]);
    const int lo = HexValue(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::string(uri);
    // Example: "%E4" gives 14*16+4 = 228, the byte 0xE4.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

size_t UTF16Offset(std::string_view text, int line, int character) {
  // Negative lines and columns are treated as 0.
  line = std::max(line, 0);
  character = std::max(character, 0);
  size_t i = 0;
  for (int l = 0; l < line; ++l) {
    const size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) return text.size();
    i = nl + 1;
  }
  int units = 0;
  // The walk stops at a line feed, so a column past the line's end gives the offset of '\n', while
  // a carriage return counts as a character. A pair adds 2 units at once, so a column between its
  // halves lands after it.
  while (i < text.size() && text[i] != '\n' && units < character) {
    auto [len, u] = CharAt(text, i);
    i += len;
    units += u;
  }
  return i;
}

Position OffsetToPosition(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  Position p;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.Line;
      line_start = i + 1;
    }
  }
  for (size_t i = line_start; i < offset;) {
    auto [len, u] = CharAt(text, i);
    // A character cut by the offset counts for what lies before it.
    if (i + len > offset) len = offset - i;
    i += len;
    p.Character += u;
  }
  return p;
}

// Protocol severities 2, 3 and 4 become levels 1, 2 and 3; 1 and any other value become 0, an
// error.
int EditorLevel(int severity) {
  switch (severity) {
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    default:
      return 0;
  }
}

std::vector<EditorDiagnostic> ToEditorDiagnostics(std::string_view text, const std::vector<Diagnostic>& diags) {
  std::vector<EditorDiagnostic> out;
  out.reserve(diags.size());
  for (const auto& d : diags) {
    EditorDiagnostic e;
    e.Start = UTF16Offset(text, d.StartLine, d.StartChar);
    // The end is held at the start, so a reversed range becomes empty rather than negative.
    e.End = std::max(e.Start, UTF16Offset(text, d.EndLine, d.EndChar));
    e.Level = EditorLevel(d.Severity);
    e.Message = d.Message;
    e.Source = d.Source;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kolu::editor::lsp
