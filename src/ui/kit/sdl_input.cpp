#include "ui/kit/sdl_input.h"

#include <SDL.h>

#include <cmath>

#include "ui/kit/ui.h"

namespace kolu::ui::kit {
namespace {

unsigned ModsFromSDL(Uint16 m) {
  unsigned out = kModNone;
  if (m & KMOD_SHIFT) out |= kShift;
  if (m & KMOD_CTRL) out |= kCtrl;
  if (m & KMOD_ALT) out |= kAlt;
  if (m & KMOD_GUI) out |= kMeta;
  return out;
}

MouseButton ButtonFromSDL(Uint8 b) {
  if (b == SDL_BUTTON_RIGHT) return MouseButton::kRight;
  if (b == SDL_BUTTON_MIDDLE) return MouseButton::kMiddle;
  return MouseButton::kLeft;
}

}  // namespace

Key KeyFromSDL(int k) {
  if (k >= SDLK_a && k <= SDLK_z) return static_cast<Key>(static_cast<int>(Key::kA) + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return static_cast<Key>(static_cast<int>(Key::k0) + (k - SDLK_0));
  if (k >= SDLK_F1 && k <= SDLK_F12) return static_cast<Key>(static_cast<int>(Key::kF1) + (k - SDLK_F1));
  switch (k) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return Key::kEnter;
    case SDLK_ESCAPE:
      return Key::kEscape;
    case SDLK_BACKSPACE:
      return Key::kBackspace;
    case SDLK_TAB:
      return Key::kTab;
    case SDLK_SPACE:
      return Key::kSpace;
    case SDLK_DELETE:
      return Key::kDelete;
    case SDLK_INSERT:
      return Key::kInsert;
    case SDLK_HOME:
      return Key::kHome;
    case SDLK_END:
      return Key::kEnd;
    case SDLK_PAGEUP:
      return Key::kPageUp;
    case SDLK_PAGEDOWN:
      return Key::kPageDown;
    case SDLK_LEFT:
      return Key::kLeft;
    case SDLK_RIGHT:
      return Key::kRight;
    case SDLK_UP:
      return Key::kUp;
    case SDLK_DOWN:
      return Key::kDown;
    case SDLK_COMMA:
      return Key::kComma;
    case SDLK_PERIOD:
      return Key::kPeriod;
    case SDLK_SLASH:
      return Key::kSlash;
    case SDLK_BACKSLASH:
      return Key::kBackslash;
    case SDLK_SEMICOLON:
      return Key::kSemicolon;
    case SDLK_QUOTE:
      return Key::kApostrophe;
    case SDLK_MINUS:
      return Key::kMinus;
    case SDLK_EQUALS:
      return Key::kEqual;
    case SDLK_LEFTBRACKET:
      return Key::kLeftBracket;
    case SDLK_RIGHTBRACKET:
      return Key::kRightBracket;
    case SDLK_BACKQUOTE:
      return Key::kGrave;
    default:
      return Key::kNone;
  }
}

std::optional<InputEvent> TranslateSDLEvent(const SDL_Event& ev) {
  InputEvent e;
  using T = InputEvent::Type;
  switch (ev.type) {
    case SDL_MOUSEMOTION:
      e.type = T::kMouseMove;
      e.pos = {static_cast<float>(ev.motion.x), static_cast<float>(ev.motion.y)};
      return e;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      e.type = ev.type == SDL_MOUSEBUTTONDOWN ? T::kMouseDown : T::kMouseUp;
      e.pos = {static_cast<float>(ev.button.x), static_cast<float>(ev.button.y)};
      e.button = ButtonFromSDL(ev.button.button);
      e.clicks = ev.button.clicks;
      e.mods = ModsFromSDL(static_cast<Uint16>(SDL_GetModState()));
      return e;
    case SDL_MOUSEWHEEL:
      // Precise deltas: a trackpad reports fractions of a line that the integer fields round away.
      // The pointer's position too: views under it (a terminal) take the wheel by where it is.
      e.type = T::kWheel;
      e.pos = {static_cast<float>(ev.wheel.mouseX), static_cast<float>(ev.wheel.mouseY)};
      e.wheel = {ev.wheel.preciseX, ev.wheel.preciseY};
      e.mods = ModsFromSDL(static_cast<Uint16>(SDL_GetModState()));
      return e;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      e.type = ev.type == SDL_KEYDOWN ? T::kKeyDown : T::kKeyUp;
      e.key = KeyFromSDL(ev.key.keysym.sym);
      e.mods = ModsFromSDL(ev.key.keysym.mod);
      if (e.key == Key::kNone) return std::nullopt;
      return e;
    case SDL_WINDOWEVENT:
      // The pointer left the window: nothing is hovered any more.
      if (ev.window.event != SDL_WINDOWEVENT_LEAVE) return std::nullopt;
      e.type = T::kMouseMove;
      e.pos = {-1e9f, -1e9f};
      return e;
    case SDL_TEXTINPUT:
      e.type = T::kText;
      e.text = ev.text.text;
      return e;
    case SDL_TEXTEDITING:
      e.type = T::kComposition;
      e.text = ev.edit.text;
      e.composition_cursor = ev.edit.start;
      return e;
    case SDL_TEXTEDITING_EXT:
      // Pre-edit text longer than the short event holds (the window asks SDL for these).
      e.type = T::kComposition;
      e.text = ev.editExt.text != nullptr ? ev.editExt.text : "";
      e.composition_cursor = ev.editExt.start;
      return e;
    case SDL_DROPFILE:
      // The window loop frees the path after the event is handled.
      if (ev.drop.file == nullptr) return std::nullopt;
      e.type = T::kDropFile;
      e.text = ev.drop.file;
      return e;
    default:
      return std::nullopt;
  }
}

size_t EventsForOneFrame(const std::vector<InputEvent>& events) {
  using T = InputEvent::Type;
  bool after_button = false, after_keys = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const T t = events[i].type;
    if (after_button && (t == T::kMouseDown || t == T::kKeyDown || t == T::kText || t == T::kComposition)) return i;
    // Keys typed before a press belong to what had the focus before it (the text of a field,
    // then a click on its Apply button): the press waits for the next frame.
    if (after_keys && t == T::kMouseDown) return i;
    if (t == T::kKeyDown || t == T::kText || t == T::kComposition) after_keys = true;
    if (t == T::kMouseDown || t == T::kMouseUp) after_button = true;
  }
  return events.size();
}

SDLOutputApplier::SDLOutputApplier() {
  cursors_[static_cast<int>(Cursor::kArrow)] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
  cursors_[static_cast<int>(Cursor::kPointer)] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
  // SDL has no open/closed hand; the move cursor stands in for both.
  cursors_[static_cast<int>(Cursor::kGrab)] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZEALL);
  cursors_[static_cast<int>(Cursor::kGrabbing)] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZEALL);
  cursors_[static_cast<int>(Cursor::kText)] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_IBEAM);
  cursors_[static_cast<int>(Cursor::kResizeH)] = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZEWE);
}

SDLOutputApplier::~SDLOutputApplier() {
  for (void* c : cursors_)
    if (c != nullptr) SDL_FreeCursor(static_cast<SDL_Cursor*>(c));
}

void SDLOutputApplier::Apply(const FrameOutput& out) {
  int c = static_cast<int>(out.cursor);
  if (c != current_ && cursors_[c] != nullptr) {
    SDL_SetCursor(static_cast<SDL_Cursor*>(cursors_[c]));
    current_ = c;
  }
  // Text input stays on once started: keys typed in the same batch as the click that focuses a
  // field are translated before the frame sees the focus, and would come without their text.
  if (!text_input_) {
    SDL_StartTextInput();
    text_input_ = true;
  }
  if (out.text_input_active) {
    SDL_Rect r{static_cast<int>(std::lround(out.ime_rect.x)), static_cast<int>(std::lround(out.ime_rect.y)),
               static_cast<int>(std::lround(out.ime_rect.w)), static_cast<int>(std::lround(out.ime_rect.h))};
    SDL_SetTextInputRect(&r);
  }
}

}  // namespace kolu::ui::kit
