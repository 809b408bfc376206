#include "terminal/emulator.h"

#include <utf8proc.h>
#include <vterm.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

#include "base/text.h"

namespace kolu::terminal {
namespace {

// libvterm marks the second half of a wide character with this value.
constexpr uint32_t kWideContinuation = 0xFFFFFFFFu;

void AppendCellChars(std::string& out, const uint32_t* chars) {
  if (chars[0] == 0) {
    out.push_back(' ');
    return;
  }
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && chars[i] != 0; ++i) base::AppendUTF8(out, chars[i]);
}

void TrimTrailingSpaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// An unfinished string (OSC, DCS...) is held back at most this long; a
// longer one is passed on as it is.
constexpr size_t kMaxHeldBytes = 64 * 1024;
constexpr std::string_view kEraseSaved = "\x1b[3J";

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

GridColor ConvertColor(const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return GridColor::Default();
  if (VTERM_COLOR_IS_INDEXED(&c)) return GridColor::Indexed(c.indexed.idx);
  return GridColor::RGB(c.rgb.red, c.rgb.green, c.rgb.blue);
}

uint16_t ConvertAttrs(const VTermScreenCellAttrs& a) {
  uint16_t out = 0;
  if (a.bold) out |= kAttrBold;
  if (a.italic) out |= kAttrItalic;
  if (a.underline == VTERM_UNDERLINE_SINGLE) out |= kAttrUnderline;
  if (a.underline == VTERM_UNDERLINE_DOUBLE) out |= kAttrDoubleUnderline;
  if (a.underline == VTERM_UNDERLINE_CURLY) out |= kAttrCurlyUnderline;
  if (a.blink) out |= kAttrBlink;
  if (a.reverse) out |= kAttrReverse;
  if (a.strike) out |= kAttrStrike;
  return out;
}

// A line of saved text laid out in cells: a character per cell, two for wide
// ones, combining marks joined to the character before them.
struct TextCell {
  std::u32string chars;
  int width = 1;
};

std::vector<TextCell> CellsOfText(std::string_view text) {
  std::vector<TextCell> cells;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto len = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t i = 0;
  while (i < len) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, len - i, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    int w = utf8proc_charwidth(cp);
    if (w == 0 && !cells.empty()) {
      cells.back().chars.push_back(static_cast<char32_t>(cp));
      continue;
    }
    w = std::clamp(w, 1, 2);
    cells.push_back({std::u32string(1, static_cast<char32_t>(cp)), w});
    if (w == 2) cells.push_back({{}, 0});
  }
  return cells;
}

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
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  size_t max_lines;
  std::deque<std::string> scrollback;
  std::string title;
  std::string dir;
  EmulatorEvents* events = nullptr;
  std::string* replies = nullptr;
  std::string held;          // an unfinished sequence or character from the last write
  int64_t pushed_lines = 0;  // lines that ever scrolled off the top
  uint64_t version = 1;
  GridCursor cursor;
  MouseReporting mouse = MouseReporting::kNone;
  bool alt_screen = false;
  bool reverse_video = false;

  // Passes whole sequences to libvterm, clearing the scrollback after each
  // ED 3 (erase saved lines), which libvterm does not implement.
  void Feed(std::string_view data) {
    if (data.empty()) return;
    ++version;
    size_t from = 0;
    for (size_t at = data.find(kEraseSaved); at != std::string_view::npos; at = data.find(kEraseSaved, from)) {
      size_t end = at + kEraseSaved.size();
      vterm_input_write(vt, data.data() + from, end - from);
      scrollback.clear();
      from = end;
    }
    if (from < data.size()) vterm_input_write(vt, data.data() + from, data.size() - from);
  }

  // The cells of one line over every line, or none when it is gone.
  std::vector<TextCell> LineCells(int64_t line) const {
    int64_t first = pushed_lines - static_cast<int64_t>(scrollback.size());
    if (line < first) return {};
    if (line < pushed_lines) return CellsOfText(scrollback[static_cast<size_t>(line - first)]);
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    int64_t row = line - pushed_lines;
    if (row >= rows) return {};
    std::vector<TextCell> cells(static_cast<size_t>(cols));
    for (int col = 0; col < cols; ++col) {
      VTermScreenCell cell;
      if (!vterm_screen_get_cell(screen, VTermPos{static_cast<int>(row), col}, &cell)) continue;
      TextCell& out = cells[static_cast<size_t>(col)];
      if (cell.chars[0] == kWideContinuation) {
        out.width = 0;
        continue;
      }
      out.width = cell.width;
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) out.chars.push_back(cell.chars[i]);
    }
    return cells;
  }

  std::string RowText(int row) const {
    int cols = 0, rows = 0;
    vterm_get_size(vt, &rows, &cols);
    std::string line;
    for (int col = 0; col < cols; ++col) {
      VTermScreenCell cell;
      if (!vterm_screen_get_cell(screen, VTermPos{row, col}, &cell)) continue;
      if (cell.chars[0] == kWideContinuation) continue;
      AppendCellChars(line, cell.chars);
      if (cell.width == 2) ++col;
    }
    TrimTrailingSpaces(line);
    return line;
  }

  static int OnPushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string line;
    for (int col = 0; col < cols; ++col) {
      if (cells[col].chars[0] == kWideContinuation) continue;
      AppendCellChars(line, cells[col].chars);
      if (cells[col].width == 2) ++col;
    }
    TrimTrailingSpaces(line);
    self->scrollback.push_back(std::move(line));
    ++self->pushed_lines;
    while (self->scrollback.size() > self->max_lines) self->scrollback.pop_front();
    return 1;
  }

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
        self->alt_screen = val->boolean != 0;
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
  static const VTermScreenCallbacks kScreenCallbacks = {nullptr,       nullptr, nullptr,           &Impl::OnTermProp,
                                                        &Impl::OnBell, nullptr, &Impl::OnPushLine, nullptr};
  static const VTermParserCallbacks kFallbacks = {nullptr, nullptr, nullptr, nullptr, &Impl::OnOSC, nullptr, nullptr};
  impl_->max_lines = scrollback_lines;
  impl_->vt = vterm_new(std::clamp(rows, 1, kMaxRows), std::clamp(cols, 1, kMaxCols));
  vterm_set_utf8(impl_->vt, 1);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  impl_->state = vterm_obtain_state(impl_->vt);
  vterm_screen_set_callbacks(impl_->screen, &kScreenCallbacks, impl_.get());
  vterm_screen_set_unrecognised_fallbacks(impl_->screen, &kFallbacks, impl_.get());
  vterm_output_set_callback(impl_->vt, &Impl::OnOutput, impl_.get());
  vterm_screen_enable_altscreen(impl_->screen, 1);
  vterm_screen_reset(impl_->screen, 1);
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

int Emulator::Cols() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return cols;
}

int Emulator::Rows() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return rows;
}

std::string Emulator::ScreenText() const {
  std::vector<std::string> lines;
  for (int r = 0; r < Rows(); ++r) lines.push_back(impl_->RowText(r));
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
  for (size_t i = 0; i < impl_->scrollback.size(); ++i) {
    if (i) out.push_back('\n');
    out += impl_->scrollback[i];
  }
  return out;
}

size_t Emulator::ScrollbackLines() const { return impl_->scrollback.size(); }

std::vector<std::string> Emulator::AllLines() const {
  std::vector<std::string> lines(impl_->scrollback.begin(), impl_->scrollback.end());
  for (int r = 0; r < Rows(); ++r) lines.push_back(impl_->RowText(r));
  return lines;
}

ScreenCell Emulator::CellAt(int row, int col) const {
  VTermScreenCell cell;
  ScreenCell out;
  if (!vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &cell)) return out;
  out.width = cell.width;
  if (cell.chars[0] == kWideContinuation) {
    out.width = 0;
    return out;
  }
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) out.chars.push_back(cell.chars[i]);
  return out;
}

void Emulator::ClearScrollback() {
  ++impl_->version;
  impl_->scrollback.clear();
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
  int rows = 0, cols = 0;
  vterm_get_size(im.vt, &rows, &cols);
  int saved = static_cast<int>(im.scrollback.size());
  scroll_offset = std::clamp(scroll_offset, 0, saved);
  out.version = im.version;
  out.cols = cols;
  out.rows = rows;
  out.cells.assign(static_cast<size_t>(rows) * cols, GridCell{});
  out.combining.clear();
  out.scroll_offset = scroll_offset;
  out.alt_screen = im.alt_screen;
  out.reverse_video = im.reverse_video;
  out.mouse = im.mouse;
  out.selected.clear();
  for (int row = 0; row < rows; ++row) {
    GridCell* line = out.cells.data() + static_cast<size_t>(row) * cols;
    int from_saved = scroll_offset - row;  // > 0: the row is a saved line
    if (from_saved > 0) {
      auto cells = CellsOfText(im.scrollback[static_cast<size_t>(saved - from_saved)]);
      for (int col = 0; col < cols && col < static_cast<int>(cells.size()); ++col) {
        const TextCell& tc = cells[static_cast<size_t>(col)];
        line[col].width = static_cast<uint8_t>(tc.width);
        if (tc.chars.empty()) continue;
        line[col].ch = tc.chars[0];
        if (tc.chars.size() > 1) {
          line[col].combined = true;
          out.combining.push_back({row * cols + col, tc.chars});
        }
      }
      continue;
    }
    int screen_row = row - scroll_offset;
    for (int col = 0; col < cols; ++col) {
      VTermScreenCell cell;
      if (!vterm_screen_get_cell(im.screen, VTermPos{screen_row, col}, &cell)) continue;
      GridCell& g = line[col];
      g.fg = ConvertColor(cell.fg, true);
      g.bg = ConvertColor(cell.bg, false);
      g.attrs = ConvertAttrs(cell.attrs);
      if (cell.chars[0] == kWideContinuation) {
        g.width = 0;
        continue;
      }
      g.width = static_cast<uint8_t>(std::clamp<int>(cell.width, 1, 2));
      g.ch = cell.chars[0];
      if (cell.chars[0] != 0 && cell.chars[1] != 0) {
        g.combined = true;
        std::u32string chars;
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) chars.push_back(cell.chars[i]);
        out.combining.push_back({row * cols + col, std::move(chars)});
      }
    }
  }
  VTermPos pos;
  vterm_state_get_cursorpos(im.state, &pos);
  out.cursor = im.cursor;
  out.cursor.row = pos.row + scroll_offset;
  out.cursor.col = pos.col;
  if (out.cursor.row >= rows) out.cursor.visible = false;
}

int64_t Emulator::LinesPushed() const { return impl_->pushed_lines; }

GridPoint Emulator::PointAt(int viewport_row, int col, int scroll_offset) const {
  int saved = static_cast<int>(impl_->scrollback.size());
  scroll_offset = std::clamp(scroll_offset, 0, saved);
  return {impl_->pushed_lines - scroll_offset + viewport_row, std::max(0, col)};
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
