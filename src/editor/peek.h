#pragma once
// Peek preview: a read-only excerpt of another place in the code shown inside the editor, with
// stepping through several targets; and two small services of the editor's header line, the
// breadcrumb segments of a path and the declaration enclosing a line.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolu::ui::editor {
class CodeEditor;
}

namespace kolu::editor {

struct PeekLocation {
  std::string Path;
  int Line = 0, Col = 0;  // 0-based; the column as the server gave it (UTF-16 units)
  std::string Text;       // the excerpt around the line
  int FirstLine = 0;      // 0-based line of the excerpt's first line in the file
};

struct PeekPreview {
  std::string Path;
  std::string Text;
  int FirstLine = 0;
  int FocusLine = 0, FocusCol = 0;
  bool Open = false;
  std::vector<PeekLocation> Locations;
  int Index = 0;
  std::function<void(const std::string& path, int line, int col)> OnOpen;
  // The widget state showing Text; dropped whenever another target is shown.
  std::shared_ptr<ui::editor::CodeEditor> state;

  void SetLocations(std::vector<PeekLocation> locations);
  int Count() const;
  void Next();
  void Prev();
  std::pair<PeekLocation, bool> Current() const;
  void Show(const PeekLocation& target);
};

PeekPreview BuildPeekPreview(std::string_view path, std::string_view text, int line);
// Up to 8 lines before and 16 after the line (at most 8,000 bytes, cut on a character).
std::pair<std::string, int> PeekWindow(std::string_view text, int line);
// The nearest declaration at or above the line ("func", "class", "def"...), or empty.
std::string SymbolAt(std::string_view text, int line);
std::vector<std::string> BreadcrumbSegments(std::string_view path, std::string_view root);

}  // namespace kolu::editor
