#pragma once
// The code-editor widget's state and editing model, over a text buffer. It keeps the carets and
// selections (byte offsets), the scroll position, the find and go-to-line bars, the popups
// (hover, completion), the diagnostics, gutter marks, inline suggestion, IME composition and
// the diff state against a base text. Every edit goes to the buffer (whose snapshots background
// readers keep) and, as edits, to the syntax highlighter. Drawing and input are in
// code_editor_view.cpp (DrawCodeEditor); everything here runs on the UI thread.
//
// The hook records at the top are the widget's interface to language servers, debuggers and
// the views around it: they fill them, the widget calls them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/editor/hooks.h"
#include "ui/kit/types.h"
#include "ui/textbuffer/text_buffer.h"

namespace kolu::editor::syntax {
class Highlighter;
struct Span;
}  // namespace kolu::editor::syntax

namespace kolu::ui::editor {

namespace syntax = ::kolu::editor::syntax;

// --- editing model ---

struct Selection {
  size_t anchor = 0, head = 0;
  size_t Min() const { return anchor < head ? anchor : head; }
  size_t Max() const { return anchor < head ? head : anchor; }
  bool Empty() const { return anchor == head; }
  bool operator==(const Selection&) const = default;
};

enum class Command { kFind, kFindReplace, kGoToLine };

struct FindState {
  bool open = false;
  bool replace_open = false;
  std::string query;
  std::string replacement;
  bool case_sensitive = false;
  bool whole_word = false;
  bool focus_request = false;  // the bar's input takes the keys on its next frame
};

struct GoToLineState {
  bool open = false;
  std::string text;
  bool focus_request = false;
};

// A changed region between the diff base and the text, in lines (0-based, half-open).
struct DiffHunk {
  int base_start = 0, base_count = 0;
  int start = 0, count = 0;  // lines of the current text
  std::string base_text;     // the base's lines of the hunk, with their endings
};
enum class DiffLayout { kUnified, kSideBySide };
enum class DiffMarking { kWord, kCharacter };

struct DiffState {
  bool active = false;
  std::string base;
  std::vector<DiffHunk> hunks;
  DiffLayout layout = DiffLayout::kUnified;
  DiffMarking marking = DiffMarking::kWord;
  bool new_side_editable = true;
};

// Line-level diff of two texts (Myers over whole lines), the hunks in order.
std::vector<DiffHunk> DiffLines(std::string_view base, std::string_view text);

class CodeEditor {
 public:
  explicit CodeEditor(std::shared_ptr<textbuffer::Buffer> buffer);
  ~CodeEditor();
  CodeEditor(const CodeEditor&) = delete;
  CodeEditor& operator=(const CodeEditor&) = delete;

  textbuffer::Buffer& Buffer() { return *buffer_; }
  const std::shared_ptr<textbuffer::Buffer>& SharedBuffer() const { return buffer_; }

  // Catches up with edits made to the buffer from outside (reload, ApplyText): the text, the
  // line index and the highlighter follow, carets are clamped. Cheap when nothing changed.
  void Sync();
  const std::string& Text() const { return *text_; }
  std::shared_ptr<const std::string> SharedText() const { return text_; }
  uint64_t Version() const { return version_; }

  // --- lines ---
  int LineCount() const { return static_cast<int>(line_starts_.size()); }
  size_t LineStart(int line) const;
  size_t LineEnd(int line) const;  // before the line's ending
  std::string_view LineText(int line) const;
  int LineOf(size_t offset) const;
  // Offset of a 0-based line and byte column, clamped into the line.
  size_t OffsetOf(int line, int column) const;

  // --- settings ---
  void SetLanguage(std::string_view language_or_path);  // picks the highlighter
  std::string Language() const { return language_; }
  syntax::Highlighter* Highlighting() const { return highlighter_.get(); }
  bool read_only = false;
  bool soft_wrap = false;
  int tab_size = 4;
  bool insert_spaces = true;
  float font_size = 13;
  std::string label;         // accessible label
  std::string placeholder;   // shown while the text is empty
  bool fit_content = false;  // the widget is as tall as its lines (peek excerpts)

  // --- carets and selections (the last one is the primary) ---
  const std::vector<Selection>& Selections() const { return sels_; }
  const Selection& Primary() const { return sels_.back(); }
  void SetSelections(std::vector<Selection> sels);
  void SetCaret(size_t offset, bool extend = false);
  void AddCaret(size_t offset);
  int CaretLine() const { return LineOf(Primary().head); }
  int CaretColumn() const;  // byte column of the primary caret
  // 0-based line and byte column; scrolls the line into view.
  void GoTo(int line, int column);
  std::string SelectedText() const;

  enum class Move {
    kLeft,
    kRight,
    kWordLeft,
    kWordRight,
    kUp,
    kDown,
    kHome,
    kEnd,
    kDocStart,
    kDocEnd,
    kPageUp,
    kPageDown
  };
  void MoveCarets(Move m, bool extend);
  void SelectAll();
  void SelectWordAt(size_t offset);
  void SelectLineAt(int line);
  // Ctrl+D: the word at the caret, then its next occurrence as one more selection.
  void SelectNextOccurrence();
  void CollapseToPrimary();

  // --- editing (ignored while read-only) ---
  void InsertText(std::string_view text);  // at every caret; typing merges into one undo step
  void Paste(std::string_view text);       // one line per caret when the counts match
  void NewLine();                          // keeps the line's indent, one level more after an opener
  void Backspace(bool word = false);
  void DeleteForward(bool word = false);
  void Indent();   // Tab: a selection over lines indents them, else inserts spaces or a tab
  void Outdent();  // Shift+Tab
  void DeleteLine();
  bool Undo();
  bool Redo();
  // Replaces bytes [start, end) as one undo step (format results, resolutions, completions).
  void Replace(size_t start, size_t end, std::string_view text);

  // --- find and replace, go to line ---
  FindState find;
  GoToLineState goto_line;
  void RunCommand(Command c);
  // Matches of the find query (capped), as byte ranges.
  std::vector<std::pair<size_t, size_t>> FindMatches(size_t limit = 10000) const;
  bool FindNext(bool backwards = false);
  bool ReplaceOne();
  int ReplaceAll();
  bool SubmitGoToLine();  // "line" or "line:column" of the go-to-line bar

  // --- bracket matching ---
  // The bracket pairing the one at or just before the primary caret.
  std::optional<std::pair<size_t, size_t>> MatchingBrackets() const;

  // --- popups, marks and decorations ---
  void ShowHover(size_t start, size_t end, std::string text);
  void HideHover() { hover_.reset(); }
  // Shown only while the caret is still in the word that starts at start: an answer that comes
  // after the word was left (a space, a bracket) is dropped.
  void ShowCompletions(size_t start, std::vector<CompletionItem> items);
  void HideCompletions() { completion_.reset(); }
  bool AcceptCompletion();
  void SetDiagnostics(uint64_t version, std::vector<Diagnostic> diagnostics);
  const std::vector<Diagnostic>& Diagnostics() const { return diagnostics_; }
  void SetSuggestion(size_t offset, std::string text);
  bool AcceptSuggestion();
  void SetGutterMarks(std::vector<GutterMark> marks) { gutter_marks_ = std::move(marks); }
  // Whole-line backgrounds (conflict sides, diff lines), 0-based lines, any order.
  struct LineBackground {
    int line = 0;
    kit::Color color;
  };
  std::vector<LineBackground> line_backgrounds;
  const std::vector<GutterMark>& GutterMarks() const { return gutter_marks_; }
  Callbacks callbacks;

  struct Hover {
    size_t start = 0, end = 0;
    std::string text;
  };
  struct Completion {
    size_t start = 0;
    std::vector<CompletionItem> items;
    int selected = 0;
    // The user moved through the list: only then does Enter take an item instead of a new line.
    bool navigated = false;
  };
  const std::optional<Hover>& HoverPopup() const { return hover_; }
  std::optional<Completion>& CompletionPopup() { return completion_; }
  struct Suggestion {
    size_t offset = 0;
    std::string text;
  };
  const std::optional<Suggestion>& InlineSuggestion() const { return suggestion_; }

  // --- IME composition (pre-edit text shown at the caret, not yet in the buffer) ---
  std::string composition;
  int composition_cursor = 0;

  // --- diff ---
  void SetDiffBase(std::string base);
  void ClearDiff();
  const DiffState& Diff() const { return diff_; }
  DiffState& MutableDiff() { return diff_; }
  // The hunk holding the primary caret's line, or -1.
  int HunkAtCaret() const;
  void AcceptHunk(int index);  // the text's side stays; the base takes it
  void RevertHunk(int index);  // the base's lines come back into the text
  void ScrollToHunk(int index);

  // --- scrolling (lines and pixels; the view applies and clamps) ---
  float scroll_line = 0;  // first visible line (fraction: partly scrolled)
  float scroll_x = 0;
  int visible_lines = 30;       // written by the view each frame
  void ScrollToLine(int line);  // centres it when off screen
  void EnsureCaretVisible() { reveal_caret_ = true; }
  bool TakeRevealCaret();

  bool focused = false;  // written by the view
  bool menu_open = false;
  std::shared_ptr<void> view_memory;  // the widget view's own state between frames
  std::shared_ptr<void> host_memory;  // the state of the view around the widget

 private:
  struct Change {
    size_t pos = 0, len = 0;
    std::string text;
  };
  // Applies non-overlapping changes (ascending) as one edit; the carets land after each
  // change's text unless `after` gives them.
  void Apply(std::vector<Change> changes, bool merge, std::optional<std::vector<Selection>> after = std::nullopt);
  void RebuildLines();
  void Normalize();
  std::vector<Selection> Sorted() const;  // by position
  void CaretToChangeFrom(const std::string& old);
  size_t WordStart(size_t offset) const;
  size_t WordEnd(size_t offset) const;
  size_t PrevCharStart(size_t offset) const;
  size_t NextCharStart(size_t offset) const;
  size_t SmartHome(size_t offset) const;
  std::string IndentUnit() const;
  void FeedHighlighter(const std::vector<Change>& changes, const std::string& old_text);
  void ShiftDecorations(const std::vector<Change>& changes);
  void RecomputeDiff();

  std::shared_ptr<textbuffer::Buffer> buffer_;
  std::shared_ptr<const std::string> text_;
  std::vector<std::shared_ptr<std::string>> spare_texts_;  // reused for the next text (Apply)
  uint64_t version_ = 0;
  std::vector<size_t> line_starts_;
  std::vector<Selection> sels_;
  std::vector<int> preferred_cols_;  // per caret, kept over up/down moves (display columns)
  std::string language_;
  std::unique_ptr<syntax::Highlighter> highlighter_;
  std::optional<Hover> hover_;
  std::optional<Completion> completion_;
  std::optional<Suggestion> suggestion_;
  std::vector<Diagnostic> diagnostics_;
  std::vector<GutterMark> gutter_marks_;
  DiffState diff_;
  bool reveal_caret_ = false;
};

}  // namespace kolu::ui::editor
