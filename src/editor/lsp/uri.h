#pragma once
// Document URIs and positions: the language servers name documents by
// file:// URIs and count columns in UTF-16 units; the editor works with
// paths and byte offsets into UTF-8 text.

#include <string>
#include <string_view>
#include <vector>

#include "editor/lsp/protocol.h"

namespace kolu::editor::lsp {

// "file://" + the absolute path, each byte outside a URI path's own
// characters percent-encoded (a blank, "%", "#", "?", "\" and every
// non-ASCII byte), so URIToPath gives the path back byte for byte.
std::string PathToURI(std::string_view path);
// The path of a file URI, percent-decoded ("+" stays a plus; a malformed
// escape stays as it is). Text without "file://" is decoded all the same.
std::string URIToPath(std::string_view uri);

// Byte offset of (line, UTF-16 character) in text. A character past the end
// of its line gives the offset of its line feed; a line past the last gives
// the text's length; a character between the halves of a pair lands after it.
size_t UTF16Offset(std::string_view text, int line, int character);
// The position of a byte offset (clamped to the text).
Position OffsetToPosition(std::string_view text, size_t offset);

// The code editor's form of a diagnostic: byte offsets into the text and a
// level (0 error, 1 warning, 2 information, 3 hint).
struct EditorDiagnostic {
  size_t Start = 0;
  size_t End = 0;
  int Level = 0;
  std::string Message;
  std::string Source;
};
int EditorLevel(int severity);
std::vector<EditorDiagnostic> ToEditorDiagnostics(std::string_view text, const std::vector<Diagnostic>& diags);

}  // namespace kolu::editor::lsp
