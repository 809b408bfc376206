// The flex-style solver: measure gives an element's natural size for an available width;
// arrange places it and its children into a final rectangle.
#include <algorithm>
#include <cmath>

#include "ui/kit/ui_internal.h"

namespace kolu::ui::kit {
namespace {

// base is the starting main-axis size; grow and shrink are weights, and max defaults to unbounded.
struct FlexItem {
  float base = 0, grow = 0, shrink = 0, min = 0, max = kInf;
};

// Grows or shrinks sizes to absorb free space, respecting each item's min and max.
std::vector<float> Distribute(const std::vector<FlexItem>& items, float free, bool allow_shrink) {
  // Works in rounds: each unfrozen item takes a share of the remaining space by grow weight, or by
  // shrink times its current size. An item that hits its min or max is clamped and frozen, and the
  // space it could not take is shared out next round. Example: free 100, bases 0, grows 1 and 3,
  // second max 50: round one gives 25 and 50 (clamped from 75), leaving 25; round two gives it all
  // to the first, ending at 50 and 50.
  std::vector<float> sizes(items.size());
  for (size_t i = 0; i < items.size(); ++i) sizes[i] = items[i].base;
  std::vector<bool> frozen(items.size(), false);
  float remaining = free;
  for (size_t iter = 0; iter <= items.size(); ++iter) {
    // Less than a hundredth of a pixel left counts as fully distributed.
    if (std::abs(remaining) < 0.01f) break;
    bool grow = remaining > 0;
    // With shrinking not allowed, overflow is left in place and items keep their base sizes.
    if (!grow && !allow_shrink) break;
    float total = 0;
    for (size_t i = 0; i < items.size(); ++i)
      if (!frozen[i]) total += grow ? items[i].grow : items[i].shrink * sizes[i];
    // Items with zero weight never absorb space; if every weight is zero the free space stays
    // unused.
    if (total <= 0) break;
    bool clamped = false;
    float used = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (frozen[i]) continue;
      float weight = grow ? items[i].grow : items[i].shrink * sizes[i];
      if (weight <= 0) continue;
      float delta = remaining * weight / total;
      float target = sizes[i] + delta;
      if (target > items[i].max) {
        target = items[i].max;
        frozen[i] = true;
        clamped = true;
      }
      if (target < items[i].min) {
        target = items[i].min;
        frozen[i] = true;
        clamped = true;
      }
      used += target - sizes[i];
      sizes[i] = target;
    }
    remaining -= used;
    // Without a clamp this round handed out all the remaining space, so no further round can
    // change anything.
    if (!clamped) break;
  }
  return sizes;
}

float ClampF(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }

// Offsets that are not set are NaN.
bool IsSet(float v) { return !std::isnan(v); }

// kAuto on the child defers to the parent's align setting.
Align AlignOf(const Node& child, const Node& parent) {
  return child.style.align_self != Align::kAuto ? child.style.align_self : parent.style.align;
}

// room is the spare cross-axis space: 40 spare centres the child at 20 and puts an end-aligned one
// at 40; start, stretch and any other value give 0.
float AlignOffset(Align a, float room) {
  switch (a) {
    case Align::kCenter:
      return room / 2;
    case Align::kEnd:
      return room;
    default:
      return 0;
  }
}

}  // namespace

// Two memo slots per node, keyed on the exact avail value, so the last two distinct widths asked
// for are answered without recomputing; memo_next picks which slot is overwritten next.
Vec2 Ui::Impl::Measure(int id, float avail) {
  Node& n = nodes[id];
  for (int k = 0; k < 2; ++k)
    if (n.memo_avail[k] == avail) return n.memo_size[k];
  const Style& s = n.style;
  // A negative result means no fixed width, so the whole available width is offered instead.
  float fixed_w = Resolve(s.width, s.width_pct, avail);
  float fixed_h = s.height >= 0 ? s.height : kAuto;
  float w_avail = fixed_w >= 0 ? fixed_w : avail;
  w_avail = ClampF(w_avail, s.min_width, s.max_width);
  float inner_w = std::max(0.0f, w_avail - s.padding.Horizontal());
  Vec2 c;
  switch (n.kind) {
    case NodeKind::kText: {
      // Single-line text is laid out with no wrap limit, so its natural width is the full line.
      float limit = n.text_style.max_lines == 1 ? kInf : inner_w;
      auto l = text_layouts.Layout(*fonts, n.spans, n.text_style, limit);
      // Width is rounded up to a whole pixel.
      c = {std::ceil(l->width), l->height};
      break;
    }
    case NodeKind::kCustom:
    case NodeKind::kInput:
      // Custom and input nodes without a measure callback, and all images, add no content size;
      // only their fixed size and padding count.
      if (n.measure) c = n.measure(inner_w);
      break;
    case NodeKind::kImage:
      break;
    case NodeKind::kBox: {
      std::vector<int> kids;
      // Absolute children are left out of sizing here; Arrange places them on their own.
      for (int ch = n.first; ch >= 0; ch = nodes[ch].next)
        if (!nodes[ch].style.absolute) kids.push_back(ch);
      // n flow children have n - 1 gaps between them: three children with gap 8 add 16.
      float gaps = kids.empty() ? 0 : s.gap * static_cast<float>(kids.size() - 1);
      if (s.axis == Axis::kColumn) {
        for (int ch : kids) {
          Vec2 cs = Measure(ch, inner_w);
          c.x = std::max(c.x, cs.x);
          c.y += cs.y;
        }
        c.y += gaps;
      } else if (!s.wrap) {
        std::vector<FlexItem> items;
        float sum = 0;
        for (int ch : kids) {
          const Style& cs = nodes[ch].style;
          // A child without a fixed width starts from its unwrapped width, measured with unlimited
          // space, so a row's natural width is the sum of those widths.
          float b = Resolve(cs.width, cs.width_pct, inner_w);
          if (b < 0) b = Measure(ch, kInf).x;
          b = ClampF(b, cs.min_width, cs.max_width);
          items.push_back({b, cs.grow, cs.shrink, cs.min_width, cs.max_width});
          sum += b;
        }
        c.x = sum + gaps;
        // Row height depends on final widths: when the width is finite the children are flexed
        // first, and each is measured at its flexed width so wrapped text gets its real height;
        // with unlimited width the bases are used.
        std::vector<float> widths = items.empty() || !std::isfinite(inner_w)
                                        ? std::vector<float>()
                                        : Distribute(items, inner_w - sum - gaps, !s.scroll_x);
        for (size_t i = 0; i < kids.size(); ++i) {
          float w = widths.empty() ? items[i].base : widths[i];
          c.y = std::max(c.y, Measure(kids[i], w).y);
        }
      } else {
        // Lines are filled greedily; a child always goes on an empty line, even when it is wider
        // than inner_w.
        float line_w = 0, line_h = 0;
        bool line_empty = true;
        for (int ch : kids) {
          Vec2 cs = Measure(ch, inner_w);
          if (!line_empty && line_w + s.gap + cs.x > inner_w) {
            c.x = std::max(c.x, line_w);
            c.y += line_h + s.gap;
            line_w = 0;
            line_h = 0;
            line_empty = true;
          }
          line_w += (line_empty ? 0 : s.gap) + cs.x;
          line_h = std::max(line_h, cs.y);
          line_empty = false;
        }
        c.x = std::max(c.x, line_w);
        c.y += line_h;
      }
      break;
    }
  }
  // Content that cannot size itself (infinite or NaN) must not poison its row or column.
  if (!std::isfinite(c.x)) c.x = 0;
  if (!std::isfinite(c.y)) c.y = 0;
  Vec2 out;
  // A percentage of an indefinite parent counts as content width.
  out.x = s.width >= 0 ? s.width : c.x + s.padding.Horizontal();
  out.y = fixed_h >= 0 ? fixed_h : c.y + s.padding.Vertical();
  out.x = ClampF(out.x, s.min_width, s.max_width);
  out.y = ClampF(out.y, s.min_height, s.max_height);
  // The result goes into the slot named by memo_next, which then flips to the other slot.
  n.memo_avail[n.memo_next] = avail;
  n.memo_size[n.memo_next] = out;
  n.memo_next ^= 1;
  return out;
}

// Stores the final rect, lays out text at its final width, and for a box splits children into flow
// and absolute ones, sizes flow children along the main axis with Distribute, places them with
// justify, align and the scroll offset, and recurses. Scroll offsets are kept by key across frames
// and clamped to the new content size.
void Ui::Impl::Arrange(int id, Rect r) {
  Node& n = nodes[id];
  n.rect = r;
  const Style s = n.style;
  Rect inner{r.x + s.padding.left, r.y + s.padding.top, std::max(0.0f, r.w - s.padding.Horizontal()),
             std::max(0.0f, r.h - s.padding.Vertical())};
  if (n.kind == NodeKind::kText) {
    // The half pixel of slack keeps text that measured exactly this wide from wrapping again on
    // float rounding.
    n.layout = text_layouts.Layout(*fonts, n.spans, n.text_style, inner.w + 0.5f);
    return;
  }
  if (n.kind != NodeKind::kBox) return;

  const bool scrolls = s.scroll_x || s.scroll_y;
  Vec2 off = scrolls ? scroll_offsets[n.key] : Vec2{};
  std::vector<int> kids, abs_kids;
  for (int ch = n.first; ch >= 0; ch = nodes[ch].next) (nodes[ch].style.absolute ? abs_kids : kids).push_back(ch);
  const float gaps = kids.empty() ? 0 : s.gap * static_cast<float>(kids.size() - 1);

  // Free space is shared out only when positive, so overflowing content starts at the leading
  // edge. Space-between with 30 free and 4 children puts 10 extra after each child; with one child
  // it adds nothing.
  auto justify = [&](float free, size_t count, float& lead, float& extra) {
    lead = 0;
    extra = 0;
    if (free <= 0) return;
    switch (s.justify) {
      case Justify::kCenter:
        lead = free / 2;
        break;
      case Justify::kEnd:
        lead = free;
        break;
      case Justify::kSpaceBetween:
        if (count > 1) extra = free / static_cast<float>(count - 1);
        break;
      default:
        break;
    }
  };

  if (s.axis == Axis::kColumn) {
    std::vector<float> cross(kids.size());
    std::vector<FlexItem> items(kids.size());
    float sum = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
      const Style& cs = nodes[kids[i]].style;
      float cw = Resolve(cs.width, cs.width_pct, inner.w);
      if (cw < 0) {
        // A stretched child fills the inner width; otherwise it takes its natural width, capped at
        // the inner width.
        cw = AlignOf(nodes[kids[i]], n) == Align::kStretch ? inner.w : std::min(Measure(kids[i], inner.w).x, inner.w);
      }
      cross[i] = ClampF(cw, cs.min_width, cs.max_width);
      float b = Resolve(cs.height, cs.height_pct, inner.h);
      if (b < 0) b = Measure(kids[i], cross[i]).y;
      b = ClampF(b, cs.min_height, cs.max_height);
      items[i] = {b, cs.grow, cs.shrink, cs.min_height, cs.max_height};
      sum += b;
    }
    // A column that scrolls vertically may not shrink its children; the overflow becomes the
    // scroll range.
    std::vector<float> main = Distribute(items, inner.h - sum - gaps, !s.scroll_y);
    float used = gaps;
    for (float v : main) used += v;
    n.content = {inner.w, used};
    // The offset stays within [0, content - viewport]: content 500 in a 300 viewport allows at
    // most 200.
    if (s.scroll_y) off.y = ClampF(off.y, 0, std::max(0.0f, used - inner.h));
    if (s.scroll_x) {
      // A column that scrolls sideways stops at the right edge of its widest child, as wide as
      // its content asks (a row of tabs is laid out past the width it is given).
      float widest = inner.w;
      for (size_t i = 0; i < kids.size(); ++i) widest = std::max({widest, cross[i], Measure(kids[i], inner.w).x});
      n.content.x = widest;
      // widest starts at inner.w, so this range never goes negative.
      off.x = ClampF(off.x, 0, widest - inner.w);
    }
    float lead, extra;
    justify(inner.h - used, kids.size(), lead, extra);
    float y = inner.y + lead - off.y;
    for (size_t i = 0; i < kids.size(); ++i) {
      float x = inner.x - off.x + AlignOffset(AlignOf(nodes[kids[i]], n), inner.w - cross[i]);
      Arrange(kids[i], {x, y, cross[i], main[i]});
      y += main[i] + s.gap + extra;
    }
  } else if (!s.wrap) {
    std::vector<FlexItem> items(kids.size());
    float sum = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
      const Style& cs = nodes[kids[i]].style;
      float b = Resolve(cs.width, cs.width_pct, inner.w);
      // Unlimited width matches the bases Measure uses, so measured and arranged row widths agree.
      if (b < 0) b = Measure(kids[i], kInf).x;
      b = ClampF(b, cs.min_width, cs.max_width);
      items[i] = {b, cs.grow, cs.shrink, cs.min_width, cs.max_width};
      sum += b;
    }
    std::vector<float> main = Distribute(items, inner.w - sum - gaps, !s.scroll_x);
    float used = gaps;
    for (float v : main) used += v;
    n.content = {used, inner.h};
    if (s.scroll_x) off.x = ClampF(off.x, 0, std::max(0.0f, used - inner.w));
    float lead, extra;
    justify(inner.w - used, kids.size(), lead, extra);
    float x = inner.x + lead - off.x;
    for (size_t i = 0; i < kids.size(); ++i) {
      const Style& cs = nodes[kids[i]].style;
      Align a = AlignOf(nodes[kids[i]], n);
      float h = Resolve(cs.height, cs.height_pct, inner.h);
      // A stretched child fills the row's height; any other is measured at its flexed width.
      if (h < 0) h = a == Align::kStretch ? inner.h : Measure(kids[i], main[i]).y;
      h = ClampF(h, cs.min_height, cs.max_height);
      Arrange(kids[i], {x, inner.y - off.y + AlignOffset(a, inner.h - h), main[i], h});
      x += main[i] + s.gap + extra;
    }
  } else {
    // Wrapping row: fill lines greedily, then let each line grow on its own.
    size_t i = 0;
    float y = inner.y - off.y;
    while (i < kids.size()) {
      std::vector<size_t> line;
      std::vector<FlexItem> items;
      float w = 0;
      for (; i < kids.size(); ++i) {
        const Style& cs = nodes[kids[i]].style;
        float b = Resolve(cs.width, cs.width_pct, inner.w);
        // Capping at the inner width keeps a single child from running past a line on its own.
        if (b < 0) b = std::min(Measure(kids[i], inner.w).x, inner.w);
        b = ClampF(b, cs.min_width, cs.max_width);
        // The break leaves i at the child that did not fit, so it opens the next line.
        if (!line.empty() && w + s.gap + b > inner.w) break;
        w += (line.empty() ? 0 : s.gap) + b;
        line.push_back(i);
        items.push_back({b, cs.grow, 0, cs.min_width, cs.max_width});
      }
      // Items in a wrapped line can grow to fill the line but never shrink.
      std::vector<float> main = Distribute(items, inner.w - w, false);
      float line_h = 0;
      std::vector<float> hs(line.size());
      for (size_t k = 0; k < line.size(); ++k) {
        const Style& cs = nodes[kids[line[k]]].style;
        float h = Resolve(cs.height, cs.height_pct, inner.h);
        if (h < 0) h = Measure(kids[line[k]], main[k]).y;
        hs[k] = ClampF(h, cs.min_height, cs.max_height);
        line_h = std::max(line_h, hs[k]);
      }
      float x = inner.x - off.x;
      for (size_t k = 0; k < line.size(); ++k) {
        Align a = AlignOf(nodes[kids[line[k]]], n);
        // Stretch applies only to children without a fixed height.
        float h = a == Align::kStretch && nodes[kids[line[k]]].style.height < 0 ? line_h : hs[k];
        Arrange(kids[line[k]], {x, y + AlignOffset(a, line_h - h), main[k], h});
        x += main[k] + s.gap;
      }
      y += line_h + s.gap;
    }
    // y has moved one gap past the last line, so that gap is taken back, and the scroll offset is
    // added back to give the full content height.
    n.content = {inner.w, y + off.y - inner.y - (kids.empty() ? 0 : s.gap)};
    if (s.scroll_y) off.y = ClampF(off.y, 0, std::max(0.0f, n.content.y - inner.h));
  }
  // Stored so the next frame starts from the clamped offset.
  if (scrolls) {
    scroll_offsets[n.key] = off;
    n.scroll = off;
  }

  // Absolute children are placed against the outer rect, padding and scroll ignored. left wins
  // over right and top over bottom; with both set and no fixed size they stretch between them: r.w
  // 200, left 10, right 20 gives width 170.
  for (int ch : abs_kids) {
    const Style& cs = nodes[ch].style;
    float w = Resolve(cs.width, cs.width_pct, r.w);
    if (w < 0) w = IsSet(cs.left) && IsSet(cs.right) ? r.w - cs.left - cs.right : Measure(ch, r.w).x;
    w = ClampF(w, cs.min_width, cs.max_width);
    float h = Resolve(cs.height, cs.height_pct, r.h);
    if (h < 0) h = IsSet(cs.top) && IsSet(cs.bottom) ? r.h - cs.top - cs.bottom : Measure(ch, w).y;
    h = ClampF(h, cs.min_height, cs.max_height);
    float x = IsSet(cs.left) ? r.x + cs.left : IsSet(cs.right) ? r.Right() - cs.right - w : r.x;
    float y = IsSet(cs.top) ? r.y + cs.top : IsSet(cs.bottom) ? r.Bottom() - cs.bottom - h : r.y;
    Arrange(ch, {x, y, w, h});
  }
}

// Normal and modal roots fill the display. Popovers and tooltips are measured at display width,
// capped to the display, placed at an explicit point, else beside their anchor, else at the mouse,
// then clamped on screen.
void Ui::Impl::LayoutRoots() {
  const Vec2 disp = input.display_size;
  for (int root : roots) {
    Node& n = nodes[root];
    switch (n.overlay) {
      case OverlayKind::kNone:
      case OverlayKind::kModal:
        Arrange(root, {0, 0, disp.x, disp.y});
        break;
      case OverlayKind::kPopover:
      case OverlayKind::kTooltip: {
        Vec2 size = Measure(root, disp.x);
        size.x = std::min(size.x, disp.x);
        size.y = std::min(size.y, disp.y);
        Vec2 pos = n.point.value_or(mouse);
        if (!n.point && n.anchor) {
          const Rect a = *n.anchor;
          switch (n.placement) {
            case Placement::kBelowStart:
              pos = {a.x, a.Bottom() + n.offset};
              break;
            case Placement::kBelowEnd:
              pos = {a.Right() - size.x, a.Bottom() + n.offset};
              break;
            case Placement::kAboveStart:
              pos = {a.x, a.y - n.offset - size.y};
              break;
            case Placement::kRightStart:
              pos = {a.Right() + n.offset, a.y};
              break;
          }
          // Flip to the other side when it does not fit below.
          if (n.placement != Placement::kAboveStart && n.placement != Placement::kRightStart &&
              pos.y + size.y > disp.y && a.y - n.offset - size.y >= 0)
            pos.y = a.y - n.offset - size.y;
        }
        // When the box is larger than the display, the upper bound becomes 0 and it is pinned to
        // the top or left edge.
        pos.x = ClampF(pos.x, 0, std::max(0.0f, disp.x - size.x));
        pos.y = ClampF(pos.y, 0, std::max(0.0f, disp.y - size.y));
        Arrange(root, {pos.x, pos.y, size.x, size.y});
        break;
      }
    }
  }
}

}  // namespace kolu::ui::kit
