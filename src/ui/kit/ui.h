// The immediate-mode view tree. Views describe the window every frame as nested boxes; the kit
// lays them out with a flex-style solver at the end of the frame and paints them onto an ImGui
// draw list. Interaction (hover, press, drag, focus, anchoring) follows element keys from frame
// to frame and is hit-tested against the rectangles of the previous frame.
//
// Host loop:
//   fonts.PrepareFrame()            (re-upload the font texture when it returns true)
//   ImGui::NewFrame(); ui.BeginFrame(input); view(ui); out = ui.EndFrame(); ImGui::Render();
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/kit/fonts.h"
#include "ui/kit/row_offsets.h"
#include "ui/kit/text_layout.h"
#include "ui/kit/types.h"

struct ImDrawList;

namespace kolu::ui::kit {

enum class Axis { kRow, kColumn };
enum class Align { kAuto, kStart, kCenter, kEnd, kStretch };
enum class Justify { kStart, kCenter, kEnd, kSpaceBetween };

inline constexpr float kUnset = NAN;

// How one element sizes, places and paints itself. Setters chain: Style{}.Row().Gap(4).Grow().
struct Style {
  std::string key;                              // fixed element key; empty = derived from the parent
  Axis axis = Axis::kColumn;                    // direction of the children
  float width = kAuto, height = kAuto;          // fixed sizes
  float width_pct = kAuto, height_pct = kAuto;  // of the parent's inner size (100 = full)
  float min_width = 0, max_width = kInf, min_height = 0, max_height = kInf;
  float grow = 0, shrink = 1;
  Edges padding;
  float gap = 0;
  Align align = Align::kStretch;  // children on the cross axis
  Align align_self = Align::kAuto;
  Justify justify = Justify::kStart;
  bool wrap = false;      // rows: flow onto further lines
  bool absolute = false;  // out of flow, placed by left/top/right/bottom in the parent
  float left = kUnset, top = kUnset, right = kUnset, bottom = kUnset;
  int z = 0;  // paint order among siblings
  bool clip = false;
  bool scroll_x = false, scroll_y = false;  // scroll area (keyed; offset kept by the kit)
  bool drag_scroll = false;                 // a scroll area the held left button drags (grab cursor)
  Color background, border_color;
  float border_width = 0, radius = 0;
  float shadow = 0;          // soft shadow reach in pixels (overlays: set by the kit)
  bool interactive = false;  // takes hover and presses (implied by cursor/tooltip)
  Cursor cursor = Cursor::kArrow;
  std::string tooltip;
  std::string role, label;  // automation record (an element with a role is recorded)
  bool enabled = true;

  Style& Key(std::string k) {
    key = std::move(k);
    return *this;
  }
  Style& Row() {
    axis = Axis::kRow;
    return *this;
  }
  Style& Column() {
    axis = Axis::kColumn;
    return *this;
  }
  Style& W(float v) {
    width = v;
    return *this;
  }
  Style& H(float v) {
    height = v;
    return *this;
  }
  Style& Size(float w, float h) {
    width = w;
    height = h;
    return *this;
  }
  Style& FullWidth() {
    width_pct = 100;
    return *this;
  }
  Style& FullHeight() {
    height_pct = 100;
    return *this;
  }
  Style& Fill() {
    width_pct = 100;
    height_pct = 100;
    return *this;
  }
  Style& MinW(float v) {
    min_width = v;
    return *this;
  }
  Style& MaxW(float v) {
    max_width = v;
    return *this;
  }
  Style& MinH(float v) {
    min_height = v;
    return *this;
  }
  Style& MaxH(float v) {
    max_height = v;
    return *this;
  }
  Style& Grow(float g = 1) {
    grow = g;
    return *this;
  }
  Style& Shrink(float s) {
    shrink = s;
    return *this;
  }
  Style& NoShrink() {
    shrink = 0;
    return *this;
  }
  Style& Pad(float all) {
    padding = Edges::All(all);
    return *this;
  }
  Style& Pad(float v, float h) {
    padding = Edges::VH(v, h);
    return *this;
  }
  Style& Pad(Edges e) {
    padding = e;
    return *this;
  }
  Style& Gap(float g) {
    gap = g;
    return *this;
  }
  Style& AlignItems(Align a) {
    align = a;
    return *this;
  }
  Style& Self(Align a) {
    align_self = a;
    return *this;
  }
  Style& Center() {
    align = Align::kCenter;
    justify = Justify::kCenter;
    return *this;
  }
  Style& JustifyContent(Justify j) {
    justify = j;
    return *this;
  }
  Style& Wrap() {
    wrap = true;
    return *this;
  }
  Style& Absolute(float l, float t, float r = kUnset, float b = kUnset) {
    absolute = true;
    left = l;
    top = t;
    right = r;
    bottom = b;
    return *this;
  }
  Style& Z(int v) {
    z = v;
    return *this;
  }
  Style& Clip() {
    clip = true;
    return *this;
  }
  Style& ScrollY() {
    scroll_y = true;
    clip = true;
    return *this;
  }
  Style& ScrollX() {
    scroll_x = true;
    clip = true;
    return *this;
  }
  // Its content follows the pointer while the left button is held on it (a picture larger
  // than its box); the element takes presses.
  Style& DragScroll() {
    drag_scroll = true;
    interactive = true;
    cursor = Cursor::kGrab;
    return *this;
  }
  Style& Bg(Color c) {
    background = c;
    return *this;
  }
  Style& Border(float w, Color c) {
    border_width = w;
    border_color = c;
    return *this;
  }
  Style& Radius(float r) {
    radius = r;
    return *this;
  }
  Style& Shadow(float reach) {
    shadow = reach;
    return *this;
  }
  Style& Interactive() {
    interactive = true;
    return *this;
  }
  Style& WithCursor(Cursor c) {
    cursor = c;
    interactive = true;
    return *this;
  }
  Style& Tooltip(std::string t) {
    tooltip = std::move(t);
    interactive = true;
    return *this;
  }
  Style& Role(std::string r, std::string l = {}) {
    role = std::move(r);
    label = std::move(l);
    return *this;
  }
  Style& Enabled(bool e) {
    enabled = e;
    return *this;
  }
};

// What the pointer did to a keyed element in this frame.
struct Interaction {
  bool hovered = false;  // topmost under the pointer
  bool held = false;     // pressed and not yet released
  bool pressed = false;  // left button went down on it in this frame
  bool clicked = false;  // left press and release on it
  bool double_clicked = false;
  bool right_clicked = false;
  bool released = false;  // left button came up in this frame after pressing it
  Vec2 mouse;             // on the frame of the release: where the button came up
  Vec2 press_pos;
  Vec2 drag_delta;  // mouse - press_pos while held
};

// Colours the kit's own widgets use; the host sets them from the resolved theme each frame.
struct Palette {
  Color text = Color::RGB(0xe6e6e6);
  Color text_secondary = Color::RGB(0xa0a0a0);
  Color text_disabled = Color::RGB(0x6a6a6a);
  Color surface = Color::RGB(0x252526);
  Color surface_elevated = Color::RGB(0x2d2d30);
  Color border = Color::RGB(0x3c3c3c);
  Color hover = Color::RGB(0x2a2d2e);
  Color pressed = Color::RGB(0x37373d);
  Color accent = Color::RGB(0x3b82f6);
  Color on_accent = Color::RGB(0xffffff);
  Color danger = Color::RGB(0xf14c4c);
  Color selection = Color::RGB(0x264f78);
  Color backdrop = Color::RGB(0x000000, 110);
  Color input_background = Color::RGB(0x1e1e1e);
};

// A drawable texture region (icons, images). The id is the host renderer's ImTextureID.
struct TextureRef {
  void* id = nullptr;
  Vec2 uv0{0, 0}, uv1{1, 1};
  bool Valid() const { return id != nullptr; }
};

// Supplies the theme's named icons as white-on-transparent textures (tinted when drawn).
class IconProvider {
 public:
  virtual ~IconProvider() = default;
  virtual TextureRef Icon(std::string_view name, int pixel_size) = 0;
};

// Focus handle of a text input, owned by the view state.
struct FocusHandle {
  bool focused = false;  // written by the kit each frame
  void Focus(bool select_all_text = false) {
    request = true;
    select_all = select_all_text;
  }
  bool request = false;
  bool select_all = false;
};

// A key press as a text input's key handler sees it, before the input does.
class InputKeyEvent {
 public:
  InputKeyEvent(Key key, unsigned mods, std::string* text) : key(key), mods(mods), text_(text) {}
  Key key;
  unsigned mods;
  std::string_view Text() const { return *text_; }
  // Replaces the field's (bound) text and marks the key used.
  void SetText(std::string t) {
    *text_ = std::move(t);
    used = true;
    replaced = true;
  }
  bool used = false;
  bool replaced = false;

 private:
  std::string* text_;
};

struct InputOptions {
  std::string key;
  Style style;  // box of the field (width, padding, background...)
  TextStyle text;
  std::string placeholder;
  std::string label;  // accessible label (defaults to the placeholder)
  FocusHandle* focus = nullptr;
  std::function<bool(InputKeyEvent&)> on_key;  // true (or ev.used) = consumed
  bool multiline = false;                      // wraps; grows from min_height to max_height
  float min_height = 0, max_height = kInf;
  bool enabled = true;
};

struct InputResult {
  bool changed = false;    // text edited by the user in this frame
  bool submitted = false;  // Enter on a one-line input (not consumed by the key handler)
  bool focused = false;
  size_t caret = 0;       // caret in code points after this frame's keys
  size_t caret_byte = 0;  // the same caret as a byte offset into the text
};

enum class Placement { kBelowStart, kBelowEnd, kAboveStart, kRightStart };

struct PopoverOptions {
  std::string key;         // the popover's own key
  std::string anchor_key;  // element it hangs from (previous frame's rectangle)
  Placement placement = Placement::kBelowStart;
  float offset = 4;
  Style style;             // the card
  bool take_focus = true;  // false: pickers that must leave an input's focus alone
  bool at_mouse = false;   // context menus: open where the anchor was right-clicked
};

struct ModalOptions {
  Style card;  // the centred content box
  // >= 0: the card hangs this far below the window's top (centred across), so content that
  // grows or shrinks below a search box does not move the box; else centred both ways.
  float top = -1;
  bool dismiss_on_backdrop = true;
  bool dismiss_on_escape = true;
};

struct MenuItemOptions {
  std::string key;
  std::string label;
  std::string shortcut;
  std::string icon;
  bool disabled = false;
  bool danger = false;
  bool checked = false;
};

// Scroll and size state of a virtual list, owned by the view state.
struct ListState {
  float scroll = 0;
  bool follow_end = false;                     // stay at the end while at the end
  bool at_end = true;                          // written each frame
  size_t first_visible = 0, last_visible = 0;  // written each frame ([first, last))
  float content_height = 0, viewport_height = 0;
  std::unordered_map<std::string, float> heights;  // measured rows: row key + width
  std::optional<size_t> scroll_to;                 // request: bring row into view
  bool scroll_to_end = false;                      // request
  void ScrollTo(size_t index) { scroll_to = index; }
  void ScrollToEnd() { scroll_to_end = true; }
  // The rows changed in a way the list cannot see (a row replaced off screen): rebuild the index.
  void Invalidate() { index.stale = true; }

  // Kept by the kit across frames: each row's extent (height + gap) by position and the hash of
  // the key it was taken for. Appending rows extends it; other changes of the count, the width
  // or a visible row's key rebuild it.
  struct Index {
    RowOffsets extents;
    std::vector<size_t> key_hashes;
    int width = -1;
    float estimated = 0, gap = 0;
    bool stale = true;
  } index;
};

struct VirtualListOptions {
  std::string key;
  Style style;           // the list box (grow, max height...)
  float row_height = 0;  // > 0: every row has this height (no measuring)
  float estimated_row_height = 28;
  float gap = 0;
  float overscan = 64;  // extra pixels built above and below the viewport
};

struct SplitOptions {
  std::string key;
  Style style;                          // the split row
  bool percent = false;                 // the bound value is a percentage of the width, else pixels
  float min_first = 0, min_second = 0;  // pixels
  float reset_value = 0;                // double click on the divider restores it (0 = no reset)
  float divider_width = 5;              // hit area; the visible line is 1 px
  Color divider_color;
};

struct AutomationEntry {
  std::string key, role, label;
  Rect rect;
  bool enabled = true;
  bool focused = false;
  std::string value;  // inputs: the text
};

struct FrameOutput {
  Cursor cursor = Cursor::kArrow;
  bool redraw_now = false;                       // state changed: draw again at once
  std::optional<Clock::time_point> next_redraw;  // wait at most until then (none = wait for input)
  bool text_input_active = false;                // an input has focus (SDL_StartTextInput)
  Rect ime_rect;                                 // caret rectangle for SDL_SetTextInputRect
  bool fonts_pending = false;                    // glyphs wait for PrepareFrame
};

class Ui {
 public:
  explicit Ui(FontSystem* fonts, IconProvider* icons = nullptr);
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // --- frame ---
  void BeginFrame(const FrameInput& input);
  // Lays out, dispatches unconsumed keys to hotkeys, paints (default: ImGui's background draw
  // list) and fills the automation registry.
  FrameOutput EndFrame(ImDrawList* target = nullptr);
  const std::vector<AutomationEntry>& Automation() const;
  const AutomationEntry* FindAutomation(std::string_view key) const;
  size_t ElementCount() const;         // elements built in the last frame
  size_t KeptTextLayoutBytes() const;  // of the text layouts kept between frames

  void SetPalette(const Palette& p);
  const Palette& Colors() const;
  FontSystem& Fonts();
  IconProvider* Icons();
  Vec2 DisplaySize() const;
  Clock::time_point Now() const;
  float FrameSeconds() const;        // time since the previous frame (0 for the first)
  float TextSize(float base) const;  // base × interface font scale

  // --- tree ---
  void Begin(const Style& style);
  void End();
  template <class F>
  void Box(const Style& style, F&& children) {
    Begin(style);
    children();
    End();
  }
  void Spacer(const Style& style = Style{}.Grow());
  void Text(std::string_view text, const TextStyle& ts, const Style& style = {});
  void RichText(std::vector<Span> spans, const TextStyle& ts, const Style& style = {});
  // Measure: natural size for a given available width. Paint: draws into the final rectangle.
  void Custom(const Style& style, std::function<Vec2(float)> measure, std::function<void(ImDrawList*, Rect)> paint);
  void Image(TextureRef tex, const Style& style, Color tint = Color::RGB(0xffffff));
  void Icon(std::string_view name, float size, Color tint, const Style& style = {});
  std::string CurrentKey() const;  // key of the innermost open element

  // --- interaction ---
  Interaction State(std::string_view key) const;
  bool ContainsMouse(std::string_view key) const;  // pointer inside last frame's rectangle
  std::optional<Rect> PrevRect(std::string_view key) const;
  void SetCursor(Cursor c);  // for this frame, over whatever the element says
  // Eat the key presses of this frame that match (used by widgets that act on keys).
  bool ConsumeKey(Key key, unsigned mods_exact_or_any = ~0u);
  // Paths of the files dropped on the window in this frame that no one took yet; taking them
  // consumes them.
  std::vector<std::string> TakeDroppedFiles();

  // --- hotkeys: last for this frame; first exact match consumes the press ---
  void Hotkey(unsigned mods, Key key, std::function<void()> handler);
  // A hotkey registered so far in this frame takes exactly this chord (widgets that read raw
  // keys, such as a terminal, leave it to the window).
  bool HasHotkey(Key key, unsigned mods) const;

  // --- overlays ---
  // Drawn while *open; Escape or a press outside the popover and its anchor clears *open.
  bool Popover(const PopoverOptions& options, bool* open, const std::function<void()>& content);
  // A menu entry inside a popover: true when chosen (the popover's flag is cleared first).
  bool MenuItem(const MenuItemOptions& options);
  // Modal overlay; returns true in the frame the user dismissed it (flag cleared by the kit).
  bool Modal(std::string_view key, bool* open, const ModalOptions& options, const std::function<void()>& content);
  bool ModalOpen() const;

  // --- inputs ---
  InputResult TextInput(const InputOptions& options, std::string* text);

  // --- scrolling ---
  void ScrollIntoView(std::string_view key);
  void VirtualList(ListState& state, const VirtualListOptions& options, size_t count,
                   const std::function<std::string(size_t)>& key_of, const std::function<void(size_t)>& row);
  void HSplit(const SplitOptions& options, float* value, const std::function<void()>& first,
              const std::function<void()>& second);

  // --- raw input: widgets that read the frame's events themselves (the code editor) ---
  const std::vector<InputEvent>& Events() const;
  bool EventConsumed(size_t index) const;
  void ConsumeEvent(size_t index);
  // A text input of the kit holds the keys, or an open modal keeps them from what is built here.
  bool KeysTaken() const;
  // Keeps text input (and the IME) on for this frame, its window at the caret rectangle.
  void ClaimTextInput(Rect caret);

  // --- redraw ---
  void RequestRedraw();
  void RequestRedrawAt(Clock::time_point when);
  void RequestRedrawIn(std::chrono::milliseconds delay);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::ui::kit
