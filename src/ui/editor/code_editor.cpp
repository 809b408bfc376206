/*
 * A text editor that keeps an immutable snapshot of the buffer's text (text_), an index of line
 * starts, a list of selections whose last entry is the primary, and one preferred column per
 * selection. Every edit goes through Apply, which writes the changes to the shared buffer, splices
 * text_, updates the line index, places the carets and then shifts decorations, feeds the
 * highlighter and recomputes the diff, in that order. Sync does the same from the buffer when
 * someone else changed it. Every change to the selections ends in Normalize, which clamps them,
 * merges overlaps and keeps the primary last. Find and replace, go-to-line, bracket matching,
 * completions, suggestions and a line diff against a base text build on these pieces.
 */
#include "ui/editor/code_editor.h"

#include "ui/editor/code_editor_graphemes.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/text.h"
#include "base/unicode.h"
#include "editor/syntax/syntax.h"

namespace kolu::ui::editor {
namespace {

// Every byte of 0x80 or above counts as part of a word, so the bytes of a multibyte UTF-8 letter
// never split a word. The cast to unsigned char keeps std::isalnum away from negative values.
bool IsWordByte(unsigned char c) { return c == '_' || std::isalnum(c) || c >= 0x80; }

bool IsOpener(char c) { return c == '(' || c == '[' || c == '{'; }
bool IsCloser(char c) { return c == ')' || c == ']' || c == '}'; }
// Returns the partner of any of the six brackets, in either direction, and 0 for any other
// character, so a non-zero result also means "is a bracket".
char PairOf(char c) {
  switch (c) {
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    case ')':
      return '(';
    case ']':
      return '[';
    case '}':
      return '{';
    default:
      return 0;
  }
}

// The row is the last line start at or before the offset, and the column is the byte distance from
// it. Example: starts {0, 4, 9} and offset 6 give upper_bound at index 2, so row 1 and column 2.
// Because starts always begins with 0, the row is never negative.
syntax::Point PointIn(const std::vector<size_t>& starts, size_t offset) {
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  const size_t row = static_cast<size_t>(it - starts.begin()) - 1;
  return syntax::Point{static_cast<uint32_t>(row), static_cast<uint32_t>(offset - starts[row])};
}

}  // namespace

// A null buffer is replaced by a fresh one. A single caret at 0 with a preferred column of -1
// gives sels_ and preferred_cols_ one entry each and the same length from the start, which Primary
// and MoveCarets rely on.
CodeEditor::CodeEditor(std::shared_ptr<textbuffer::Buffer> buffer) : buffer_(std::move(buffer)) {
  if (!buffer_) buffer_ = std::make_shared<textbuffer::Buffer>();
  sels_.push_back({});
  preferred_cols_.push_back(-1);
  const textbuffer::Snapshot snap = buffer_->Current();
  text_ = std::make_shared<const std::string>(snap.Text());
  version_ = snap.Version();
  RebuildLines();
  const std::string lang = buffer_->Language();
  if (!lang.empty()) SetLanguage(lang);
}

CodeEditor::~CodeEditor() = default;

// line_starts_ holds the offset of the first byte of each line. It always begins with 0, and a
// text ending in a line break gets one more, empty, last line.
void CodeEditor::RebuildLines() {
  line_starts_.clear();
  line_starts_.push_back(0);
  const std::string& t = *text_;
  const char* p = t.data();
  const char* end = p + t.size();
  // With no carriage return anywhere, memchr can jump from one line feed to the next.
  if (std::memchr(p, '\r', t.size()) == nullptr) {
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (nl == nullptr) break;
      p = static_cast<const char*>(nl) + 1;
      line_starts_.push_back(static_cast<size_t>(p - t.data()));
    }
    return;
  }
  // A line ends at a line feed, a carriage return and line feed, or a carriage return alone.
  for (size_t i = 0; i < t.size(); ++i) {
    // For a CR LF pair the index first moves onto the LF, so the pair starts one line and not two.
    // Example: "a\r\nb\rc" gives starts 0, 3 and 5.
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
    if (t[i] == '\n' || t[i] == '\r') line_starts_.push_back(i + 1);
  }
}

// Returns at once while the buffer's version is the one already mirrored. Otherwise it rebuilds
// text_ from the buffer and turns the difference into a single change.
void CodeEditor::Sync() {
  const textbuffer::Snapshot snap = buffer_->Current();
  if (snap.Version() == version_) return;
  auto fresh = std::make_shared<const std::string>(snap.Text());
  // Keep the carets near where they were: map through the changed middle of the texts.
  const std::string& old = *text_;
  // The longest common prefix and suffix are found next. The suffix may use at most common -
  // prefix bytes so the two never overlap. Example: old "abc" and new "abXc" give prefix 2 and
  // suffix 1, so the change is {2, 0, "X"}.
  size_t prefix = 0;
  const size_t common = std::min(old.size(), fresh->size());
  while (prefix < common && old[prefix] == (*fresh)[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < common - prefix && old[old.size() - 1 - suffix] == (*fresh)[fresh->size() - 1 - suffix]) ++suffix;
  std::vector<Change> changes;
  // No change is recorded only when the two texts are equal.
  if (prefix != old.size() || old.size() != fresh->size()) {
    changes.push_back({prefix, old.size() - suffix - prefix, fresh->substr(prefix, fresh->size() - suffix - prefix)});
  }
  // old refers to the string text_ owns, and the next line lets go of it, so the copy keeps the
  // old text readable for FeedHighlighter.
  const std::string old_copy = old;
  text_ = fresh;
  version_ = snap.Version();
  RebuildLines();
  for (Selection& s : sels_) {
    for (size_t* p : {&s.anchor, &s.head}) {
      // A position at or before the prefix stays where it is. A position after the replaced range
      // moves by the change in length. A position inside the range goes to the end of the inserted
      // text.
      if (changes.empty() || *p <= prefix) continue;
      const Change& c = changes.front();
      if (*p >= c.pos + c.len) {
        *p = *p - c.len + c.text.size();
      } else {
        *p = c.pos + c.text.size();
      }
    }
  }
  Normalize();
  ShiftDecorations(changes);
  if (highlighter_) FeedHighlighter(changes, old_copy);
  if (diff_.active) RecomputeDiff();
}

// Out-of-range lines clamp: negative lines start at 0, and lines past the last start at the end of
// the text.
size_t CodeEditor::LineStart(int line) const {
  if (line <= 0) return 0;
  if (line >= LineCount()) return text_->size();
  return line_starts_[static_cast<size_t>(line)];
}

// The end excludes the line break. The last line, and any line past it, ends at the text's size.
size_t CodeEditor::LineEnd(int line) const {
  if (line < 0) return 0;
  if (line + 1 >= LineCount()) return text_->size();
  size_t e = line_starts_[static_cast<size_t>(line) + 1] - 1;  // the '\n', or a lone '\r'
  if ((*text_)[e] == '\n' && e > LineStart(line) && (*text_)[e - 1] == '\r') --e;
  return e;
}

std::string_view CodeEditor::LineText(int line) const {
  const size_t a = LineStart(line), b = LineEnd(line);
  return std::string_view(*text_).substr(a, b - a);
}

// upper_bound minus one gives the line whose start is the last one at or before the offset.
// Offsets past the end fall in the last line.
int CodeEditor::LineOf(size_t offset) const {
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  return static_cast<int>(it - line_starts_.begin()) - 1;
}

// The column counts bytes, and it is clamped between the line's start and end.
size_t CodeEditor::OffsetOf(int line, int column) const {
  line = std::clamp(line, 0, LineCount() - 1);
  const size_t a = LineStart(line), b = LineEnd(line);
  size_t at = a + static_cast<size_t>(std::max(column, 0));
  at = std::min(at, b);
  // Never inside a UTF-8 sequence.
  while (at > a && (static_cast<unsigned char>((*text_)[at]) & 0xC0) == 0x80) --at;
  return at;
}

// A byte count from the line start, not a count of characters or display cells.
int CodeEditor::CaretColumn() const {
  const size_t h = Primary().head;
  return static_cast<int>(h - LineStart(LineOf(h)));
}

// The highlighter is given the whole text with no edits. When New returns null, highlighting is
// off, and FeedHighlighter and Sync skip it.
void CodeEditor::SetLanguage(std::string_view language_or_path) {
  language_ = std::string(language_or_path);
  highlighter_ = syntax::Highlighter::New(language_or_path);
  if (highlighter_) highlighter_->Update(text_, version_, {});
}

// --- selections ---

void CodeEditor::Normalize() {
  // Clamps every endpoint to the text. With several selections it sorts them by start, carrying
  // each one's preferred column along, then merges any that overlap or that touch where one of
  // them is empty, such as a caret on the edge of a selection.
  const size_t n = text_->size();
  for (Selection& s : sels_) {
    s.anchor = std::min(s.anchor, n);
    s.head = std::min(s.head, n);
  }
  if (sels_.size() > 1) {
    const Selection primary = sels_.back();
    std::vector<std::pair<Selection, int>> order;
    for (size_t i = 0; i < sels_.size(); ++i)
      order.push_back({sels_[i], preferred_cols_.size() > i ? preferred_cols_[i] : -1});
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first.Min() < b.first.Min(); });
    std::vector<Selection> merged;
    std::vector<int> cols;
    for (auto& [s, col] : order) {
      if (!merged.empty() &&
          (s.Min() < merged.back().Max() || (s.Min() == merged.back().Max() && (s.Empty() || merged.back().Empty())))) {
        Selection& m = merged.back();
        const size_t lo = std::min(m.Min(), s.Min()), hi = std::max(m.Max(), s.Max());
        const bool forward = m.head >= m.anchor;
        // The merged selection takes the direction of the earlier one of the pair.
        m = forward ? Selection{lo, hi} : Selection{hi, lo};
        continue;
      }
      merged.push_back(s);
      cols.push_back(col);
    }
    // The primary stays last.
    size_t pi = merged.size() - 1;
    for (size_t i = 0; i < merged.size(); ++i) {
      if (merged[i].Min() <= primary.head && primary.head <= merged[i].Max()) pi = i;
    }
    // The rotation moves that selection to the end and keeps the others in document order. The
    // columns are rotated the same way so each stays with its selection.
    std::rotate(merged.begin() + static_cast<ptrdiff_t>(pi), merged.begin() + static_cast<ptrdiff_t>(pi) + 1,
                merged.end());
    std::rotate(cols.begin() + static_cast<ptrdiff_t>(pi), cols.begin() + static_cast<ptrdiff_t>(pi) + 1, cols.end());
    sels_ = std::move(merged);
    preferred_cols_ = std::move(cols);
  }
  // This also keeps the two vectors the same length in the single-selection case, which skips the
  // block above.
  preferred_cols_.resize(sels_.size(), -1);
}

// An empty list becomes one caret at offset 0. Preferred columns reset, and the buffer's edit
// merging is broken, so typing after a caret move does not join the earlier typing.
void CodeEditor::SetSelections(std::vector<Selection> sels) {
  if (sels.empty()) sels.push_back({});
  sels_ = std::move(sels);
  preferred_cols_.assign(sels_.size(), -1);
  Normalize();
  buffer_->BreakMerge();
  reveal_caret_ = true;
}

// Only the primary survives. With extend set, its anchor stays and only the head moves.
void CodeEditor::SetCaret(size_t offset, bool extend) {
  Selection s = Primary();
  s.head = offset;
  if (!extend) s.anchor = offset;
  SetSelections({s});
}

// The new caret is added last, so it becomes the primary unless Normalize merges it into another
// selection.
void CodeEditor::AddCaret(size_t offset) {
  std::vector<Selection> next = sels_;
  next.push_back({offset, offset});
  SetSelections(std::move(next));
}

void CodeEditor::CollapseToPrimary() { SetSelections({Selection{Primary().head, Primary().head}}); }

void CodeEditor::GoTo(int line, int column) {
  SetCaret(OffsetOf(line, column));
  ScrollToLine(std::clamp(line, 0, LineCount() - 1));
}

// Selections are taken in document order, empty ones are skipped, and each pair is joined by a
// single '\n'.
std::string CodeEditor::SelectedText() const {
  std::string out;
  const std::vector<Selection> order = Sorted();
  bool first = true;
  for (const Selection& s : order) {
    if (s.Empty()) continue;
    if (!first) out.push_back('\n');
    out.append(*text_, s.Min(), s.Max() - s.Min());
    first = false;
  }
  return out;
}

// Caret steps go by grapheme cluster: a letter with its marks or a joined emoji is one step.
size_t CodeEditor::PrevCharStart(size_t o) const {
  if (o == 0) return 0;
  const std::string& t = *text_;
  if (t[o - 1] == '\n' || t[o - 1] == '\r') return o >= 2 && t[o - 1] == '\n' && t[o - 2] == '\r' ? o - 2 : o - 1;
  return ClusterStartBefore(t, LineStart(LineOf(o - 1)), o);
}

size_t CodeEditor::NextCharStart(size_t o) const {
  const std::string& t = *text_;
  if (o >= t.size()) return t.size();
  return ClusterEnd(t, o);
}

// Skips blanks backwards, then removes one run: a run of word bytes, a run of other non-blank
// characters, or a line break. Example: with the caret after "a += ", the space is skipped, then
// "+=" is one run, so the result is the start of "+=".
size_t CodeEditor::WordStart(size_t o) const {
  const std::string& t = *text_;
  while (o > 0 && (t[o - 1] == ' ' || t[o - 1] == '\t')) --o;
  if (o > 0 && IsWordByte(static_cast<unsigned char>(t[o - 1]))) {
    while (o > 0 && IsWordByte(static_cast<unsigned char>(t[o - 1]))) --o;
  } else if (o > 0 && t[o - 1] != '\n') {
    --o;
    while (o > 0 && !IsWordByte(static_cast<unsigned char>(t[o - 1])) && t[o - 1] != ' ' && t[o - 1] != '\t' &&
           t[o - 1] != '\n')
      --o;
  } else if (o > 0) {
    o = PrevCharStart(o);
  }
  return o;
}

// The mirror of WordStart. A CR or LF counts as a single step through NextCharStart, so CR LF is
// crossed as one break.
size_t CodeEditor::WordEnd(size_t o) const {
  const std::string& t = *text_;
  const size_t n = t.size();
  while (o < n && (t[o] == ' ' || t[o] == '\t')) ++o;
  if (o < n && IsWordByte(static_cast<unsigned char>(t[o]))) {
    while (o < n && IsWordByte(static_cast<unsigned char>(t[o]))) ++o;
  } else if (o < n && t[o] != '\n' && t[o] != '\r') {
    ++o;
    while (o < n && !IsWordByte(static_cast<unsigned char>(t[o])) && t[o] != ' ' && t[o] != '\t' && t[o] != '\n') ++o;
  } else if (o < n) {
    o = NextCharStart(o);
  }
  return o;
}

// Toggles between the first non-blank of the line and the line's start. Example: in "  x", the
// caret at 3 goes to 2, and the caret at 2 goes to 0.
size_t CodeEditor::SmartHome(size_t o) const {
  const int line = LineOf(o);
  const size_t a = LineStart(line), b = LineEnd(line);
  size_t first = a;
  while (first < b && ((*text_)[first] == ' ' || (*text_)[first] == '\t')) ++first;
  return o == first ? a : first;
}

void CodeEditor::MoveCarets(Move m, bool extend) {
  const bool vertical = m == Move::kUp || m == Move::kDown || m == Move::kPageUp || m == Move::kPageDown;
  for (size_t i = 0; i < sels_.size(); ++i) {
    Selection& s = sels_[i];
    size_t h = s.head;
    // A plain left or right on a non-empty selection only collapses it to that edge. It does not
    // move one step further.
    if (!extend && !s.Empty() && (m == Move::kLeft || m == Move::kRight)) {
      h = m == Move::kLeft ? s.Min() : s.Max();
      s = {h, h};
      continue;
    }
    switch (m) {
      case Move::kLeft:
        h = PrevCharStart(h);
        break;
      case Move::kRight:
        h = NextCharStart(h);
        break;
      case Move::kWordLeft:
        h = WordStart(h);
        break;
      case Move::kWordRight:
        h = WordEnd(h);
        break;
      case Move::kHome:
        h = SmartHome(h);
        break;
      case Move::kEnd:
        h = LineEnd(LineOf(h));
        break;
      case Move::kDocStart:
        h = 0;
        break;
      case Move::kDocEnd:
        h = text_->size();
        break;
      case Move::kUp:
      case Move::kDown:
      case Move::kPageUp:
      case Move::kPageDown: {
        const int line = LineOf(h);
        int& col = preferred_cols_[i];
        // The column is taken on the first vertical step and kept across later ones, so passing
        // through a short line returns to the wider column on the next long one.
        if (col < 0) col = static_cast<int>(h - LineStart(line));
        // A page is one line less than the visible count, and at least 1. A target before the
        // first line goes to the text's start, and one past the last line goes to its end.
        const int page = std::max(1, visible_lines - 1);
        const int delta = m == Move::kUp ? -1 : m == Move::kDown ? 1 : m == Move::kPageUp ? -page : page;
        const int target = line + delta;
        if (target < 0) {
          h = 0;
        } else if (target >= LineCount()) {
          h = text_->size();
        } else {
          h = OffsetOf(target, col);
        }
        break;
      }
    }
    s.head = h;
    if (!extend) s.anchor = h;
    // Any other move forgets the column, so the next vertical step measures it again.
    if (!vertical) preferred_cols_[i] = -1;
  }
  // Normalize carries the columns through its sort and merge. The copy from before it is put back
  // only when the number of selections did not change.
  std::vector<int> keep = preferred_cols_;
  Normalize();
  if (keep.size() == preferred_cols_.size()) preferred_cols_ = keep;
  buffer_->BreakMerge();
  reveal_caret_ = true;
  // Any caret move closes the completion list.
  completion_.reset();
}

void CodeEditor::SelectAll() { SetSelections({Selection{0, text_->size()}}); }

// Selects the word under the offset or the word ending just before it. Otherwise it selects the
// single cluster at the offset, or leaves an empty selection at a line break or the text's end.
void CodeEditor::SelectWordAt(size_t o) {
  const std::string& t = *text_;
  o = std::min(o, t.size());
  size_t a = o, b = o;
  if (o < t.size() && IsWordByte(static_cast<unsigned char>(t[o]))) {
    while (a > 0 && IsWordByte(static_cast<unsigned char>(t[a - 1]))) --a;
    while (b < t.size() && IsWordByte(static_cast<unsigned char>(t[b]))) ++b;
  } else if (o > 0 && IsWordByte(static_cast<unsigned char>(t[o - 1]))) {
    while (a > 0 && IsWordByte(static_cast<unsigned char>(t[a - 1]))) --a;
  } else if (o < t.size() && t[o] != '\n') {
    b = NextCharStart(o);
  }
  SetSelections({Selection{a, b}});
}

// The selection includes the line's break, so the next line is where it ends.
void CodeEditor::SelectLineAt(int line) {
  const size_t a = LineStart(line);
  const size_t b = line + 1 < LineCount() ? LineStart(line + 1) : text_->size();
  SetSelections({Selection{a, b}});
}

// An empty primary first grows to the word around it, and the other selections are kept. Otherwise
// the next copy of the primary's text after it is added, wrapping once to the start of the text,
// and any copy that already begins a selection is skipped. When every copy is taken, nothing
// changes.
void CodeEditor::SelectNextOccurrence() {
  Selection p = Primary();
  if (p.Empty()) {
    std::vector<Selection> others(sels_.begin(), sels_.end() - 1);
    SelectWordAt(p.head);
    others.push_back(Primary());
    SetSelections(std::move(others));
    return;
  }
  const std::string needle = text_->substr(p.Min(), p.Max() - p.Min());
  if (needle.empty()) return;
  size_t from = p.Max();
  for (int round = 0; round < 2; ++round) {
    size_t at = text_->find(needle, from);
    while (at != std::string::npos) {
      bool taken = false;
      for (const Selection& s : sels_) taken |= s.Min() == at;
      if (!taken) {
        std::vector<Selection> next = sels_;
        next.push_back({at, at + needle.size()});
        SetSelections(std::move(next));
        return;
      }
      at = text_->find(needle, at + 1);
    }
    from = 0;  // wrap around
  }
}

// --- editing ---

void CodeEditor::FeedHighlighter(const std::vector<Change>& changes, const std::string& old_text) {
  if (!highlighter_) return;
  // Edits in order; each one's offsets in the text the previous ones left. Points come from
  // the line starts of that text, kept here as a running copy only when there are several.
  std::vector<syntax::Edit> edits;
  if (changes.size() == 1) {
    const Change& c = changes.front();
    std::vector<size_t> old_starts;
    syntax::Edit e;
    e.start = static_cast<uint32_t>(c.pos);
    e.old_end = static_cast<uint32_t>(c.pos + c.len);
    e.new_end = static_cast<uint32_t>(c.pos + c.text.size());
    // Rows of the start are the same before and after; the old end's row counts the removed
    // newlines, the new end's the inserted ones.
    e.start_point = PointIn(line_starts_, c.pos);
    const std::string_view removed = std::string_view(old_text).substr(c.pos, c.len);
    uint32_t removed_rows = static_cast<uint32_t>(std::count(removed.begin(), removed.end(), '\n'));
    const size_t last_nl = removed.rfind('\n');
    // With no newline removed, the old end's column is the start column plus the removed length.
    // Otherwise it is the number of bytes after the last removed newline. Example: a start of
    // (2,4) with removed "ab\ncd" gives an old end of (3,2).
    e.old_end_point = {e.start_point.row + removed_rows, last_nl == std::string_view::npos
                                                             ? e.start_point.column + static_cast<uint32_t>(c.len)
                                                             : static_cast<uint32_t>(removed.size() - last_nl - 1)};
    e.new_end_point = PointIn(line_starts_, c.pos + c.text.size());
    edits.push_back(e);
  } else {
    // Several carets: replay the edits over a copy to get exact points.
    std::string t = old_text;
    size_t delta = 0;
    (void)delta;
    for (const Change& c : changes) {
      syntax::Edit e;
      e.start = static_cast<uint32_t>(c.pos);
      e.old_end = static_cast<uint32_t>(c.pos + c.len);
      e.new_end = static_cast<uint32_t>(c.pos + c.text.size());
      // The row is the count of '\n' before the offset in the replayed copy, and the column is the
      // number of bytes since the last '\n'.
      auto point = [&](const std::string& s, size_t at) {
        syntax::Point p;
        const size_t nl = s.rfind('\n', at == 0 ? std::string::npos : at - 1);
        p.row = static_cast<uint32_t>(std::count(s.begin(), s.begin() + static_cast<ptrdiff_t>(at), '\n'));
        p.column = static_cast<uint32_t>(nl == std::string::npos || at == 0 ? at : at - nl - 1);
        return p;
      };
      e.start_point = point(t, c.pos);
      e.old_end_point = point(t, c.pos + c.len);
      t.replace(c.pos, c.len, c.text);
      e.new_end_point = point(t, c.pos + c.text.size());
      edits.push_back(e);
    }
  }
  // Passes the new text and version together with the edits, so the highlighter's tree matches
  // text_.
  highlighter_->Update(text_, version_, edits);
}

// Applies the same rule as the caret mapping in Sync to each change in turn. The hover is dropped
// rather than moved.
void CodeEditor::ShiftDecorations(const std::vector<Change>& changes) {
  // Diagnostics, hover and suggestion keep to their text until the next ones arrive.
  auto shift = [&](size_t& p) {
    for (const Change& c : changes) {
      if (p >= c.pos + c.len) {
        p = p - c.len + c.text.size();
      } else if (p > c.pos) {
        p = c.pos + c.text.size();
      }
    }
  };
  for (Diagnostic& d : diagnostics_) {
    shift(d.start);
    shift(d.end);
  }
  if (hover_) hover_.reset();
  if (suggestion_) shift(suggestion_->offset);
}

// Precondition: changes are ascending, do not overlap, and their offsets refer to the current
// text. Sync runs first so that this text is the buffer's latest.
void CodeEditor::Apply(std::vector<Change> changes, bool merge, std::optional<std::vector<Selection>> after) {
  if (changes.empty()) return;
  Sync();
  // Offsets of `changes` are of the current text, ascending; the buffer and the highlighter
  // take them in order, each in the text the earlier ones left.
  std::vector<textbuffer::Buffer::Change> buf;
  std::vector<Change> sequential;
  // delta moves each change into the text the earlier ones leave. Example: {2, 1, "xy"} followed
  // by {5, 0, "z"} sends the second one to offset 6. Each caret defaults to the end of its
  // insertion.
  long long delta = 0;
  std::vector<Selection> carets;
  for (const Change& c : changes) {
    const size_t pos = static_cast<size_t>(static_cast<long long>(c.pos) + delta);
    buf.push_back({pos, c.len, c.text});
    sequential.push_back({pos, c.len, c.text});
    const size_t caret = pos + c.text.size();
    carets.push_back({caret, caret});
    delta += static_cast<long long>(c.text.size()) - static_cast<long long>(c.len);
  }
  buffer_->ReplaceMany(buf, merge);
  // The new text in one pass over the old one (a copy per key of a large file is the cost).
  const std::shared_ptr<const std::string> old_text = text_;
  const std::string& old = *old_text;
  // Into a text buffer of an earlier key that nobody reads any more: a fresh large allocation
  // per key costs its page faults every time.
  std::shared_ptr<std::string> next_ptr;
  // A spare whose use_count is 1 is held only by spare_texts_, so no snapshot or highlighter still
  // reads it and it can be overwritten. At most three spares are kept.
  for (auto& spare : spare_texts_) {
    if (spare.use_count() == 1) {
      next_ptr = spare;
      break;
    }
  }
  if (!next_ptr) {
    next_ptr = std::make_shared<std::string>();
    if (spare_texts_.size() < 3) spare_texts_.push_back(next_ptr);
  }
  std::string& next = *next_ptr;
  next.clear();
  next.reserve(static_cast<size_t>(static_cast<long long>(old.size()) + delta));
  size_t from = 0;
  // The splice uses the original offsets, because it reads from the old text.
  for (const Change& c : changes) {
    next.append(old, from, c.pos - from);
    next.append(c.text);
    from = c.pos + c.len;
  }
  next.append(old, from, std::string::npos);
  text_ = next_ptr;
  version_ = buffer_->Version();
  // The line index: only the lines the edit touched move when there is one change.
  if (sequential.size() == 1) {
    const Change& c = sequential.front();
    const int first = LineOf(c.pos);
    auto end_it = std::upper_bound(line_starts_.begin(), line_starts_.end(), c.pos + c.len);
    auto begin_it = line_starts_.begin() + first + 1;
    std::vector<size_t> fresh;
    for (size_t i = 0; i < c.text.size(); ++i) {
      if (c.text[i] == '\n') fresh.push_back(c.pos + i + 1);
    }
    const long long d = static_cast<long long>(c.text.size()) - static_cast<long long>(c.len);
    for (auto it = end_it; it != line_starts_.end(); ++it) *it = static_cast<size_t>(static_cast<long long>(*it) + d);
    const auto at = line_starts_.erase(begin_it, end_it);
    line_starts_.insert(at, fresh.begin(), fresh.end());
  } else {
    RebuildLines();
  }
  // Selections given by the caller replace the default carets. Their offsets refer to the new
  // text.
  sels_ = after ? std::move(*after) : std::move(carets);
  preferred_cols_.assign(sels_.size(), -1);
  Normalize();
  ShiftDecorations(sequential);
  // old_text holds the old string alive for this call, even though text_ now points elsewhere.
  FeedHighlighter(sequential, old);
  if (diff_.active) RecomputeDiff();
  reveal_caret_ = true;
  if (callbacks.on_changed) callbacks.on_changed();
}

// The range is clamped into the text, and an end before the start gives a pure insertion.
void CodeEditor::Replace(size_t start, size_t end, std::string_view text) {
  Sync();
  start = std::min(start, text_->size());
  end = std::clamp(end, start, text_->size());
  Apply({{start, end - start, std::string(text)}}, false);
}

void CodeEditor::InsertText(std::string_view text) {
  if (read_only || text.empty()) return;
  Sync();
  const std::vector<Selection> order = Sorted();
  std::vector<Change> changes;
  // At most 4 bytes with no newline, which is one UTF-8 code point at most.
  const bool single_char = text.size() <= 4 && text.find('\n') == std::string_view::npos;
  // A closing bracket typed before the same one steps over it.
  if (single_char && text.size() == 1 && IsCloser(text[0])) {
    // Steps over the bracket only when every caret is empty and sits right before that same
    // closer. Otherwise it is inserted as usual.
    bool all_over = true;
    for (const Selection& s : order) all_over &= s.Empty() && s.head < text_->size() && (*text_)[s.head] == text[0];
    if (all_over) {
      MoveCarets(Move::kRight, false);
      return;
    }
  }
  // Changes are built in document order, as Apply requires.
  for (const Selection& s : order) changes.push_back({s.Min(), s.Max() - s.Min(), std::string(text)});
  // Typed characters other than a space merge into the previous edit. A space, a longer text or a
  // newline stands alone and breaks the run.
  const bool merge = single_char && text != " ";
  Apply(std::move(changes), merge);
  if (!merge) buffer_->BreakMerge();
  // Completion while typing an identifier.
  if (callbacks.on_complete && single_char && IsWordByte(static_cast<unsigned char>(text.back()))) {
    const size_t h = Primary().head;
    size_t a = h;
    while (a > 0 && IsWordByte(static_cast<unsigned char>((*text_)[a - 1]))) --a;
    callbacks.on_complete(CompletionRequest{h, text_->substr(a, h - a), version_, false});
  } else {
    // A character that cannot continue the word ends it, and its list.
    completion_.reset();
  }
  suggestion_.reset();
}

// SplitLines divides the pasted text into lines. When there are several carets and exactly as many
// lines, caret i gets line i in document order. Otherwise every caret gets the whole text.
void CodeEditor::Paste(std::string_view text) {
  if (read_only || text.empty()) return;
  Sync();
  std::vector<std::string_view> lines = base::SplitLines(text);
  const std::vector<Selection> order = Sorted();
  std::vector<Change> changes;
  const bool per_caret = order.size() > 1 && lines.size() == order.size();
  for (size_t i = 0; i < order.size(); ++i) {
    changes.push_back(
        {order[i].Min(), order[i].Max() - order[i].Min(), per_caret ? std::string(lines[i]) : std::string(text)});
  }
  Apply(std::move(changes), false);
  buffer_->BreakMerge();
}

// The tab size is treated as at least 1, so spaces mode never gives an empty indent unit.
std::string CodeEditor::IndentUnit() const {
  return insert_spaces ? std::string(static_cast<size_t>(std::max(1, tab_size)), ' ') : std::string("\t");
}

void CodeEditor::NewLine() {
  if (read_only) return;
  Sync();
  const std::vector<Selection> order = Sorted();
  std::vector<Change> changes;
  std::vector<Selection> after;
  long long delta = 0;
  for (const Selection& s : order) {
    // The new line copies the leading blanks of the caret's line, up to the caret.
    const int line = LineOf(s.Min());
    const size_t a = LineStart(line);
    size_t ws = a;
    while (ws < s.Min() && ((*text_)[ws] == ' ' || (*text_)[ws] == '\t')) ++ws;
    std::string indent = text_->substr(a, ws - a);
    // The line's own break: CR LF, a lone CR, else LF.
    const size_t end = LineEnd(line);
    const bool cr = end < text_->size() && (*text_)[end] == '\r';
    const bool lf_after = end + 1 < text_->size() && (*text_)[end + 1] == '\n';
    // The inserted break matches the current line's own break. The last line has none, so it gets
    // LF.
    std::string ins = cr ? (lf_after ? "\r\n" : "\r") : "\n";
    // After an opening bracket (or a colon ending a Python line) one level more.
    size_t before = s.Min();
    while (before > a && ((*text_)[before - 1] == ' ' || (*text_)[before - 1] == '\t')) --before;
    const char prev = before > a ? (*text_)[before - 1] : 0;
    const char next = s.Max() < text_->size() ? (*text_)[s.Max()] : 0;
    std::string inner = indent;
    // A language string containing "py" or "python" (the latter checked in lower case) is what
    // counts as Python here.
    if (IsOpener(prev) || (prev == ':' && language_.find("py") != std::string::npos) ||
        (prev == ':' && base::ToLowerASCII(language_).find("python") != std::string::npos))
      inner += IndentUnit();
    std::string text = ins + inner;
    size_t caret_in = text.size();
    // Example: "  {|}" with a two-space unit inserts "\n    \n  ". The caret lands after the inner
    // indent, at byte 5 of that text, and the closer moves to its own line.
    if (IsOpener(prev) && next == PairOf(prev)) text += ins + indent;  // {|} -> {\n  |\n}
    changes.push_back({s.Min(), s.Max() - s.Min(), text});
    // delta turns the caret's place in this change into an offset in the edited text, as Apply
    // does for its own carets.
    const size_t pos = static_cast<size_t>(static_cast<long long>(s.Min()) + delta) + caret_in;
    after.push_back({pos, pos});
    delta += static_cast<long long>(text.size()) - static_cast<long long>(s.Max() - s.Min());
  }
  Apply(std::move(changes), false, after);
  buffer_->BreakMerge();
}

void CodeEditor::Backspace(bool word) {
  if (read_only) return;
  Sync();
  const std::vector<Selection> order = Sorted();
  std::vector<Change> changes;
  size_t last_end = 0;
  for (const Selection& s : order) {
    size_t a = s.Min(), b = s.Max();
    if (a == b) {
      // A caret at offset 0 has nothing before it to delete.
      if (a == 0) continue;
      if (word) {
        a = WordStart(a);
      } else {
        // In leading blanks with spaces for indent: back to the previous tab stop.
        const int line = LineOf(a);
        const size_t ls = LineStart(line);
        bool blanks = a > ls;
        for (size_t i = ls; i < a; ++i) blanks &= (*text_)[i] == ' ';
        if (blanks && insert_spaces && tab_size > 1) {
          const size_t col = a - ls;
          // Goes back to the previous tab stop. Example with tab size 4: column 6 gives back 2 and
          // ends at column 4, and column 4 gives back 4 and ends at 0.
          const size_t back = (col - 1) % static_cast<size_t>(tab_size) + 1;
          a -= back;
        } else {
          a = PrevCharStart(a);
          // An empty pair typed together goes together.
          if (b < text_->size() && IsOpener((*text_)[a]) && (*text_)[b] == PairOf((*text_)[a])) ++b;
        }
      }
    }
    // Clamping to the previous range's end stops neighbouring carets from deleting overlapping
    // bytes, which keeps the changes ascending and disjoint as Apply requires.
    a = std::max(a, last_end);
    if (a < b) changes.push_back({a, b - a, {}});
    last_end = b;
  }
  Apply(std::move(changes), false);
  buffer_->BreakMerge();
}

void CodeEditor::DeleteForward(bool word) {
  if (read_only) return;
  Sync();
  const std::vector<Selection> order = Sorted();
  std::vector<Change> changes;
  size_t last_end = 0;
  for (const Selection& s : order) {
    // Clamped the same way as in Backspace, so ranges from neighbouring carets never overlap.
    size_t a = std::max(s.Min(), last_end), b = s.Max();
    if (s.Empty()) b = word ? WordEnd(a) : NextCharStart(a);
    if (a < b) changes.push_back({a, b - a, {}});
    last_end = b;
  }
  Apply(std::move(changes), false);
  buffer_->BreakMerge();
}

void CodeEditor::Indent() {
  if (read_only) return;
  Sync();
  bool multi_line = false;
  for (const Selection& s : sels_) multi_line |= !s.Empty() && LineOf(s.Min()) != LineOf(s.Max());
  // When no selection spans lines, each caret gets an indent in place of its selection.
  if (!multi_line) {
    // Spaces up to the next tab stop at each caret.
    std::vector<Selection> order = sels_;
    std::sort(order.begin(), order.end(), [](const Selection& a, const Selection& b) { return a.Min() < b.Min(); });
    std::vector<Change> changes;
    for (const Selection& s : order) {
      std::string ins = "\t";
      if (insert_spaces) {
        const size_t col = s.Min() - LineStart(LineOf(s.Min()));
        // In spaces mode it fills to the next tab stop. Example: column 5 with tab size 4 gives 3
        // spaces.
        const size_t n = static_cast<size_t>(tab_size) - col % static_cast<size_t>(std::max(1, tab_size));
        ins = std::string(n, ' ');
      }
      changes.push_back({s.Min(), s.Max() - s.Min(), ins});
    }
    Apply(std::move(changes), false);
    buffer_->BreakMerge();
    return;
  }
  std::vector<int> lines;
  for (const Selection& s : sels_) {
    const int a = LineOf(s.Min());
    int b = LineOf(s.Max());
    // A selection ending at column 0 of a line does not indent that line.
    if (b > a && s.Max() == LineStart(b)) --b;  // a selection ending at a line's start leaves it
    for (int l = a; l <= b; ++l) lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  // Lines are deduplicated, so a line covered by several selections is indented only once.
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::vector<Change> changes;
  const std::string unit = IndentUnit();
  for (int l : lines) {
    if (LineStart(l) == LineEnd(l)) continue;  // empty lines stay empty
    changes.push_back({LineStart(l), 0, unit});
  }
  std::vector<Selection> keep = sels_;
  for (Selection& s : keep) {
    const bool fwd = s.head >= s.anchor;
    const size_t lo = s.Min(), hi = s.Max();
    // The selection's start stays before the new indent of its line when it was at its start.
    size_t nlo = lo;
    // Each endpoint moves by every insertion strictly before it. The positions are in the new
    // text, which is why they go to Apply as its after selections.
    for (const Change& c : changes) nlo += c.pos < lo ? c.text.size() : 0;
    size_t nhi = hi;
    for (const Change& c : changes) nhi += c.pos < hi ? c.text.size() : 0;
    s = fwd ? Selection{nlo, nhi} : Selection{nhi, nlo};
  }
  Apply(std::move(changes), false, keep);
  buffer_->BreakMerge();
}

// Removes one leading tab, or else up to tab-size leading spaces, from every line the selections
// cover. Lines with neither are left out.
void CodeEditor::Outdent() {
  if (read_only) return;
  Sync();
  std::vector<int> lines;
  for (const Selection& s : sels_) {
    const int a = LineOf(s.Min());
    int b = LineOf(s.Max());
    if (b > a && s.Max() == LineStart(b)) --b;
    for (int l = a; l <= b; ++l) lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::vector<Change> changes;
  for (int l : lines) {
    const size_t a = LineStart(l), e = LineEnd(l);
    size_t n = 0;
    if (a < e && (*text_)[a] == '\t') {
      n = 1;
    } else {
      while (a + n < e && n < static_cast<size_t>(tab_size) && (*text_)[a + n] == ' ') ++n;
    }
    if (n > 0) changes.push_back({a, n, {}});
  }
  std::vector<Selection> keep = sels_;
  for (Selection& s : keep) {
    // A position after a removed run moves back by the run's length. A position inside a run goes
    // to its start. Example: in "    x" the caret at 2 with 4 spaces removed ends at 0.
    for (size_t* p : {&s.anchor, &s.head}) {
      size_t out = *p;
      for (const Change& c : changes) {
        if (c.pos + c.len <= *p)
          out -= c.len;
        else if (c.pos < *p)
          out -= *p - c.pos;
      }
      *p = out;
    }
  }
  Apply(std::move(changes), false, keep);
  buffer_->BreakMerge();
}

void CodeEditor::DeleteLine() {
  if (read_only) return;
  Sync();
  const int line = CaretLine();
  const size_t a = LineStart(line);
  // Removes the caret's line together with its break. On the last line, only the line's text goes,
  // and the break before it stays.
  const size_t b = line + 1 < LineCount() ? LineStart(line + 1) : text_->size();
  Apply({{a, b - a, {}}}, false);
  buffer_->BreakMerge();
}

bool CodeEditor::Undo() {
  if (read_only) return false;
  // The text from before the undo is kept so the caret can be put on what changed.
  const std::shared_ptr<const std::string> old = text_;
  if (!buffer_->Undo()) return false;
  Sync();
  CaretToChangeFrom(*old);
  return true;
}

bool CodeEditor::Redo() {
  if (read_only) return false;
  const std::shared_ptr<const std::string> old = text_;
  if (!buffer_->Redo()) return false;
  Sync();
  CaretToChangeFrom(*old);
  return true;
}

std::vector<Selection> CodeEditor::Sorted() const {
  std::vector<Selection> order = sels_;
  std::sort(order.begin(), order.end(), [](const Selection& a, const Selection& b) { return a.Min() < b.Min(); });
  return order;
}

// Example: old "abc" and new "aXYc" share a prefix of 1 and a suffix of 1, so the caret goes to 3,
// the end of "XY".
void CodeEditor::CaretToChangeFrom(const std::string& old) {
  // The caret goes to the end of what changed between the two texts.
  const std::string& now = *text_;
  const size_t common = std::min(old.size(), now.size());
  size_t p = 0;
  while (p < common && old[p] == now[p]) ++p;
  size_t suffix = 0;
  while (suffix < common - p && old[old.size() - 1 - suffix] == now[now.size() - 1 - suffix]) ++suffix;
  SetCaret(now.size() - suffix);
}

// --- find ---

void CodeEditor::RunCommand(Command c) {
  // The find bar and the go-to-line bar shut each other. Find starts from the primary selection
  // only when it lies within one line.
  switch (c) {
    case Command::kFind:
    case Command::kFindReplace: {
      find.open = true;
      find.replace_open = c == Command::kFindReplace;
      const Selection p = Primary();
      if (!p.Empty() && LineOf(p.Min()) == LineOf(p.Max())) find.query = SelectedText();
      find.focus_request = true;
      goto_line.open = false;
      break;
    }
    case Command::kGoToLine:
      goto_line.open = true;
      goto_line.text.clear();
      goto_line.focus_request = true;
      find.open = false;
      break;
  }
}

// Case-insensitive search compares each byte through std::tolower.
std::vector<std::pair<size_t, size_t>> CodeEditor::FindMatches(size_t limit) const {
  std::vector<std::pair<size_t, size_t>> out;
  if (find.query.empty()) return out;
  const std::string& t = *text_;
  const std::string& q = find.query;
  auto eq = [&](char a, char b) {
    return find.case_sensitive
               ? a == b
               : std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  size_t i = 0;
  while (i + q.size() <= t.size() && out.size() < limit) {
    size_t at;
    if (find.case_sensitive) {
      at = t.find(q, i);
    } else {
      auto it = std::search(t.begin() + static_cast<ptrdiff_t>(i), t.end(), q.begin(), q.end(), eq);
      at = it == t.end() ? std::string::npos : static_cast<size_t>(it - t.begin());
    }
    if (at == std::string::npos) break;
    const size_t end = at + q.size();
    bool ok = true;
    if (find.whole_word) {
      ok = (at == 0 || !IsWordByte(static_cast<unsigned char>(t[at - 1]))) &&
           (end >= t.size() || !IsWordByte(static_cast<unsigned char>(t[end])));
    }
    if (ok) out.push_back({at, end});
    // After a whole-word rejection the search resumes one byte later, so overlapping candidates
    // are still tried. Accepted matches never overlap: "aa" in "aaaa" gives (0,2) and (2,4).
    i = ok ? end : at + 1;
  }
  return out;
}

bool CodeEditor::FindNext(bool backwards) {
  const auto matches = FindMatches();
  if (matches.empty()) return false;
  const Selection p = Primary();
  const std::pair<size_t, size_t>* pick = nullptr;
  if (!backwards) {
    for (const auto& m : matches) {
      // Forward search takes the first match at or after the selection's end that is not the
      // selection itself, and wraps to the first match when none is found. Backward search mirrors
      // this and wraps to the last match.
      if (m.first >= p.Max() && !(m.first == p.Min() && m.second == p.Max())) {
        pick = &m;
        break;
      }
    }
    if (pick == nullptr) pick = &matches.front();
  } else {
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
      if (it->second <= p.Min() && !(it->first == p.Min() && it->second == p.Max())) {
        pick = &*it;
        break;
      }
    }
    if (pick == nullptr) pick = &matches.back();
  }
  SetSelections({Selection{pick->first, pick->second}});
  ScrollToLine(LineOf(pick->first));
  return true;
}

// Replaces only when the primary selection is exactly a match, then moves to the next match after
// the replacement. Otherwise it only finds the next match.
bool CodeEditor::ReplaceOne() {
  if (read_only) return false;
  const auto matches = FindMatches();
  const Selection p = Primary();
  for (const auto& m : matches) {
    if (m.first == p.Min() && m.second == p.Max()) {
      Apply({{m.first, m.second - m.first, find.replacement}}, false);
      buffer_->BreakMerge();
      FindNext();
      return true;
    }
  }
  return FindNext();
}

int CodeEditor::ReplaceAll() {
  if (read_only) return 0;
  // npos lifts the limit, so every match is replaced. The matches are ascending and disjoint,
  // which is what Apply needs.
  const auto matches = FindMatches(std::string::npos);
  if (matches.empty()) return 0;
  std::vector<Change> changes;
  for (const auto& m : matches) changes.push_back({m.first, m.second - m.first, find.replacement});
  const size_t keep = Primary().head;
  Apply(std::move(changes), false);
  buffer_->BreakMerge();
  // The caret returns to its old offset, clamped to the new length. That offset is not moved for
  // changes before it.
  SetCaret(std::min(keep, text_->size()));
  return static_cast<int>(matches.size());
}

// Reads "L", "L:C" or "L,C", one-based, with 0 read as 1. It returns false when the text does not
// start with a digit. Example: "12:5" calls GoTo(11, 4).
bool CodeEditor::SubmitGoToLine() {
  const std::string t = base::TrimSpaceCopy(goto_line.text);
  int line = 0, col = 0;
  size_t i = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) line = line * 10 + (t[i++] - '0');
  if (i == 0) return false;
  if (i < t.size() && (t[i] == ':' || t[i] == ',')) {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) col = col * 10 + (t[i++] - '0');
  }
  GoTo(std::max(line, 1) - 1, std::max(col, 1) - 1);
  goto_line.open = false;
  return true;
}

// --- brackets ---

std::optional<std::pair<size_t, size_t>> CodeEditor::MatchingBrackets() const {
  const std::string& t = *text_;
  const size_t h = Primary().head;
  size_t at = std::string::npos;
  // A bracket at the caret is preferred over one just before it.
  if (h < t.size() && PairOf(t[h]) != 0) {
    at = h;
  } else if (h > 0 && PairOf(t[h - 1]) != 0) {
    at = h - 1;
  }
  if (at == std::string::npos) return std::nullopt;
  const char c = t[at], want = PairOf(c);
  const bool forward = IsOpener(c);
  int depth = 0;
  constexpr size_t kScan = 200000;  // a bracket this far away is not worth the frame
  if (forward) {
    // Depth counts only this bracket and its partner, so other kinds of bracket in between are
    // ignored.
    for (size_t i = at; i < t.size() && i - at < kScan; ++i) {
      if (t[i] == c) ++depth;
      if (t[i] == want && --depth == 0) return std::pair{at, i};
    }
  } else {
    // Counts down from at to 0. The test i-- > 0 stops after index 0 without the unsigned counter
    // wrapping.
    for (size_t i = at + 1; i-- > 0 && at - i < kScan;) {
      if (t[i] == c) ++depth;
      if (t[i] == want && --depth == 0) return std::pair{i, at};
    }
  }
  return std::nullopt;
}

// --- popups and decorations ---

void CodeEditor::ShowHover(size_t start, size_t end, std::string text) {
  // Empty text leaves the current hover as it is.
  if (text.empty()) return;
  hover_ = Hover{start, end, std::move(text)};
}

void CodeEditor::ShowCompletions(size_t start, std::vector<CompletionItem> items) {
  // Answers can come late and out of order: one that no longer fits the caret's word is left
  // out and does not take away the list a newer answer opened.
  if (items.empty()) {
    // An empty answer closes the list only when it belongs to the same start, so a late empty
    // answer cannot close a newer list.
    if (completion_ && completion_->start == start) completion_.reset();
    return;
  }
  Sync();
  start = std::min(start, text_->size());
  const size_t head = Primary().head;
  bool in_word = head >= start;
  // Every byte from start to the caret must be a word byte, and a caret before start is rejected,
  // so an answer for a word the caret has already left is dropped.
  for (size_t i = start; in_word && i < head; ++i) in_word = IsWordByte(static_cast<unsigned char>((*text_)[i]));
  if (!in_word) return;
  completion_ = Completion{start, std::move(items), 0};
}

bool CodeEditor::AcceptCompletion() {
  if (!completion_ || completion_->items.empty()) return false;
  const Completion c = *completion_;
  completion_.reset();
  // The selected index is clamped into the list.
  const CompletionItem& item =
      c.items[static_cast<size_t>(std::clamp(c.selected, 0, static_cast<int>(c.items.size()) - 1))];
  std::string ins = item.insert_text.empty() ? item.label : item.insert_text;
  if (item.snippet) {
    // Placeholders out: $1, ${1:name} -> name, $0.
    std::string plain;
    for (size_t i = 0; i < ins.size(); ++i) {
      // Snippet placeholders are removed. Example: "foo(${1:x}, $2)$0" becomes "foo(x, )". An
      // unclosed "${" cuts the text off at that point.
      if (ins[i] == '$' && i + 1 < ins.size() && std::isdigit(static_cast<unsigned char>(ins[i + 1]))) {
        ++i;
        while (i + 1 < ins.size() && std::isdigit(static_cast<unsigned char>(ins[i + 1]))) ++i;
      } else if (ins[i] == '$' && i + 1 < ins.size() && ins[i + 1] == '{') {
        const size_t colon = ins.find(':', i);
        const size_t close = ins.find('}', i);
        if (close == std::string::npos) break;
        if (colon != std::string::npos && colon < close) plain += ins.substr(colon + 1, close - colon - 1);
        i = close;
      } else {
        plain.push_back(ins[i]);
      }
    }
    ins = plain;
  }
  const size_t head = Primary().head;
  // Replaces the word from the list's start up to the caret. The start is clamped so it is never
  // past the caret.
  const size_t start = std::min(c.start, head);
  Apply({{start, head - start, ins}}, false);
  buffer_->BreakMerge();
  return true;
}

void CodeEditor::SetDiagnostics(uint64_t version, std::vector<Diagnostic> diagnostics) {
  (void)version;  // offsets of an older version are shown as they are; the next set corrects them
  // Ranges are clamped into the current text, so ends are never past the text or before their
  // start, and the list is sorted by start.
  const size_t n = text_->size();
  for (Diagnostic& d : diagnostics) {
    d.start = std::min(d.start, n);
    d.end = std::clamp(d.end, d.start, n);
  }
  std::sort(diagnostics.begin(), diagnostics.end(),
            [](const Diagnostic& a, const Diagnostic& b) { return a.start < b.start; });
  diagnostics_ = std::move(diagnostics);
}

void CodeEditor::SetSuggestion(size_t offset, std::string text) {
  if (text.empty()) {
    suggestion_.reset();
    return;
  }
  // The offset is clamped to the text's size.
  suggestion_ = Suggestion{std::min(offset, text_->size()), std::move(text)};
}

bool CodeEditor::AcceptSuggestion() {
  if (!suggestion_ || read_only) return false;
  const Suggestion s = *suggestion_;
  suggestion_.reset();
  // Inserts the text at its offset, which ShiftDecorations has kept in line with edits since it
  // was set.
  Apply({{s.offset, 0, s.text}}, false);
  buffer_->BreakMerge();
  return true;
}

// --- diff ---

std::vector<DiffHunk> DiffLines(std::string_view base, std::string_view text) {
  // Each line keeps its '\n', so a last line without one differs from the same line with one.
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
      size_t nl = s.find('\n', i);
      size_t e = nl == std::string_view::npos ? s.size() : nl + 1;
      out.push_back(s.substr(i, e - i));
      i = e;
    }
    return out;
  };
  const auto a = split(base), b = split(text);
  // Common head and tail first; Myers on the middle.
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const int n = static_cast<int>(a.size() - head - tail), m = static_cast<int>(b.size() - head - tail);
  std::vector<DiffHunk> hunks;
  if (n == 0 && m == 0) return hunks;
  auto A = [&](int i) { return a[head + static_cast<size_t>(i)]; };
  auto B = [&](int j) { return b[head + static_cast<size_t>(j)]; };
  const int max = n + m;
  // v[k + max] holds the furthest x reached on diagonal k = x - y.
  std::vector<int> v(static_cast<size_t>(2 * max + 2), 0);
  std::vector<std::vector<int>> trace;
  // If no path is found within kMaxD rounds, matched stays empty and the whole middle becomes a
  // single hunk.
  constexpr int kMaxD = 4000;  // past this, the middle is one hunk
  bool done = false;
  for (int d = 0; d <= std::min(max, kMaxD) && !done; ++d) {
    // A copy of v is saved before each round so the path can be traced back afterwards.
    trace.push_back(v);
    for (int k = -d; k <= d; k += 2) {
      int x;
      if (k == -d || (k != d && v[static_cast<size_t>(k - 1 + max)] < v[static_cast<size_t>(k + 1 + max)])) {
        x = v[static_cast<size_t>(k + 1 + max)];
      } else {
        x = v[static_cast<size_t>(k - 1 + max)] + 1;
      }
      int y = x - k;
      while (x < n && y < m && A(x) == B(y)) ++x, ++y;
      v[static_cast<size_t>(k + max)] = x;
      if (x >= n && y >= m) {
        done = true;
        break;
      }
    }
  }
  std::vector<std::pair<int, int>> matched;  // (i, j) pairs of equal lines, reversed
  if (done) {
    int x = n, y = m;
    // Backtracking repeats the forward choice of the previous diagonal and records the equal lines
    // of each snake along the way.
    for (int d = static_cast<int>(trace.size()) - 1; d > 0; --d) {
      const std::vector<int>& pv = trace[static_cast<size_t>(d)];
      const int k = x - y;
      int prev_k;
      if (k == -d || (k != d && pv[static_cast<size_t>(k - 1 + max)] < pv[static_cast<size_t>(k + 1 + max)])) {
        prev_k = k + 1;
      } else {
        prev_k = k - 1;
      }
      const int px = pv[static_cast<size_t>(prev_k + max)], py = px - prev_k;
      while (x > px && y > py) matched.push_back({--x, --y});
      x = px;
      y = py;
    }
    while (x > 0 && y > 0) matched.push_back({--x, --y});
  }
  std::reverse(matched.begin(), matched.end());
  // The sentinel closes the gap after the last equal line.
  matched.push_back({n, m});  // sentinel
  int i = 0, j = 0;
  // Each gap between consecutive equal pairs becomes a hunk. Example: base "a\nb\nc\n" and text
  // "a\nx\nc\n" give head 1 and tail 1, so one hunk with base_start 1, base_count 1, start 1,
  // count 1 and base_text "b\n".
  for (auto [mi, mj] : matched) {
    if (mi > i || mj > j) {
      DiffHunk h;
      h.base_start = static_cast<int>(head) + i;
      h.base_count = mi - i;
      h.start = static_cast<int>(head) + j;
      h.count = mj - j;
      for (int k = i; k < mi; ++k) h.base_text.append(A(k));
      hunks.push_back(std::move(h));
    }
    i = mi + 1;
    j = mj + 1;
  }
  return hunks;
}

void CodeEditor::SetDiffBase(std::string base) {
  diff_.active = true;
  diff_.base = std::move(base);
  RecomputeDiff();
}

void CodeEditor::ClearDiff() { diff_ = DiffState{}; }

void CodeEditor::RecomputeDiff() { diff_.hunks = DiffLines(diff_.base, *text_); }

int CodeEditor::HunkAtCaret() const {
  const int line = CaretLine();
  for (size_t i = 0; i < diff_.hunks.size(); ++i) {
    const DiffHunk& h = diff_.hunks[i];
    // A pure deletion (count 0) still claims the line at its start.
    if (line >= h.start && line < h.start + std::max(h.count, 1)) return static_cast<int>(i);
  }
  return -1;
}

void CodeEditor::AcceptHunk(int index) {
  if (index < 0 || index >= static_cast<int>(diff_.hunks.size())) return;
  const DiffHunk h = diff_.hunks[static_cast<size_t>(index)];
  // The base takes the text's lines of this hunk.
  auto base_offset = [&](int line) {
    size_t off = 0;
    for (int l = 0; l < line && off < diff_.base.size(); ++l) {
      const size_t nl = diff_.base.find('\n', off);
      off = nl == std::string::npos ? diff_.base.size() : nl + 1;
    }
    return off;
  };
  const size_t a = base_offset(h.base_start), b = base_offset(h.base_start + h.base_count);
  const size_t ta = LineStart(h.start);
  const size_t tb = h.start + h.count < LineCount() ? LineStart(h.start + h.count) : text_->size();
  diff_.base.replace(a, b - a, text_->substr(ta, tb - ta));
  // The base now matches the text there, so the recomputed diff drops this hunk.
  RecomputeDiff();
}

void CodeEditor::RevertHunk(int index) {
  if (index < 0 || index >= static_cast<int>(diff_.hunks.size())) return;
  const DiffHunk h = diff_.hunks[static_cast<size_t>(index)];
  const size_t ta = LineStart(h.start);
  const size_t tb = h.start + h.count < LineCount() ? LineStart(h.start + h.count) : text_->size();
  // Goes through Apply, so the revert is an ordinary undoable edit and the diff is recomputed
  // there.
  Apply({{ta, tb - ta, h.base_text}}, false);
  buffer_->BreakMerge();
}

void CodeEditor::ScrollToHunk(int index) {
  if (index < 0 || index >= static_cast<int>(diff_.hunks.size())) return;
  const int line = diff_.hunks[static_cast<size_t>(index)].start;
  SetCaret(LineStart(line));
  ScrollToLine(line);
}

// --- scrolling ---

void CodeEditor::ScrollToLine(int line) {
  // Scrolls only when the line is outside the visible rows, and then puts it in the middle of the
  // view.
  const float top = scroll_line, bottom = scroll_line + static_cast<float>(std::max(1, visible_lines)) - 1;
  if (static_cast<float>(line) < top || static_cast<float>(line) > bottom) {
    scroll_line = std::max(0.0f, static_cast<float>(line) - static_cast<float>(visible_lines) / 2);
  }
  // Clearing the flag keeps this explicit scroll from being overridden by revealing the caret.
  reveal_caret_ = false;
}

// Reads the flag and clears it, so each request to reveal the caret is handled once.
bool CodeEditor::TakeRevealCaret() {
  const bool r = reveal_caret_;
  reveal_caret_ = false;
  return r;
}

}  // namespace kolu::ui::editor
