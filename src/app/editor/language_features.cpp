/*
 * Turns a server's published diagnostics into Problems-list rows and finds the identifier at a
 * position. ProblemItemsOf names severities through ProblemSeverity and uses ValidDiagnosticPath
 * to choose each row's path; WordAt scans raw bytes around the byte offset of a UTF-16 position.
 */
#include "app/editor/language_features.h"

#include <algorithm>

#include "base/text.h"
#include "editor/lsp/uri.h"

namespace kolu::app {
namespace {

// ASCII only: every byte of a multibyte UTF-8 character is 0x80 or above, so it ends a word.
bool WordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::string ProblemSeverity(int severity) {
  switch (severity) {
    case 1:
      return "error";
    case 2:
      return "warning";
    case 4:
      return "hint";
    default:
      return "info";
  }
}

std::string WordAt(std::string_view text, int line, int character) {
  if (line < 0 || character < 0 || text.empty()) return {};
  // A position past the end clamps to the text's size, so the scan starts from the last byte.
  size_t at = std::min(editor::lsp::UTF16Offset(text, line, character), text.size());
  size_t start = at;
  while (start > 0 && text[start - 1] != '\n' && WordByte(text[start - 1])) --start;
  size_t end = at;
  while (end < text.size() && text[end] != '\n' && WordByte(text[end])) ++end;
  return std::string(text.substr(start, end - start));
}

bool ValidDiagnosticPath(std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  if (t.empty()) return false;
  return std::none_of(t.begin(), t.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

std::vector<explorer::DiagnosticItem> ProblemItemsOf(const std::string& reported_path,
                                                     const std::vector<editor::lsp::Diagnostic>& diags) {
  std::vector<explorer::DiagnosticItem> out;
  const std::string reported(base::TrimSpace(reported_path));
  for (const auto& d : diags) {
    std::string path = reported;
    if (!d.URI.empty()) {
      std::string from_uri = editor::lsp::URIToPath(d.URI);
      if (ValidDiagnosticPath(from_uri)) path = from_uri;
    }
    if (!ValidDiagnosticPath(path)) continue;
    out.push_back({.Path = path,
                   .Line = std::max(d.StartLine + 1, 1),
                   .Column = std::max(d.StartChar + 1, 1),
                   .Severity = ProblemSeverity(d.Severity),
                   .Message = d.Message,
                   .Source = d.Source});
  }
  return out;
}

}  // namespace kolu::app
