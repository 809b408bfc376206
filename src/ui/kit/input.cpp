// Text inputs: one-line and wrapping multi-line fields bound to a caller's string, with a key
// handler that sees each press first, clipboard, selection and IME pre-edit text.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"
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

bool IsWordChar(char32_t c) { return c != ' ' && c != '\t' && c != '\n'; }

std::u32string Decode(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    out.push_back(base::DecodeUTF8(s, i, len));
    i += len == 0 ? 1 : len;
  }
  return out;
}

struct Editor {
  std::string* text;
  EditorState& ed;
  bool multiline;

  size_t Len() const { return CodePointCount(*text); }
  size_t SelLo() const { return std::min(ed.caret, ed.anchor); }
  size_t SelHi() const { return std::max(ed.caret, ed.anchor); }
  bool HasSel() const { return ed.caret != ed.anchor; }

  std::string Selected() const {
    size_t a = ByteOffset(*text, SelLo()), b = ByteOffset(*text, SelHi());
    return text->substr(a, b - a);
  }
  void DeleteRange(size_t lo, size_t hi) {
    size_t a = ByteOffset(*text, lo), b = ByteOffset(*text, hi);
    text->erase(a, b - a);
    ed.caret = ed.anchor = lo;
  }
  void Insert(std::string s) {
    if (!multiline) std::replace_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    s = base::ToValidUTF8(s);
    if (HasSel()) DeleteRange(SelLo(), SelHi());
    text->insert(ByteOffset(*text, ed.caret), s);
    ed.caret += CodePointCount(s);
    ed.anchor = ed.caret;
  }
  size_t WordLeft(size_t i) const {
    std::u32string u = Decode(*text);
    while (i > 0 && !IsWordChar(u[i - 1])) --i;
    while (i > 0 && IsWordChar(u[i - 1])) --i;
    return i;
  }
  size_t WordRight(size_t i) const {
    std::u32string u = Decode(*text);
    while (i < u.size() && !IsWordChar(u[i])) ++i;
    while (i < u.size() && IsWordChar(u[i])) ++i;
    return i;
  }
  void Move(size_t to, bool extend) {
    ed.caret = to;
    if (!extend) ed.anchor = to;
  }
  // Vertical move through the last painted layout.
  size_t LineMove(int dir) const {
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
        if (HasSel() && !shift) Move(SelLo(), false);
        else Move(ctrl ? WordLeft(ed.caret) : (ed.caret > 0 ? ed.caret - 1 : 0), shift);
        return true;
      case Key::kRight:
        if (HasSel() && !shift) Move(SelHi(), false);
        else Move(ctrl ? WordRight(ed.caret) : std::min(len, ed.caret + 1), shift);
        return true;
      case Key::kHome:
      case Key::kEnd: {
        size_t to = key == Key::kHome ? 0 : len;
        if (multiline && !ctrl)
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
        if (HasSel()) DeleteRange(SelLo(), SelHi());
        else if (ed.caret > 0) DeleteRange(ctrl ? WordLeft(ed.caret) : ed.caret - 1, ed.caret);
        res.changed = true;
        return true;
      case Key::kDelete:
        if (HasSel()) DeleteRange(SelLo(), SelHi());
        else if (ed.caret < len) DeleteRange(ed.caret, ctrl ? WordRight(ed.caret) : ed.caret + 1);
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
  Editor editor{text, ed, o.multiline};

  const bool blocked = m.KeysBlocked();
  if (blocked && m.focused == o.key) m.focused.clear();
  // A focus request waits while a modal owns the keyboard.
  if (o.focus != nullptr && o.focus->request && !blocked) {
    o.focus->request = false;
    if (o.enabled) {
      m.focused = o.key;
      if (o.focus->select_all) {
        ed.anchor = 0;
        ed.caret = editor.Len();
      } else {
        ed.caret = ed.anchor = editor.Len();
      }
      ed.last_seen = *text;
    }
  }
  bool focused = o.enabled && m.focused == o.key;
  if (*text != ed.last_seen) {
    // The view replaced the text (a suggestion, a history entry): caret to the end.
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
    size_t at = std::min(HitTestText(ed.layout, local), editor.Len());
    if (st.double_clicked) {
      ed.anchor = 0;
      ed.caret = editor.Len();
    } else {
      ed.caret = ed.anchor = at;
      ed.selecting = true;
    }
  } else if ((st.held || st.released) && ed.selecting) {
    ed.caret = std::min(HitTestText(ed.layout, local), editor.Len());
  }
  if (!st.held) ed.selecting = false;

  if (focused) {
    m.focused_built = true;
    m.focused_in_modal = m.modal_depth > 0;
    for (size_t i = 0; i < m.input.events.size(); ++i) {
      if (m.consumed[i]) continue;
      const InputEvent& e = m.input.events[i];
      switch (e.type) {
        case InputEvent::Type::kKeyDown: {
          InputKeyEvent ev(e.key, e.mods, text);
          bool used = o.on_key ? o.on_key(ev) : false;
          if (used || ev.used) {
            m.consumed[i] = true;
            m.redraw_now = true;
            if (ev.replaced) ed.caret = ed.anchor = editor.Len();
            ed.caret = std::min(ed.caret, editor.Len());
            ed.anchor = std::min(ed.anchor, editor.Len());
            break;
          }
          if (editor.Key(e.key, e.mods, res)) m.consumed[i] = true;
          break;
        }
        case InputEvent::Type::kText:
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
      if (m.focused != o.key) break;  // a handler moved the focus away
    }
  } else {
    ed.composition.clear();
  }
  focused = focused && m.focused == o.key;
  if (o.focus != nullptr) o.focus->focused = focused;
  ed.last_seen = *text;
  res.focused = focused;
  res.caret = ed.caret;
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
  n.value = *text;

  // What is shown: the text with the pre-edit text at the caret, or the placeholder.
  TextStyle ts = o.text;
  if (!ts.color.Visible()) ts.color = m.palette.text;
  ts.max_lines = o.multiline ? 0 : 1;
  ts.ellipsis = false;
  ts.selectable = false;
  std::vector<Span> spans;
  size_t caret_shown = ed.caret;
  bool composing = focused && !ed.composition.empty();
  if (composing) {
    size_t at = ByteOffset(*text, ed.caret);
    spans.push_back(Span{text->substr(0, at)});
    Span pre{ed.composition};
    pre.underline = true;
    spans.push_back(pre);
    spans.push_back(Span{text->substr(at)});
    caret_shown += static_cast<size_t>(std::clamp(ed.composition_cursor, 0,
                                                  static_cast<int>(CodePointCount(ed.composition))));
  } else {
    spans.push_back(Span{*text});
  }
  bool placeholder = text->empty() && !composing;
  FontSystem* fonts = m.fonts;
  n.measure = [fonts, spans, ts, multiline = o.multiline](float avail) {
    // With no width to fill (the basis in a row) a field asks for a modest natural width.
    const bool fill = multiline && std::isfinite(avail);
    TextLayout l = LayoutText(*fonts, spans, ts, fill ? avail : kInf);
    return Vec2{fill ? avail : std::min(l.width + 2, 160.0f), l.height};
  };
  Impl* mp = &m;
  std::string key = o.key;
  Palette pal = m.palette;
  size_t sel_a = composing ? 0 : ed.anchor, sel_b = composing ? 0 : ed.caret;
  std::string placeholder_text = o.placeholder;
  bool multiline = o.multiline;
  n.paint = [mp, key, spans, ts, pal, sel_a, sel_b, caret_shown, focused, placeholder, placeholder_text,
             multiline, pad = s.padding](ImDrawList* dl, Rect r) {
    EditorState& e = mp->editors[key];
    Rect inner{r.x + pad.left, r.y + pad.top, r.w - pad.Horizontal(), r.h - pad.Vertical()};
    TextLayout l = LayoutText(*mp->fonts, spans, ts, multiline ? inner.w : kInf);
    Vec2 caret = CaretPosition(l, caret_shown);
    // Keep the caret in view.
    if (multiline) {
      e.scroll_x = 0;
      if (caret.y - e.scroll_y < 0) e.scroll_y = caret.y;
      if (caret.y + l.line_height - e.scroll_y > inner.h) e.scroll_y = caret.y + l.line_height - inner.h;
      e.scroll_y = std::clamp(e.scroll_y, 0.0f, std::max(0.0f, l.height - inner.h));
    } else {
      e.scroll_y = 0;
      if (caret.x - e.scroll_x < 0) e.scroll_x = caret.x;
      if (caret.x - e.scroll_x > inner.w - 2) e.scroll_x = caret.x - inner.w + 2;
      e.scroll_x = std::clamp(e.scroll_x, 0.0f, std::max(0.0f, l.width + 2 - inner.w));
    }
    Vec2 origin{inner.x - e.scroll_x, inner.y - e.scroll_y};
    if (!multiline) origin.y = inner.y + std::round((inner.h - l.line_height) / 2);
    dl->PushClipRect(ImVec2(inner.x, inner.y), ImVec2(inner.Right(), inner.Bottom()), true);
    if (focused) PaintSelection(dl, l, origin, sel_a, sel_b, pal.selection);
    if (placeholder) {
      TextStyle ps = ts;
      ps.color = pal.text_secondary;
      TextLayout pl = LayoutText(*mp->fonts, {Span{placeholder_text}}, ps, multiline ? inner.w : kInf);
      for (const TextLine& line : pl.lines)
        for (const GlyphRun& run : line.runs)
          mp->fonts->DrawText(dl, run.font, origin.x + run.x,
                              origin.y + line.y + std::round((pl.line_height - run.font.px) / 2), run.color.ToImU32(),
                              run.text);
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
      dl->AddRectFilled(ImVec2(cx, origin.y + caret.y + 2), ImVec2(cx + 1, origin.y + caret.y + l.line_height - 2),
                        pal.accent.ToImU32());
      mp->ime_rect = Rect{cx, origin.y + caret.y, 1, l.line_height};
    }
    dl->PopClipRect();
    e.layout = std::move(l);
    e.origin = origin;
  };
  return res;
}

}  // namespace kolu::ui::kit
