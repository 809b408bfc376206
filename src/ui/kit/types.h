// Plain value types shared by the view toolkit: geometry, colours, keys and input events.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kolu::ui::kit {

inline constexpr float kAuto = -1.0f;  // "no fixed size"
inline constexpr float kInf = std::numeric_limits<float>::infinity();

struct Vec2 {
  float x = 0, y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  float Right() const { return x + w; }
  float Bottom() const { return y + h; }
  bool Contains(Vec2 p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
  Rect Intersect(const Rect& o) const;
  bool Empty() const { return w <= 0 || h <= 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// 8-bit straight-alpha colour; a zero alpha means "none" for fills and borders.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  static constexpr Color RGB(uint32_t rgb, uint8_t alpha = 255) {
    return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), alpha};
  }
  Color WithAlpha(float factor) const;  // alpha × factor, rounded and clamped
  uint32_t ToImU32() const { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24; }
  bool Visible() const { return a != 0; }
  friend bool operator==(const Color&, const Color&) = default;
};
Color Over(Color top, Color bottom);  // top composited over bottom

struct Edges {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Edges All(float v) { return {v, v, v, v}; }
  static Edges VH(float v, float h) { return {v, h, v, h}; }
  float Horizontal() const { return left + right; }
  float Vertical() const { return top + bottom; }
};

// Key codes: the first ones carry the numbers views compare against (Enter 1, Escape 2, Tab 4,
// Up 14, Down 15).
enum class Key : int {
  kNone = 0,
  kEnter = 1,
  kEscape = 2,
  kBackspace = 3,
  kTab = 4,
  kSpace = 5,
  kDelete = 6,
  kInsert = 7,
  kHome = 8,
  kEnd = 9,
  kPageUp = 10,
  kPageDown = 11,
  kLeft = 12,
  kRight = 13,
  kUp = 14,
  kDown = 15,
  kA = 20,
  kB,
  kC,
  kD,
  kE,
  kF,
  kG,
  kH,
  kI,
  kJ,
  kK,
  kL,
  kM,
  kN,
  kO,
  kP,
  kQ,
  kR,
  kS,
  kT,
  kU,
  kV,
  kW,
  kX,
  kY,
  kZ,
  k0 = 50,
  k1,
  k2,
  k3,
  k4,
  k5,
  k6,
  k7,
  k8,
  k9,
  kF1 = 70,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
  kComma = 90,
  kPeriod,
  kSlash,
  kBackslash,
  kSemicolon,
  kApostrophe,
  kMinus,
  kEqual,
  kLeftBracket,
  kRightBracket,
  kGrave,
};

// Modifier bits: Shift 1, Ctrl 2, Alt 4, Meta (Windows/Super key) 8.
enum Mods : unsigned { kModNone = 0, kShift = 1, kCtrl = 2, kAlt = 4, kMeta = 8 };

enum class MouseButton { kLeft, kRight, kMiddle };

enum class Cursor { kArrow, kPointer, kGrab, kGrabbing, kText, kResizeH };

// One input event as the host received it, in order. The host keeps events of one frame in a
// list, so a press and release between two frames are both seen.
struct InputEvent {
  enum class Type { kMouseMove, kMouseDown, kMouseUp, kWheel, kKeyDown, kKeyUp, kText, kComposition, kDropFile };
  Type type = Type::kMouseMove;
  Vec2 pos;  // mouse events: position in logical pixels
  MouseButton button = MouseButton::kLeft;
  int clicks = 1;              // kMouseDown: 2 for a double click
  Vec2 wheel;                  // kWheel: lines, +y = away from the user (scroll up)
  Key key = Key::kNone;        // kKeyDown / kKeyUp
  unsigned mods = kModNone;    // modifiers held
  std::string text;            // kText: UTF-8 typed; kComposition: IME pre-edit text;
                               // kDropFile: path of a file dropped on the window
  int composition_cursor = 0;  // kComposition: caret in code points
};

using Clock = std::chrono::steady_clock;

struct FrameInput {
  Vec2 display_size;  // logical pixels
  Clock::time_point now = Clock::now();
  std::vector<InputEvent> events;  // since the previous frame, in order
};

// How many of the queued events one frame takes. A frame builds its views once, so a click and
// the keys or the next press after it, batched by a busy machine, would reach the targets of
// before the click (a Delete for the row selected earlier). The frame ends after such a button
// event, and before a press that follows keys (typed text, then a click on Apply, must reach the
// field first); the rest waits for the next frame.
size_t EventsForOneFrame(const std::vector<InputEvent>& events);

}  // namespace kolu::ui::kit
