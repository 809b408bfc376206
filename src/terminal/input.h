#pragma once
// Keys and mouse events as the terminal takes them, free of any toolkit's
// types: the view translates its own events into these.

#include <cstdint>
#include <string>

namespace kolu::terminal {

enum KeyMod : uint8_t { kModNone = 0, kModShift = 1, kModAlt = 2, kModCtrl = 4 };

enum class Key : uint8_t {
  kNone,  // a character: KeyEvent::ch
  kEnter,
  kTab,
  kBackspace,
  kEscape,
  kUp,
  kDown,
  kLeft,
  kRight,
  kInsert,
  kDelete,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kFunction,  // F1..F24: KeyEvent::function
  kKeypad0,
  kKeypad1,
  kKeypad2,
  kKeypad3,
  kKeypad4,
  kKeypad5,
  kKeypad6,
  kKeypad7,
  kKeypad8,
  kKeypad9,
  kKeypadMultiply,
  kKeypadPlus,
  kKeypadComma,
  kKeypadMinus,
  kKeypadPeriod,
  kKeypadDivide,
  kKeypadEnter,
  kKeypadEqual,
};

struct KeyEvent {
  Key key = Key::kNone;
  char32_t ch = 0;   // with Key::kNone: the character typed (unshifted letters stay lower-case)
  int function = 0;  // with Key::kFunction: 1 for F1
  uint8_t mods = kModNone;

  static KeyEvent Char(char32_t c, uint8_t mods = kModNone) { return {Key::kNone, c, 0, mods}; }
  static KeyEvent Special(Key k, uint8_t mods = kModNone) { return {k, 0, 0, mods}; }
  static KeyEvent F(int n, uint8_t mods = kModNone) { return {Key::kFunction, 0, n, mods}; }
};

struct MouseEvent {
  enum Kind : uint8_t { kPress, kRelease, kMove, kWheelUp, kWheelDown };
  Kind kind = kPress;
  int button = 1;        // 1 left, 2 middle, 3 right
  int row = 0, col = 0;  // viewport cell
  uint8_t mods = kModNone;
};

// The name a key hook sees: the character as UTF-8, or "Enter", "Up", "F5"...
std::string KeyName(const KeyEvent& key);

}  // namespace kolu::terminal
