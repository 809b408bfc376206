// Painting the laid-out tree onto an ImGui draw list, and recording the hit-test list that the
// next frame's interaction uses (in paint order, topmost last).
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "ui/kit/ui_internal.h"

namespace kolu::ui::kit {
namespace {

ImVec2 V(float x, float y) { return ImVec2(x, y); }

// Each run is drawn at the layout origin plus its own offset, centred vertically within the line
// height, with x rounded to a whole pixel; runs with no text or no font are skipped. Underlines
// sit 1.5 px below the font's ascent.
void PaintText(ImDrawList* dl, const TextLayout& layout, Vec2 origin, FontSystem& fonts) {
  for (const TextLine& line : layout.lines) {
    for (const GlyphRun& run : line.runs) {
      if (run.text.empty() || run.font.font == nullptr) continue;
      float x = origin.x + run.x;
      float y = origin.y + line.y;
      if (run.background.Visible())
        dl->AddRectFilled(V(x, y), V(x + run.width, y + layout.line_height), run.background.ToImU32(), 2);
      float ty = y + std::round((layout.line_height - run.font.px) / 2);
      fonts.DrawText(dl, run.font, std::round(x), ty, run.color.ToImU32(), run.text);
      if (run.underline) {
        float uy = std::round(ty + fonts.Ascent(run.font) + 1.5f);
        dl->AddLine(V(x, uy), V(x + run.width, uy), run.color.ToImU32(), 1);
      }
    }
  }
}

}  // namespace

// a and b are character indices in either order; on each line the overlap with [a, b) is filled
// using char_x offsets counted from the line's char_begin. An empty range paints nothing.
void PaintSelection(ImDrawList* dl, const TextLayout& layout, Vec2 origin, size_t a, size_t b, Color c) {
  if (a > b) std::swap(a, b);
  if (a == b) return;
  for (const TextLine& line : layout.lines) {
    size_t lo = std::max(a, line.char_begin), hi = std::min(b, line.char_end);
    // A line with no overlap is skipped unless the selection covers it entirely, which keeps an
    // empty line inside the selection highlighted.
    if (lo >= hi && !(a <= line.char_begin && b > line.char_end)) continue;
    if (lo > hi) continue;
    float x0 = line.char_x[lo - line.char_begin];
    // The end index is capped at the last char_x entry.
    float x1 = line.char_x[std::min(hi - line.char_begin, line.char_x.size() - 1)];
    if (b > line.char_end && hi == line.char_end) x1 += 4;  // the line break is selected too
    dl->AddRectFilled(V(origin.x + x0, origin.y + line.y), V(origin.x + x1, origin.y + line.y + layout.line_height),
                      c.ToImU32());
  }
}

// A soft shadow under a raised card: rings of falling alpha, a little lower than the card, so it
// stands off a light page too.
static void PaintShadow(ImDrawList* dl, const Rect& r, float reach, float radius) {
  // Rings go from widest (t = 1, alpha 0.02) to narrowest (t = 1/6, alpha about 0.103), stacked so
  // the alpha builds up near the card. All rings sit drop pixels lower: reach 12 gives 3.
  constexpr int kRings = 6;
  constexpr float kPeakAlpha = 0.10f;
  const float drop = std::round(reach / 4);
  for (int i = kRings; i >= 1; --i) {
    float t = static_cast<float>(i) / kRings;
    float grow = reach * t;
    float alpha = kPeakAlpha * (1 - t) + 0.02f;
    ImU32 col = Color::RGB(0x000000).WithAlpha(alpha).ToImU32();
    dl->AddRectFilled(V(r.x - grow, r.y - grow + drop), V(r.Right() + grow, r.Bottom() + grow + drop), col,
                      radius + grow);
  }
}

// Borders go over the children so filled children do not hide them.
static void PaintBorder(ImDrawList* dl, const Style& s, const Rect& r) {
  if (s.border_width <= 0 || !s.border_color.Visible()) return;
  // The stroke is centred on its path, so a half-width inset keeps the whole border inside the
  // rect.
  float h = s.border_width / 2;
  dl->AddRect(V(r.x + h, r.y + h), V(r.Right() - h, r.Bottom() - h), s.border_color.ToImU32(), s.radius, 0,
              s.border_width);
}

// Roots are painted in order, so later roots cover earlier ones; a root that does not take focus
// marks every hit entry beneath it as no_focus.
void Ui::Impl::Paint(ImDrawList* dl) {
  Rect window{0, 0, input.display_size.x, input.display_size.y};
  for (int root : roots) PaintNode(dl, root, window, !nodes[root].take_focus);
}

// visible is the node's rect cut to the clip it inherits. A node drops out entirely only when
// nothing of it shows and it either clips or has no children; otherwise children that overflow a
// non-clipping parent may still be in view.
void Ui::Impl::PaintNode(ImDrawList* dl, int id, Rect clip, bool no_focus) {
  Node& n = nodes[id];
  const Style& s = n.style;
  const Rect r = n.rect;
  Rect visible = r.Intersect(clip);
  if (visible.Empty() && (s.clip || n.first < 0)) return;

  if (!visible.Empty()) {
    if (s.shadow > 0) PaintShadow(dl, r, s.shadow, s.radius);
    if (s.background.Visible())
      dl->AddRectFilled(V(r.x, r.y), V(r.Right(), r.Bottom()), s.background.ToImU32(), s.radius);
    Vec2 content{r.x + s.padding.left, r.y + s.padding.top};
    switch (n.kind) {
      case NodeKind::kText:
        if (n.layout == nullptr) break;
        dl->PushClipRect(V(visible.x, visible.y), V(visible.Right(), visible.Bottom()), false);
        if (n.text_style.selectable) {
          if (selected_text_key == n.key)
            PaintSelection(dl, *n.layout, content, sel_anchor, sel_caret, palette.selection);
          // The layout and its origin are kept by key for later lookups.
          selectable_layouts[n.key] = {n.layout, content};
        }
        PaintText(dl, *n.layout, content, *fonts);
        dl->PopClipRect();
        break;
      case NodeKind::kImage:
        if (n.texture.Valid())
          dl->AddImage(n.texture.id, V(r.x, r.y), V(r.Right(), r.Bottom()), V(n.texture.uv0.x, n.texture.uv0.y),
                       V(n.texture.uv1.x, n.texture.uv1.y), n.tint.ToImU32());
        break;
      case NodeKind::kCustom:
      case NodeKind::kInput:
        if (n.paint) {
          dl->PushClipRect(V(visible.x, visible.y), V(visible.Right(), visible.Bottom()), false);
          n.paint(dl, r);
          dl->PopClipRect();
        }
        break;
      case NodeKind::kBox:
        break;
    }
  }

  // Entries are pushed before the node's children, so parents come first and the topmost element
  // last; rect is only the visible part, and wheel-handling nodes count as scroll targets.
  const bool is_scroll = s.scroll_x || s.scroll_y || n.wheel;
  if (s.interactive || is_scroll || n.kind == NodeKind::kInput) {
    HitEntry e;
    e.key = n.key;
    e.rect = visible;
    e.cursor = s.cursor;
    e.target = s.interactive || n.kind == NodeKind::kInput;
    e.scroll = is_scroll;
    e.blocks = n.overlay == OverlayKind::kModal;
    e.input = n.kind == NodeKind::kInput;
    e.no_focus = no_focus;
    e.tooltip = s.tooltip;
    hits.push_back(std::move(e));
  }

  if (n.first < 0) {
    if (!visible.Empty()) PaintBorder(dl, s, r);
    return;
  }
  Rect child_clip = s.clip ? visible : clip;
  if (s.clip) dl->PushClipRect(V(child_clip.x, child_clip.y), V(child_clip.Right(), child_clip.Bottom()), true);
  std::vector<int> kids;
  for (int ch = n.first; ch >= 0; ch = nodes[ch].next) kids.push_back(ch);
  // stable_sort keeps tree order among equal z; higher z paints later, on top of its siblings, and
  // is recorded later in the hit list.
  std::stable_sort(kids.begin(), kids.end(), [&](int a, int b) { return nodes[a].style.z < nodes[b].style.z; });
  for (int ch : kids) PaintNode(dl, ch, child_clip, no_focus);

  // A thin scroll thumb where the content overflows.
  Vec2 content = n.content;
  Rect inner{r.x + s.padding.left, r.y + s.padding.top, r.w - s.padding.Horizontal(), r.h - s.padding.Vertical()};
  // Thumb length follows viewport over content, at least 16 px: viewport 200 over content 800
  // gives 50, and a scroll of 300 out of a 600 range puts it 75 below the inner top.
  if ((s.scroll_y || n.wheel) && content.y > inner.h + 0.5f && inner.h > 0) {
    float th = std::max(16.0f, inner.h * inner.h / content.y);
    float ty = inner.y + (inner.h - th) * (n.scroll.y / std::max(1.0f, content.y - inner.h));
    dl->AddRectFilled(V(r.Right() - 5, ty), V(r.Right() - 2, ty + th),
                      palette.text_secondary.WithAlpha(0.45f).ToImU32(), 2);
  }
  // The horizontal thumb is drawn only when the node has no vertical scrolling.
  if (s.scroll_x && !s.scroll_y && content.x > inner.w + 0.5f && inner.w > 0) {
    float tw = std::max(16.0f, inner.w * inner.w / content.x);
    float tx = inner.x + (inner.w - tw) * (n.scroll.x / std::max(1.0f, content.x - inner.w));
    dl->AddRectFilled(V(tx, r.Bottom() - 3), V(tx + tw, r.Bottom() - 1),
                      palette.text_secondary.WithAlpha(0.35f).ToImU32(), 1);
  }
  if (s.clip) dl->PopClipRect();
  if (!visible.Empty()) PaintBorder(dl, s, r);
}

}  // namespace kolu::ui::kit
