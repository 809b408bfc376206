#include "terminal/emulator.h"

#include <utf8proc.h>
#include <vterm.h>
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "terminal/screen.h"

namespace kolu::terminal {
namespace {

void TrimTrailingSpaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// An unfinished string (OSC, DCS...) is held back at most this long; a
// longer one is passed on as it is.
constexpr size_t kMaxHeldBytes = 64 * 1024;

bool StartsString(char c) { return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X'; }

// Whether the escape sequence at the start of s (s[0] is ESC) is complete.
bool SequenceComplete(std::string_view s) {
  if (s.size() < 2) return false;
  char kind = s[1];
  if (kind == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0x40 && b <= 0x7e) return true;
      if (b > 0x7e) return true;  // not a CSI after all
    }
    return false;
  }
  if (StartsString(kind)) return std::memchr(s.data() + 2, '\a', s.size() - 2) != nullptr;
  for (size_t i = 1; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b > 0x2f) return true;  // past the intermediates
  }
  return false;
}

// The length of the longest prefix of data that ends on a whole escape
// sequence and a whole UTF-8 character.
size_t CompletePrefix(std::string_view data) {
  const char* base = data.data();
  if (const void* hit = ::memrchr(base, 0x1b, data.size())) {
    size_t esc = static_cast<const char*>(hit) - base;
    if (!SequenceComplete(data.substr(esc))) {
      // A lone ESC at the end may be the first half of the ST of a string
      // that started earlier: hold the whole string.
      if (esc + 1 == data.size() && esc > 0) {
        if (const void* prev = ::memrchr(base, 0x1b, esc)) {
          size_t start = static_cast<const char*>(prev) - base;
          if (start + 1 < esc && StartsString(data[start + 1]) &&
              !std::memchr(base + start + 2, '\a', esc - start - 2)) {
            return start;
          }
        }
      }
      return esc;
    }
  }
  size_t i = data.size();
  int continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(data[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return data.size();
  auto lead = static_cast<unsigned char>(data[i - 1]);
  int need = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC0 && lead < 0xE0 ? 2 : 1;
  return need > 1 && continuation + 1 < need ? i - 1 : data.size();
}

// A line of saved text laid out in cells: a character per cell, two for wide
// ones, combining marks joined to the character before them.
struct TextCell {
  std::u32string chars;
  int width = 1;
};

bool IsWordChar(const std::u32string& chars) {
  if (chars.empty()) return false;
  char32_t c = chars[0];
  if (c == ' ' || c == '\t') return false;
  return std::u32string_view(U"()[]{}<>'\"`|;,").find(c) == std::u32string_view::npos;
}

VTermModifier ConvertMods(uint8_t mods) {
  int m = VTERM_MOD_NONE;
  if (mods & kModShift) m |= VTERM_MOD_SHIFT;
  if (mods & kModAlt) m |= VTERM_MOD_ALT;
  if (mods & kModCtrl) m |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(m);
}

VTermKey ConvertKey(const KeyEvent& k) {
  switch (k.key) {
    case Key::kNone:
      return VTERM_KEY_NONE;
    case Key::kEnter:
      return VTERM_KEY_ENTER;
    case Key::kTab:
      return VTERM_KEY_TAB;
    case Key::kBackspace:
      return VTERM_KEY_BACKSPACE;
    case Key::kEscape:
      return VTERM_KEY_ESCAPE;
    case Key::kUp:
      return VTERM_KEY_UP;
    case Key::kDown:
      return VTERM_KEY_DOWN;
    case Key::kLeft:
      return VTERM_KEY_LEFT;
    case Key::kRight:
      return VTERM_KEY_RIGHT;
    case Key::kInsert:
      return VTERM_KEY_INS;
    case Key::kDelete:
      return VTERM_KEY_DEL;
    case Key::kHome:
      return VTERM_KEY_HOME;
    case Key::kEnd:
      return VTERM_KEY_END;
    case Key::kPageUp:
      return VTERM_KEY_PAGEUP;
    case Key::kPageDown:
      return VTERM_KEY_PAGEDOWN;
    case Key::kFunction:
      return k.function >= 1 && k.function <= 24 ? static_cast<VTermKey>(VTERM_KEY_FUNCTION(k.function))
                                                 : VTERM_KEY_NONE;
    case Key::kKeypadMultiply:
      return VTERM_KEY_KP_MULT;
    case Key::kKeypadPlus:
      return VTERM_KEY_KP_PLUS;
    case Key::kKeypadComma:
      return VTERM_KEY_KP_COMMA;
    case Key::kKeypadMinus:
      return VTERM_KEY_KP_MINUS;
    case Key::kKeypadPeriod:
      return VTERM_KEY_KP_PERIOD;
    case Key::kKeypadDivide:
      return VTERM_KEY_KP_DIVIDE;
    case Key::kKeypadEnter:
      return VTERM_KEY_KP_ENTER;
    case Key::kKeypadEqual:
      return VTERM_KEY_KP_EQUAL;
    default:
      break;
  }
  int digit = static_cast<int>(k.key) - static_cast<int>(Key::kKeypad0);
  if (digit >= 0 && digit <= 9) return static_cast<VTermKey>(VTERM_KEY_KP_0 + digit);
  return VTERM_KEY_NONE;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DirFromFileURL(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!url.starts_with(kScheme)) return {};
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view path = rest.substr(slash);
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 && HexValue(path[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

struct Emulator::Impl {
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  std::unique_ptr<Screen> grid;
  std::string title;
  std::string dir;
  EmulatorEvents* events = nullptr;
  std::string* replies = nullptr;
  std::string held;  // an unfinished sequence or character from the last write
  uint64_t version = 1;
  GridCursor cursor;
  MouseReporting mouse = MouseReporting::kNone;
  bool reverse_video = false;

  // Text modes seen in the stream that change what a printable byte puts on
  // the screen. While one may be on, text goes to libvterm glyph by glyph;
  // otherwise runs of plain ASCII are put straight into the grid (below).
  struct TextModes {
    bool insert = false;        // IRM
    bool margins = false;       // DECLRMM
    bool protect = false;       // DECSCA
    bool other_set[4] = {};     // G0..G3 designated other than ASCII
    int shift = 0;              // the set in GL (SO, SI, LS2, LS3)
    bool single_shift = false;  // SS2/SS3: the next character only
    bool Plain() const { return !insert && !margins && !protect && !other_set[shift] && !single_shift; }
  };
  TextModes modes, saved_modes;
  bool in_string = false;  // the last write ended inside an OSC, DCS, APC, PM or SOS string
  // A top or bottom margin (DECSTBM) may be set: a line feed on the last row
  // then need not scroll, so lines are not batched (below).
  bool scroll_region = false;

  // Runs shorter than this go to libvterm: the cursor move that follows a
  // run put straight into the grid costs about as much.
  static constexpr size_t kMinRun = 4;

  // The CSI sequence data[at..end) (at: after "ESC ["): its effect on the text modes.
  void NoteCSI(std::string_view body) {
    if (body.empty()) return;
    const char final = body.back();
    std::string_view params = body.substr(0, body.size() - 1);
    std::string_view inter;
    while (!params.empty() && params.back() >= 0x20 && params.back() <= 0x2f) {
      inter = params.substr(params.size() - 1);
      params.remove_suffix(1);
    }
    const bool priv = !params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '<' || params[0] == '=');
    auto has = [&](int want) {
      int n = -1;
      for (size_t i = priv ? 1 : 0; i <= params.size(); ++i) {
        char c = i < params.size() ? params[i] : ';';
        if (c >= '0' && c <= '9') {
          n = (n < 0 ? 0 : n) * 10 + (c - '0');
          if (n > 100000) n = 100000;
        } else {
          if (n == want) return true;
          n = -1;
        }
      }
      return false;
    };
    if (inter.empty() && (final == 'h' || final == 'l')) {
      if (!priv && has(4)) modes.insert = final == 'h';
      if (params.starts_with('?') && has(69)) modes.margins = final == 'h';
    } else if (inter == "\"" && final == 'q' && !priv) {
      modes.protect = has(1);
    } else if (inter.empty() && !priv && final == 'r') {
      // "CSI r" and "CSI 1;<rows or more> r" are the whole screen; anything else may not be.
      int top = 0, bottom = 0, field = 0;
      bool odd = false;
      for (char c : params) {
        if (c == ';') {
          ++field;
        } else if (c >= '0' && c <= '9') {
          int& v = field == 0 ? top : bottom;
          v = std::min(v * 10 + (c - '0'), 100000);
        } else {
          odd = true;
        }
      }
      scroll_region = odd || field > 1 || top > 1 || (field == 1 && bottom != 0 && bottom < grid->Rows());
    } else if (inter.empty() && !priv && final == 's') {
      saved_modes = modes;
    } else if (inter.empty() && !priv && final == 'u') {
      RestoreModes();
    }
  }

  // DECRC may or may not bring back what was designated at DECSC: either may be so.
  void RestoreModes() {
    modes.protect = modes.protect || saved_modes.protect;
    for (int g = 0; g < 4; ++g) modes.other_set[g] = modes.other_set[g] || saved_modes.other_set[g];
  }

  // Whether data[0..at) ends on a whole UTF-8 character.
  static bool WholeCharacterBefore(std::string_view data, size_t at) {
    if (at == 0 || static_cast<unsigned char>(data[at - 1]) < 0x80) return true;
    size_t i = at, continuation = 0;
    while (i > 0 && continuation < 3 && (static_cast<unsigned char>(data[i - 1]) & 0xC0) == 0x80) {
      --i;
      ++continuation;
    }
    if (i == 0) return false;
    auto lead = static_cast<unsigned char>(data[i - 1]);
    size_t need = lead >= 0xF0 && lead < 0xF8   ? 4
                  : lead >= 0xE0 && lead < 0xF0 ? 3
                  : lead >= 0xC0 && lead < 0xE0 ? 2
                                                : 0;
    return need == continuation + 1;
  }

  // "ESC [ k <final>", k < 1000 (a row's length, a screen's height); formatted by hand, as this
  // runs for every row of text.
  char csi[8] = {'\x1b', '['};
  std::string_view Csi(size_t k, char final) {
    char* buf = csi;
    size_t n = 2;
    if (k >= 100) buf[n++] = static_cast<char>('0' + k / 100);
    if (k >= 10) buf[n++] = static_cast<char>('0' + k / 10 % 10);
    buf[n++] = static_cast<char>('0' + k % 10);
    buf[n++] = final;
    return {buf, n};
  }
  std::string_view CursorForward(size_t k) { return Csi(k, 'C'); }

  void Input(std::string_view data) {
    if (!data.empty()) vterm_input_write(vt, data.data(), data.size());
  }

  // Puts the plain ASCII run data[at..end) on the screen: the cells of each
  // row straight into the grid and libvterm's cursor moved past them, the
  // last byte of each row through libvterm (it then knows the character a
  // combining mark may join, and the pending wrap at the right edge).
  void PutRun(std::string_view data, size_t at, size_t end) {
    const int cols = grid->Cols();
    while (end - at > kMinRun) {
      VTermPos pos;
      vterm_state_get_cursorpos(state, &pos);
      const VTermLineInfo* line = vterm_state_get_lineinfo(state, pos.row);
      if (pos.col >= cols - 1 || (line && (line->doublewidth || line->doubleheight))) {
        Input(data.substr(at, 1));  // wraps, or a line of double-width characters
        ++at;
        continue;
      }
      size_t k = std::min(end - at - 1, static_cast<size_t>(cols - 1 - pos.col));
      if (k >= kMinRun) {
        grid->PutAscii(pos, data.substr(at, k));
        Input(CursorForward(k));
        at += k;
      }
      Input(data.substr(at, k >= kMinRun ? 1 : k + 1));
      at += k >= kMinRun ? 1 : k + 1;
    }
    Input(data.substr(at, end - at));
  }

  // Lines of plain ASCII text each ended by CR LF, from data[at], written with
  // the cursor at the start of the screen's last row (no margins): every one
  // scrolls the screen. They are put as libvterm would leave them (one
  // scroll of them all, SU, then their text straight into the rows they
  // end on), so a stream of short lines (`seq`, logs) costs libvterm one
  // sequence per screenful instead of three or four per line. Returns where
  // the lines end, or at when there are none there to take.
  size_t PutLines(std::string_view data, size_t at) {
    const int cols = grid->Cols(), rows = grid->Rows();
    if (scroll_region || rows < 2) return at;
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    if (pos.col != 0 || pos.row != rows - 1) return at;
    const VTermLineInfo* info = vterm_state_get_lineinfo(state, pos.row);
    if (info && (info->doublewidth || info->doubleheight)) return at;
    // Ends of the lines' text; at most a screenful less one, so each ends on the screen.
    size_t ends[Emulator::kMaxRows];
    const size_t n = data.size(), most = static_cast<size_t>(rows - 1);
    size_t count = 0, from = at;
    while (count < most) {
      size_t e = from;
      while (e < n && static_cast<unsigned char>(data[e]) >= 0x20 && static_cast<unsigned char>(data[e]) < 0x7f) ++e;
      if (e + 1 >= n || data[e] != '\r' || data[e + 1] != '\n' || e - from >= static_cast<size_t>(cols)) break;
      ends[count++] = e;
      from = e + 2;
    }
    if (count == 0) return at;
    Input(Csi(count, 'S'));
    size_t start = at;
    for (size_t k = 0; k < count; ++k) {
      const int row = rows - 1 - static_cast<int>(count - k);
      grid->PutAscii({row, 0}, data.substr(start, ends[k] - start));
      grid->MoveCursor({row + 1, 0});  // the CR LF: the next line starts afresh
      start = ends[k] + 2;
    }
    return from;
  }

  // Passes the bytes to libvterm, runs of plain ASCII text put straight into
  // the grid, and clears the scrollback after each ED 3 (erase saved lines),
  // which libvterm does not implement. The escape sequences are followed as
  // far as the text modes need.
  void Feed(std::string_view data) {
    if (data.empty()) return;
    ++version;
    const size_t n = data.size();
    size_t from = 0;  // data[from..i) is not yet given to libvterm
    size_t i = 0;
    bool unsure = false;  // the parser's state is no longer known: no runs
    auto skip_string = [&](size_t at) {
      // Ends at BEL or ESC (the ST, or another sequence that ends the string).
      for (; at < n; ++at) {
        if (data[at] == '\a') return at + 1;
        if (data[at] == '\x1b') {
          if (at + 1 < n && data[at + 1] == '\\') return at + 2;
          unsure = true;
          return at;
        }
      }
      in_string = true;
      return n;
    };
    if (in_string) {
      in_string = false;
      i = skip_string(0);
    }
    while (i < n) {
      const auto b = static_cast<unsigned char>(data[i]);
      // Where a line may start with the cursor on the last row: a batch of whole lines.
      if ((i == 0 || data[i - 1] == '\n') && (b == '\r' || (b >= 0x20 && b < 0x7f)) && !unsure && !modes.single_shift &&
          modes.Plain() && WholeCharacterBefore(data, i)) {
        Input(data.substr(from, i - from));
        from = i;
        if (size_t end = PutLines(data, i); end != i) {
          from = i = end;
          continue;
        }
      }
      if (b >= 0x20 && b < 0x7f) {
        size_t j = i + 1;
        while (j < n && static_cast<unsigned char>(data[j]) >= 0x20 && static_cast<unsigned char>(data[j]) < 0x7f) ++j;
        if (modes.single_shift) {
          modes.single_shift = false;  // its one character goes to libvterm with the run
        } else if (j - i > kMinRun && !unsure && modes.Plain() && WholeCharacterBefore(data, i)) {
          Input(data.substr(from, i - from));
          PutRun(data, i, j);
          from = j;
        }
        i = j;
        continue;
      }
      if (b == 0x0e) modes.shift = 1;
      if (b == 0x0f) modes.shift = 0;
      if (b != 0x1b) {
        ++i;
        continue;
      }
      if (i + 1 >= n) break;
      const char kind = data[i + 1];
      if (kind == '[') {
        size_t j = i + 2;
        while (j < n && static_cast<unsigned char>(data[j]) >= 0x20 && static_cast<unsigned char>(data[j]) <= 0x3f) ++j;
        if (j >= n || static_cast<unsigned char>(data[j]) < 0x40 || static_cast<unsigned char>(data[j]) > 0x7e) {
          unsure = true;         // a control inside the sequence, or a cut one
          scroll_region = true;  // it may have set margins unseen
          i = j;
          continue;
        }
        std::string_view body = data.substr(i + 2, j + 1 - (i + 2));
        NoteCSI(body);
        i = j + 1;
        if (body == "3J") {
          Input(data.substr(from, i - from));
          from = i;
          grid->ClearScrollback();
        }
        continue;
      }
      if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
        i = skip_string(i + 2);
        continue;
      }
      // ESC, intermediates, a final byte.
      size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(data[j]) >= 0x20 && static_cast<unsigned char>(data[j]) <= 0x2f) ++j;
      if (j >= n || static_cast<unsigned char>(data[j]) < 0x30 || static_cast<unsigned char>(data[j]) > 0x7e) {
        unsure = true;  // a control inside the sequence, or a cut one
        i = j;
        continue;
      }
      const char final = data[j];
      if (j == i + 1) {
        if (final == 'c') modes = saved_modes = TextModes{};
        if (final == 'n') modes.shift = 2;
        if (final == 'o') modes.shift = 3;
        if (final == 'N' || final == 'O') modes.single_shift = true;
        if (final == '7') saved_modes = modes;
        if (final == '8') RestoreModes();
      } else {
        const char set = data[i + 1];
        int g = set == '('                 ? 0
                : set == ')' || set == '-' ? 1
                : set == '*' || set == '.' ? 2
                : set == '+' || set == '/' ? 3
                                           : -1;
        if (g >= 0) modes.other_set[g] = !(j == i + 2 && final == 'B');
      }
      i = j + 1;
    }
    Input(data.substr(from));
  }

  static std::vector<TextCell> CellsOfRow(const ScreenRow& row) {
    std::vector<TextCell> cells(row.cells.size());
    for (size_t col = 0; col < row.cells.size(); ++col) {
      const GridCell& c = row.cells[col];
      TextCell& out = cells[col];
      out.width = c.width;
      if (c.width == 0 || c.ch == 0) continue;
      const std::u32string* extra = c.combined ? row.ExtraAt(static_cast<int>(col)) : nullptr;
      out.chars = extra ? *extra : std::u32string(1, c.ch);
    }
    return cells;
  }

  // The cells of one line over every line, or none when it is gone.
  std::vector<TextCell> LineCells(int64_t line) const {
    const ScreenRow* row = grid->LineRow(line);
    return row ? CellsOfRow(*row) : std::vector<TextCell>{};
  }

  static std::string RowText(const ScreenRow& row) {
    std::string line;
    for (size_t col = 0; col < row.cells.size(); ++col) {
      const GridCell& c = row.cells[col];
      if (c.width == 0) continue;
      if (c.ch == 0) {
        line.push_back(' ');
        continue;
      }
      const std::u32string* extra = c.combined ? row.ExtraAt(static_cast<int>(col)) : nullptr;
      if (extra) {
        for (char32_t ch : *extra) base::AppendUTF8(line, ch);
      } else {
        base::AppendUTF8(line, c.ch);
      }
    }
    TrimTrailingSpaces(line);
    return line;
  }

  static Impl* Self(void* user) { return static_cast<Impl*>(user); }

  static int OnPutGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    Self(user)->grid->PutGlyph(*info, pos);
    return 1;
  }
  static int OnMoveCursor(VTermPos pos, VTermPos, int, void* user) {
    Self(user)->grid->MoveCursor(pos);
    return 1;
  }
  static int OnScrollRect(VTermRect rect, int downward, int rightward, void* user) {
    Self(user)->grid->ScrollRect(rect, downward, rightward);
    return 1;
  }
  static int OnMoveRect(VTermRect dest, VTermRect src, void* user) {
    Self(user)->grid->MoveRect(dest, src);
    return 1;
  }
  static int OnErase(VTermRect rect, int selective, void* user) {
    Self(user)->grid->Erase(rect, selective != 0);
    return 1;
  }
  static int OnInitPen(void* user) {
    Self(user)->grid->InitPen();
    return 1;
  }
  static int OnSetPenAttr(VTermAttr attr, VTermValue* val, void* user) {
    Self(user)->grid->SetPenAttr(attr, *val);
    return 1;
  }
  static int OnResize(int rows, int cols, VTermPos* delta, void* user) {
    auto* self = Self(user);
    VTermPos pos;
    vterm_state_get_cursorpos(self->state, &pos);
    self->grid->Resize(cols, rows, pos, delta);
    return 1;
  }
  static int OnLineInfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }

  static int OnTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        self->cursor.visible = val->boolean != 0;
        return 1;
      case VTERM_PROP_CURSORBLINK:
        self->cursor.blink = val->boolean != 0;
        return 1;
      case VTERM_PROP_CURSORSHAPE:
        self->cursor.shape = val->number == VTERM_PROP_CURSORSHAPE_UNDERLINE  ? GridCursor::kUnderline
                             : val->number == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? GridCursor::kBar
                                                                              : GridCursor::kBlock;
        return 1;
      case VTERM_PROP_ALTSCREEN:
        self->grid->SetAltScreen(val->boolean != 0);
        return 1;
      case VTERM_PROP_REVERSE:
        self->reverse_video = val->boolean != 0;
        return 1;
      case VTERM_PROP_MOUSE:
        self->mouse = val->number == VTERM_PROP_MOUSE_CLICK  ? MouseReporting::kClick
                      : val->number == VTERM_PROP_MOUSE_DRAG ? MouseReporting::kDrag
                      : val->number == VTERM_PROP_MOUSE_MOVE ? MouseReporting::kMove
                                                             : MouseReporting::kNone;
        return 1;
      default:
        break;
    }
    if (prop == VTERM_PROP_TITLE && val->string) {
      self->title = val->string;
      if (self->events) {
        self->events->title_changed = true;
        self->events->title = self->title;
      }
    }
    return 1;
  }

  static int OnBell(void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->events) self->events->signals.push_back({true, {}, {}});
    return 1;
  }

  static int OnOSC(const char* command, size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view s(command, len);
    size_t semi = s.find(';');
    std::string_view code = s.substr(0, semi);
    std::string_view arg = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
    if (code == "7") {
      std::string d = DirFromFileURL(arg);
      if (d.empty()) return 1;
      self->dir = d;
      if (self->events) {
        self->events->dir_changed = true;
        self->events->dir = d;
      }
    } else if (code == "9") {
      // "9;4;..." is a progress report, not a notification.
      if (arg.starts_with("4;") || arg == "4") return 1;
      if (self->events) self->events->signals.push_back({false, "", std::string(arg)});
    } else if (code == "777") {
      // 777;notify;title;body
      if (!arg.starts_with("notify;")) return 1;
      std::string_view rest = arg.substr(7);
      size_t sep = rest.find(';');
      std::string t(rest.substr(0, sep));
      std::string b = sep == std::string_view::npos ? std::string() : std::string(rest.substr(sep + 1));
      if (self->events) self->events->signals.push_back({false, std::move(t), std::move(b)});
    } else if (code == "133") {
      if (self->events) ++self->events->prompt_marks;
    } else {
      return 0;
    }
    return 1;
  }

  static void OnOutput(const char* s, size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->replies) self->replies->append(s, len);
  }
};

Emulator::Emulator(int cols, int rows, size_t scrollback_lines) : impl_(std::make_unique<Impl>()) {
  static const VTermStateCallbacks kStateCallbacks = {&Impl::OnPutGlyph,   &Impl::OnMoveCursor, &Impl::OnScrollRect,
                                                      &Impl::OnMoveRect,   &Impl::OnErase,      &Impl::OnInitPen,
                                                      &Impl::OnSetPenAttr, &Impl::OnTermProp,   &Impl::OnBell,
                                                      &Impl::OnResize,     &Impl::OnLineInfo};
  static const VTermParserCallbacks kFallbacks = {nullptr, nullptr, nullptr, nullptr, &Impl::OnOSC, nullptr, nullptr};
  rows = std::clamp(rows, 1, kMaxRows);
  cols = std::clamp(cols, 1, kMaxCols);
  impl_->grid = std::make_unique<Screen>(cols, rows, scrollback_lines);
  impl_->vt = vterm_new(rows, cols);
  vterm_set_utf8(impl_->vt, 1);
  // The state layer alone: the cells are ours (terminal/screen.h), so
  // libvterm's own screen is never obtained.
  impl_->state = vterm_obtain_state(impl_->vt);
  vterm_state_set_callbacks(impl_->state, &kStateCallbacks, impl_.get());
  vterm_state_set_unrecognised_fallbacks(impl_->state, &kFallbacks, impl_.get());
  vterm_output_set_callback(impl_->vt, &Impl::OnOutput, impl_.get());
  vterm_state_reset(impl_->state, 1);
}

Emulator::~Emulator() { vterm_free(impl_->vt); }

void Emulator::Write(std::string_view bytes, EmulatorEvents* events, std::string* replies) {
  impl_->events = events;
  impl_->replies = replies;
  std::string_view data = bytes;
  if (!impl_->held.empty()) {
    impl_->held.append(bytes);
    data = impl_->held;
  }
  size_t whole = CompletePrefix(data);
  if (data.size() - whole > kMaxHeldBytes) whole = data.size();
  impl_->Feed(data.substr(0, whole));
  std::string rest(data.substr(whole));
  impl_->held = std::move(rest);
  impl_->events = nullptr;
  impl_->replies = nullptr;
}

void Emulator::Replay(std::string_view bytes) {
  std::string title = impl_->title, dir = impl_->dir;
  // An unfinished end of saved output is dropped: nothing will complete it.
  impl_->Feed(bytes.substr(0, CompletePrefix(bytes)));
  impl_->title = std::move(title);
  impl_->dir = std::move(dir);
}

void Emulator::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  ++impl_->version;
  vterm_set_size(impl_->vt, std::min(rows, kMaxRows), std::min(cols, kMaxCols));
}

int Emulator::Cols() const { return impl_->grid->Cols(); }

int Emulator::Rows() const { return impl_->grid->Rows(); }

std::string Emulator::ScreenText() const {
  std::vector<std::string> lines;
  for (int r = 0; r < Rows(); ++r) lines.push_back(Impl::RowText(impl_->grid->Row(r)));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string Emulator::ScrollbackText() const {
  std::string out;
  const Screen& g = *impl_->grid;
  for (size_t i = 0; i < g.ScrollbackSize(); ++i) {
    if (i) out.push_back('\n');
    out += Impl::RowText(g.ScrollbackRow(i));
  }
  return out;
}

size_t Emulator::ScrollbackLines() const { return impl_->grid->ScrollbackSize(); }

std::vector<std::string> Emulator::AllLines() const {
  const Screen& g = *impl_->grid;
  std::vector<std::string> lines;
  lines.reserve(g.ScrollbackSize() + static_cast<size_t>(g.Rows()));
  for (size_t i = 0; i < g.ScrollbackSize(); ++i) lines.push_back(Impl::RowText(g.ScrollbackRow(i)));
  for (int r = 0; r < g.Rows(); ++r) lines.push_back(Impl::RowText(g.Row(r)));
  return lines;
}

ScreenCell Emulator::CellAt(int row, int col) const {
  ScreenCell out;
  const Screen& g = *impl_->grid;
  if (row < 0 || row >= g.Rows() || col < 0 || col >= g.Cols()) return out;
  const ScreenRow& r = g.Row(row);
  const GridCell& c = r.cells[static_cast<size_t>(col)];
  out.width = c.width;
  if (c.width == 0 || c.ch == 0) return out;
  const std::u32string* extra = c.combined ? r.ExtraAt(col) : nullptr;
  out.chars = extra ? *extra : std::u32string(1, c.ch);
  return out;
}

void Emulator::ClearScrollback() {
  ++impl_->version;
  impl_->grid->ClearScrollback();
}

void Emulator::ClearScreen() {
  // Erase the display and home the cursor, as "clear" does.
  static constexpr std::string_view kClear = "\x1b[H\x1b[2J";
  ++impl_->version;
  vterm_input_write(impl_->vt, kClear.data(), kClear.size());
}

std::string Emulator::PasteMarker(bool start) {
  std::string out;
  impl_->replies = &out;
  if (start) {
    vterm_keyboard_start_paste(impl_->vt);
  } else {
    vterm_keyboard_end_paste(impl_->vt);
  }
  impl_->replies = nullptr;
  return out;
}

std::string Emulator::EncodeKey(const KeyEvent& key) {
  std::string out;
  impl_->replies = &out;
  VTermModifier mods = ConvertMods(key.mods);
  if (key.key == Key::kNone) {
    if (key.ch != 0) vterm_keyboard_unichar(impl_->vt, key.ch, mods);
  } else if (VTermKey k = ConvertKey(key); k != VTERM_KEY_NONE) {
    vterm_keyboard_key(impl_->vt, k, mods);
  }
  impl_->replies = nullptr;
  return out;
}

std::string Emulator::EncodeMouse(const MouseEvent& event) {
  if (impl_->mouse == MouseReporting::kNone) return {};
  std::string out;
  impl_->replies = &out;
  VTermModifier mods = ConvertMods(event.mods);
  vterm_mouse_move(impl_->vt, std::clamp(event.row, 0, Rows() - 1), std::clamp(event.col, 0, Cols() - 1), mods);
  switch (event.kind) {
    case MouseEvent::kPress:
    case MouseEvent::kRelease:
      if (event.button >= 1 && event.button <= 3) {
        vterm_mouse_button(impl_->vt, event.button, event.kind == MouseEvent::kPress, mods);
      }
      break;
    case MouseEvent::kWheelUp:
    case MouseEvent::kWheelDown:
      vterm_mouse_button(impl_->vt, event.kind == MouseEvent::kWheelUp ? 4 : 5, true, mods);
      break;
    case MouseEvent::kMove:
      break;
  }
  impl_->replies = nullptr;
  return out;
}

MouseReporting Emulator::GetMouseReporting() const { return impl_->mouse; }

uint64_t Emulator::Version() const { return impl_->version; }

void Emulator::FillGrid(GridSnapshot& out, int scroll_offset) const {
  const Impl& im = *impl_;
  const Screen& g = *im.grid;
  const int rows = g.Rows(), cols = g.Cols();
  scroll_offset = std::clamp(scroll_offset, 0, static_cast<int>(g.ScrollbackSize()));
  const size_t total = static_cast<size_t>(rows) * cols;
  // Rows whose stamp the copy already holds are left as they are.
  const bool reuse = out.cols == cols && out.rows == rows && out.cells.size() == total &&
                     out.row_stamps.size() == static_cast<size_t>(rows);
  if (!reuse) {
    out.cells.assign(total, GridCell{});
    out.row_stamps.assign(static_cast<size_t>(rows), 0);
    out.combining.clear();
  }
  out.version = im.version;
  out.cols = cols;
  out.rows = rows;
  out.scroll_offset = scroll_offset;
  out.scrollback_lines = static_cast<int64_t>(g.ScrollbackSize());
  out.alt_screen = g.AltScreen();
  out.reverse_video = im.reverse_video;
  out.mouse = im.mouse;
  out.selected.clear();
  out.changed_rows.assign(static_cast<size_t>(rows), false);
  bool extras = false;
  const int64_t first_line = g.Pushed() - scroll_offset;
  for (int row = 0; row < rows; ++row) {
    const ScreenRow* r = g.LineRow(first_line + row);
    const uint64_t stamp = r ? r->stamp : 0;
    if (stamp != 0 && out.row_stamps[static_cast<size_t>(row)] == stamp) continue;
    out.row_stamps[static_cast<size_t>(row)] = stamp;
    out.changed_rows[static_cast<size_t>(row)] = true;
    GridCell* line = out.cells.data() + static_cast<size_t>(row) * cols;
    size_t n = r ? std::min(r->cells.size(), static_cast<size_t>(cols)) : 0;
    if (n > 0) std::copy_n(r->cells.data(), n, line);
    std::fill(line + n, line + cols, GridCell{});
    if (r && !r->extra.empty()) extras = true;
  }
  // Combining marks are rare: the list is rebuilt only when a copied row had or has some.
  if (extras || !out.combining.empty()) {
    std::vector<GridSnapshot::Combining> kept;
    for (auto& e : out.combining) {
      if (!out.changed_rows[static_cast<size_t>(e.index / cols)]) kept.push_back(std::move(e));
    }
    for (int row = 0; row < rows; ++row) {
      if (!out.changed_rows[static_cast<size_t>(row)]) continue;
      const ScreenRow* r = g.LineRow(first_line + row);
      if (!r) continue;
      for (const auto& [col, chars] : r->extra) {
        if (col < cols) kept.push_back({row * cols + col, chars});
      }
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    out.combining = std::move(kept);
  }
  VTermPos pos;
  vterm_state_get_cursorpos(im.state, &pos);
  out.cursor = im.cursor;
  out.cursor.row = pos.row + scroll_offset;
  out.cursor.col = pos.col;
  if (out.cursor.row >= rows) out.cursor.visible = false;
}

int64_t Emulator::LinesPushed() const { return impl_->grid->Pushed(); }

uint64_t Emulator::ChangeStamp() const { return impl_->grid->Stamp(); }

bool Emulator::LinesChangedSince(int64_t first, int64_t last, uint64_t stamp) const {
  const Screen& g = *impl_->grid;
  if (first < g.Pushed() - static_cast<int64_t>(g.ScrollbackSize())) return true;  // scrolled out of the scrollback
  // Scrollback rows never change; the screen's rows do.
  int64_t from = std::max(first, g.Pushed()), to = std::min<int64_t>(last, g.Pushed() + g.Rows() - 1);
  for (int64_t line = from; line <= to; ++line) {
    const ScreenRow* r = g.LineRow(line);
    if (r && r->stamp > stamp) return true;
  }
  return false;
}

GridPoint Emulator::PointAt(int viewport_row, int col, int scroll_offset) const {
  const Screen& g = *impl_->grid;
  scroll_offset = std::clamp(scroll_offset, 0, static_cast<int>(g.ScrollbackSize()));
  return {g.Pushed() - scroll_offset + viewport_row, std::max(0, col)};
}

std::pair<GridPoint, GridPoint> Emulator::SelectionBounds(const GridSelection& sel) const {
  GridPoint first = std::min(sel.anchor, sel.head), last = std::max(sel.anchor, sel.head);
  if (sel.mode == GridSelection::kLines) {
    first.col = 0;
    last.col = std::numeric_limits<int>::max();
  } else if (sel.mode == GridSelection::kWords) {
    auto widen = [&](GridPoint& p, int step) {
      auto cells = impl_->LineCells(p.line);
      int n = static_cast<int>(cells.size());
      if (p.col >= n) return;
      // Start from the character a continuation cell belongs to.
      while (p.col > 0 && cells[static_cast<size_t>(p.col)].width == 0) --p.col;
      if (!IsWordChar(cells[static_cast<size_t>(p.col)].chars)) return;
      for (int c = p.col + step; c >= 0 && c < n; c += step) {
        const TextCell& tc = cells[static_cast<size_t>(c)];
        if (tc.width == 0) continue;
        if (!IsWordChar(tc.chars)) break;
        p.col = c;
      }
      if (step > 0 && p.col + 1 < n && cells[static_cast<size_t>(p.col + 1)].width == 0) ++p.col;
    };
    widen(first, -1);
    widen(last, +1);
  }
  return {first, last};
}

std::string Emulator::SelectionText(const GridSelection& sel) const {
  auto [first, last] = SelectionBounds(sel);
  std::string out;
  for (int64_t line = first.line; line <= last.line; ++line) {
    auto cells = impl_->LineCells(line);
    int from = line == first.line ? first.col : 0;
    int to = line == last.line ? last.col : std::numeric_limits<int>::max();
    // A selection that starts on the second half of a wide character takes it whole.
    while (from > 0 && from < static_cast<int>(cells.size()) && cells[static_cast<size_t>(from)].width == 0) --from;
    std::string text;
    for (int c = from; c <= to && c < static_cast<int>(cells.size()); ++c) {
      const TextCell& tc = cells[static_cast<size_t>(c)];
      if (tc.width == 0) continue;
      if (tc.chars.empty()) {
        text.push_back(' ');
        continue;
      }
      for (char32_t ch : tc.chars) base::AppendUTF8(text, ch);
    }
    TrimTrailingSpaces(text);
    if (line != first.line) out.push_back('\n');
    out += text;
  }
  return out;
}

std::vector<std::pair<int, int>> Emulator::SelectionSpans(const GridSelection& sel, int scroll_offset) const {
  auto [first, last] = SelectionBounds(sel);
  int n = Rows();
  std::vector<std::pair<int, int>> spans(static_cast<size_t>(n), {1, 0});
  for (int row = 0; row < n; ++row) {
    int64_t line = PointAt(row, 0, scroll_offset).line;
    if (line < first.line || line > last.line) continue;
    int from = line == first.line ? first.col : 0;
    int to = line == last.line ? std::min(last.col, Cols() - 1) : Cols() - 1;
    spans[static_cast<size_t>(row)] = {from, to};
  }
  return spans;
}

std::u32string GridSnapshot::CharsAt(int row, int col) const {
  const GridCell& c = at(row, col);
  if (c.ch == 0) return {};
  if (c.combined) {
    int index = row * cols + col;
    auto it = std::lower_bound(combining.begin(), combining.end(), index,
                               [](const Combining& e, int i) { return e.index < i; });
    if (it != combining.end() && it->index == index) return it->chars;
  }
  return std::u32string(1, c.ch);
}

std::string KeyName(const KeyEvent& key) {
  static constexpr std::string_view kNames[] = {
      "",       "Enter",   "Tab",     "Backspace", "Escape",   "Up",       "Down",   "Left", "Right",
      "Insert", "Delete",  "Home",    "End",       "PageUp",   "PageDown", "",       "KP0",  "KP1",
      "KP2",    "KP3",     "KP4",     "KP5",       "KP6",      "KP7",      "KP8",    "KP9",  "KPMultiply",
      "KPPlus", "KPComma", "KPMinus", "KPPeriod",  "KPDivide", "KPEnter",  "KPEqual"};
  if (key.key == Key::kNone) {
    std::string out;
    if (key.ch != 0) base::AppendUTF8(out, key.ch);
    return out;
  }
  if (key.key == Key::kFunction) return "F" + std::to_string(key.function);
  auto i = static_cast<size_t>(key.key);
  return i < std::size(kNames) ? std::string(kNames[i]) : std::string();
}

const std::string& Emulator::Title() const { return impl_->title; }
const std::string& Emulator::WorkingDir() const { return impl_->dir; }

}  // namespace kolu::terminal
