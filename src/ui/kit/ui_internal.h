// Private state of Ui, shared by its implementation files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ui/kit/ui.h"

namespace kolu::ui::kit {

enum class NodeKind { kBox, kText, kCustom, kImage, kInput };
enum class OverlayKind { kNone, kPopover, kModal, kTooltip };

struct Node {
  Style style;
  std::string key;
  NodeKind kind = NodeKind::kBox;
  int parent = -1, first = -1, last = -1, next = -1;
  int child_count = 0;
  // content
  std::vector<Span> spans;
  TextStyle text_style;
  std::shared_ptr<const TextLayout> layout;  // shared with the layout cache
  std::function<Vec2(float)> measure;
  std::function<void(ImDrawList*, Rect)> paint;
  TextureRef texture;
  Color tint;
  const std::string* value = nullptr;  // inputs: text for the automation record (kept by the field)
  // overlay roots
  OverlayKind overlay = OverlayKind::kNone;
  std::optional<Rect> anchor;
  Placement placement = Placement::kBelowStart;
  float offset = 0;
  bool take_focus = true;
  std::optional<Vec2> point;
  // layout results
  Rect rect;
  Vec2 content;        // scroll areas: size of the content
  Vec2 scroll;         // scroll areas: offset applied
  bool wheel = false;  // virtual lists: take the wheel without a kit-kept offset
  // measure memo
  float memo_avail[2] = {NAN, NAN};
  Vec2 memo_size[2];
  int memo_next = 0;
};

struct HitEntry {
  std::string key;
  Rect rect;  // already clipped
  Cursor cursor = Cursor::kArrow;
  bool target = false;  // takes presses and hover
  bool scroll = false;  // takes the wheel
  bool blocks = false;  // modal backdrop: nothing below gets the wheel
  bool input = false;
  bool no_focus = false;  // inside an overlay that must not take focus
  std::string tooltip;
};

class ParagraphLayouts;  // input.cpp

struct EditorState {
  size_t caret = 0, anchor = 0;  // code point indices
  float scroll_x = 0, scroll_y = 0;
  std::string composition;
  int composition_cursor = 0;
  std::string last_seen;  // one-line fields: bound text after our last frame, to spot replacements
  TextLayout layout;      // last painted layout
  Vec2 origin;            // where that layout was drawn (window coordinates)
  bool selecting = false;
  // Multi-line fields: the text laid out paragraph by paragraph, so an edit lays out only the
  // paragraphs it touched and a frame paints only the visible ones.
  std::shared_ptr<ParagraphLayouts> paragraphs;
  bool paint_paragraphs = false;  // the last paint drew them (else `layout`)
};

struct Press {
  Vec2 pos;
  MouseButton button;
  std::string target;
};

struct HotkeyReg {
  unsigned mods;
  Key key;
  std::function<void()> handler;
  bool in_modal;
};

struct ListRecord {
  ListState* state = nullptr;
  float width = 0;
  float gap = 0;
  struct Row {
    std::string cache_key;  // height-cache key
    int node = -1;
    size_t index = 0;
    float used_height = 0;
  };
  std::vector<Row> rows;
};

struct Ui::Impl {
  FontSystem* fonts = nullptr;
  TextLayoutCache text_layouts;
  IconProvider* icons = nullptr;
  Palette palette;
  FrameInput input;
  std::optional<Clock::time_point> prev_now;
  float frame_seconds = 0;
  Vec2 mouse{-1e9f, -1e9f};
  std::vector<bool> consumed;  // parallel to input.events

  // tree of this frame
  std::vector<Node> nodes;
  std::vector<int> roots;
  std::vector<int> stack;
  std::vector<int> overlay_roots_of_stack;  // saved stacks while building overlays

  // previous frame
  std::vector<HitEntry> prev_hits, hits;
  std::unordered_map<std::string, Rect> prev_rects;

  // pointer
  std::string hovered, held;
  Vec2 press_pos;
  Vec2 release_pos;  // where the left button came up: later motion in the same frame is not the drag's
  Clock::time_point hover_since;
  // A press on the hovered element hides its tooltip until the pointer moves to another.
  bool tooltip_dismissed = false;
  struct Clicks {
    bool pressed = false, clicked = false, dbl = false, right = false, released = false;
  };
  std::unordered_map<std::string, Clicks> clicks;
  std::vector<Press> presses;
  std::unordered_map<std::string, Vec2> wheel;
  std::unordered_map<std::string, Vec2> right_click_pos;
  std::optional<Cursor> cursor_override;

  // keys
  std::vector<HotkeyReg> hotkeys;
  int modal_depth = 0;
  bool modal_open = false;
  bool prev_modal_open = false;
  std::vector<bool*> popover_flags;
  std::vector<std::string> popover_keys;  // parallel to popover_flags
  // Menus (popover keys) holding an entry with an icon: entries without one keep its place.
  std::unordered_set<std::string> menus_with_icons, prev_menus_with_icons;

  // focus and editors
  std::string focused;
  // Who held the focus when each of this frame's events came: the focus the frame began with,
  // then (event index, key) for every click that moved it. Keys typed before a click in the same
  // frame belong to the field that had the focus then, not to the one clicked.
  std::string frame_focus;
  std::vector<std::pair<size_t, std::string>> focus_moves;
  const std::string& FocusAt(size_t event) const {
    const std::string* owner = &frame_focus;
    for (const auto& [at, key] : focus_moves) {
      if (at > event) break;
      owner = &key;
    }
    return *owner;
  }
  bool focused_built = false;
  bool focused_in_modal = false;  // the focused input was built inside a modal
  std::unordered_map<std::string, EditorState> editors;
  std::optional<Rect> ime_rect;
  bool claimed_text_input = false;  // a widget outside the kit's inputs takes text this frame

  // scrolling, splits, lists
  std::unordered_map<std::string, Vec2> scroll_offsets;
  std::vector<std::string> scroll_into_view;
  std::unordered_map<std::string, float> split_start;
  std::unordered_map<std::string, Vec2> drag_scroll_start;  // offset of a dragged area at the press
  std::vector<ListRecord> lists;

  // selectable text
  std::string selected_text_key;
  size_t sel_anchor = 0, sel_caret = 0;
  std::unordered_map<std::string, std::pair<std::shared_ptr<const TextLayout>, Vec2>> selectable_layouts,
      prev_selectable_layouts;

  // redraw
  bool redraw_now = false;
  std::optional<Clock::time_point> next_redraw;

  std::vector<AutomationEntry> automation;

  // helpers (ui.cpp)
  int NewNode(const Style& style, NodeKind kind);
  void Attach(int id);
  const HitEntry* Hit(std::string_view key) const;
  std::string TopAt(Vec2 p) const;
  std::string TopScrollAt(Vec2 p) const;
  bool KeyPressed(Key key, unsigned mods_exact_or_any, bool consume);
  // An open modal owns the keyboard: what is built outside it sees no keys.
  bool KeysBlocked() const { return (prev_modal_open || modal_open) && modal_depth == 0; }
  void BeginOverlay(int root);
  void EndOverlay();
  void DropOverlay(size_t root_index, int root);

  // layout.cpp
  Vec2 Measure(int id, float avail_w);
  void Arrange(int id, Rect r);
  void LayoutRoots();

  // paint.cpp
  void Paint(ImDrawList* dl);
  void PaintNode(ImDrawList* dl, int id, Rect clip, bool no_focus);
};

float Resolve(float v, float pct, float base);  // fixed, else pct of base, else kAuto
void PaintSelection(ImDrawList* dl, const TextLayout& layout, Vec2 origin, size_t a, size_t b, Color c);

}  // namespace kolu::ui::kit
