// Text inputs: one-line and wrapping multi-line fields bound to a caller's string, with a key
// handler that sees each press first, clipboard, selection and IME pre-edit text.
#include <imgui.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "ui/kit/text_diff.h"
#include "ui/kit/ui_internal.h"

namespace kolu::ui::kit {
namespace {

constexpr size_t kMaxPasteBytes = 1u << 20;

size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

size_t ByteOffset(std::string_view s, size_t index) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == index) return i;
      ++n;
    }
  }
  return s.size();
}

bool IsTypingKey(Key k) {
  int v = static_cast<int>(k);
  return k == Key::kSpace || (v >= static_cast<int>(Key::kA) && v <= static_cast<int>(Key::kZ)) ||
         (v >= static_cast<int>(Key::k0) && v <= static_cast<int>(Key::k9)) ||
         (v >= static_cast<int>(Key::kComma) && v <= static_cast<int>(Key::kGrave));
}

// Words are split at spaces, tabs and line breaks only, so a byte test finds their edges.
bool IsWordByte(char c) { return c != ' ' && c != '\t' && c != '\n'; }
bool IsLeadByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

// A multi-line field's text as paragraphs (split at "\n"), each laid out on its own at one
// width. Sync diffs the new text against the one held: only the paragraphs between the common
// prefix and suffix are laid out again, the rest shift. Positions are code points of the text.
class ParagraphLayouts {
 public:
  struct Para {
    size_t byte_begin = 0, byte_end = 0;  // [begin, end) without the "\n"
    size_t cp_begin = 0, cp_len = 0;
    float y = 0;
    bool stale = false;  // laid out with stand-in advances
    TextLayout layout;
  };

  const std::string& Text() const { return text_; }
  size_t CodePoints() const { return paras_.empty() ? 0 : paras_.back().cp_begin + paras_.back().cp_len; }
  float Height() const { return height_; }
  float LineHeight() const { return line_height_; }
  float Width() const { return width_; }

  // Same text, style and width: nothing to do. `same_text`: the caller knows the text is the
  // one held (its comparison is skipped).
  void Sync(FontSystem& fonts, std::string_view text, const TextStyle& ts, float width, bool same_text = false) {
    const float px = TextPixelSize(fonts, ts);
    const bool same_look = px == px_ && ts.size == style_.size && ts.weight == style_.weight &&
                           ts.mono == style_.mono && ts.color == style_.color &&
                           std::bit_cast<uint32_t>(width) == std::bit_cast<uint32_t>(width_);
    if (!same_look || paras_.empty()) {
      style_ = ts;
      px_ = px;
      width_ = width;
      if (text.data() != text_.data()) text_.assign(text);
      paras_.clear();
      AppendParas(fonts, 0, text_.size(), 0, paras_);
      Restack();
      return;
    }
    // Its own text (the measure and paint passes) is the same by definition.
    const bool own = same_text || (text.data() == text_.data() && text.size() == text_.size());
    if (stale_ == 0 && (own || text == text_)) return;
    const size_t old_size = text_.size(), new_size = text.size();
    const size_t lim = std::min(old_size, new_size);
    const size_t pre = own ? lim : CommonPrefix(text_.data(), text.data(), lim);
    const size_t suf = CommonSuffix(text_.data() + old_size, text.data() + new_size, lim - pre);
    if (pre == old_size && pre == new_size) {
      // Same text, stale paragraphs only.
      for (size_t i = 0; i < paras_.size(); ++i)
        if (paras_[i].stale) Relayout(fonts, i);
      Restack();
      return;
    }
    const size_t a = ParaOfByte(pre), b = ParaOfByte(old_size - suf);
    const size_t begin = paras_[a].byte_begin;
    const ptrdiff_t delta = static_cast<ptrdiff_t>(new_size) - static_cast<ptrdiff_t>(old_size);
    const size_t end = static_cast<size_t>(static_cast<ptrdiff_t>(paras_[b].byte_end) + delta);
    const size_t old_cp_after = paras_[b].cp_begin + paras_[b].cp_len;
    // Only the changed bytes are written: the rest of a long text stays where it is.
    text_.replace(pre, old_size - pre - suf, text.data() + pre, new_size - pre - suf);
    std::vector<Para> fresh;
    AppendParas(fonts, begin, end, paras_[a].cp_begin, fresh);
    const size_t new_cp_after = fresh.back().cp_begin + fresh.back().cp_len;
    for (size_t i = b + 1; i < paras_.size(); ++i) {
      Para& p = paras_[i];
      p.byte_begin = static_cast<size_t>(static_cast<ptrdiff_t>(p.byte_begin) + delta);
      p.byte_end = static_cast<size_t>(static_cast<ptrdiff_t>(p.byte_end) + delta);
      p.cp_begin = p.cp_begin - old_cp_after + new_cp_after;
    }
    // Replaced in place where the counts agree (typing within a paragraph), so the
    // paragraphs after the edit are not moved.
    const size_t replaced = b - a + 1, common = std::min(replaced, fresh.size());
    for (size_t i = 0; i < common; ++i) paras_[a + i] = std::move(fresh[i]);
    if (fresh.size() > replaced)
      paras_.insert(paras_.begin() + static_cast<ptrdiff_t>(a + common),
                    std::make_move_iterator(fresh.begin() + static_cast<ptrdiff_t>(common)),
                    std::make_move_iterator(fresh.end()));
    else if (replaced > fresh.size())
      paras_.erase(paras_.begin() + static_cast<ptrdiff_t>(a + common),
                   paras_.begin() + static_cast<ptrdiff_t>(a + replaced));
    if (stale_ > 0) {
      for (size_t i = 0; i < paras_.size(); ++i)
        if (paras_[i].stale) Relayout(fonts, i);
      Restack();
      return;
    }
    // Paragraphs above the edit keep their places.
    Restack(a);
  }

  size_t ByteOf(size_t cp) const {
    if (paras_.empty()) return 0;
    const Para& p = paras_[ParaOfCp(cp)];
    size_t local = std::min(cp - std::min(cp, p.cp_begin), p.cp_len);
    if (local == p.cp_len) return cp > p.cp_begin + p.cp_len ? text_.size() : p.byte_end;
    return p.byte_begin + ByteOffset(std::string_view(text_).substr(p.byte_begin, p.byte_end - p.byte_begin), local);
  }

  Vec2 Caret(size_t cp) const {
    if (paras_.empty()) return {0, 0};
    const Para& p = paras_[ParaOfCp(cp)];
    Vec2 c = CaretPosition(p.layout, std::min(cp - std::min(cp, p.cp_begin), p.cp_len));
    return {c.x, c.y + p.y};
  }

  size_t Hit(Vec2 at) const {
    if (paras_.empty()) return 0;
    size_t i = ParaOfY(at.y);
    const Para& p = paras_[i];
    return p.cp_begin + std::min(HitTestText(p.layout, {at.x, at.y - p.y}), p.cp_len);
  }

  // Start and end of the drawn line that holds a code point.
  std::pair<size_t, size_t> LineBounds(size_t cp) const {
    if (paras_.empty()) return {0, 0};
    const Para& p = paras_[ParaOfCp(cp)];
    size_t local = std::min(cp - std::min(cp, p.cp_begin), p.cp_len);
    for (const TextLine& l : p.layout.lines)
      if (local >= l.char_begin && local <= l.char_end) return {p.cp_begin + l.char_begin, p.cp_begin + l.char_end};
    return {p.cp_begin, p.cp_begin + p.cp_len};
  }

  // Only the paragraphs and lines between top and bottom (window coordinates) are drawn.
  void Paint(ImDrawList* dl, FontSystem& fonts, Vec2 origin, float top, float bottom, bool selection, size_t sel_a,
             size_t sel_b, Color sel_color) const {
    if (paras_.empty()) return;
    if (sel_a > sel_b) std::swap(sel_a, sel_b);
    for (size_t i = ParaOfY(top - origin.y); i < paras_.size(); ++i) {
      const Para& p = paras_[i];
      if (origin.y + p.y > bottom) break;
      Vec2 o{origin.x, origin.y + p.y};
      if (selection && sel_b > p.cp_begin && sel_a <= p.cp_begin + p.cp_len) {
        size_t lo = sel_a > p.cp_begin ? sel_a - p.cp_begin : 0;
        size_t hi = std::min(sel_b - p.cp_begin, p.cp_len + 1);  // +1: the "\n" is selected too
        PaintSelection(dl, p.layout, o, lo, hi, sel_color);
      }
      for (const TextLine& line : p.layout.lines) {
        if (o.y + line.y > bottom) break;
        if (o.y + line.y + p.layout.line_height < top) continue;
        for (const GlyphRun& run : line.runs)
          fonts.DrawText(dl, run.font, o.x + run.x, o.y + line.y + std::round((p.layout.line_height - run.font.px) / 2),
                         run.color.ToImU32(), run.text);
      }
    }
  }

 private:
  void AppendParas(FontSystem& fonts, size_t begin, size_t end, size_t cp, std::vector<Para>& out) {
    size_t at = begin;
    while (true) {
      size_t nl = text_.find('\n', at);
      size_t stop = nl == std::string::npos || nl >= end ? end : nl;
      Para p;
      p.byte_begin = at;
      p.byte_end = stop;
      p.cp_begin = cp;
      p.cp_len = CodePointCount(std::string_view(text_).substr(at, stop - at));
      out.push_back(std::move(p));
      Layout(fonts, out.back());
      cp += out.back().cp_len + 1;
      if (stop == end) break;
      at = stop + 1;
    }
  }

  void Layout(FontSystem& fonts, Para& p) {
    const uint64_t stand_ins = fonts.StandInCount();
    p.layout = LayoutText(fonts, {Span{text_.substr(p.byte_begin, p.byte_end - p.byte_begin)}}, style_, width_);
    p.layout.flat.clear();  // the paragraph's text is in text_
    p.layout.flat.shrink_to_fit();
    p.stale = fonts.StandInCount() != stand_ins;
    line_height_ = p.layout.line_height;
  }
  void Relayout(FontSystem& fonts, size_t i) { Layout(fonts, paras_[i]); }

  // Places the paragraphs from `from` on (those before keep theirs) and counts the stale ones.
  void Restack(size_t from = 0) {
    if (from == 0) stale_ = 0;
    from = std::min(from, paras_.size());
    float y = from == 0 ? 0 : paras_[from - 1].y + ParaHeight(paras_[from - 1]);
    for (size_t i = from; i < paras_.size(); ++i) {
      Para& p = paras_[i];
      stale_ += p.stale ? 1 : 0;
      p.y = y;
      y += ParaHeight(p);
    }
    height_ = y;
  }
  static float ParaHeight(const Para& p) { return std::max(p.layout.height, p.layout.line_height); }

  size_t ParaOfByte(size_t byte) const {
    auto it =
        std::upper_bound(paras_.begin(), paras_.end(), byte, [](size_t b, const Para& p) { return b < p.byte_begin; });
    return it == paras_.begin() ? 0 : static_cast<size_t>(it - paras_.begin()) - 1;
  }
  size_t ParaOfCp(size_t cp) const {
    auto it =
        std::upper_bound(paras_.begin(), paras_.end(), cp, [](size_t c, const Para& p) { return c < p.cp_begin; });
    return it == paras_.begin() ? 0 : static_cast<size_t>(it - paras_.begin()) - 1;
  }
  size_t ParaOfY(float y) const {
    auto it = std::upper_bound(paras_.begin(), paras_.end(), y, [](float v, const Para& p) { return v < p.y; });
    return it == paras_.begin() ? 0 : static_cast<size_t>(it - paras_.begin()) - 1;
  }

  std::string text_;
  std::vector<Para> paras_;
  size_t stale_ = 0;  // paragraphs laid out with stand-in advances, as of Restack
  TextStyle style_;
  float px_ = -1, width_ = -1, height_ = 0, line_height_ = 0;
};

namespace {

struct Editor {
  std::string* text;
  EditorState& ed;
  bool multiline;
  FontSystem* fonts = nullptr;
  const TextStyle* style = nullptr;
  mutable bool synced = false;
  bool text_seen = false;  // the text was found equal to the paragraphs' before any edit
  bool edited = false;

  // The paragraphs brought up to the text, when the field keeps them.
  ParagraphLayouts* Paras() const {
    if (!multiline || !ed.paragraphs || fonts == nullptr) return nullptr;
    if (!synced) {
      float w = ed.paragraphs->Width();
      ed.paragraphs->Sync(*fonts, *text, *style, w < 0 ? kInf : w, text_seen && !edited);
      synced = true;
    }
    return ed.paragraphs.get();
  }
  void Changed() {
    synced = false;
    edited = true;
  }
  bool ParagraphGeometry() const { return ed.paint_paragraphs && Paras() != nullptr; }
  size_t Len() const {
    if (ParagraphLayouts* p = Paras()) return p->CodePoints();
    return CodePointCount(*text);
  }
  size_t At(size_t cp) const {
    if (ParagraphLayouts* p = Paras()) return p->ByteOf(cp);
    return ByteOffset(*text, cp);
  }
  size_t Hit(Vec2 local) const {
    if (ParagraphGeometry()) return std::min(Paras()->Hit(local), Len());
    return std::min(HitTestText(ed.layout, local), Len());
  }
  size_t SelLo() const { return std::min(ed.caret, ed.anchor); }
  size_t SelHi() const { return std::max(ed.caret, ed.anchor); }
  bool HasSel() const { return ed.caret != ed.anchor; }

  std::string Selected() const {
    size_t a = At(SelLo()), b = At(SelHi());
    return text->substr(a, b - a);
  }
  void DeleteRange(size_t lo, size_t hi) {
    size_t a = At(lo), b = At(hi);
    text->erase(a, b - a);
    Changed();
    ed.caret = ed.anchor = lo;
  }
  void Insert(std::string s) {
    if (!multiline)
      std::replace_if(
          s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    s = base::ToValidUTF8(s);
    if (HasSel()) DeleteRange(SelLo(), SelHi());
    text->insert(At(ed.caret), s);
    Changed();
    ed.caret += CodePointCount(s);
    ed.anchor = ed.caret;
  }
  // Word moves walk the bytes from the caret, counting the code points they pass, so they
  // cost the words they cross rather than the text.
  size_t WordLeft(size_t i) const {
    const std::string& t = *text;
    size_t b = At(i);
    auto step = [&](bool word) {
      while (b > 0 && i > 0) {
        size_t start = b - 1;
        while (start > 0 && !IsLeadByte(t[start])) --start;
        if (IsWordByte(t[start]) != word) return;
        b = start;
        --i;
      }
    };
    step(false);
    step(true);
    return i;
  }
  size_t WordRight(size_t i) const {
    const std::string& t = *text;
    size_t b = At(i);
    auto step = [&](bool word) {
      while (b < t.size() && IsWordByte(t[b]) == word) {
        ++b;
        while (b < t.size() && !IsLeadByte(t[b])) ++b;
        ++i;
      }
    };
    step(false);
    step(true);
    return i;
  }
  void Move(size_t to, bool extend) {
    ed.caret = to;
    if (!extend) ed.anchor = to;
  }
  // Vertical move through the last painted layout.
  size_t LineMove(int dir) const {
    if (ParagraphGeometry()) {
      ParagraphLayouts* p = Paras();
      Vec2 c = p->Caret(ed.caret);
      c.y += static_cast<float>(dir) * p->LineHeight() + p->LineHeight() / 2;
      if (c.y < 0) return 0;
      if (c.y >= p->Height()) return Len();
      return std::min(p->Hit(c), Len());
    }
    if (ed.layout.lines.empty()) return ed.caret;
    Vec2 p = CaretPosition(ed.layout, ed.caret);
    p.y += static_cast<float>(dir) * ed.layout.line_height + ed.layout.line_height / 2;
    if (p.y < 0) return 0;
    if (p.y >= ed.layout.height) return Len();
    return std::min(HitTestText(ed.layout, p), Len());
  }

  // An editing key; true when the input used it.
  bool Key(Key key, unsigned mods, InputResult& res) {
    bool shift = mods & kShift;
    bool ctrl = mods & kCtrl;
    size_t len = Len();
    switch (key) {
      case Key::kLeft:
        if (HasSel() && !shift)
          Move(SelLo(), false);
        else
          Move(ctrl ? WordLeft(ed.caret) : (ed.caret > 0 ? ed.caret - 1 : 0), shift);
        return true;
      case Key::kRight:
        if (HasSel() && !shift)
          Move(SelHi(), false);
        else
          Move(ctrl ? WordRight(ed.caret) : std::min(len, ed.caret + 1), shift);
        return true;
      case Key::kHome:
      case Key::kEnd: {
        size_t to = key == Key::kHome ? 0 : len;
        if (multiline && !ctrl && ParagraphGeometry()) {
          auto [lo, hi] = Paras()->LineBounds(ed.caret);
          to = key == Key::kHome ? lo : hi;
        } else if (multiline && !ctrl)
          for (const TextLine& l : ed.layout.lines)
            if (ed.caret >= l.char_begin && ed.caret <= l.char_end) {
              to = key == Key::kHome ? l.char_begin : l.char_end;
              break;
            }
        Move(std::min(to, len), shift);
        return true;
      }
      case Key::kUp:
      case Key::kDown:
        if (!multiline) return false;
        Move(LineMove(key == Key::kUp ? -1 : 1), shift);
        return true;
      case Key::kBackspace:
        if (HasSel())
          DeleteRange(SelLo(), SelHi());
        else if (ed.caret > 0)
          DeleteRange(ctrl ? WordLeft(ed.caret) : ed.caret - 1, ed.caret);
        res.changed = true;
        return true;
      case Key::kDelete:
        if (HasSel())
          DeleteRange(SelLo(), SelHi());
        else if (ed.caret < len)
          DeleteRange(ed.caret, ctrl ? WordRight(ed.caret) : ed.caret + 1);
        res.changed = true;
        return true;
      case Key::kEnter:
        if (multiline) {
          Insert("\n");
          res.changed = true;
        } else {
          res.submitted = true;
        }
        return true;
      default:
        break;
    }
    if (ctrl && !(mods & (kAlt | kMeta))) {
      switch (key) {
        case Key::kA:
          ed.anchor = 0;
          ed.caret = len;
          return true;
        case Key::kC:
        case Key::kX:
          if (HasSel()) {
            ImGui::SetClipboardText(Selected().c_str());
            if (key == Key::kX) {
              DeleteRange(SelLo(), SelHi());
              res.changed = true;
            }
          }
          return true;
        case Key::kV:
          if (const char* clip = ImGui::GetClipboardText()) {
            std::string_view s(clip);
            Insert(std::string(s.substr(0, std::min(s.size(), kMaxPasteBytes))));
            res.changed = true;
          }
          return true;
        default:
          return false;
      }
    }
    // Plain typing keys belong to the input (their text arrives as a text event).
    return (mods & ~static_cast<unsigned>(kShift)) == 0 && IsTypingKey(key);
  }
};

}  // namespace

InputResult Ui::TextInput(const InputOptions& o, std::string* text) {
  Impl& m = *impl_;
  InputResult res;
  if (text == nullptr) return res;
  EditorState& ed = m.editors[o.key];
  TextStyle ts = o.text;
  if (!ts.color.Visible()) ts.color = m.palette.text;
  ts.max_lines = o.multiline ? 0 : 1;
  ts.ellipsis = false;
  ts.selectable = false;
  if (o.multiline && ed.paragraphs == nullptr) ed.paragraphs = std::make_shared<ParagraphLayouts>();
  Editor editor{text, ed, o.multiline, m.fonts, &ts};
  // A multi-line field's paragraphs hold the text as its last frame left it; a one-line field
  // keeps a copy. A difference means the view replaced the text (a suggestion, a history entry).
  const bool kept = o.multiline && m.fonts != nullptr;
  const std::string& seen = kept ? ed.paragraphs->Text() : ed.last_seen;
  bool replaced = *text != seen;
  editor.text_seen = !replaced;

  const bool blocked = m.KeysBlocked();
  if (blocked && m.focused == o.key) m.focused.clear();
  // A focus request waits while a modal owns the keyboard.
  bool requested = false;  // the focus came by request while the frame was built
  if (o.focus != nullptr && o.focus->request && !blocked) {
    o.focus->request = false;
    if (o.enabled) {
      requested = m.focused != o.key;
      m.focused = o.key;
      if (o.focus->select_all) {
        ed.anchor = 0;
        ed.caret = editor.Len();
      } else {
        ed.caret = ed.anchor = editor.Len();
      }
      replaced = false;
    }
  }
  bool focused = o.enabled && m.focused == o.key;
  if (replaced) {
    // Caret to the end of the text the view put in.
    ed.caret = ed.anchor = editor.Len();
    ed.composition.clear();
  }
  ed.caret = std::min(ed.caret, editor.Len());
  ed.anchor = std::min(ed.anchor, editor.Len());

  Interaction st = State(o.key);
  Vec2 local{st.mouse.x - ed.origin.x, st.mouse.y - ed.origin.y};
  if (st.pressed && o.enabled) {
    focused = true;
    m.focused = o.key;
    size_t at = editor.Hit(local);
    if (st.double_clicked) {
      ed.anchor = 0;
      ed.caret = editor.Len();
    } else {
      ed.caret = ed.anchor = at;
      ed.selecting = true;
    }
  } else if ((st.held || st.released) && ed.selecting) {
    ed.caret = editor.Hit(local);
  }
  if (!st.held) ed.selecting = false;

  // Each of the frame's events goes to the field that had the focus when it came: keys typed just
  // before a click of the same frame moved the focus are still this field's (a fast typist's last
  // keys before clicking Send), and those after it are not.
  const size_t last_move = m.focus_moves.empty() ? 0 : m.focus_moves.back().first;
  const auto owns = [&](size_t i) {
    if (m.focus_moves.empty() || (requested && i >= last_move)) return focused;
    return o.enabled && !blocked && m.FocusAt(i) == o.key;
  };
  const bool had_focus = o.enabled && !blocked &&
                         (m.frame_focus == o.key ||
                          std::ranges::any_of(m.focus_moves, [&](const auto& move) { return move.second == o.key; }));
  if (focused || had_focus) {
    if (focused) {
      m.focused_built = true;
      m.focused_in_modal = m.modal_depth > 0;
    }
    // The text a Ctrl chord brings (some X input methods send "," for Ctrl+,) is no typing when
    // the field left the chord to the shortcuts; AltGr, Ctrl+Alt on some layouts, still types.
    bool chord_text = false;
    for (size_t i = 0; i < m.input.events.size(); ++i) {
      if (m.consumed[i] || !owns(i)) continue;
      const InputEvent& e = m.input.events[i];
      const std::string focus_before = m.focused;
      if (e.type != InputEvent::Type::kText) chord_text = false;
      switch (e.type) {
        case InputEvent::Type::kKeyDown: {
          // While the input method composes, its keys (Enter picking a candidate, Backspace in
          // the pre-edit text) are its own: neither the handler nor the field acts on them.
          if (!ed.composition.empty()) {
            m.consumed[i] = true;
            break;
          }
          InputKeyEvent ev(e.key, e.mods, text);
          bool used = o.on_key ? o.on_key(ev) : false;
          // A handler that used the key may have written the text (it is bound to the view's).
          if (ev.replaced || used || ev.used) editor.Changed();
          if (used || ev.used) {
            m.consumed[i] = true;
            m.redraw_now = true;
            if (ev.replaced) ed.caret = ed.anchor = editor.Len();
            ed.caret = std::min(ed.caret, editor.Len());
            ed.anchor = std::min(ed.anchor, editor.Len());
            break;
          }
          // A one-line field has no use for a modified Enter: when a window shortcut of this frame
          // takes that chord (Ctrl+Enter to connect, to send), the field leaves it to the shortcut.
          if (!o.multiline && e.key == Key::kEnter && e.mods != kModNone &&
              std::ranges::any_of(m.hotkeys, [&](const HotkeyReg& r) { return r.key == e.key && r.mods == e.mods; }))
            break;
          if (editor.Key(e.key, e.mods, res))
            m.consumed[i] = true;
          else
            chord_text = (e.mods & kCtrl) != 0 && (e.mods & kAlt) == 0;
          break;
        }
        case InputEvent::Type::kText:
          if (chord_text) {
            chord_text = false;
            m.consumed[i] = true;  // the shortcut that takes the chord is not this field
            break;
          }
          if (!e.text.empty()) {
            editor.Insert(e.text);
            ed.composition.clear();
            res.changed = true;
          }
          m.consumed[i] = true;
          break;
        case InputEvent::Type::kComposition:
          ed.composition = e.text;
          ed.composition_cursor = e.composition_cursor;
          m.consumed[i] = true;
          break;
        default:
          break;
      }
      if (m.focused != focus_before) break;  // a handler moved the focus away
    }
  } else {
    ed.composition.clear();
  }
  focused = focused && m.focused == o.key;
  if (o.focus != nullptr) o.focus->focused = focused;
  // Brought up to the text this frame leaves, for the next frame's comparison.
  if (kept)
    editor.Paras();
  else
    AssignChanged(ed.last_seen, *text);
  res.focused = focused;
  res.caret = ed.caret;
  res.caret_byte = editor.At(ed.caret);
  if (res.changed) m.redraw_now = true;

  // The element.
  Style s = o.style;
  s.key = o.key;
  s.interactive = true;
  s.cursor = Cursor::kText;
  if (s.role.empty()) s.role = "input";
  s.label = o.label.empty() ? o.placeholder : o.label;
  s.enabled = o.enabled;
  if (s.padding.Horizontal() == 0 && s.padding.Vertical() == 0) s.padding = Edges::VH(4, 8);
  if (!s.background.Visible()) s.background = m.palette.input_background;
  if (s.border_width == 0) {
    s.border_width = 1;
    s.border_color = focused ? m.palette.accent : m.palette.border;
  }
  if (s.radius == 0) s.radius = 4;
  if (o.multiline) {
    s.min_height = std::max(s.min_height, o.min_height);
    s.max_height = std::min(s.max_height, o.max_height);
  }
  int id = m.NewNode(s, NodeKind::kInput);
  m.Attach(id);
  Node& n = m.nodes[id];
  n.value = &seen;  // the text as this frame left it

  // What is shown: the text with the pre-edit text at the caret, or the placeholder.
  std::vector<Span> spans;
  size_t caret_shown = ed.caret;
  bool composing = focused && !ed.composition.empty();
  // Multi-line text without pre-edit text is drawn from the kept paragraphs.
  std::shared_ptr<ParagraphLayouts> paras = o.multiline && !composing ? ed.paragraphs : nullptr;
  if (paras != nullptr) {
    editor.Paras();  // brought up to the text shown in this frame
  } else if (composing) {
    size_t at = editor.At(ed.caret);
    spans.push_back(Span{text->substr(0, at)});
    Span pre{ed.composition};
    pre.underline = true;
    spans.push_back(pre);
    spans.push_back(Span{text->substr(at)});
    caret_shown +=
        static_cast<size_t>(std::clamp(ed.composition_cursor, 0, static_cast<int>(CodePointCount(ed.composition))));
  } else {
    spans.push_back(Span{*text});
  }
  bool placeholder = text->empty() && !composing;
  FontSystem* fonts = m.fonts;
  n.measure = [fonts, spans, ts, paras, multiline = o.multiline](float avail) {
    // With no width to fill (the basis in a row) a field asks for a modest natural width.
    const bool fill = multiline && std::isfinite(avail);
    if (paras != nullptr) {
      if (fill) paras->Sync(*fonts, paras->Text(), ts, avail);
      return Vec2{fill ? avail : 160.0f, std::max(paras->Height(), paras->LineHeight())};
    }
    TextLayout l = LayoutText(*fonts, spans, ts, fill ? avail : kInf);
    return Vec2{fill ? avail : std::min(l.width + 2, 160.0f), l.height};
  };
  Impl* mp = &m;
  std::string key = o.key;
  Palette pal = m.palette;
  size_t sel_a = composing ? 0 : ed.anchor, sel_b = composing ? 0 : ed.caret;
  std::string placeholder_text = o.placeholder;
  bool multiline = o.multiline;
  n.paint = [mp, key, spans, ts, paras, pal, sel_a, sel_b, caret_shown, focused, placeholder, placeholder_text,
             multiline, pad = s.padding](ImDrawList* dl, Rect r) {
    EditorState& e = mp->editors[key];
    Rect inner{r.x + pad.left, r.y + pad.top, r.w - pad.Horizontal(), r.h - pad.Vertical()};
    TextLayout l;
    Vec2 caret;
    float height = 0, line_height = 0;
    if (paras != nullptr) {
      paras->Sync(*mp->fonts, paras->Text(), ts, inner.w);
      caret = paras->Caret(caret_shown);
      height = paras->Height();
      line_height = paras->LineHeight();
    } else {
      l = LayoutText(*mp->fonts, spans, ts, multiline ? inner.w : kInf);
      caret = CaretPosition(l, caret_shown);
      height = l.height;
      line_height = l.line_height;
    }
    // Keep the caret in view.
    if (multiline) {
      e.scroll_x = 0;
      if (caret.y - e.scroll_y < 0) e.scroll_y = caret.y;
      if (caret.y + line_height - e.scroll_y > inner.h) e.scroll_y = caret.y + line_height - inner.h;
      e.scroll_y = std::clamp(e.scroll_y, 0.0f, std::max(0.0f, height - inner.h));
    } else {
      e.scroll_y = 0;
      if (caret.x - e.scroll_x < 0) e.scroll_x = caret.x;
      if (caret.x - e.scroll_x > inner.w - 2) e.scroll_x = caret.x - inner.w + 2;
      e.scroll_x = std::clamp(e.scroll_x, 0.0f, std::max(0.0f, l.width + 2 - inner.w));
    }
    Vec2 origin{inner.x - e.scroll_x, inner.y - e.scroll_y};
    if (!multiline) origin.y = inner.y + std::round((inner.h - l.line_height) / 2);
    dl->PushClipRect(ImVec2(inner.x, inner.y), ImVec2(inner.Right(), inner.Bottom()), true);
    if (focused && paras == nullptr) PaintSelection(dl, l, origin, sel_a, sel_b, pal.selection);
    if (placeholder) {
      TextStyle ps = ts;
      ps.color = pal.text_secondary;
      TextLayout pl = LayoutText(*mp->fonts, {Span{placeholder_text}}, ps, multiline ? inner.w : kInf);
      for (const TextLine& line : pl.lines)
        for (const GlyphRun& run : line.runs)
          mp->fonts->DrawText(dl, run.font, origin.x + run.x,
                              origin.y + line.y + std::round((pl.line_height - run.font.px) / 2), run.color.ToImU32(),
                              run.text);
    } else if (paras != nullptr) {
      paras->Paint(dl, *mp->fonts, origin, inner.y, inner.Bottom(), focused, sel_a, sel_b, pal.selection);
    } else {
      for (const TextLine& line : l.lines)
        for (const GlyphRun& run : line.runs) {
          float ty = origin.y + line.y + std::round((l.line_height - run.font.px) / 2);
          mp->fonts->DrawText(dl, run.font, origin.x + run.x, ty, run.color.ToImU32(), run.text);
          if (run.underline) {
            float uy = ty + run.font.px + 1;
            dl->AddLine(ImVec2(origin.x + run.x, uy), ImVec2(origin.x + run.x + run.width, uy), run.color.ToImU32());
          }
        }
    }
    if (focused) {
      float cx = std::round(origin.x + caret.x);
      dl->AddRectFilled(ImVec2(cx, origin.y + caret.y + 2), ImVec2(cx + 1, origin.y + caret.y + line_height - 2),
                        pal.accent.ToImU32());
      mp->ime_rect = Rect{cx, origin.y + caret.y, 1, line_height};
    }
    dl->PopClipRect();
    e.paint_paragraphs = paras != nullptr;
    e.layout = std::move(l);
    e.origin = origin;
  };
  return res;
}

}  // namespace kolu::ui::kit
