#pragma once
// Drawing and input of the code-editor widget: one call per frame draws the editor into the
// current element of the view tree (text area with gutter and scrollbar, find and go-to-line
// bars, hover, completion and context-menu popups) and applies this frame's input to it.

#include <array>
#include <functional>
#include <string>

#include "ui/editor/code_editor.h"
#include "ui/kit/ui.h"

namespace kolu::ui::editor {

struct EditorColors {
  bool dark = true;
  kit::Color background = kit::Color::RGB(0x1b1d23);
  kit::Color text = kit::Color::RGB(0xd6d9e0);
  kit::Color gutter_text = kit::Color::RGB(0x5c6370);
  kit::Color gutter_text_active = kit::Color::RGB(0xc5cad3);
  kit::Color current_line = kit::Color::RGB(0xffffff, 10);
  kit::Color selection = kit::Color::RGB(0x3a5a8c, 150);
  kit::Color caret = kit::Color::RGB(0x7aa7ff);
  kit::Color find_match = kit::Color::RGB(0xe2b93d, 70);
  kit::Color bracket = kit::Color::RGB(0xffffff, 40);
  kit::Color error = kit::Color::RGB(0xf0565b);
  kit::Color warning = kit::Color::RGB(0xe5a73b);
  kit::Color info = kit::Color::RGB(0x4aa3ff);
  kit::Color hint = kit::Color::RGB(0x8b93a1);
  kit::Color ghost = kit::Color::RGB(0x6b7280);
  kit::Color scrollbar = kit::Color::RGB(0xffffff, 36);
  kit::Color scrollbar_hover = kit::Color::RGB(0xffffff, 64);
  kit::Color popup = kit::Color::RGB(0x252830);
  kit::Color popup_border = kit::Color::RGB(0x3a3f4b);
  kit::Color popup_selected = kit::Color::RGB(0x2f4a78);
  kit::Color added = kit::Color::RGB(0x3fb950);
  kit::Color modified = kit::Color::RGB(0x4a8ff0);
  kit::Color deleted = kit::Color::RGB(0xf0565b);
  kit::Color placeholder = kit::Color::RGB(0x6b7280);
  std::array<kit::Color, 21> tokens{};  // by syntax::Token
};
// The widget's colours for a dark or light window, syntax colours included.
EditorColors DefaultColors(bool dark);

struct ViewOptions {
  std::string key = "code-editor";
  EditorColors colors;
  float font_px = 13;
  bool take_focus = false;  // the editor takes the keys on this frame (a new tab)
  // The system clipboard; absent: copy and paste do nothing.
  std::function<std::string()> get_clipboard;
  std::function<void(const std::string&)> set_clipboard;
  // Ctrl+S and friends the widget does not know itself; true when taken.
  std::function<bool(kit::Key key, unsigned mods)> on_key;
};

void DrawCodeEditor(kit::Ui& ui, CodeEditor& editor, const ViewOptions& options);

// Pixel metrics of the text at a font size (tests and benchmarks).
struct Metrics {
  float cell = 8, line = 18, gutter = 48;
};
Metrics MeasureEditor(kit::Ui& ui, const CodeEditor& editor, float font_px);

}  // namespace kolu::ui::editor
