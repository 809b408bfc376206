#pragma once
// The code-editor widget's hook records: what language servers, debuggers and the views around
// the widget hand it (diagnostics, completions, gutter marks, menu items) and what it asks of
// them (hover, completion, definition, gutter clicks). Plain records, no drawing: the document
// layer holds them too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/kit/types.h"

namespace kolu::ui::editor {

// --- hook records ---

// A diagnostic over bytes [start, end) of the buffer. Severity: 0 error, 1 warning,
// 2 information, 3 hint.
struct Diagnostic {
  size_t start = 0, end = 0;
  int severity = 0;
  std::string message;
  std::string source;
};

// The pointer rested on a position: a hover for it is wanted.
struct HoverRequest {
  size_t offset = 0;
  uint64_t version = 0;  // the buffer's snapshot version the offset is of
};

// Completions are wanted at the caret (typing, or Ctrl+Space when explicit).
struct CompletionRequest {
  size_t offset = 0;
  std::string prefix;  // the identifier typed before the caret
  uint64_t version = 0;
  bool explicit_request = false;
};

struct CompletionItem {
  std::string label;
  std::string detail;
  int kind = 0;  // the language server's item kind
  std::string insert_text;  // empty: the label
  bool snippet = false;     // insert_text holds $1/${1:x} placeholders (inserted without them)
  std::string documentation;
  std::string filter_text;  // empty: the label
};

// A coloured mark in the gutter of a 0-based line (breakpoints, bookmarks).
struct GutterMark {
  int line = 0;
  kit::Color color;
};

struct ContextMenuItem {
  std::string key;
  std::string label;
  std::string shortcut;
  bool disabled = false;
  bool separator_before = false;
  std::function<void()> action;
};

struct Callbacks {
  std::function<void(int line)> on_gutter_click;         // 0-based line
  std::function<void(size_t offset)> on_definition;      // Ctrl+click, F12
  std::function<void(const HoverRequest&)> on_hover;     // the pointer rests on text
  std::function<void(const CompletionRequest&)> on_complete;
  // Every input event the widget takes, before it handles it (never consumed by the hook).
  std::function<void(const kit::InputEvent&)> on_raw_input;
  // Builds the context menu: the widget's own items (cut, copy, paste) come first.
  std::function<void(std::vector<ContextMenuItem>&)> context_menu;
  std::function<void()> on_changed;  // the text changed by the user
};

}  // namespace kolu::ui::editor
