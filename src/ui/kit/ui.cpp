/*
 * Runs an immediate-mode view toolkit that rebuilds its node tree every frame. BeginFrame clears
 * the per-frame state and routes the frame's input events against the hit list and rectangles
 * saved by the previous frame, which gives hover, clicks, drags, focus and wheel targets. Views
 * then call Begin/End, Text, Image, overlays and lists, which add keyed nodes under the innermost
 * open node; popovers, modals and tooltips become extra roots. EndFrame runs the hotkeys, copy and
 * tooltip, lays out, feeds measured row heights back to lists, applies scroll requests, paints,
 * and saves rectangles, hits and automation entries for the next frame, so the calls must come in
 * that order.
 */
#include "ui/kit/ui.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "ui/kit/text_diff.h"
#include "ui/kit/ui_internal.h"

namespace kolu::ui::kit {
namespace {

// How long the pointer must rest on one element before its tooltip is built, counted from
// hover_since.
constexpr auto kTooltipDelay = std::chrono::milliseconds(500);
// Pixels per wheel line: a wheel y of 1 moves a scroll area 40 pixels up.
constexpr float kWheelStep = 40;
// Default shadow sizes, used when the caller's style leaves shadow at 0.
constexpr float kPopoverShadow = 12;
constexpr float kModalShadow = 24;
constexpr float kTooltipShadow = 6;
constexpr float kMenuIconSize = 14;

}  // namespace

// When the rectangles do not overlap the width or height is clamped to 0, e.g. {0,0,10,10} with
// {20,0,5,5} gives x 20 and width 0, which counts as Empty.
Rect Rect::Intersect(const Rect& o) const {
  float x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  float x1 = std::min(Right(), o.Right()), y1 = std::min(Bottom(), o.Bottom());
  return {x0, y0, std::max(0.0f, x1 - x0), std::max(0.0f, y1 - y0)};
}

// Only alpha changes, e.g. alpha 200 with factor 0.18 becomes 36; results are clamped to 0..255.
Color Color::WithAlpha(float factor) const {
  float v = std::round(static_cast<float>(a) * factor);
  return {r, g, b, static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f))};
}

// Composites straight-alpha colours source-over: half-alpha red (a 128) over opaque blue gives
// opaque (128, 0, 127).
Color Over(Color top, Color bottom) {
  float ta = top.a / 255.0f, ba = bottom.a / 255.0f;
  float oa = ta + ba * (1 - ta);
  // When both colours are fully transparent the result is transparent black, which also avoids
  // dividing by zero.
  if (oa <= 0) return {};
  auto mix = [&](uint8_t t, uint8_t b) {
    return static_cast<uint8_t>(std::clamp(std::round((t * ta + b * ba * (1 - ta)) / oa), 0.0f, 255.0f));
  };
  return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), static_cast<uint8_t>(std::round(oa * 255))};
}

// ---------------------------------------------------------------------------------------------
// Impl helpers

int Ui::Impl::NewNode(const Style& style, NodeKind kind) {
  // A node's id is its index in nodes, so ids follow build order; DropOverlay relies on this to
  // remove a whole overlay by truncating.
  int id = static_cast<int>(nodes.size());
  nodes.emplace_back();
  Node& n = nodes.back();
  n.style = style;
  n.kind = kind;
  if (!stack.empty()) {
    // The parent reference is taken after emplace_back, because growing nodes can move every
    // element.
    Node& p = nodes[stack.back()];
    n.parent = stack.back();
    // An unkeyed node gets its parent's key plus the number of children attached so far, e.g. the
    // third child of "root" becomes "root/2"; such keys stay stable only while the sibling order
    // does.
    n.key = style.key.empty() ? p.key + "/" + std::to_string(p.child_count) : style.key;
  } else {
    n.key = style.key;
  }
  // A tooltip or a non-arrow cursor makes the node interactive, so it is hit-tested.
  if (!n.style.tooltip.empty() || n.style.cursor != Cursor::kArrow) n.style.interactive = true;
  return id;
}

void Ui::Impl::Attach(int id) {
  // Appends the node to its parent's singly linked child list (first, last, next); a node without
  // a parent, such as an overlay root, is never linked.
  Node& n = nodes[id];
  if (n.parent < 0) return;
  Node& p = nodes[n.parent];
  if (p.last >= 0)
    nodes[p.last].next = id;
  else
    p.first = id;
  p.last = id;
  p.child_count++;
}

const HitEntry* Ui::Impl::Hit(std::string_view key) const {
  // Searches the previous frame's hits, because this frame's hits only exist after painting; the
  // first entry with the key is returned.
  for (const HitEntry& e : prev_hits)
    if (e.key == key) return &e;
  return nullptr;
}

std::string Ui::Impl::TopAt(Vec2 p) const {
  // Walks the hits from the back so the entry recorded last, the one on top, wins; only entries
  // marked as targets count, and an empty key means none was found.
  for (auto it = prev_hits.rbegin(); it != prev_hits.rend(); ++it)
    if (it->target && it->rect.Contains(p)) return it->key;
  return {};
}

std::string Ui::Impl::TopScrollAt(Vec2 p) const {
  // Finds the topmost scroll area under the point, but an entry that blocks and lies above it
  // stops the search with an empty key.
  for (auto it = prev_hits.rbegin(); it != prev_hits.rend(); ++it) {
    if (!it->rect.Contains(p)) continue;
    if (it->scroll) return it->key;
    if (it->blocks) return {};
  }
  return {};
}

bool Ui::Impl::KeyPressed(Key key, unsigned mods, bool consume) {
  // Returns the first key-down for the key that nothing consumed yet; mods ~0u accepts any
  // modifiers, anything else must match exactly.
  for (size_t i = 0; i < input.events.size(); ++i) {
    const InputEvent& e = input.events[i];
    if (consumed[i] || e.type != InputEvent::Type::kKeyDown || e.key != key) continue;
    if (mods != ~0u && e.mods != mods) continue;
    if (consume) consumed[i] = true;
    return true;
  }
  return false;
}

void Ui::Impl::BeginOverlay(int root) {
  // Saves the stack depth so EndOverlay can cut the stack back to it; the root is pushed without
  // Attach, so it is not a child of the open node.
  overlay_roots_of_stack.push_back(static_cast<int>(stack.size()));
  stack.push_back(root);
}

void Ui::Impl::EndOverlay() {
  stack.resize(static_cast<size_t>(overlay_roots_of_stack.back()));
  overlay_roots_of_stack.pop_back();
}

void Ui::Impl::DropOverlay(size_t root_index, int root) {
  // Everything built since the overlay's root belongs to it.
  roots.resize(root_index);
  nodes.resize(static_cast<size_t>(root));
  std::erase_if(lists, [root](const ListRecord& r) {
    return std::any_of(r.rows.begin(), r.rows.end(), [root](const auto& row) { return row.node >= root; });
  });
}

// A fixed value of 0 or more wins; otherwise a percentage of a finite base applies, e.g. 50% of
// 300 is 150; an infinite base gives kAuto.
float Resolve(float v, float pct, float base) {
  if (v >= 0) return v;
  if (pct >= 0 && std::isfinite(base)) return base * pct / 100.0f;
  return kAuto;
}

// ---------------------------------------------------------------------------------------------
// Frame

Ui::Ui(FontSystem* fonts, IconProvider* icons) : impl_(std::make_unique<Impl>()) {
  impl_->fonts = fonts;
  impl_->icons = icons;
}
Ui::~Ui() = default;

void Ui::SetPalette(const Palette& p) { impl_->palette = p; }
const Palette& Ui::Colors() const { return impl_->palette; }
FontSystem& Ui::Fonts() { return *impl_->fonts; }
IconProvider* Ui::Icons() { return impl_->icons; }
Vec2 Ui::DisplaySize() const { return impl_->input.display_size; }
Clock::time_point Ui::Now() const { return impl_->input.now; }
float Ui::FrameSeconds() const { return impl_->frame_seconds; }
// Scales a base size by the font system's text scale, so sizes follow the interface font size.
float Ui::TextSize(float base) const { return base * impl_->fonts->TextScale(); }

void Ui::BeginFrame(const FrameInput& input) {
  Impl& m = *impl_;
  // The first frame has no earlier time and reports 0 seconds.
  m.frame_seconds = m.prev_now ? std::chrono::duration<float>(input.now - *m.prev_now).count() : 0.0f;
  m.prev_now = input.now;
  m.input = input;
  // One consumed flag for each event, at the same index, so each key press is handled at most
  // once.
  m.consumed.assign(input.events.size(), false);
  m.nodes.clear();
  m.roots.clear();
  m.stack.clear();
  m.overlay_roots_of_stack.clear();
  m.clicks.clear();
  m.presses.clear();
  m.wheel.clear();
  m.hotkeys.clear();
  m.lists.clear();
  m.modal_depth = 0;
  m.prev_modal_open = m.modal_open;
  m.modal_open = false;
  m.popover_flags.clear();
  m.popover_keys.clear();
  m.focused_in_modal = false;
  m.cursor_override.reset();
  m.redraw_now = false;
  m.next_redraw.reset();
  m.focused_built = false;
  m.ime_rect.reset();
  m.claimed_text_input = false;
  // The previous frame's selectable layouts are kept for hit-testing this frame's selection while
  // the new map is filled.
  m.prev_selectable_layouts.swap(m.selectable_layouts);
  m.selectable_layouts.clear();

  // Focus at the start of the frame, and each change during event routing as a pair of event index
  // and new focus key.
  m.frame_focus = m.focused;
  m.focus_moves.clear();
  for (size_t index = 0; index < input.events.size(); ++index) {
    const InputEvent& e = input.events[index];
    using T = InputEvent::Type;
    switch (e.type) {
      case T::kMouseMove:
        m.mouse = e.pos;
        break;
      case T::kMouseDown: {
        m.mouse = e.pos;
        // The target comes from the previous frame's hits; with nothing under the press it is
        // empty, so presses on empty space are collected under the key "".
        std::string target = m.TopAt(e.pos);
        m.presses.push_back({e.pos, e.button, target});
        if (e.button == MouseButton::kLeft) {
          m.held = target;
          m.press_pos = e.pos;
          auto& c = m.clicks[target];
          c.pressed = true;
          // A second click of a double click also counts as a press.
          if (e.clicks >= 2) c.dbl = true;
        } else if (e.button == MouseButton::kRight) {
          m.clicks[target].right = true;
          m.right_click_pos[target] = e.pos;
        }
        const HitEntry* hit = m.Hit(target);
        const std::string before = m.focused;
        // An input element takes focus; an element marked no_focus keeps the current one; a press
        // anywhere else clears focus.
        if (hit != nullptr && hit->input) {
          m.focused = target;
        } else if (!(hit != nullptr && hit->no_focus)) {
          m.focused.clear();
        }
        if (m.focused != before) m.focus_moves.emplace_back(index, m.focused);
        // A press on anything but the selected text ends the text selection.
        if (m.selected_text_key != target) m.selected_text_key.clear();
        break;
      }
      case T::kMouseUp:
        m.mouse = e.pos;
        if (e.button == MouseButton::kLeft && !m.held.empty()) {
          m.release_pos = e.pos;
          // A click needs the release to land on the topmost target that was pressed; released is
          // set either way so drags still see their end.
          if (m.TopAt(e.pos) == m.held) m.clicks[m.held].clicked = true;
          m.clicks[m.held].released = true;
          m.held.clear();
        }
        break;
      case T::kWheel: {
        // The wheel goes to the scroll area under the last known mouse position, which earlier
        // events in the same batch may have moved.
        std::string target = m.TopScrollAt(m.mouse);
        if (!target.empty()) {
          m.wheel[target].x += e.wheel.x;
          m.wheel[target].y += e.wheel.y;
        }
        break;
      }
      default:
        break;
    }
  }
  std::string hovered = m.TopAt(m.mouse);
  // A change of hovered element restarts the tooltip delay and allows tooltips again.
  if (hovered != m.hovered) {
    m.hovered = hovered;
    m.hover_since = input.now;
    m.tooltip_dismissed = false;
  }
  // Any press hides the tooltip until the pointer moves to another element.
  if (!m.presses.empty()) m.tooltip_dismissed = true;

  // Window root.
  Style root_style;
  // The window root covers the whole display; its key starts the keys of its unkeyed children.
  root_style.key = "root";
  root_style.width = input.display_size.x;
  root_style.height = input.display_size.y;
  int root = m.NewNode(root_style, NodeKind::kBox);
  m.roots.push_back(root);
  m.stack.push_back(root);
}

FrameOutput Ui::EndFrame(ImDrawList* target) {
  Impl& m = *impl_;
  FrameOutput out;

  // Window hotkeys see the key presses nothing inside the frame used.
  for (size_t i = 0; i < m.input.events.size(); ++i) {
    const InputEvent& e = m.input.events[i];
    if (m.consumed[i] || e.type != InputEvent::Type::kKeyDown) continue;
    // Only key-downs nothing consumed reach here; while a modal is open only hotkeys registered
    // inside it apply, and the first matching registration handles the event.
    for (HotkeyReg& reg : m.hotkeys) {
      if (m.modal_open && !reg.in_modal) continue;
      if (reg.key != e.key || reg.mods != e.mods) continue;
      m.consumed[i] = true;
      m.redraw_now = true;
      if (reg.handler) reg.handler();
      break;
    }
  }
  // Select-all-and-copy for selectable text.
  if (!m.selected_text_key.empty() && m.focused.empty() && m.KeyPressed(Key::kC, kCtrl, true)) {
    auto it = m.prev_selectable_layouts.find(m.selected_text_key);
    if (it != m.prev_selectable_layouts.end()) {
      const TextLayout& l = *it->second.first;
      // Anchor and caret are character indices and char_bytes maps them to byte offsets, its last
      // entry being the end; e.g. anchor 5 and caret 2 copy the bytes from char_bytes[2] to
      // char_bytes[5], and a caret past a shorter text is clamped.
      size_t a = std::min(m.sel_anchor, m.sel_caret), b = std::max(m.sel_anchor, m.sel_caret);
      b = std::min(b, l.char_bytes.size() - 1);
      if (a < b) ImGui::SetClipboardText(l.flat.substr(l.char_bytes[a], l.char_bytes[b] - l.char_bytes[a]).c_str());
    }
  }

  // Tooltip of the hovered element after the delay; while a popover is open, only of what lies
  // in it (a tooltip of the chrome beneath would cover the popover).
  bool beneath_popover = false;
  // beneath_popover ends true when a popover is open and the mouse lies outside the previous
  // rectangle of every popover; a popover with no rectangle yet also suppresses tooltips.
  for (int root : m.roots) {
    if (m.nodes[root].overlay != OverlayKind::kPopover) continue;
    beneath_popover = true;
    if (auto rect = m.prev_rects.find(m.nodes[root].key);
        rect != m.prev_rects.end() && rect->second.Contains(m.mouse)) {
      beneath_popover = false;
      break;
    }
  }
  if (const HitEntry* hit = m.Hit(m.hovered);
      hit != nullptr && !hit->tooltip.empty() && m.held.empty() && !m.tooltip_dismissed && !beneath_popover) {
    // Before the delay ends a timed redraw is requested, so the tooltip appears without further
    // input.
    auto due = m.hover_since + kTooltipDelay;
    if (m.input.now >= due) {
      Style ts;
      ts.key = "tooltip";
      ts.padding = Edges::VH(4, 8);
      ts.background = m.palette.surface_elevated;
      ts.border_color = m.palette.border;
      ts.border_width = 1;
      ts.radius = 4;
      ts.shadow = kTooltipShadow;
      ts.max_width = 360;
      ts.role = "tooltip";
      ts.label = hit->tooltip;
      int root = m.NewNode(ts, NodeKind::kBox);
      m.nodes[root].overlay = OverlayKind::kTooltip;
      // The tooltip is placed 12 pixels right of and 18 below the pointer.
      m.nodes[root].point = Vec2{m.mouse.x + 12, m.mouse.y + 18};
      m.roots.push_back(root);
      m.BeginOverlay(root);
      TextStyle text;
      text.size = 12;
      text.color = m.palette.text;
      text.max_lines = 0;
      // The text goes inside the tooltip because BeginOverlay made its root the open node.
      Text(hit->tooltip, text);
      m.EndOverlay();
    } else {
      RequestRedrawAt(due);
    }
  }

  // If nothing marked the focused element as built this frame, focus is dropped so keys do not go
  // to a vanished field.
  if (!m.focused_built) m.focused.clear();
  if (m.menus_with_icons != m.prev_menus_with_icons) m.redraw_now = true;  // entries take their places
  m.prev_menus_with_icons.swap(m.menus_with_icons);
  m.menus_with_icons.clear();

  // Layout runs after every node, including the tooltip, exists.
  m.LayoutRoots();

  // Rows measured in this frame feed the lists' height caches.
  for (ListRecord& rec : m.lists) {
    // A row whose measured height differs by more than half a pixel from the height used to place
    // it updates the index and forces a redraw, e.g. an estimate of 20 measured at 34 with gap 4
    // becomes an extent of 38.
    ListState::Index& ix = rec.state->index;
    for (const ListRecord::Row& row : rec.rows) {
      float h = m.nodes[row.node].rect.h;
      auto [it, inserted] = rec.state->heights.try_emplace(row.cache_key, h);
      if (!inserted && std::abs(it->second - h) > 0.5f) it->second = h;
      if (std::abs(row.used_height - h) > 0.5f) {
        m.redraw_now = true;
        if (row.index < ix.extents.size()) ix.extents.Set(row.index, h + rec.gap);
      }
    }
  }

  // Scroll requests move the nearest scroll area; they show from the next frame.
  for (const std::string& key : m.scroll_into_view) {
    // Only the first node with the key is used, and only its nearest scrolling ancestor moves, by
    // the least amount; a node taller than the view aligns its top, e.g. inner 0..100 with a node
    // at y 50 and height 300 scrolls by 50, not 250.
    for (const Node& n : m.nodes) {
      if (n.key != key) continue;
      for (int p = n.parent; p >= 0; p = m.nodes[p].parent) {
        const Node& s = m.nodes[p];
        if (!s.style.scroll_x && !s.style.scroll_y) continue;
        Vec2& off = m.scroll_offsets[s.key];
        Rect inner{s.rect.x + s.style.padding.left, s.rect.y + s.style.padding.top,
                   s.rect.w - s.style.padding.Horizontal(), s.rect.h - s.style.padding.Vertical()};
        if (s.style.scroll_x) {
          if (n.rect.x < inner.x)
            off.x -= inner.x - n.rect.x;
          else if (n.rect.Right() > inner.Right())
            off.x += std::min(n.rect.Right() - inner.Right(), n.rect.x - inner.x);
        }
        if (s.style.scroll_y) {
          if (n.rect.y < inner.y)
            off.y -= inner.y - n.rect.y;
          else if (n.rect.Bottom() > inner.Bottom())
            off.y += std::min(n.rect.Bottom() - inner.Bottom(), n.rect.y - inner.y);
        }
        // Offsets only have a lower bound here; they are never negative.
        off.x = std::max(0.0f, off.x);
        off.y = std::max(0.0f, off.y);
        m.redraw_now = true;
        break;
      }
      break;
    }
  }
  m.scroll_into_view.clear();

  // Cleared before painting, then swapped into prev_hits below, so the next frame routes input
  // against what this frame drew.
  m.hits.clear();
  m.Paint(target != nullptr ? target : ImGui::GetBackgroundDrawList());

  // Registry and rectangles for the next frame.
  // The entries are rewritten in place: an input's value (a long text) keeps its storage and
  // only what changed since the last frame is copied.
  m.prev_rects.clear();
  // Automation entries are reused by index so their strings keep their storage; only nodes with a
  // role are recorded, and the vector is cut to the count at the end.
  size_t recorded = 0;
  for (const Node& n : m.nodes) {
    // Every node's rectangle is kept; with duplicate keys the node built later wins.
    m.prev_rects[n.key] = n.rect;
    if (n.style.role.empty()) continue;
    if (recorded == m.automation.size()) m.automation.emplace_back();
    AutomationEntry& e = m.automation[recorded++];
    e.key = n.key;
    e.role = n.style.role;
    e.label = n.style.label;
    e.rect = n.rect;
    e.enabled = n.style.enabled;
    e.focused = n.key == m.focused;
    if (n.value != nullptr)
      AssignChanged(e.value, *n.value);
    else
      e.value.clear();
  }
  m.automation.resize(recorded);
  m.prev_hits.swap(m.hits);

  // Cursor: a held element keeps its cursor; grab turns into grabbing.
  if (m.cursor_override) {
    // An explicit SetCursor wins; otherwise the held element's cursor, or the hovered one's,
    // applies, and inputs show a text cursor by default.
    out.cursor = *m.cursor_override;
  } else if (const HitEntry* h = m.Hit(m.held.empty() ? m.hovered : m.held)) {
    out.cursor = h->cursor;
    if (!m.held.empty() && out.cursor == Cursor::kGrab) out.cursor = Cursor::kGrabbing;
    if (h->input && out.cursor == Cursor::kArrow) out.cursor = Cursor::kText;
  }
  out.redraw_now = m.redraw_now;
  out.next_redraw = m.next_redraw;
  // Text input is on for a focused editor or when a widget claimed it this frame, so the host can
  // open the IME.
  out.text_input_active = (!m.focused.empty() && m.editors.contains(m.focused)) || m.claimed_text_input;
  if (m.ime_rect) out.ime_rect = *m.ime_rect;
  m.text_layouts.EndFrame();
  // Unbaked glyphs force another frame so the text appears once they are ready.
  out.fonts_pending = m.fonts->HasPendingWork();
  if (out.fonts_pending) out.redraw_now = true;
  return out;
}

const std::vector<AutomationEntry>& Ui::Automation() const { return impl_->automation; }

size_t Ui::ElementCount() const { return impl_->nodes.size(); }
size_t Ui::KeptTextLayoutBytes() const { return impl_->text_layouts.Bytes(); }

const AutomationEntry* Ui::FindAutomation(std::string_view key) const {
  // Linear search; the first entry with the key is returned, or null.
  for (const AutomationEntry& e : impl_->automation)
    if (e.key == key) return &e;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Tree

void Ui::Begin(const Style& style) {
  Impl& m = *impl_;
  // Scroll areas apply this frame's wheel and drag before their children are built, so the
  // children are placed with the new offset.
  int id = m.NewNode(style, NodeKind::kBox);
  m.Attach(id);
  Node& n = m.nodes[id];
  if (n.style.scroll_x || n.style.scroll_y) {
    Vec2& off = m.scroll_offsets[n.key];
    if (auto it = m.wheel.find(n.key); it != m.wheel.end()) {
      // A horizontal strip also scrolls with the plain wheel.
      if (n.style.scroll_y) off.y -= it->second.y * kWheelStep;
      // A strip that scrolls only horizontally adds the vertical wheel too, e.g. a wheel y of 1
      // moves it 40 pixels left.
      if (n.style.scroll_x) off.x -= (n.style.scroll_y ? it->second.x : it->second.x + it->second.y) * kWheelStep;
      off.x = std::max(0.0f, off.x);
      off.y = std::max(0.0f, off.y);
    }
    if (n.style.drag_scroll) {
      // Measured from the press, so events batched in one frame move it as far as the pointer;
      // a release in this frame ends the drag where the button came up.
      const auto c = m.clicks.find(n.key);
      const bool held = m.held == n.key, released = c != m.clicks.end() && c->second.released;
      if (held || released) {
        const Vec2 at = held ? m.mouse : m.release_pos;
        // The offset at the start of a drag is stored once and reused, e.g. start 100 with a press
        // at x 200 and the mouse at 150 gives 150.
        const Vec2 start = m.drag_scroll_start.try_emplace(n.key, off).first->second;
        if (n.style.scroll_x) off.x = std::max(0.0f, start.x - (at.x - m.press_pos.x));
        if (n.style.scroll_y) off.y = std::max(0.0f, start.y - (at.y - m.press_pos.y));
      }
      if (held) {
        n.style.cursor = Cursor::kGrabbing;
      } else {
        // Without a held drag the start is forgotten, so the next drag begins from the current
        // offset.
        m.drag_scroll_start.erase(n.key);
      }
    }
  }
  // Pushed after Attach, so later calls nest inside until End.
  m.stack.push_back(id);
}

void Ui::End() {
  Impl& m = *impl_;
  // The window root is never popped, so an extra End is ignored.
  if (m.stack.size() > 1) m.stack.pop_back();
}

void Ui::Spacer(const Style& style) {
  Begin(style);
  End();
}

// Key of the innermost open node.
std::string Ui::CurrentKey() const { return impl_->nodes[impl_->stack.back()].key; }

void Ui::Text(std::string_view text, const TextStyle& ts, const Style& style) {
  RichText({Span{std::string(text)}}, ts, style);
}

void Ui::RichText(std::vector<Span> spans, const TextStyle& ts, const Style& style) {
  Impl& m = *impl_;
  Style s = style;
  // Selectable text becomes interactive and gets the role "text", so it is hit-tested and recorded
  // for automation.
  if (ts.selectable) s.interactive = true;
  if (s.role.empty() && ts.selectable) s.role = "text";
  int id = m.NewNode(s, NodeKind::kText);
  m.Attach(id);
  Node& n = m.nodes[id];
  n.spans = std::move(spans);
  n.text_style = ts;
  // A fully transparent colour means the palette's text colour.
  if (!ts.color.Visible()) n.text_style.color = m.palette.text;
  // A node with a role but no label takes the joined span text as its label.
  if (n.style.label.empty() && !n.style.role.empty())
    for (const Span& sp : n.spans) n.style.label += sp.text;
  if (ts.selectable) {
    // Press places the anchor, dragging moves the caret.
    auto it = m.prev_selectable_layouts.find(n.key);
    if (it != m.prev_selectable_layouts.end()) {
      Interaction st = State(n.key);
      // The stored layout's origin turns the mouse position into layout coordinates.
      Vec2 local{m.mouse.x - it->second.second.x, m.mouse.y - it->second.second.y};
      if (st.pressed) {
        m.selected_text_key = n.key;
        m.sel_anchor = m.sel_caret = HitTestText(*it->second.first, local);
        // A double click selects everything, from the first to the last char_bytes entry.
        if (st.double_clicked) {
          m.sel_anchor = 0;
          m.sel_caret = it->second.first->char_bytes.size() - 1;
        }
      } else if ((st.held || st.released) && m.selected_text_key == n.key) {
        m.sel_caret = HitTestText(*it->second.first, local);
      }
    }
  }
}

void Ui::Custom(const Style& style, std::function<Vec2(float)> measure, std::function<void(ImDrawList*, Rect)> paint) {
  Impl& m = *impl_;
  // Stores the measure and paint callbacks for layout and painting.
  int id = m.NewNode(style, NodeKind::kCustom);
  m.Attach(id);
  m.nodes[id].measure = std::move(measure);
  m.nodes[id].paint = std::move(paint);
}

void Ui::Image(TextureRef tex, const Style& style, Color tint) {
  Impl& m = *impl_;
  Style s = style;
  // Images without a role are recorded as "image".
  if (s.role.empty()) s.role = "image";
  int id = m.NewNode(s, NodeKind::kImage);
  m.Attach(id);
  m.nodes[id].texture = tex;
  m.nodes[id].tint = tint;
}

void Ui::Icon(std::string_view name, float size, Color tint, const Style& style) {
  Impl& m = *impl_;
  Style s = style;
  s.width = size;
  s.height = size;
  // Icons are square at the given size and never shrink in a row.
  s.shrink = 0;
  if (s.role.empty()) s.role = "icon";
  if (s.label.empty()) s.label = std::string(name);
  TextureRef tex;
  // The texture is asked for at the rounded pixel size, e.g. 14.4 gives 14; without a provider the
  // texture stays default.
  if (m.icons != nullptr) tex = m.icons->Icon(name, static_cast<int>(std::lround(size)));
  int id = m.NewNode(s, NodeKind::kImage);
  m.Attach(id);
  m.nodes[id].texture = tex;
  m.nodes[id].tint = tint;
}

// ---------------------------------------------------------------------------------------------
// Interaction

Interaction Ui::State(std::string_view key) const {
  const Impl& m = *impl_;
  Interaction r;
  r.mouse = m.mouse;
  // An empty key only reports the mouse, so presses on empty space never count as clicks on a
  // widget.
  if (key.empty()) return r;
  r.hovered = m.hovered == key;
  if (auto it = m.clicks.find(std::string(key)); it != m.clicks.end()) {
    r.pressed = it->second.pressed;
    r.clicked = it->second.clicked;
    r.double_clicked = it->second.dbl;
    r.right_clicked = it->second.right;
    r.released = it->second.released;
  }
  r.held = m.held == key;
  // A frame that saw the release and then more motion (a loaded machine batches them) ends the
  // drag where the button came up.
  if (r.released && !r.held) r.mouse = m.release_pos;
  if (r.held || r.pressed || r.released) {
    r.press_pos = m.press_pos;
    // Drag delta is measured from the press, e.g. a press at x 100 and a release at 130 give 30.
    r.drag_delta = {r.mouse.x - m.press_pos.x, r.mouse.y - m.press_pos.y};
  }
  return r;
}

bool Ui::ContainsMouse(std::string_view key) const {
  // Uses the previous frame's rectangle, as this frame is not laid out yet.
  auto it = impl_->prev_rects.find(std::string(key));
  return it != impl_->prev_rects.end() && it->second.Contains(impl_->mouse);
}

std::optional<Rect> Ui::PrevRect(std::string_view key) const {
  auto it = impl_->prev_rects.find(std::string(key));
  if (it == impl_->prev_rects.end()) return std::nullopt;
  return it->second;
}

void Ui::SetCursor(Cursor c) { impl_->cursor_override = c; }

bool Ui::ConsumeKey(Key key, unsigned mods) {
  // While keys are blocked nothing is consumed; the modifiers must match exactly.
  if (impl_->KeysBlocked()) return false;
  return impl_->KeyPressed(key, mods, true);
}

std::vector<std::string> Ui::TakeDroppedFiles() {
  std::vector<std::string> out;
  Impl& m = *impl_;
  for (size_t i = 0; i < m.input.events.size(); ++i) {
    // Each drop is consumed, so a second caller in the same frame receives none.
    if (m.consumed[i] || m.input.events[i].type != InputEvent::Type::kDropFile) continue;
    m.consumed[i] = true;
    out.push_back(m.input.events[i].text);
  }
  return out;
}

void Ui::Hotkey(unsigned mods, Key key, std::function<void()> handler) {
  // A hotkey registered inside a modal's content is marked so EndFrame still runs it while a modal
  // is open.
  impl_->hotkeys.push_back({mods, key, std::move(handler), impl_->modal_depth > 0});
}

bool Ui::HasHotkey(Key key, unsigned mods) const {
  // Sees only registrations made so far in this frame, as BeginFrame clears them.
  return std::ranges::any_of(impl_->hotkeys, [&](const HotkeyReg& r) { return r.key == key && r.mods == mods; });
}

// ---------------------------------------------------------------------------------------------
// Overlays

bool Ui::Popover(const PopoverOptions& o, bool* open, const std::function<void()>& content) {
  Impl& m = *impl_;
  // A closed popover builds nothing.
  if (open == nullptr || !*open) return false;
  auto self = PrevRect(o.key);
  auto anchor = PrevRect(o.anchor_key);
  // Any press this frame outside the popover's and the anchor's previous rectangles closes it
  // before it is built, so it is not drawn.
  for (const Press& p : m.presses) {
    bool inside = (self && self->Contains(p.pos)) || (anchor && anchor->Contains(p.pos));
    // A press inside an overlay opened from this one (a nested picker) is not outside.
    if (!inside && !p.target.empty() && p.target.rfind(o.key + "/", 0) == 0) inside = true;
    if (!inside) {
      *open = false;
      m.redraw_now = true;
      return false;
    }
  }
  Style s = o.style;
  s.key = o.key;
  s.interactive = true;
  if (s.shadow == 0) s.shadow = kPopoverShadow;
  if (s.role.empty()) s.role = "popover";
  int root = m.NewNode(s, NodeKind::kBox);
  Node& n = m.nodes[root];
  n.overlay = OverlayKind::kPopover;
  n.anchor = anchor;
  n.placement = o.placement;
  n.offset = o.offset;
  n.take_focus = o.take_focus;
  // A popover at the mouse opens where its anchor was right-clicked, or else at the current mouse.
  if (o.at_mouse) {
    auto it = m.right_click_pos.find(o.anchor_key);
    n.point = it != m.right_click_pos.end() ? it->second : m.mouse;
  }
  const size_t root_index = m.roots.size();
  m.roots.push_back(root);
  m.BeginOverlay(root);
  // Stacks, so a MenuItem closes and tags the innermost popover it is built in.
  m.popover_flags.push_back(open);
  m.popover_keys.push_back(o.key);
  content();
  m.popover_flags.pop_back();
  m.popover_keys.pop_back();
  m.EndOverlay();
  // A nested popover built in content gets Escape first and consumes it, so only the innermost
  // closes.
  if (*open && m.KeyPressed(Key::kEscape, ~0u, true)) *open = false;
  if (!*open) {
    m.DropOverlay(root_index, root);  // closed while building: not drawn
    m.redraw_now = true;
  }
  return *open;
}

bool Ui::MenuItem(const MenuItemOptions& o) {
  Impl& m = *impl_;
  const Palette& pal = m.palette;
  // Interaction comes from this frame's events against last frame's rectangles.
  Interaction st = State(o.key);
  Style row;
  row.key = o.key;
  row.axis = Axis::kRow;
  row.align = Align::kCenter;
  row.gap = 8;
  row.padding = Edges::VH(5, 10);
  row.radius = 4;
  row.min_height = 28;
  row.width_pct = 100;
  row.role = "menuitem";
  row.label = o.label;
  row.enabled = !o.disabled;
  row.interactive = true;
  if (!o.disabled) {
    row.cursor = Cursor::kPointer;
    if (st.hovered) row.background = o.danger ? pal.danger.WithAlpha(0.18f) : pal.hover;
  }
  Color color = o.disabled ? pal.text_disabled : o.danger ? pal.danger : pal.text;
  Begin(row);
  // Key of the innermost popover, empty outside any.
  const std::string menu = m.popover_keys.empty() ? std::string() : m.popover_keys.back();
  if (!o.icon.empty()) {
    m.menus_with_icons.insert(menu);
    Icon(o.icon, kMenuIconSize, color, Style{}.Key(o.key + "/icon"));
  } else if (m.menus_with_icons.contains(menu) || m.prev_menus_with_icons.contains(menu)) {
    Spacer(Style{}.Key(o.key + "/icon").Size(kMenuIconSize, kMenuIconSize).NoShrink());
  }
  TextStyle ts;
  ts.size = 13;
  ts.color = color;
  Style grow;
  grow.key = o.key + "/label";
  grow.grow = 1;
  // Lets the label shrink, so a long label gives way to the check mark and shortcut.
  grow.min_width = 0;
  Text(o.label, ts, grow);
  if (o.checked) Text("\xE2\x9C\x93", ts);
  if (!o.shortcut.empty()) {
    TextStyle sc = ts;
    sc.size = 12;
    sc.color = pal.text_secondary;
    Style keep;
    keep.shrink = 0;
    Text(o.shortcut, sc, keep);
  }
  End();
  // A disabled entry never reports a click.
  if (!st.clicked || o.disabled) return false;
  // A click closes the innermost popover.
  if (!m.popover_flags.empty() && m.popover_flags.back() != nullptr) *m.popover_flags.back() = false;
  m.redraw_now = true;
  return true;
}

bool Ui::Modal(std::string_view key, bool* open, const ModalOptions& o, const std::function<void()>& content) {
  Impl& m = *impl_;
  if (open == nullptr || !*open) return false;
  std::string k(key);
  // Only a press on the backdrop itself dismisses; presses on the card have the card's key as
  // target. The modal is then not built this frame.
  if (o.dismiss_on_backdrop)
    for (const Press& p : m.presses)
      if (p.target == k) {
        *open = false;
        m.redraw_now = true;
        return true;
      }
  // While set, EndFrame skips hotkeys registered outside modals.
  m.modal_open = true;
  Style s;
  s.key = k;
  s.absolute = true;
  s.left = s.top = s.right = s.bottom = 0;
  s.background = m.palette.backdrop;
  s.interactive = true;
  s.align = Align::kCenter;
  s.justify = Justify::kCenter;
  // A top of 0 or more pins the card at that distance from the top instead of centring it.
  if (o.top >= 0) {
    s.justify = Justify::kStart;
    s.padding.top = o.top;
  }
  s.role = "modal";
  int root = m.NewNode(s, NodeKind::kBox);
  m.nodes[root].overlay = OverlayKind::kModal;
  const size_t root_index = m.roots.size();
  m.roots.push_back(root);
  m.BeginOverlay(root);
  // Raised while the content builds, so hotkeys registered there are marked for use inside the
  // modal.
  m.modal_depth++;
  Style card = o.card;
  card.key = k + "/card";
  card.interactive = true;
  if (card.role.empty()) card.role = "dialog";
  if (!card.background.Visible()) card.background = m.palette.surface_elevated;
  if (card.shadow == 0) card.shadow = kModalShadow;
  Begin(card);
  content();
  End();
  m.modal_depth--;
  // A field behind the modal loses the keyboard (and the IME) to it.
  if (!m.focused_in_modal) m.focused.clear();
  m.EndOverlay();
  // Content built earlier may already have consumed Escape, e.g. a popover inside the modal.
  bool dismissed = o.dismiss_on_escape && *open && m.KeyPressed(Key::kEscape, ~0u, true);
  if (dismissed) *open = false;
  if (!*open) {
    m.DropOverlay(root_index, root);
    m.redraw_now = true;
  }
  // True only when closed by Escape or the backdrop; content that sets *open to false returns
  // false.
  return dismissed;
}

bool Ui::ModalOpen() const { return impl_->modal_open; }

// ---------------------------------------------------------------------------------------------
// Scrolling, lists, splits

void Ui::ScrollIntoView(std::string_view key) { impl_->scroll_into_view.emplace_back(key); }

void Ui::VirtualList(ListState& st, const VirtualListOptions& o, size_t count,
                     const std::function<std::string(size_t)>& key_of, const std::function<void(size_t)>& row) {
  Impl& m = *impl_;
  // Viewport and width come from the list's previous rectangle; the first frame uses the display
  // size.
  auto prev = PrevRect(o.key);
  float viewport = prev ? prev->h : m.input.display_size.y;
  float width = prev ? prev->w : m.input.display_size.x;
  int width_key = static_cast<int>(std::lround(width));
  // Heights are cached per row key and rounded width, so a row measured at another width is
  // measured again.
  auto cache_key = [&](const std::string& row_key) { return row_key + '\x1f' + std::to_string(width_key); };
  auto hash = [](const std::string& k) { return std::hash<std::string>{}(k); };
  auto known_height = [&](const std::string& row_key) {
    // A row not measured yet counts at the estimated height.
    auto it = st.heights.find(cache_key(row_key));
    return it != st.heights.end() ? it->second : o.estimated_row_height;
  };

  // Row extents by position. Fixed rows need none; measured rows keep theirs across frames.
  const bool fixed = o.row_height > 0;
  ListState::Index& ix = st.index;
  if (!fixed) {
    const size_t have = ix.extents.size();
    // The index is reused only when width, estimate and gap match and nothing marked it stale.
    const bool same_build =
        !ix.stale && ix.width == width_key && ix.estimated == o.estimated_row_height && ix.gap == o.gap;
    // When rows were only added at the end, the new keys are appended, e.g. 1000 to 1005 rows
    // hashes 5 keys; only the first and last old keys are compared.
    if (same_build && count > have && have > 0 && hash(key_of(0)) == ix.key_hashes[0] &&
        hash(key_of(have - 1)) == ix.key_hashes[have - 1]) {
      for (size_t i = have; i < count; ++i) {
        std::string k = key_of(i);
        ix.key_hashes.push_back(hash(k));
        ix.extents.Append(known_height(k) + o.gap);
      }
    } else if (!same_build || count != have) {
      // The whole index is rebuilt when the build settings changed or the count differs otherwise;
      // with the same settings and count it is left as it is.
      std::vector<double> extents(count);
      ix.key_hashes.resize(count);
      for (size_t i = 0; i < count; ++i) {
        std::string k = key_of(i);
        ix.key_hashes[i] = hash(k);
        extents[i] = known_height(k) + o.gap;
      }
      ix.extents.Assign(std::move(extents));
      ix.width = width_key;
      ix.estimated = o.estimated_row_height;
      ix.gap = o.gap;
      ix.stale = false;
    }
  }
  const double pitch = static_cast<double>(o.row_height) + o.gap;
  auto top_of = [&](size_t i) { return fixed ? static_cast<double>(i) * pitch : ix.extents.Prefix(i); };
  auto extent_of = [&](size_t i) { return fixed ? pitch : ix.extents.Get(i); };

  // The trailing gap is not part of the content, e.g. 3 fixed rows of 20 with gap 4 give 72 - 4 =
  // 68.
  float total = count == 0 ? 0.0f : static_cast<float>(top_of(count) - o.gap);
  float max_scroll = std::max(0.0f, total - viewport);
  bool was_at_end = st.at_end;
  // A list that follows its end and was at the end stays there as rows are added.
  if (st.scroll_to_end || (st.follow_end && was_at_end)) st.scroll = max_scroll;
  // The wheel after the follow: scrolling up leaves the end instead of being pulled back to it.
  if (auto it = m.wheel.find(o.key); it != m.wheel.end()) st.scroll -= it->second.y * kWheelStep;
  st.scroll_to_end = false;
  // Moves the least needed to show the row fully, aligning its top or its bottom to the viewport.
  if (st.scroll_to && *st.scroll_to < count) {
    size_t i = *st.scroll_to;
    float top = static_cast<float>(top_of(i));
    float h = static_cast<float>(extent_of(i)) - o.gap;
    if (top < st.scroll)
      st.scroll = top;
    else if (top + h > st.scroll + viewport)
      st.scroll = top + h - viewport;
    m.redraw_now = true;
  }
  st.scroll_to.reset();
  st.scroll = std::clamp(st.scroll, 0.0f, max_scroll);
  // Within one pixel of the bottom counts as at the end.
  st.at_end = st.scroll >= max_scroll - 1;
  st.content_height = total;
  st.viewport_height = viewport;

  // The row holding the top of the overscan band, then rows until its bottom.
  const double band_top = static_cast<double>(st.scroll) - o.overscan;
  const double band_bottom = static_cast<double>(st.scroll) + viewport + o.overscan;
  size_t first = 0;
  if (count > 0 && band_top > 0) {
    // For fixed rows the first index is the band top divided by the pitch, e.g. scroll 500,
    // overscan 100 and pitch 24 give 16; measured rows search the extent index.
    first = fixed ? std::min(count - 1, static_cast<size_t>(band_top / pitch)) : ix.extents.Find(band_top);
  }
  std::vector<std::pair<size_t, double>> shown;  // index, top
  double top = count > 0 ? top_of(first) : 0;
  for (size_t i = first; i < count && top < band_bottom; ++i) {
    shown.emplace_back(i, top);
    top += extent_of(i);
  }
  st.first_visible = first;
  // One past the last row built.
  st.last_visible = shown.empty() ? first : shown.back().first + 1;

  Style ls = o.style;
  ls.key = o.key;
  ls.clip = true;
  if (ls.role.empty()) ls.role = "list";
  Begin(ls);
  const int list_id = m.stack.back();
  // The list node takes the wheel and carries its content size and scroll offset for painting.
  m.nodes[list_id].wheel = true;
  m.nodes[list_id].content = {width, total};
  m.nodes[list_id].scroll = {0, st.scroll};
  ListRecord rec;
  rec.state = &st;
  rec.width = width;
  rec.gap = o.gap;
  for (const auto& [i, row_top] : shown) {
    std::string k = key_of(i);
    float used = fixed ? o.row_height : static_cast<float>(extent_of(i)) - o.gap;
    // A different key at this index means rows moved: the new row takes its known height and the
    // index is marked stale for a rebuild next frame.
    if (!fixed && hash(k) != ix.key_hashes[i]) {
      // Another row sits at this position now: the rest of the index may have moved too.
      ix.key_hashes[i] = hash(k);
      used = known_height(k);
      ix.extents.Set(i, used + o.gap);
      ix.stale = true;
      m.redraw_now = true;
    }
    Style rs;
    rs.key = o.key + "/row/" + k;
    rs.absolute = true;
    rs.left = 0;
    rs.right = 0;
    // Rows are placed absolutely at their content top minus the scroll offset.
    rs.top = static_cast<float>(row_top) - st.scroll;
    if (fixed) rs.height = o.row_height;
    Begin(rs);
    row(i);
    End();
    // The row box just attached is the list's last child; its key, node, index and the height used
    // are recorded so EndFrame can compare the measured height.
    rec.rows.push_back({cache_key(k), m.nodes[list_id].last, i, used});
  }
  End();
  // Fixed-height lists need no measurement feedback.
  if (!fixed) m.lists.push_back(std::move(rec));
}

void Ui::HSplit(const SplitOptions& o, float* value, const std::function<void()>& first,
                const std::function<void()>& second) {
  Impl& m = *impl_;
  auto prev = PrevRect(o.key);
  // Width of the previous frame; 0 on the first frame.
  float total = prev ? prev->w : 0;
  std::string divider_key = o.key + "-divider";
  Interaction d = State(divider_key);
  // Percent values convert through the total width, e.g. 25% of 800 is 200 pixels.
  auto to_px = [&](float v) { return o.percent ? v * total / 100.0f : v; };
  auto from_px = [&](float px) { return o.percent ? (total > 0 ? px * 100.0f / total : 0) : px; };
  // The first pane keeps at least min_first and leaves min_second plus the divider; when the
  // minimums exceed the width, min_first wins.
  auto clamp_px = [&](float px) {
    if (total <= 0) return std::max(px, o.min_first);
    float hi = std::max(o.min_first, total - o.min_second - o.divider_width);
    return std::clamp(px, o.min_first, hi);
  };
  if (value != nullptr) {
    // A double click restores the reset value and ends any drag.
    if (d.double_clicked && o.reset_value > 0) {
      *value = o.reset_value;
      m.split_start.erase(o.key);
      m.redraw_now = true;
    } else if (d.pressed) {
      // The press stores the first pane's width in pixels as the drag start.
      m.split_start[o.key] = to_px(*value);
    }
    if ((d.held || d.pressed || d.released) && !d.double_clicked && m.split_start.contains(o.key)) {
      // During a drag the width is start plus the horizontal delta, clamped, then converted back,
      // e.g. start 200 with +50 on 800 gives 31.25%.
      float px = clamp_px(m.split_start[o.key] + d.drag_delta.x);
      float v = from_px(px);
      if (v != *value) m.redraw_now = true;
      *value = v;
    } else if (!d.held) {
      // After the drag ends the start is forgotten.
      m.split_start.erase(o.key);
    }
  }
  // Without a value the split sits at the middle.
  float lead = clamp_px(value != nullptr ? to_px(*value) : total / 2);

  Style row = o.style;
  row.key = o.key;
  row.axis = Axis::kRow;
  row.align = Align::kStretch;
  if (row.role.empty()) row.role = "split";
  Begin(row);
  Style a;
  if (o.percent && total <= 0 && value != nullptr)
    a.width_pct = *value;  // first frame: width unknown yet
  else
    a.width = lead;
  // The first pane never shrinks below its own width, and its content is clipped.
  a.min_width = o.min_first;
  a.shrink = 0;
  a.clip = true;
  Begin(a);
  first();
  End();
  Style div;
  div.key = divider_key;
  div.width = o.divider_width;
  div.shrink = 0;
  div.cursor = Cursor::kResizeH;
  div.interactive = true;
  div.role = "divider";
  Color line = o.divider_color.Visible() ? o.divider_color : m.palette.border;
  if (d.hovered || d.held) line = m.palette.accent;
  float w = o.divider_width;
  Custom(div, nullptr, [line, w](ImDrawList* dl, Rect r) {
    // A one-pixel line in the middle of the divider strip, floored to whole pixels.
    float x = std::floor(r.x + w / 2);
    dl->AddRectFilled(ImVec2(x, r.y), ImVec2(x + 1, r.Bottom()), line.ToImU32());
  });
  Style b;
  // The second pane takes the remaining width and may shrink to 0.
  b.grow = 1;
  b.min_width = 0;
  b.clip = true;
  Begin(b);
  second();
  End();
  End();
}

// ---------------------------------------------------------------------------------------------
// Redraw

void Ui::RequestRedraw() { impl_->redraw_now = true; }

void Ui::RequestRedrawAt(Clock::time_point when) {
  auto& nr = impl_->next_redraw;
  // Keeps the earliest requested time.
  if (!nr || when < *nr) nr = when;
}

// Counted from the frame's input time, not the wall clock.
void Ui::RequestRedrawIn(std::chrono::milliseconds delay) { RequestRedrawAt(impl_->input.now + delay); }

}  // namespace kolu::ui::kit
