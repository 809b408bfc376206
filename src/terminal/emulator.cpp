#include "terminal/emulator.h"

#include <deque>
#include <vterm.h>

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
  size_t erase_match = 0;  // bytes of ESC [ 3 J seen at the end of the last write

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
    while (self->scrollback.size() > self->max_lines) self->scrollback.pop_front();
    return 1;
  }

  static int OnTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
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
  static const VTermScreenCallbacks kScreenCallbacks = {
      nullptr, nullptr, nullptr, &Impl::OnTermProp, &Impl::OnBell, nullptr, &Impl::OnPushLine, nullptr};
  static const VTermParserCallbacks kFallbacks = {nullptr, nullptr, nullptr, nullptr,
                                                  &Impl::OnOSC, nullptr, nullptr};
  impl_->max_lines = scrollback_lines;
  impl_->vt = vterm_new(std::max(1, rows), std::max(1, cols));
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
  // libvterm does not implement ED 3 (erase saved lines); watch for it here,
  // across chunk boundaries, and clear the scrollback right after it.
  static constexpr std::string_view kEraseSaved = "\x1b[3J";
  size_t from = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == kEraseSaved[impl_->erase_match]) {
      ++impl_->erase_match;
    } else {
      impl_->erase_match = c == kEraseSaved[0] ? 1 : 0;
    }
    if (impl_->erase_match == kEraseSaved.size()) {
      impl_->erase_match = 0;
      vterm_input_write(impl_->vt, bytes.data() + from, i + 1 - from);
      from = i + 1;
      impl_->scrollback.clear();
    }
  }
  if (from < bytes.size()) vterm_input_write(impl_->vt, bytes.data() + from, bytes.size() - from);
  impl_->events = nullptr;
  impl_->replies = nullptr;
}

void Emulator::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  vterm_set_size(impl_->vt, rows, cols);
}

int Emulator::cols() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return cols;
}

int Emulator::rows() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return rows;
}

std::string Emulator::ScreenText() const {
  std::vector<std::string> lines;
  for (int r = 0; r < rows(); ++r) lines.push_back(impl_->RowText(r));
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
  for (int r = 0; r < rows(); ++r) lines.push_back(impl_->RowText(r));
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

void Emulator::ClearScrollback() { impl_->scrollback.clear(); }

void Emulator::ClearScreen() {
  // Erase the display and home the cursor, as "clear" does.
  static constexpr std::string_view kClear = "\x1b[H\x1b[2J";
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

const std::string& Emulator::Title() const { return impl_->title; }
const std::string& Emulator::WorkingDir() const { return impl_->dir; }

}  // namespace kolu::terminal
