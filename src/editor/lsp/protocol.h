#pragma once
// The language-server protocol records this program reads and writes. All
// positions are 0-based and count characters in UTF-16 code units, as the
// protocol does; the editor's own offsets are bytes of UTF-8 text (uri.h
// converts between the two).

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kolu::editor::lsp {

struct Position {
  int Line = 0;
  int Character = 0;
  bool operator==(const Position&) const = default;
};

struct LSPRange {
  Position Start{};
  Position End{};
  bool operator==(const LSPRange&) const = default;
};

struct Location {
  std::string URI{};
  LSPRange Range{};
};

struct TextEdit {
  LSPRange Range{};
  std::string NewText{};
};

// One published diagnostic (Severity: 1 error, 2 warning, 3 information,
// 4 hint, 0 when the server sent none).
struct Diagnostic {
  std::string URI{};
  std::string Message{};
  int Severity = 0;
  std::string Source{};
  int StartLine = 0;
  int StartChar = 0;
  int EndLine = 0;
  int EndChar = 0;
};

struct CompletionEntry {
  std::string Label{};
  std::string Detail{};
  std::string InsertText{};
};

struct ResourceOpOptions {
  bool Overwrite = false;
  bool IgnoreIfExists = false;
  bool Recursive = false;
  bool IgnoreIfNotExists = false;
};

// One entry of "documentChanges": a text-document edit (Kind empty) or a
// "create", "rename" or "delete" of a file.
struct TextDocumentEdit {
  std::string Kind{};
  std::string URI{};
  std::string OldURI{};
  std::string NewURI{};
  std::optional<ResourceOpOptions> Options{};
  std::string TextDocumentURI{};
  std::vector<TextEdit> Edits{};
};

struct WorkspaceEdit {
  std::map<std::string, std::vector<TextEdit>> Changes{};
  std::vector<TextDocumentEdit> DocumentChanges{};
  bool Empty() const { return Changes.empty() && DocumentChanges.empty(); }
};

struct CodeActionItem {
  std::string Title{};
  std::string Kind{};
  WorkspaceEdit Edit{};
  bool IsPreferred = false;
  // The server's action as it sent it (JSON).
  std::string Raw{};
};

// A document symbol or workspace symbol flattened to one row (Line 0-based).
struct SymbolInfo {
  std::string Name{};
  std::string Kind{};
  std::string Container{};
  std::string URI{};
  LSPRange Range{};
};

}  // namespace kolu::editor::lsp
