/*
 * Draws a code editor with the toolkit and an ImGui draw list, and turns its input into calls on
 * the editor. DrawCodeEditor runs once per frame. It syncs the editor with its buffer, lays out
 * the visible rows from the previous frame's size of the text area, and handles mouse, wheel, key,
 * text and IME events, with keys going through HandleKey. It then keeps the caret on screen and
 * paints text, selections, diagnostics, gutter and scrollbar in a deferred callback, before the
 * popups and the context menu. State that must outlive a frame sits in Memory, kept on the editor;
 * columns count tab stops and grapheme clusters by their cells.
 */
#include "ui/editor/code_editor_view.h"

#include <imgui.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "editor/syntax/syntax.h"
#include "i18n/i18n.h"
#include "ui/editor/code_editor_graphemes.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::editor {
namespace {

using kit::Color;
using kit::InputEvent;
using kit::Key;
using kit::Rect;
using kit::Vec2;
using Tok = kolu::editor::syntax::Token;

// The scrollbar strip on the right of the text area, and the gap between the gutter and column 0.
constexpr float kScrollbarWidth = 12;
constexpr float kTextPadLeft = 10;
// How long the pointer must rest on text before a hover is asked for.
constexpr auto kHoverDelay = std::chrono::milliseconds(500);

// One screen row. A line longer than the wrap width gives several rows with the same line. start
// and end are byte offsets into the whole text. The first row's y is negative when scroll_line has
// a fraction.
struct Row {
  int line = 0;
  size_t start = 0, end = 0;  // bytes of the line shown on this row
  float y = 0;                // top, in the text area
  bool first = true;          // the line's first row (soft wrap)
};

// View state that an editor keeps between frames, since the view is a function called each frame.
// drag_clicks is the press count that began a drag (1 caret, 2 word, 3 line), and drag_origin is
// the selection that press made. hover_asked stops a second hover request until the pointer moves.
// menu is filled once per opening. rows is the last layout, which point mapping and the popups
// read.
struct Memory {
  bool dragging = false;
  int drag_clicks = 1;
  Selection drag_origin;
  bool scrollbar_drag = false;
  float scrollbar_grab = 0;
  Vec2 hover_pos{-1, -1};
  kit::Clock::time_point hover_since{};
  bool hover_asked = false;
  Vec2 menu_pos;
  std::vector<ContextMenuItem> menu;
  kit::FocusHandle find_focus, replace_focus, goto_focus;
  std::vector<Row> rows;
  bool focus_next = false;
  // A chord was used as a command: the text the same key press makes (Ctrl+. gives ".",
  // Shift+Alt+F gives "F") is not typed.
  bool drop_text = false;
};

// The memory is made on first use and lives in the editor's view_memory, so it goes away with the
// editor. The cast assumes that what is stored there was made here.
Memory& MemoryOf(CodeEditor& ed) {
  if (!ed.view_memory) ed.view_memory = std::make_shared<Memory>();
  return *static_cast<Memory*>(ed.view_memory.get());
}

// Display columns from the line's start to `offset`; a grapheme cluster is one unit.
int ColumnOf(std::string_view line, size_t upto, int tab) {
  int col = 0;
  size_t i = 0;
  while (i < upto && i < line.size()) {
    if (line[i] == '\t') {
      col += tab - col % tab;
      ++i;
      continue;
    }
    const size_t end = ClusterEnd(line, i);
    col += ClusterCells(line.substr(i, end - i));
    i = end;
  }
  return col;
}

// The byte offset (within the line) nearest to a display column, at a cluster's start.
size_t OffsetAtColumn(std::string_view line, float column, int tab) {
  int col = 0;
  size_t i = 0;
  while (i < line.size()) {
    size_t end = i + 1;
    int w = 1;
    if (line[i] == '\t') {
      w = tab - col % tab;
    } else {
      end = ClusterEnd(line, i);
      w = ClusterCells(line.substr(i, end - i));
    }
    if (column < static_cast<float>(col) + static_cast<float>(w) / 2) return i;
    col += w;
    i = end;
  }
  return line.size();
}

// Leaves room for the digits of the last line number, at least three, plus 30 pixels for marks and
// diff bars. 12345 lines give 5 cells + 30.
float GutterWidth(int lines, float cell) {
  int digits = 1;
  for (int n = std::max(lines, 1); n >= 10; n /= 10) ++digits;
  digits = std::max(digits, 3);
  return static_cast<float>(digits) * cell + 30;
}

// The rows on screen: lines from the first visible one, split at `wrap_cols` when wrapping.
std::vector<Row> LayoutRows(const CodeEditor& ed, float height, float line_h, int wrap_cols) {
  std::vector<Row> rows;
  const int first = std::clamp(static_cast<int>(std::floor(ed.scroll_line)), 0, std::max(0, ed.LineCount() - 1));
  float y = -(ed.scroll_line - static_cast<float>(first)) * line_h;
  for (int line = first; line < ed.LineCount() && y < height; ++line) {
    const size_t a = ed.LineStart(line), b = ed.LineEnd(line);
    // With no wrapping, or few enough bytes, the whole line is one row.
    if (wrap_cols <= 0 || b - a <= static_cast<size_t>(wrap_cols)) {
      rows.push_back({line, a, b, y, true});
      y += line_h;
      continue;
    }
    const std::string_view text = ed.LineText(line);
    size_t seg = 0;
    bool first_row = true;
    while (y < height) {
      // OffsetAtColumn counts from the segment's first byte, so the cut is the cluster boundary
      // nearest wrap_cols columns into the segment.
      const size_t cut = seg + OffsetAtColumn(text.substr(seg), static_cast<float>(wrap_cols), ed.tab_size);
      // If nothing fits, the row still takes one byte, so the loop always moves on.
      size_t end = cut <= seg ? std::min(text.size(), seg + 1) : cut;
      // Break after a blank when one is near.
      if (end < text.size()) {
        const size_t blank = text.rfind(' ', end);
        // A space at most 20 bytes back moves the cut to just after it, so words are not split and
        // the row ends with the space.
        if (blank != std::string_view::npos && blank > seg && end - blank < 20) end = blank + 1;
      }
      rows.push_back({line, a + seg, a + end, y, first_row});
      y += line_h;
      first_row = false;
      if (end >= text.size()) break;
      seg = end;
    }
  }
  return rows;
}

// The offset under a point of the text area (relative to its top-left).
size_t OffsetAt(const CodeEditor& ed, const std::vector<Row>& rows, Vec2 p, float cell, float line_h, float text_x) {
  if (rows.empty()) return 0;
  const Row* row = &rows.front();
  if (p.y < rows.front().y) {
    const int line = std::max(0, rows.front().line - static_cast<int>(std::ceil((rows.front().y - p.y) / line_h)));
    if (line < rows.front().line) row = nullptr;
    if (row == nullptr) {
      const std::string_view t = ed.LineText(line);
      return ed.LineStart(line) + OffsetAtColumn(t, (p.x - text_x + ed.scroll_x) / cell, ed.tab_size);
    }
  }
  for (const Row& r : rows) {
    if (p.y >= r.y) row = &r;
  }
  // A point below everything drawn, when the last row reaches the end of the text, gives the end
  // itself.
  if (p.y >= rows.back().y + line_h && rows.back().end >= ed.Text().size()) return ed.Text().size();
  const size_t line_start = ed.LineStart(row->line);
  const std::string_view seg = std::string_view(ed.Text()).substr(row->start, row->end - row->start);
  const int seg_col = ColumnOf(ed.LineText(row->line), row->start - line_start, ed.tab_size);
  // Horizontal scroll applies only without wrapping.
  const float col = (p.x - text_x + (ed.soft_wrap ? 0 : ed.scroll_x)) / cell;
  // Columns of the segment count from the line's start (tabs line up).
  std::string_view line = ed.LineText(row->line);
  size_t off = OffsetAtColumn(line, col + static_cast<float>(seg_col), ed.tab_size);
  off = std::clamp(off, row->start - line_start, row->end - line_start);
  (void)seg;
  return line_start + off;
}

// Severity 0 is an error, 1 a warning and 2 info. Any other value, negatives included, is a hint.
Color DiagnosticColor(const EditorColors& c, int severity) {
  switch (severity) {
    case 0:
      return c.error;
    case 1:
      return c.warning;
    case 2:
      return c.info;
    default:
      return c.hint;
  }
}

// Draws a zigzag of 2.5-pixel steps, with every other point 2 pixels up. The 0.1 lets the last
// step reach x1 despite float rounding in the sums.
void Squiggle(ImDrawList* dl, float x0, float x1, float y, Color c) {
  const float step = 2.5f;
  ImVec2 prev(x0, y);
  bool up = true;
  for (float x = x0 + step; x <= x1 + 0.1f; x += step) {
    ImVec2 pt(x, up ? y - 2 : y);
    dl->AddLine(prev, pt, c.ToImU32(), 1.0f);
    prev = pt;
    up = !up;
  }
}

}  // namespace

// Token colours are set for both themes. The dark theme returns right after them, so its
// background, text and other fields keep EditorColors' own values; the light theme sets those
// here. The diff colours the gutter uses (added, modified, deleted) are set in neither.
EditorColors DefaultColors(bool dark) {
  EditorColors c;
  c.dark = dark;
  auto set = [&](Tok t, uint32_t rgb) { c.tokens[static_cast<size_t>(t)] = Color::RGB(rgb); };
  if (dark) {
    set(Tok::kKeyword, 0xc792ea);
    set(Tok::kString, 0xa5d17f);
    set(Tok::kEscape, 0x70c8d8);
    set(Tok::kComment, 0x6f7888);
    set(Tok::kNumber, 0xf2a36b);
    set(Tok::kConstant, 0xf2a36b);
    set(Tok::kFunction, 0x74b4f5);
    set(Tok::kType, 0xf0cb72);
    set(Tok::kBuiltin, 0xf07b87);
    set(Tok::kProperty, 0x8fd0e8);
    set(Tok::kParameter, 0xe3b98d);
    set(Tok::kOperator, 0x89ddff);
    set(Tok::kPunctuation, 0xa3acbb);
    set(Tok::kTag, 0xf07b87);
    set(Tok::kAttribute, 0xf2a36b);
    set(Tok::kLabel, 0xf0cb72);
    set(Tok::kNamespace, 0xf0cb72);
    set(Tok::kHeading, 0x74b4f5);
    set(Tok::kLink, 0x70c8d8);
    set(Tok::kEmphasis, 0xc792ea);
    return c;
  }
  c.background = Color::RGB(0xffffff);
  c.text = Color::RGB(0x24292f);
  c.gutter_text = Color::RGB(0x9aa1ab);
  c.gutter_text_active = Color::RGB(0x24292f);
  c.current_line = Color::RGB(0x000000, 9);
  c.selection = Color::RGB(0x8cb4ff, 110);
  c.caret = Color::RGB(0x2563eb);
  c.find_match = Color::RGB(0xf5c542, 110);
  c.bracket = Color::RGB(0x000000, 28);
  c.error = Color::RGB(0xd1242f);
  c.warning = Color::RGB(0xbf8700);
  c.info = Color::RGB(0x0969da);
  c.hint = Color::RGB(0x8c959f);
  c.ghost = Color::RGB(0x9aa1ab);
  c.scrollbar = Color::RGB(0x000000, 40);
  c.scrollbar_hover = Color::RGB(0x000000, 70);
  c.popup = Color::RGB(0xf6f8fa);
  c.popup_border = Color::RGB(0xd0d7de);
  c.popup_selected = Color::RGB(0xdbe9ff);
  c.placeholder = Color::RGB(0x9aa1ab);
  set(Tok::kKeyword, 0x8e24aa);
  set(Tok::kString, 0x2e7d32);
  set(Tok::kEscape, 0x0e7490);
  set(Tok::kComment, 0x8a8f98);
  set(Tok::kNumber, 0xb45309);
  set(Tok::kConstant, 0xb45309);
  set(Tok::kFunction, 0x1d4ed8);
  set(Tok::kType, 0x9a6700);
  set(Tok::kBuiltin, 0xb91c1c);
  set(Tok::kProperty, 0x0b6e99);
  set(Tok::kParameter, 0x8a4b08);
  set(Tok::kOperator, 0x0e7490);
  set(Tok::kPunctuation, 0x57606a);
  set(Tok::kTag, 0xb91c1c);
  set(Tok::kAttribute, 0xb45309);
  set(Tok::kLabel, 0x9a6700);
  set(Tok::kNamespace, 0x9a6700);
  set(Tok::kHeading, 0x1d4ed8);
  set(Tok::kLink, 0x0e7490);
  set(Tok::kEmphasis, 0x8e24aa);
  return c;
}

// The cell is the advance of "M", at least 1 pixel. The line is 1.22 times the larger of the
// font's line height and its pixel size, rounded: at 13 px with a line height of 15, 15 × 1.22 =
// 18.3 gives 18.
Metrics MeasureEditor(kit::Ui& ui, const CodeEditor& editor, float font_px) {
  kit::FontRef f = ui.Fonts().Get(true, kit::Weight::kRegular, font_px);
  Metrics m;
  m.cell = std::max(1.0f, ui.Fonts().Advance(f, U'M'));
  m.line = std::round(std::max(ui.Fonts().LineHeight(f), font_px) * 1.22f);
  m.gutter = GutterWidth(editor.LineCount(), m.cell);
  return m;
}

namespace {

// Keys of a focused editor; true when the key was used.
bool HandleKey(CodeEditor& ed, const ViewOptions& o, Key key, unsigned mods) {
  const bool shift = (mods & kit::kShift) != 0;
  const bool ctrl = (mods & kit::kCtrl) != 0;
  const bool alt = (mods & kit::kAlt) != 0;
  using M = CodeEditor::Move;
  auto& comp = ed.CompletionPopup();
  if (comp) {
    const int n = static_cast<int>(comp->items.size());
    if (key == Key::kDown && mods == 0) {
      // Up and Down wrap round: with 3 items, Down from 2 goes to 0 and Up from 0 goes to (0 + 3 −
      // 1) % 3 = 2. navigated records that the user chose an item, which Enter needs.
      comp->selected = (comp->selected + 1) % n;
      comp->navigated = true;
      return true;
    }
    if (key == Key::kUp && mods == 0) {
      comp->selected = (comp->selected + n - 1) % n;
      comp->navigated = true;
      return true;
    }
    if (key == Key::kTab && mods == 0) return ed.AcceptCompletion();
    // Enter takes an item only after the user chose one; else it is a new line, and the list goes.
    if (key == Key::kEnter && mods == 0) {
      if (comp->navigated) return ed.AcceptCompletion();
      // The list closes and the key falls through, so the switch below still makes the new line.
      ed.HideCompletions();
    }
    // With a list open, Escape only closes it; the other uses of Escape wait for the next press.
    if (key == Key::kEscape) {
      ed.HideCompletions();
      return true;
    }
  }
  // The view's own bindings come first: Ctrl and Alt chords, function keys, and Escape (which
  // closes the view's strips before the widget's own uses of it).
  if (o.on_key && (ctrl || alt || key == Key::kEscape || (key >= Key::kF1 && key <= Key::kF12)) && o.on_key(key, mods))
    return true;
  switch (key) {
    case Key::kLeft:
      ed.MoveCarets(ctrl ? M::kWordLeft : M::kLeft, shift);
      return true;
    case Key::kRight:
      ed.MoveCarets(ctrl ? M::kWordRight : M::kRight, shift);
      return true;
    case Key::kUp:
      // Ctrl+Up and Ctrl+Down move the view by one line without moving the caret.
      if (ctrl) {
        ed.scroll_line = std::max(0.0f, ed.scroll_line - 1);
        return true;
      }
      // Alt+Shift adds a caret one line up or down, at the caret's column.
      if (alt && shift) {
        ed.AddCaret(ed.OffsetOf(ed.CaretLine() - 1, ed.CaretColumn()));
        return true;
      }
      ed.MoveCarets(M::kUp, shift);
      return true;
    case Key::kDown:
      if (ctrl) {
        ed.scroll_line += 1;
        return true;
      }
      if (alt && shift) {
        ed.AddCaret(ed.OffsetOf(ed.CaretLine() + 1, ed.CaretColumn()));
        return true;
      }
      ed.MoveCarets(M::kDown, shift);
      return true;
    case Key::kHome:
      ed.MoveCarets(ctrl ? M::kDocStart : M::kHome, shift);
      return true;
    case Key::kEnd:
      ed.MoveCarets(ctrl ? M::kDocEnd : M::kEnd, shift);
      return true;
    case Key::kPageUp:
      ed.MoveCarets(M::kPageUp, shift);
      return true;
    case Key::kPageDown:
      ed.MoveCarets(M::kPageDown, shift);
      return true;
    case Key::kBackspace:
      ed.Backspace(ctrl);
      return true;
    case Key::kDelete:
      if (shift && !ctrl) {
        ed.DeleteLine();
        return true;
      }
      ed.DeleteForward(ctrl);
      return true;
    case Key::kEnter:
      // Ctrl+Enter and Alt+Enter are left to others.
      if (ctrl || alt) return false;
      ed.NewLine();
      return true;
    case Key::kTab:
      if (ctrl) return false;
      // Tab takes a shown inline suggestion first. Only when there is none, or it is not taken,
      // does Tab indent.
      if (!shift && ed.InlineSuggestion() && ed.AcceptSuggestion()) return true;
      if (shift) {
        ed.Outdent();
      } else {
        ed.Indent();
      }
      return true;
    case Key::kEscape:
      // Each Escape clears one thing, in this order: the inline suggestion, the hover card, the
      // find and go-to bars, then extra carets. With none of them, the key is not used.
      if (ed.InlineSuggestion()) {
        ed.SetSuggestion(0, {});
        return true;
      }
      if (ed.HoverPopup()) {
        ed.HideHover();
        return true;
      }
      if (ed.find.open || ed.goto_line.open) {
        ed.find.open = false;
        ed.goto_line.open = false;
        return true;
      }
      if (ed.Selections().size() > 1) {
        ed.CollapseToPrimary();
        return true;
      }
      return false;
    case Key::kF12:
      // F12 counts as used even without a handler, so it never reaches anything else.
      if (ed.callbacks.on_definition) ed.callbacks.on_definition(ed.Primary().head);
      return true;
    case Key::kF3:
      // Shift+F3 searches backwards.
      ed.FindNext(shift);
      return true;
    default:
      break;
  }
  if (ctrl && !alt) {
    switch (key) {
      case Key::kA:
        ed.SelectAll();
        return true;
      case Key::kZ:
        // Both Ctrl+Shift+Z and Ctrl+Y redo.
        if (shift) {
          ed.Redo();
        } else {
          ed.Undo();
        }
        return true;
      case Key::kY:
        ed.Redo();
        return true;
      case Key::kC:
      case Key::kX: {
        std::string t = ed.SelectedText();
        bool whole_line = false;
        if (t.empty()) {
          // Nothing selected: the caret's line.
          const int l = ed.CaretLine();
          const size_t a = ed.LineStart(l);
          // Takes the line with its break, or up to the end of the text on the last line.
          const size_t b = l + 1 < ed.LineCount() ? ed.LineStart(l + 1) : ed.Text().size();
          t = ed.Text().substr(a, b - a);
          whole_line = true;
        }
        // An empty last line gives empty text, and the clipboard is then left as it was.
        if (o.set_clipboard && !t.empty()) o.set_clipboard(t);
        if (key == Key::kX) {
          if (whole_line) {
            ed.DeleteLine();
          } else {
            ed.InsertText("");
            ed.Backspace();
          }
        }
        return true;
      }
      case Key::kV:
        if (o.get_clipboard) ed.Paste(o.get_clipboard());
        return true;
      case Key::kD:
        ed.SelectNextOccurrence();
        return true;
      case Key::kF:
        ed.RunCommand(Command::kFind);
        return true;
      case Key::kH:
        ed.RunCommand(Command::kFindReplace);
        return true;
      case Key::kG:
        ed.RunCommand(Command::kGoToLine);
        return true;
      case Key::kSpace:
        // Without an on_complete handler, Ctrl+Space is still used and does nothing.
        if (ed.callbacks.on_complete) {
          // The prefix is the run of ASCII letters, digits and underscores before the caret: at
          // "foo.ba|" it is "ba".
          const size_t h = ed.Primary().head;
          size_t a = h;
          const std::string& t = ed.Text();
          while (a > 0 && (std::isalnum(static_cast<unsigned char>(t[a - 1])) || t[a - 1] == '_')) --a;
          ed.callbacks.on_complete(CompletionRequest{h, t.substr(a, h - a), ed.Version(), true});
        }
        return true;
      case Key::kRightBracket:
        ed.Indent();
        return true;
      case Key::kLeftBracket:
        ed.Outdent();
        return true;
      case Key::kSlash: {
        // Toggle a line comment with the language's marker.
        const std::string lang = base::ToLowerASCII(ed.Language());
        // Language names holding "py", "sh", "yaml" or "toml", or ending in ".yml", get hash
        // comments; all others get "//".
        const bool hash = lang.find("py") != std::string::npos || lang.find("sh") != std::string::npos ||
                          lang.find("yaml") != std::string::npos || lang.find("toml") != std::string::npos ||
                          lang.ends_with(".yml");
        const std::string marker = hash ? "# " : "// ";
        const int line = ed.CaretLine();
        const std::string_view t = ed.LineText(line);
        // The marker goes before the first non-blank character, on the caret's line only.
        size_t ws = 0;
        while (ws < t.size() && (t[ws] == ' ' || t[ws] == '\t')) ++ws;
        const size_t at = ed.LineStart(line) + ws;
        const std::string bare = marker.substr(0, marker.size() - 1);
        // A marker with its space is removed first, then one without a space, so "  //x" becomes "
        // x". A line with neither gets the marker with its space.
        if (t.substr(ws).starts_with(marker)) {
          ed.Replace(at, at + marker.size(), "");
        } else if (t.substr(ws).starts_with(bare)) {
          ed.Replace(at, at + bare.size(), "");
        } else {
          ed.Replace(at, at, marker);
        }
        return true;
      }
      default:
        break;
    }
  }
  return false;
}

// The bar is a column with a row for the query and, once expanded, a row for the replacement.
// matches is read once at the top, before this frame's input changes the query.
void DrawFindBar(kit::Ui& ui, CodeEditor& ed, Memory& mem, const ViewOptions& o) {
  const EditorColors& c = o.colors;
  const auto matches = ed.FindMatches();
  kit::TextStyle small;
  small.size = 12;
  small.color = c.text;
  // A small toggle button; active ones get the selected-item background. The result is whether it
  // was clicked this frame.
  auto button = [&](const std::string& k, const std::string& label, bool active) {
    kit::ButtonOptions b;
    b.key = o.key + "-find-" + k;
    b.label = label;
    b.tooltip = label;
    b.style = kit::Style{}.H(22).Pad(0, 6).Radius(4).NoShrink().Bg(active ? c.popup_selected : Color{});
    b.text.size = 12;
    b.text.color = c.text;
    return kit::Button(ui, b).clicked;
  };
  const kit::Style field =
      kit::Style{}.Grow().MinW(80).MaxW(320).H(24).Pad(2, 6).Radius(4).Bg(c.background).Border(1, c.popup_border);
  ui.Box(kit::Style{}
             .Key(o.key + "-find")
             .Column()
             .FullWidth()
             .Pad(4, 8)
             .Gap(4)
             .Bg(c.popup)
             .Border(1, c.popup_border)
             .NoShrink(),
         [&] {
           ui.Box(kit::Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
             kit::InputOptions in;
             in.key = o.key + "-find-input";
             in.placeholder = i18n::T("codeEditor.find");
             in.label = in.placeholder;
             in.focus = &mem.find_focus;
             in.style = field;
             in.text.size = 12;
             in.text.color = c.text;
             // Enter finds the next match and Shift+Enter the previous one. Escape closes the bar,
             // and focus_next hands the keys back to the text on the next frame.
             in.on_key = [&](kit::InputKeyEvent& ev) {
               if (ev.key == Key::kEnter) {
                 ed.FindNext((ev.mods & kit::kShift) != 0);
                 return true;
               }
               if (ev.key == Key::kEscape) {
                 ed.find.open = false;
                 mem.focus_next = true;
                 return true;
               }
               return false;
             };
             // Opening the bar asks for focus once, and the request is cleared after use.
             if (ed.find.focus_request) {
               mem.find_focus.Focus(true);
               ed.find.focus_request = false;
             }
             kit::InputResult r = ui.TextInput(in, &ed.find.query);
             // Only an edit of the query jumps; an empty query leaves the selection alone.
             if (r.changed && !ed.find.query.empty()) {
               // Incremental: the first match from the caret's line on.
               const size_t from = ed.LineStart(ed.CaretLine());
               for (const auto& m : matches) {
                 if (m.first >= from) {
                   ed.SetSelections({Selection{m.first, m.second}});
                   ed.ScrollToLine(ed.LineOf(m.first));
                   break;
                 }
               }
             }
             // An empty query shows no count. Otherwise the label is the translated "no results",
             // or the number of matches.
             const std::string count = ed.find.query.empty() ? std::string()
                                       : matches.empty()
                                           ? i18n::T("codeEditor.noResults")
                                           : i18n::Tf("codeEditor.found", static_cast<int>(matches.size()));
             ui.Text(count, small, kit::Style{}.MinW(64).NoShrink().Role("find-count", count));
             if (button("case", "Aa", ed.find.case_sensitive)) ed.find.case_sensitive = !ed.find.case_sensitive;
             if (button("word", "ab", ed.find.whole_word)) ed.find.whole_word = !ed.find.whole_word;
             if (button("prev", "\xE2\x86\x91", false)) ed.FindNext(true);
             if (button("next", "\xE2\x86\x93", false)) ed.FindNext(false);
             // The expand button shows only while the replace row is closed, and nothing here
             // closes it again.
             if (!ed.find.replace_open && button("expand", "\xE2\x87\x84", false)) ed.find.replace_open = true;
             ui.Spacer();
             if (button("close", "\xC3\x97", false)) {
               ed.find.open = false;
               mem.focus_next = true;
             }
           });
           if (ed.find.replace_open) {
             ui.Box(kit::Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
               kit::InputOptions rin;
               rin.key = o.key + "-replace-input";
               rin.placeholder = i18n::T("codeEditor.replace");
               rin.label = rin.placeholder;
               rin.focus = &mem.replace_focus;
               rin.style = field;
               rin.text.size = 12;
               rin.text.color = c.text;
               rin.on_key = [&](kit::InputKeyEvent& ev) {
                 if (ev.key == Key::kEnter) {
                   // Ctrl+Enter replaces every match, and plain Enter the current one.
                   if ((ev.mods & kit::kCtrl) != 0) {
                     ed.ReplaceAll();
                   } else {
                     ed.ReplaceOne();
                   }
                   return true;
                 }
                 if (ev.key == Key::kEscape) {
                   ed.find.open = false;
                   mem.focus_next = true;
                   return true;
                 }
                 return false;
               };
               ui.TextInput(rin, &ed.find.replacement);
               if (button("replace", i18n::T("codeEditor.replace"), false)) ed.ReplaceOne();
               if (button("replace-all", i18n::T("codeEditor.replaceAll"), false)) ed.ReplaceAll();
               ui.Spacer();
             });
           }
         });
}

// One input for the target, with the line count shown in its placeholder.
void DrawGoToBar(kit::Ui& ui, CodeEditor& ed, Memory& mem, const ViewOptions& o) {
  const EditorColors& c = o.colors;
  ui.Box(kit::Style{}
             .Key(o.key + "-goto")
             .Row()
             .FullWidth()
             .Pad(4, 8)
             .Gap(6)
             .AlignItems(kit::Align::kCenter)
             .Bg(c.popup)
             .Border(1, c.popup_border)
             .NoShrink(),
         [&] {
           kit::InputOptions in;
           in.key = o.key + "-goto-input";
           in.placeholder = i18n::Tf("codeEditor.goToLineRange", ed.LineCount());
           in.label = i18n::T("codeEditor.goToLine");
           in.focus = &mem.goto_focus;
           in.style = kit::Style{}.W(220).H(24).Pad(2, 6).Radius(4).Bg(c.background).Border(1, c.popup_border);
           in.text.size = 12;
           in.text.color = c.text;
           in.on_key = [&](kit::InputKeyEvent& ev) {
             if (ev.key == Key::kEnter) {
               // Focus goes back to the text only when the input was accepted. Bad input leaves
               // the bar open, with its focus.
               if (ed.SubmitGoToLine()) mem.focus_next = true;
               return true;
             }
             if (ev.key == Key::kEscape) {
               ed.goto_line.open = false;
               mem.focus_next = true;
               return true;
             }
             return false;
           };
           if (ed.goto_line.focus_request) {
             mem.goto_focus.Focus(true);
             ed.goto_line.focus_request = false;
           }
           ui.TextInput(in, &ed.goto_line.text);
         });
}

}  // namespace

// The order of steps matters. Sync comes first so offsets match the buffer, then layout from last
// frame's size, input, revealing the caret, IME placement, painting, popups and the context menu.
// Each step that moves the scroll recomputes the rows, so later steps see what will be drawn.
void DrawCodeEditor(kit::Ui& ui, CodeEditor& ed, const ViewOptions& o) {
  ed.Sync();
  Memory& mem = MemoryOf(ed);
  const EditorColors& c = o.colors;
  kit::FontSystem& fonts = ui.Fonts();
  // The font size comes from the options, then from the editor, then defaults to 13.
  const float px = o.font_px > 0 ? o.font_px : (ed.font_size > 0 ? ed.font_size : 13);
  const Metrics met = MeasureEditor(ui, ed, px);
  const float cell = met.cell, line_h = met.line, gutter = met.gutter;
  const std::string area_key = o.key + "-text";
  // A tab size under 1 is taken as 1, so column arithmetic never divides by 0.
  const int tab = std::max(1, ed.tab_size);

  // Begin opens the editor's column and End closes it after the popups; the context menu is drawn
  // after that.
  ui.Begin(kit::Style{}.Key(o.key).Column().FullWidth().Grow().MinH(0).Bg(c.background).Role("code-editor", ed.label));
  if (ed.find.open) DrawFindBar(ui, ed, mem, o);
  if (ed.goto_line.open) DrawGoToBar(ui, ed, mem, o);

  // The text area's rectangle from the last frame. On the first frame there is none, so a 600 ×
  // 400 guess is used for layout and no event counts as inside.
  const std::optional<Rect> prev = ui.PrevRect(area_key);
  const Rect area = prev.value_or(Rect{0, 0, 600, 400});
  const float text_x = gutter + kTextPadLeft;
  const float text_w = std::max(cell, area.w - text_x - kScrollbarWidth);
  // With wrapping, a row holds as many whole cells as fit the text width, at least 8.
  const int wrap_cols = ed.soft_wrap ? std::max(8, static_cast<int>(text_w / cell)) : 0;
  // The number of whole rows that fit, at least 1.
  ed.visible_lines = std::max(1, static_cast<int>(area.h / line_h));
  const float content_lines = static_cast<float>(ed.LineCount());
  // The top may move until half a screen of empty space shows after the last line: 100 lines with
  // 40 visible allow a top of 80. fit_content pins the top to 0, and wrapping keeps horizontal
  // scroll at 0.
  auto clamp_scroll = [&] {
    const float max_top = ed.fit_content ? 0 : std::max(0.0f, content_lines - static_cast<float>(ed.visible_lines) / 2);
    ed.scroll_line = std::clamp(ed.scroll_line, 0.0f, max_top);
    if (ed.soft_wrap) ed.scroll_x = 0;
    ed.scroll_x = std::max(0.0f, ed.scroll_x);
  };
  clamp_scroll();
  // Rows are laid out before input, so presses are mapped against what was shown.
  mem.rows = LayoutRows(ed, area.h, line_h, wrap_cols);

  // --- input ---
  const kit::Interaction st = ui.State(area_key);
  bool took_focus = false;
  // Focus comes from the caller's take_focus, or from a bar that just closed.
  if (o.take_focus || mem.focus_next) {
    ed.focused = true;
    mem.focus_next = false;
    took_focus = true;
  }
  const auto& events = ui.Events();
  // When the toolkit reports the keys as taken, for example by the find input drawn earlier in the
  // frame, key and text events are left to it.
  const bool keys_ok = !ui.KeysTaken();
  bool typed = false;
  for (size_t i = 0; i < events.size(); ++i) {
    // Events that a widget drawn earlier consumed are skipped.
    if (ui.EventConsumed(i)) continue;
    const InputEvent& ev = events[i];
    const Vec2 local{ev.pos.x - area.x, ev.pos.y - area.y};
    const bool inside = prev && area.Contains(ev.pos);
    switch (ev.type) {
      case InputEvent::Type::kMouseDown: {
        if (!inside) {
          // A press elsewhere takes the keys away (the find bar's own presses too).
          if (ev.button == kit::MouseButton::kLeft) ed.focused = false;
          break;
        }
        if (ed.callbacks.on_raw_input) ed.callbacks.on_raw_input(ev);
        ed.focused = true;
        // A press ends any hover and blocks a new request until the pointer moves.
        mem.hover_asked = true;
        ed.HideHover();
        if (local.x >= area.w - kScrollbarWidth) {
          // Scrollbar: jump so the thumb centres there, then drag.
          mem.scrollbar_drag = true;
          const float frac = std::clamp(local.y / std::max(1.0f, area.h), 0.0f, 1.0f);
          // The thumb's middle goes to the press. With 1000 lines, 40 visible and a press a
          // quarter of the way down, the top becomes 250 − 20 = 230 before clamping.
          ed.scroll_line = frac * content_lines - static_cast<float>(ed.visible_lines) / 2;
          clamp_scroll();
          mem.rows = LayoutRows(ed, area.h, line_h, wrap_cols);
          break;
        }
        const size_t off = OffsetAt(ed, mem.rows, local, cell, line_h, text_x);
        // In the gutter, a left press more than 8 pixels from the gutter's edge goes to
        // on_gutter_click when there is one. Otherwise, and in the 8 pixels next to the text, it
        // selects the line. Other buttons do nothing there.
        if (local.x < gutter) {
          if (ev.button == kit::MouseButton::kLeft) {
            const int line = ed.LineOf(off);
            if (ed.callbacks.on_gutter_click && local.x < gutter - 8) {
              ed.callbacks.on_gutter_click(line);
            } else {
              ed.SelectLineAt(line);
            }
          }
          break;
        }
        if (ev.button == kit::MouseButton::kRight) {
          // A right press inside any selection keeps it, so the menu acts on it; otherwise the
          // caret moves there. The menu is emptied so it is rebuilt for the current state.
          bool in_sel = false;
          for (const Selection& s : ed.Selections()) in_sel |= !s.Empty() && off >= s.Min() && off <= s.Max();
          if (!in_sel) ed.SetCaret(off);
          mem.menu_pos = ev.pos;
          ed.menu_open = true;
          mem.menu.clear();
          break;
        }
        if (ev.button != kit::MouseButton::kLeft) break;
        // Ctrl with a single click goes to the definition, when a handler is set.
        if ((ev.mods & kit::kCtrl) != 0 && ev.clicks == 1 && ed.callbacks.on_definition) {
          ed.SetCaret(off);
          ed.callbacks.on_definition(off);
          break;
        }
        // Alt adds a caret and starts no drag.
        if ((ev.mods & kit::kAlt) != 0) {
          ed.AddCaret(off);
          break;
        }
        mem.dragging = true;
        mem.drag_clicks = ev.clicks;
        // Three or more presses select the line, two select the word, and one places the caret,
        // with Shift extending the selection.
        if (ev.clicks >= 3 || (ev.clicks == 2 && false)) {
          ed.SelectLineAt(ed.LineOf(off));
        } else if (ev.clicks == 2) {
          ed.SelectWordAt(off);
        } else {
          ed.SetCaret(off, (ev.mods & kit::kShift) != 0);
        }
        // The unit the press made; later drag steps grow from it.
        mem.drag_origin = ed.Primary();
        break;
      }
      case InputEvent::Type::kMouseMove: {
        if (mem.scrollbar_drag) {
          const float frac = std::clamp(local.y / std::max(1.0f, area.h), 0.0f, 1.0f);
          ed.scroll_line = frac * content_lines - static_cast<float>(ed.visible_lines) / 2;
          clamp_scroll();
          mem.rows = LayoutRows(ed, area.h, line_h, wrap_cols);
          break;
        }
        if (mem.dragging) {
          // Past the top or bottom edge the text scrolls under the pointer.
          if (local.y < 0) ed.scroll_line -= std::min(3.0f, -local.y / line_h + 0.5f);
          if (local.y > area.h) ed.scroll_line += std::min(3.0f, (local.y - area.h) / line_h + 0.5f);
          clamp_scroll();
          mem.rows = LayoutRows(ed, area.h, line_h, wrap_cols);
          const size_t off =
              OffsetAt(ed, mem.rows, Vec2{local.x, std::clamp(local.y, -line_h, area.h)}, cell, line_h, text_x);
          Selection s = mem.drag_origin;
          if (mem.drag_clicks >= 2) {
            // Word or line steps: the selection grows by whole units from the first one.
            const size_t lo = std::min(s.Min(), off), hi = std::max(s.Max(), off);
            if (mem.drag_clicks >= 3) {
              // Line steps take whole lines, from the lowest touched to the highest with its
              // break. Dragging up puts the head at the first line's start.
              const int l0 = ed.LineOf(lo), l1 = ed.LineOf(hi);
              const size_t b = l1 + 1 < ed.LineCount() ? ed.LineStart(l1 + 1) : ed.Text().size();
              s = off < mem.drag_origin.Min() ? Selection{b, ed.LineStart(l0)} : Selection{ed.LineStart(l0), b};
            } else {
              // The anchor stays at the far end of the first word and the head follows the
              // pointer. While the pointer is inside that word, the whole word stays selected.
              s = off < mem.drag_origin.Min() ? Selection{mem.drag_origin.Max(), lo}
                                              : Selection{mem.drag_origin.Min(), hi};
            }
          } else {
            s.head = off;
          }
          // Only the last selection follows the drag; the other carets stay.
          std::vector<Selection> sels = ed.Selections();
          sels.back() = s;
          ed.SetSelections(sels);
          ui.RequestRedraw();
        } else if (inside && local.x >= text_x) {
          // A move of more than 2 pixels restarts the hover timer, allows a new request and hides
          // a shown hover.
          if (std::abs(ev.pos.x - mem.hover_pos.x) > 2 || std::abs(ev.pos.y - mem.hover_pos.y) > 2) {
            mem.hover_pos = ev.pos;
            mem.hover_since = ui.Now();
            mem.hover_asked = false;
            if (ed.HoverPopup()) ed.HideHover();
          }
        }
        break;
      }
      case InputEvent::Type::kMouseUp:
        // Releasing ends both kinds of drag; the event is not consumed.
        if (mem.dragging || mem.scrollbar_drag) {
          mem.dragging = false;
          mem.scrollbar_drag = false;
        }
        break;
      case InputEvent::Type::kWheel:
        if (!inside) break;
        // Shift turns the wheel horizontal, 6 cells per notch, unless wrapping is on. Otherwise a
        // notch is 3 lines, so a wheel of −5 scrolls 15 down, and a sideways wheel still moves 6
        // cells per notch.
        if ((ev.mods & kit::kShift) != 0 && !ed.soft_wrap) {
          ed.scroll_x = std::max(0.0f, ed.scroll_x - ev.wheel.y * cell * 6);
        } else {
          ed.scroll_line -= ev.wheel.y * 3;
          ed.scroll_x = std::max(0.0f, ed.scroll_x - ev.wheel.x * cell * 6);
        }
        clamp_scroll();
        mem.rows = LayoutRows(ed, area.h, line_h, wrap_cols);
        // The wheel event is consumed so nothing else scrolls with the editor.
        ui.ConsumeEvent(i);
        break;
      case InputEvent::Type::kKeyDown:
        if (!ed.focused || !keys_ok) break;
        if (ed.callbacks.on_raw_input) ed.callbacks.on_raw_input(ev);
        // drop_text is reset on each key and set again only when this key was used with Ctrl or
        // Alt. So only the text event right after such a chord is dropped.
        mem.drop_text = false;
        if (HandleKey(ed, o, ev.key, ev.mods)) {
          ui.ConsumeEvent(i);
          typed = true;
          mem.drop_text = (ev.mods & (kit::kCtrl | kit::kAlt)) != 0;
        }
        break;
      case InputEvent::Type::kText:
        if (!ed.focused || !keys_ok) break;
        // Only one text event is dropped per chord.
        if (std::exchange(mem.drop_text, false)) {
          ui.ConsumeEvent(i);
          break;
        }
        if (ed.callbacks.on_raw_input) ed.callbacks.on_raw_input(ev);
        // Committed text ends any IME pre-edit.
        ed.composition.clear();
        ed.InsertText(ev.text);
        ui.ConsumeEvent(i);
        typed = true;
        break;
      case InputEvent::Type::kComposition:
        if (!ed.focused || !keys_ok) break;
        // Pre-edit text is only shown at the caret, not inserted.
        ed.composition = ev.text;
        ed.composition_cursor = ev.composition_cursor;
        ui.ConsumeEvent(i);
        break;
      default:
        break;
    }
  }
  (void)took_focus;
  (void)st;
  // Hover: the pointer rested on text.
  if (!mem.hover_asked && ed.callbacks.on_hover && prev && area.Contains(mem.hover_pos) && !mem.dragging) {
    // After 500 ms at rest, one request goes out with the text version. Until then a redraw is
    // booked for the deadline, so the request fires without more input.
    if (ui.Now() - mem.hover_since >= kHoverDelay) {
      mem.hover_asked = true;
      const Vec2 local{mem.hover_pos.x - area.x, mem.hover_pos.y - area.y};
      ed.callbacks.on_hover(HoverRequest{OffsetAt(ed, mem.rows, local, cell, line_h, text_x), ed.Version()});
    } else {
      ui.RequestRedrawAt(mem.hover_since + kHoverDelay);
    }
  }
  // Keep the caret on screen after keys moved it.
  if (ed.TakeRevealCaret() || typed) {
    const int line = ed.CaretLine();
    const float top = ed.scroll_line;
    const float bottom = ed.scroll_line + std::max(1.0f, area.h / line_h) - 1;
    if (static_cast<float>(line) < top) ed.scroll_line = static_cast<float>(line);
    if (static_cast<float>(line) > bottom)
      ed.scroll_line = static_cast<float>(line) - std::max(1.0f, area.h / line_h) + 1;
    if (!ed.soft_wrap) {
      const float cx =
          static_cast<float>(ColumnOf(ed.LineText(line), static_cast<size_t>(ed.CaretColumn()), tab)) * cell;
      // Horizontally, the caret keeps 4 cells of margin on the left. A caret within 2 cells of the
      // right edge scrolls the view so 6 cells are left beyond it.
      if (cx < ed.scroll_x) ed.scroll_x = std::max(0.0f, cx - cell * 4);
      if (cx > ed.scroll_x + text_w - cell * 2) ed.scroll_x = cx - text_w + cell * 6;
    }
    clamp_scroll();
    mem.rows = LayoutRows(ed, area.h, line_h, wrap_cols);
  }
  // The IME window is placed at the primary caret's row, computed the same way the paint does.
  // With no rows at all, it goes to the top-left of the text.
  if (ed.focused && !ed.read_only && keys_ok) {
    // The IME's window follows the caret.
    for (const Row& r : mem.rows) {
      const size_t h = ed.Primary().head;
      if (h >= r.start && h <= r.end) {
        const std::string_view lt = ed.LineText(r.line);
        const float x = area.x + text_x +
                        static_cast<float>(ColumnOf(lt, h - ed.LineStart(r.line), tab) -
                                           ColumnOf(lt, r.start - ed.LineStart(r.line), tab)) *
                            cell -
                        (ed.soft_wrap ? 0 : ed.scroll_x);
        ui.ClaimTextInput(Rect{x, area.y + r.y, 1, line_h});
        break;
      }
    }
    if (mem.rows.empty()) ui.ClaimTextInput(Rect{area.x + text_x, area.y, 1, line_h});
  }

  // --- paint ---
  const std::vector<Row> rows = mem.rows;
  std::vector<kolu::editor::syntax::Span> spans;
  if (!rows.empty() && ed.Highlighting() != nullptr) {
    // Spans are fetched for the bytes of the visible rows, with the end one past the last row.
    spans =
        ed.Highlighting()->Spans(static_cast<uint32_t>(rows.front().start), static_cast<uint32_t>(rows.back().end + 1));
  }
  const auto matches = ed.find.open ? ed.FindMatches() : std::vector<std::pair<size_t, size_t>>{};
  // Brackets are shown only while the editor is focused.
  const auto brackets = ed.focused ? ed.MatchingBrackets() : std::nullopt;
  // A fit-to-content editor is exactly as tall as its lines plus 8 pixels.
  const float fit_h = ed.fit_content ? static_cast<float>(ed.LineCount()) * line_h + 8 : 0;
  kit::Style area_style = kit::Style{}
                              .Key(area_key)
                              .FullWidth()
                              .Grow()
                              .MinH(ed.fit_content ? fit_h : 0)
                              .Clip()
                              .WithCursor(kit::Cursor::kText)
                              .Role("code-editor-text", ed.label);
  if (ed.fit_content) area_style.H(fit_h);
  ui.Custom(
      area_style,
      [](float w) {
        // Full width and no height of its own; the style's Grow or fixed height decides the
        // height.
        return Vec2{w, 0};
      },
      [&ed, &fonts, &ui, c = o.colors, area_key, rows, spans, matches, brackets, px, cell, line_h, gutter, text_x, tab](
          ImDrawList* dl, Rect r) {
        kit::FontRef regular = fonts.Get(true, kit::Weight::kRegular, px);
        kit::FontRef italic = fonts.Get(true, kit::Weight::kRegular, px, true);
        kit::FontRef bold = fonts.Get(true, kit::Weight::kBold, px);
        const float glyph_h = fonts.LineHeight(regular);
        // Centres glyphs vertically in the taller row.
        const float dy = std::round((line_h - glyph_h) / 2);
        dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.Right(), r.Bottom()), c.background.ToImU32());
        dl->PushClipRect(ImVec2(r.x, r.y), ImVec2(r.Right(), r.Bottom()), true);
        const float sx = ed.soft_wrap ? 0 : ed.scroll_x;
        const int caret_line = ed.CaretLine();
        const std::string& text = ed.Text();
        // Gives the x of an offset on a row, in columns from the row's first byte. Each column is
        // counted from the line's start, so tabs keep their stops across wrapped rows.
        auto x_of = [&](const Row& row, size_t off) {
          const std::string_view lt = ed.LineText(row.line);
          const size_t ls = ed.LineStart(row.line);
          return r.x + text_x - sx +
                 static_cast<float>(ColumnOf(lt, off - ls, tab) - ColumnOf(lt, row.start - ls, tab)) * cell;
        };
        // Line backgrounds, the current line and selections under the text.
        for (const Row& row : rows) {
          const float y = r.y + row.y;
          for (const CodeEditor::LineBackground& lb : ed.line_backgrounds) {
            if (lb.line == row.line) {
              dl->AddRectFilled(ImVec2(r.x + gutter, y), ImVec2(r.Right(), y + line_h), lb.color.ToImU32());
            }
          }
          // The current line is marked only while the primary selection is a caret.
          if (row.line == caret_line && ed.Primary().Empty()) {
            dl->AddRectFilled(ImVec2(r.x + gutter, y), ImVec2(r.Right(), y + line_h), c.current_line.ToImU32());
          }
          for (const Selection& s : ed.Selections()) {
            if (s.Empty() || s.Max() < row.start || s.Min() > row.end) continue;
            const size_t a = std::max(s.Min(), row.start), b = std::min(s.Max(), row.end);
            float x0 = x_of(row, a), x1 = x_of(row, b);
            if (s.Max() > row.end) x1 += cell * 0.6f;  // the line break is selected too
            // x0 never goes left into the gutter, so selected text scrolled off to the left does
            // not paint over the numbers.
            if (x1 > x0)
              dl->AddRectFilled(ImVec2(std::max(x0, r.x + gutter), y), ImVec2(x1, y + line_h), c.selection.ToImU32(),
                                2);
          }
          for (const auto& [a0, b0] : matches) {
            if (b0 < row.start || a0 > row.end) continue;
            const float x0 = x_of(row, std::max(a0, row.start)), x1 = x_of(row, std::min(b0, row.end));
            dl->AddRectFilled(ImVec2(x0, y + 1), ImVec2(x1, y + line_h - 1), c.find_match.ToImU32(), 2);
          }
          if (brackets) {
            for (size_t b : {brackets->first, brackets->second}) {
              // A bracket gets a one-cell box when it lies on this row.
              if (b < row.start || b >= row.end) continue;
              const float x0 = x_of(row, b);
              dl->AddRect(ImVec2(x0, y + 1), ImVec2(x0 + cell, y + line_h - 1), c.bracket.ToImU32(), 2, 0, 1.5f);
            }
          }
        }
        // Text, coloured by the spans.
        size_t si = 0;
        // si keeps its place from row to row, while sj walks within the row.
        for (const Row& row : rows) {
          const float y = r.y + row.y + dy;
          if (row.y + line_h < 0) continue;
          float x = x_of(row, row.start);
          const float right = r.Right() - kScrollbarWidth;
          size_t i = row.start;
          while (si < spans.size() && spans[si].end <= row.start) ++si;
          size_t sj = si;
          // Each run is either inside one span, drawn in its token's colour, or the gap up to the
          // next span, drawn as plain text.
          while (i < row.end && x < right) {
            while (sj < spans.size() && spans[sj].end <= i) ++sj;
            Tok tok = Tok::kNone;
            size_t run_end = row.end;
            if (sj < spans.size() && spans[sj].start <= i) {
              tok = spans[sj].token;
              run_end = std::min<size_t>(run_end, spans[sj].end);
            } else if (sj < spans.size()) {
              run_end = std::min<size_t>(run_end, spans[sj].start);
            }
            Color col = tok == Tok::kNone ? c.text : c.tokens[static_cast<size_t>(tok)];
            // A token colour left invisible falls back to the text colour.
            if (!col.Visible()) col = c.text;
            // Comments are drawn in italics and headings in bold.
            const kit::FontRef& f = tok == Tok::kComment ? italic : (tok == Tok::kHeading ? bold : regular);
            // ASCII stretches in one call; tabs, wide and other characters one by one.
            while (i < run_end && x < right) {
              size_t j = i;
              // Printable ASCII bytes each take one cell, so a whole stretch is drawn in one call.
              while (j < run_end && static_cast<unsigned char>(text[j]) >= 0x20 &&
                     static_cast<unsigned char>(text[j]) < 0x80)
                ++j;
              // A letter before a combining mark belongs to the mark's cluster.
              if (j > i && j < row.end && static_cast<unsigned char>(text[j]) >= 0x80) --j;
              if (j > i) {
                // Drawn only when part of the stretch reaches the visible area. Bytes wholly left
                // of it are skipped, and at most the cells up to the right edge plus 2 are drawn.
                if (x + static_cast<float>(j - i) * cell > r.x + text_x - cell) {
                  // Skip what is scrolled off to the left.
                  size_t from = i;
                  if (x < r.x + text_x - cell) {
                    const size_t skip = static_cast<size_t>((r.x + text_x - cell - x) / cell);
                    from = std::min(j, i + skip);
                  }
                  const float fx = x + static_cast<float>(from - i) * cell;
                  const size_t visible = std::min(j - from, static_cast<size_t>((right - fx) / cell) + 2);
                  fonts.DrawText(dl, f, fx, y, col.ToImU32(), std::string_view(text).substr(from, visible));
                }
                x += static_cast<float>(j - i) * cell;
                i = j;
                continue;
              }
              const unsigned char ch = static_cast<unsigned char>(text[i]);
              if (ch == '\t') {
                const int colno = ColumnOf(ed.LineText(row.line), i - ed.LineStart(row.line), tab);
                // A tab draws nothing and moves to the next stop: at column 5 with tab 4 it moves
                // 3 cells.
                x += static_cast<float>(tab - colno % tab) * cell;
                ++i;
                continue;
              }
              // One grapheme cluster: a letter with its marks, a flag, a joined emoji.
              size_t len = ch < 0x20 ? 1 : std::min(ClusterEnd(text, i), static_cast<size_t>(row.end)) - i;
              len = std::max<size_t>(len, 1);
              size_t first_len = 1;
              const char32_t cp = ch < 0x80 ? ch : base::DecodeUTF8(text, i, first_len);
              const int w = ch < 0x20 ? 1 : ClusterCells(std::string_view(text).substr(i, len));
              if (ch >= 0x20) {
                const float adv = fonts.Advance(f, cp);
                // A glyph narrower than its cells is centred: 2 cells of 8 pixels and an advance
                // of 14 give 1 pixel of offset.
                const float cx = x + std::max(0.0f, (static_cast<float>(w) * cell - adv) / 2);
                fonts.DrawText(dl, f, cx, y, col.ToImU32(), std::string_view(text).substr(i, len));
              } else if (ch != '\r') {
                // A control character: a dim box in its place.
                dl->AddRect(ImVec2(x + 1, y + 2), ImVec2(x + cell - 1, y + glyph_h - 2), c.gutter_text.ToImU32());
              }
              x += static_cast<float>(w) * cell;
              i += len;
            }
            // When the right edge stopped the inner loop, the rest of the run is skipped whole.
            i = std::max(i, run_end);
          }
          // Inline suggestion (ghost text) after the caret.
          if (ed.InlineSuggestion() && ed.InlineSuggestion()->offset >= row.start &&
              ed.InlineSuggestion()->offset <= row.end) {
            // Only the first line of the ghost text is drawn, in italics, starting at its offset.
            const std::string& g = ed.InlineSuggestion()->text;
            const size_t nl = g.find('\n');
            fonts.DrawText(dl, italic, x_of(row, ed.InlineSuggestion()->offset), y, c.ghost.ToImU32(),
                           std::string_view(g).substr(0, nl));
          }
          // A row below the area ends the painting of text.
          if (row.y > r.h) break;
        }
        // Diagnostics: squiggles under their ranges.
        for (const Diagnostic& d : ed.Diagnostics()) {
          // Diagnostics outside the rows are skipped, and a range spanning several rows gets a
          // squiggle on each.
          if (rows.empty() || d.end < rows.front().start || d.start > rows.back().end) continue;
          for (const Row& row : rows) {
            if (d.end < row.start || d.start > row.end) continue;
            float x0 = x_of(row, std::max(d.start, row.start));
            float x1 = x_of(row, std::min(d.end, row.end));
            // At least one cell wide, so an empty range still shows.
            if (x1 - x0 < cell) x1 = x0 + cell;
            Squiggle(dl, x0, x1, r.y + row.y + line_h - 2, DiagnosticColor(c, d.severity));
          }
        }
        // Carets and the IME's pre-edit text.
        const bool blink_on = true;
        for (const Selection& s : ed.Selections()) {
          for (const Row& row : rows) {
            if (s.head < row.start || s.head > row.end) continue;
            if (s.head == row.end && row.end != ed.LineEnd(row.line)) continue;  // wrapped: next row
            float x0 = x_of(row, s.head);
            const float y = r.y + row.y;
            // IME pre-edit text covers the text at the primary caret, drawn on the background
            // colour and underlined, and the caret moves to its cursor inside it.
            if (!ed.composition.empty() && &s == &ed.Primary()) {
              const float w = static_cast<float>(ColumnOf(ed.composition, ed.composition.size(), tab)) * cell;
              dl->AddRectFilled(ImVec2(x0, y), ImVec2(x0 + w, y + line_h), c.background.ToImU32());
              fonts.DrawText(dl, regular, x0, y + dy, c.text.ToImU32(), ed.composition);
              dl->AddLine(ImVec2(x0, y + line_h - 2), ImVec2(x0 + w, y + line_h - 2), c.text.ToImU32(), 1);
              x0 +=
                  static_cast<float>(ColumnOf(ed.composition, static_cast<size_t>(ed.composition_cursor), tab)) * cell;
            }
            if (ed.focused && blink_on && !ed.read_only) {
              dl->AddRectFilled(ImVec2(x0, y + 1), ImVec2(x0 + 2, y + line_h - 1), c.caret.ToImU32());
            }
            break;
          }
        }
        // The placeholder shows only in an empty editor.
        if (ed.Text().empty() && !ed.placeholder.empty() && rows.size() <= 1) {
          fonts.DrawText(dl, italic, r.x + text_x, r.y + dy, c.placeholder.ToImU32(), ed.placeholder);
        }
        // Gutter: line numbers, marks, diff bars.
        dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + gutter, r.Bottom()), c.background.ToImU32());
        std::vector<int> hunk_kind;  // per row: 0 none, 1 added, 2 modified
        for (const Row& row : rows) {
          const float y = r.y + row.y;
          if (row.first) {
            const std::string num = std::to_string(row.line + 1);
            // Numbers are right-aligned 12 pixels inside the gutter's edge, on a line's first row
            // only.
            const float nx = r.x + gutter - 12 - static_cast<float>(num.size()) * cell;
            fonts.DrawText(dl, regular, nx, y + dy,
                           (row.line == caret_line ? c.gutter_text_active : c.gutter_text).ToImU32(), num);
          }
          for (const GutterMark& m : ed.GutterMarks()) {
            if (m.line != row.line || !row.first) continue;
            // A mark is a circle of radius up to 6 pixels at the gutter's left, on the line's
            // first row.
            const float rad = std::min(line_h * 0.28f, 6.0f);
            dl->AddCircleFilled(ImVec2(r.x + 4 + rad, y + line_h / 2), rad, m.color.ToImU32(), 16);
          }
          if (ed.Diff().active) {
            for (const DiffHunk& h : ed.Diff().hunks) {
              // A hunk with lines in the text gets a bar on each of their rows, coloured added
              // when the base had no lines and modified otherwise. A pure deletion gets a small
              // triangle at the top of the line it falls before.
              if (h.count > 0 && row.line >= h.start && row.line < h.start + h.count) {
                const Color dc = h.base_count == 0 ? c.added : c.modified;
                dl->AddRectFilled(ImVec2(r.x + gutter - 5, y), ImVec2(r.x + gutter - 2, y + line_h), dc.ToImU32());
              } else if (h.count == 0 && row.line == h.start && row.first) {
                dl->AddTriangleFilled(ImVec2(r.x + gutter - 6, y - 3), ImVec2(r.x + gutter - 6, y + 3),
                                      ImVec2(r.x + gutter - 1, y), c.deleted.ToImU32());
              }
            }
          }
        }
        // Scrollbar: a thin track with the thumb and marks of diagnostics and matches.
        if (!ed.fit_content) {
          // The track counts the lines plus half a screen, the same room clamp_scroll allows, so
          // at the lowest top the thumb touches the bottom. 100 lines with 40 visible give a total
          // of 120, a thumb a third of the track, and a top range of 80.
          const float total =
              std::max(1.0f, static_cast<float>(ed.LineCount()) + static_cast<float>(ed.visible_lines) / 2);
          const float tx = r.Right() - kScrollbarWidth;
          const float th = std::max(24.0f, r.h * static_cast<float>(ed.visible_lines) / total);
          const float ty =
              r.y +
              (r.h - th) *
                  std::clamp(ed.scroll_line / std::max(1.0f, total - static_cast<float>(ed.visible_lines)), 0.0f, 1.0f);
          const bool hot = ui.ContainsMouse(area_key);
          // The thumb is drawn only when the text is longer than the view.
          if (static_cast<float>(ed.LineCount()) > static_cast<float>(ed.visible_lines)) {
            dl->AddRectFilled(ImVec2(tx + 3, ty), ImVec2(r.Right() - 3, ty + th),
                              (hot ? c.scrollbar_hover : c.scrollbar).ToImU32(), 3);
          }
          const float lines = std::max(1.0f, static_cast<float>(ed.LineCount()));
          for (const auto& [a0, b0] : matches) {
            // Match and diagnostic ticks, and the caret's line, sit at their line's share of the
            // whole track, whatever the thumb's place.
            const float my = r.y + r.h * static_cast<float>(ed.LineOf(a0)) / lines;
            dl->AddRectFilled(ImVec2(tx + 2, my), ImVec2(tx + 6, my + 2), c.find_match.WithAlpha(3).ToImU32());
          }
          for (const Diagnostic& d : ed.Diagnostics()) {
            const float my = r.y + r.h * static_cast<float>(ed.LineOf(d.start)) / lines;
            dl->AddRectFilled(ImVec2(tx + 6, my), ImVec2(r.Right() - 1, my + 3),
                              DiagnosticColor(c, d.severity).ToImU32());
          }
          if (static_cast<float>(ed.LineCount()) > static_cast<float>(ed.visible_lines)) {
            const float cy = r.y + r.h * static_cast<float>(caret_line) / lines;
            dl->AddRectFilled(ImVec2(tx, cy), ImVec2(r.Right(), cy + 1), c.caret.WithAlpha(0.8f).ToImU32());
          }
        }
        dl->PopClipRect();
        (void)hunk_kind;
      });

  // --- popups: hover, completion, context menu ---
  auto anchor_of = [&](size_t off) -> std::optional<Vec2> {
    for (const Row& row : rows) {
      if (off < row.start || off > row.end) continue;
      const std::string_view lt = ed.LineText(row.line);
      const size_t ls = ed.LineStart(row.line);
      const float x = text_x - (ed.soft_wrap ? 0 : ed.scroll_x) +
                      static_cast<float>(ColumnOf(lt, off - ls, tab) - ColumnOf(lt, row.start - ls, tab)) * cell;
      return Vec2{x, row.y};
    }
    return std::nullopt;
  };
  kit::TextStyle pop_text;
  pop_text.size = 12;
  pop_text.color = c.text;
  pop_text.max_lines = 0;
  const std::optional<Rect> column = ui.PrevRect(o.key);
  // Popups are placed inside the editor's column, so the bars above the text area shift them by
  // area_dy.
  const float area_dy = prev && column ? area.y - column->y : 0;
  const float column_h = column ? column->h : area.h;
  if (ed.HoverPopup()) {
    if (auto at = anchor_of(ed.HoverPopup()->start)) {
      kit::Style card = kit::Style{}
                            .Key(o.key + "-hover")
                            .MaxW(520)
                            .MaxH(260)
                            .Pad(8, 10)
                            .Radius(6)
                            .Bg(c.popup)
                            .Border(1, c.popup_border)
                            .Z(5)
                            .ScrollY()
                            .Role("hover");
      // A hover card goes above the line when fewer than about 200 pixels are left below it and
      // more than 60 above; it is then anchored by its bottom.
      if (at->y + line_h + 200 > area.h && at->y > 60) {
        card.Absolute(std::max(0.0f, at->x), kit::kUnset, kit::kUnset, column_h - (area_dy + at->y) + 4);
      } else {
        card.Absolute(std::max(0.0f, at->x), area_dy + at->y + line_h + 4);
      }
      ui.Box(card, [&] { ui.Text(ed.HoverPopup()->text, pop_text); });
    }
  }
  if (ed.CompletionPopup()) {
    auto& comp = *ed.CompletionPopup();
    if (auto at = anchor_of(comp.start)) {
      const float top = area_dy + at->y + line_h + 2;
      ui.Box(kit::Style{}
                 .Key(o.key + "-complete")
                 .Absolute(std::max(0.0f, at->x - 4), top)
                 .W(360)
                 .MaxH(240)
                 .Column()
                 .Pad(4)
                 .Radius(6)
                 .Bg(c.popup)
                 .Border(1, c.popup_border)
                 .Z(6)
                 .ScrollY()
                 .Role("completion"),
             [&] {
               // At most 50 items are drawn.
               const size_t n = std::min<size_t>(comp.items.size(), 50);
               for (size_t i = 0; i < n; ++i) {
                 const CompletionItem& item = comp.items[i];
                 const std::string k = o.key + "-complete-" + std::to_string(i);
                 const kit::Interaction it = ui.State(k);
                 ui.Box(kit::Style{}
                            .Key(k)
                            .Row()
                            .FullWidth()
                            .H(22)
                            .Pad(0, 6)
                            .Gap(8)
                            .AlignItems(kit::Align::kCenter)
                            .Radius(4)
                            .Bg(static_cast<int>(i) == comp.selected ? c.popup_selected : Color{})
                            .WithCursor(kit::Cursor::kPointer)
                            .Role("completion-item", item.label),
                        [&] {
                          kit::TextStyle ls = pop_text;
                          ls.mono = true;
                          ls.max_lines = 1;
                          ui.Text(item.label, ls, kit::Style{}.Grow());
                          kit::TextStyle ds = ls;
                          ds.color = c.gutter_text;
                          ds.mono = false;
                          ui.Text(item.detail, ds, kit::Style{}.MaxW(160));
                        });
                 // A clicked item becomes the selected one and is accepted, and the loop stops
                 // there.
                 if (it.clicked) {
                   comp.selected = static_cast<int>(i);
                   ed.AcceptCompletion();
                   break;
                 }
               }
             });
    }
  }
  ui.End();

  if (ed.menu_open) {
    // The menu is built once per opening, from the state at that time, and the caller's
    // context_menu can change it.
    if (mem.menu.empty()) {
      const bool has_sel = !ed.SelectedText().empty();
      // Cut is disabled with no selection or in a read-only editor; copy with no selection; paste
      // when read-only.
      mem.menu.push_back({"cut", i18n::T("codeEditor.cut"), "Ctrl+X", !has_sel || ed.read_only, false, [&ed, o] {
                            if (o.set_clipboard) o.set_clipboard(ed.SelectedText());
                            ed.InsertText("");
                            ed.Backspace();
                          }});
      mem.menu.push_back({"copy", i18n::T("codeEditor.copy"), "Ctrl+C", !has_sel, false, [&ed, o] {
                            if (o.set_clipboard) o.set_clipboard(ed.SelectedText());
                          }});
      mem.menu.push_back({"paste", i18n::T("codeEditor.paste"), "Ctrl+V", ed.read_only, false, [&ed, o] {
                            if (o.get_clipboard) ed.Paste(o.get_clipboard());
                          }});
      mem.menu.push_back(
          {"select-all", i18n::T("codeEditor.selectAll"), "Ctrl+A", false, false, [&ed] { ed.SelectAll(); }});
      if (ed.callbacks.context_menu) ed.callbacks.context_menu(mem.menu);
    }
    kit::PopoverOptions po;
    po.key = o.key + "-menu";
    po.anchor_key = area_key;
    po.at_mouse = true;
    po.style = kit::Style{}.Column().Pad(4).Radius(6).MinW(200).Bg(c.popup).Border(1, c.popup_border);
    // The chosen action runs after the popover is drawn, not inside it, and the editor then gets
    // focus back.
    std::function<void()> chosen;
    ui.Popover(po, &ed.menu_open, [&] {
      for (const ContextMenuItem& item : mem.menu) {
        if (item.separator_before) kit::HairlineH(ui, kit::kAuto, c.popup_border);
        kit::MenuItemOptions mo;
        mo.key = o.key + "-menu-" + item.key;
        mo.label = item.label;
        mo.shortcut = item.shortcut;
        mo.disabled = item.disabled;
        if (ui.MenuItem(mo) && item.action) chosen = item.action;
      }
    });
    if (chosen) {
      chosen();
      ed.focused = true;
    }
    // A closed menu is emptied, so the next opening rebuilds it.
    if (!ed.menu_open) mem.menu.clear();
  }
}

}  // namespace kolu::ui::editor
