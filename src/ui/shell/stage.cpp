// The centre: the active workspace's split stage with a tab row per pane, the dashboard and the
// notification inbox.
#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "i18n/i18n.h"
#include "ui/kit/widgets.h"
#include "ui/shell/areas.h"
#include "ui/shell/stage.h"
#include "ui/shell/widgets.h"
#include "ui/shell/workbench.h"

namespace kolu::ui::shell {

using kit::Style;

// Each side of a divider keeps at least this much.
constexpr float kMinSplitSide = 40;

// Counts the leaves that hold a pane, returning 0 for a null tree. RenderSplitStage uses the count
// to decide whether the focus bar is worth drawing.
int CountPanes(const model::SplitNode* node) {
  if (node == nullptr) return 0;
  return (node->Pane ? 1 : 0) + CountPanes(node->First.get()) + CountPanes(node->Second.get());
}

// Gathers the panes depth-first, the node's own pane before its First subtree and then its Second.
// The pointers point into the tree, so they stay valid only while the tree is not restructured.
void CollectPanes(model::SplitNode* node, std::vector<model::Pane*>* out) {
  if (node == nullptr || out == nullptr) return;
  if (node->Pane) out->push_back(&*node->Pane);
  CollectPanes(node->First.get(), out);
  CollectPanes(node->Second.get(), out);
}

// Returns the first pane with the id, searching depth-first with First ahead of Second. An empty
// id always yields null, which is how an empty ZoomedPaneID means no zoom.
model::Pane* FindPane(model::SplitNode* node, std::string_view pane_id) {
  if (node == nullptr || pane_id.empty()) return nullptr;
  if (node->Pane && node->Pane->ID == pane_id) return &*node->Pane;
  if (model::Pane* p = FindPane(node->First.get(), pane_id)) return p;
  return FindPane(node->Second.get(), pane_id);
}

// The workspace's focus is written before the callback runs, so the callback already sees the new
// FocusedPaneID.
void FocusPane(model::Workspace* ws, std::string_view pane_id, const Callbacks& cb) {
  if (ws == nullptr || pane_id.empty()) return;
  ws->FocusedPaneID = std::string(pane_id);
  if (cb.OnFocusPane) cb.OnFocusPane(ws->ID, std::string(pane_id));
}

// A bordered 28-pixel button. Its hover and click come from ui.State(key), which is read before
// the box is drawn, and the action runs after the box is drawn.
void DashAction(Frame& f, std::string_view key, std::string_view label, const Action& click, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  kit::Interaction st = ui.State(key);
  Style b;
  b.key = std::string(key);
  b.axis = kit::Axis::kRow;
  b.height = 28;
  b.padding = kit::Edges::VH(0, 12);
  b.radius = 6;
  b.border_width = 1;
  b.border_color = C(r.Separator);
  b.align = kit::Align::kCenter;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.role = "button";
  b.label = std::string(label);
  // With shrink 0 the button keeps its width when the row is too narrow.
  b.shrink = 0;
  if (st.hovered) b.background = C(r.SidebarHover);
  ui.Box(b, [&] {
    kit::TextStyle t;
    t.size = 12;
    t.fixed_size = true;
    t.color = C(r.TextPrimary);
    t.max_lines = 1;
    ui.Text(label, t);
  });
  if (st.clicked && click) click();
}

// The keys combine the workspace id and the pane id, so the buttons of two empty panes never
// collide. The root fallback passes an empty pane id, which gives keys ending in "-".
void RenderEmptyPane(Frame& f, State& s, model::Workspace* ws, std::string_view pane_id, const Callbacks& cb,
                     const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  const std::string ws_id = ws != nullptr ? ws->ID : "";
  const std::string pane(pane_id);
  const std::string pane_key = ws_id + "-" + pane;
  Style col = Style{}.Column().Fill().MinW(0).MinH(0).Center().Pad(24).Gap(8).Bg(C(r.Canvas));
  col.role = "empty-pane";
  col.label = pane;
  ui.Box(col, [&] {
    ui.Icon("terminal", 20, C(r.TextTertiary));
    ui.Text(i18n::T("shell.pane.empty"), ShellText(s, 14, C(r.TextPrimary)));
    ui.Text(i18n::T("shell.pane.emptyHint"), ShellText(s, 12, C(r.TextSecondary)));
    ui.Box(Style{}.Row().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      DashAction(
          f, "empty-term-" + pane_key, i18n::T("shell.pane.newTerminal"),
          [&] {
            // The new terminal becomes a tab in this pane when there is a workspace and a tab
            // handler. Otherwise the generic new-terminal callback is used, if one is set.
            if (cb.OnNewTerminalTab && !ws_id.empty()) {
              cb.OnNewTerminalTab(ws_id, pane);
            } else if (cb.OnNewTerminal) {
              cb.OnNewTerminal();
            }
          },
          r);
      DashAction(
          f, "empty-browser-" + pane_key, i18n::T("shell.pane.newBrowser"),
          [&] {
            // A browser tab has no fallback: without a workspace or a handler the button does
            // nothing.
            if (cb.OnNewBrowserTab && !ws_id.empty()) cb.OnNewBrowserTab(ws_id, pane);
          },
          r);
      DashAction(
          f, "empty-file-" + pane_key, i18n::T("shell.pane.openFile"),
          [&] {
            // A file dialog handler takes precedence. Without one, the detail area is shown with
            // Files selected.
            if (cb.OnOpenFileDialog) {
              cb.OnOpenFileDialog();
              return;
            }
            s.DetailVisible = true;
            s.LastDetailSelection = model::kSidebarFiles;
            s.Selection = model::kSidebarFiles;
          },
          r);
    });
  });
}

namespace {

// Bundles what every node of one stage draw needs. It holds references, so it lives only for the
// RenderSplitStage call.
struct StageCtx {
  Frame& f;
  kit::Ui& ui;
  State& s;
  model::Workspace& ws;
  const Callbacks& cb;
  const theme::Resolved& r;
  int pane_count = 0;
};

// Draws one pane: the focus bar, the tab row, a hairline, then the active surface, filling all the
// space its parent gives it.
void RenderPane(StageCtx& c, model::Pane& pane) {
  const bool focused = c.ws.FocusedPaneID == pane.ID;
  // The focus bar is drawn only when the focused pane shares the stage with others and no pane is
  // zoomed.
  const bool focus_bar = focused && c.ws.ZoomedPaneID.empty() && c.pane_count > 1;
  const std::string key = "pane-" + pane.ID;
  kit::Interaction st = c.ui.State(key);
  Style col;
  col.key = key;
  col.width_pct = 100;
  col.height_pct = 100;
  col.min_width = 0;
  col.min_height = 0;
  col.background = C(c.r.Canvas);
  col.interactive = true;
  col.role = "pane";
  col.label = focused ? pane.ID + " focused" : pane.ID;
  c.ui.Box(col, [&] {
    if (focus_bar) {
      c.ui.Box(Style{}.Key("pane-focus-" + pane.ID).Role("focus-bar").H(2).FullWidth().NoShrink().Bg(C(c.r.AccentFill)),
               [] {});
    }
    RenderPaneTabs(c.f, c.s, c.ws, pane, c.cb, c.r);
    HairlineH(c.ui, kit::kAuto, C(c.r.Separator));
    c.ui.Box(Style{}.Column().Grow().MinH(0).FullWidth().Clip(), [&] {
      model::Surface* active = nullptr;
      // If several surfaces share the active id, the last one wins. With no match the first
      // surface is used, and only a pane with no surfaces draws the empty state.
      for (auto& surf : pane.Surfaces) {
        if (surf.ID == pane.ActiveSurfaceID) active = &surf;
      }
      if (active == nullptr && !pane.Surfaces.empty()) active = &pane.Surfaces.front();
      if (active == nullptr) {
        RenderEmptyPane(c.f, c.s, &c.ws, pane.ID, c.cb, c.r);
      } else if (c.cb.RenderSurface) {
        c.cb.RenderSurface(c.f, c.ws, pane, *active, c.r);
      } else {
        FallbackCard(c.ui, active->Title, active->Kind, c.r);
      }
    });
  });
  // The press or click read at the top belongs to the previous frame's rectangle, so focusing
  // after drawing changes only what later frames show.
  if (st.pressed || st.clicked) FocusPane(&c.ws, pane.ID, c.cb);
}

// Declared ahead because RenderNode and VerticalSplit call each other for nested splits.
void RenderNode(StageCtx& c, model::SplitNode* node);

// Two children stacked, with a divider the user drags up and down; the value is the first
// child's share in percent.
void VerticalSplit(StageCtx& c, const std::string& key, float* pct, model::SplitNode& node) {
  // Positions come from the previous frame's rectangle of the whole split, since this frame's
  // layout is not known yet. For example, with a height of 405 the total is 400, and a pointer
  // 102.5 below the top gives px 100 and a share of 25.
  const std::string divider_key = key + "-divider";
  kit::Interaction d = c.ui.State(divider_key);
  std::optional<kit::Rect> prev = c.ui.PrevRect(key);
  constexpr float kDivider = 5;
  if (prev && prev->h > kDivider) {
    // The children share what the divider leaves, so the share is of that.
    const float total = prev->h - kDivider;
    if (d.double_clicked) {
      *pct = 50;
      c.ui.RequestRedraw();
    } else if (d.held || d.pressed || d.released) {
      // When the total is under 80, total minus 40 falls below 40. Raising hi to at least 40 keeps
      // the clamp's lower bound at or below its upper bound.
      float hi = std::max(kMinSplitSide, total - kMinSplitSide);
      float px = std::clamp(d.mouse.y - prev->y - kDivider / 2, kMinSplitSide, hi);
      float v = px * 100.0f / total;
      // A redraw is requested only when the share actually changed, so holding the divider still
      // does not keep the frames coming.
      if (v != *pct) c.ui.RequestRedraw();
      *pct = v;
    }
  }
  const float first = std::clamp(*pct, 0.0f, 100.0f);
  Style top = Style{}.Column().FullWidth().Clip().MinH(0).NoShrink();
  if (prev && prev->h > kDivider) {
    const float total = prev->h - kDivider;
    // With 25 percent of 400 the top is 100. With a total of only 60, both bounds come to 40, so
    // the top is 40 whatever the share.
    top.height =
        std::clamp(first * total / 100, std::min(kMinSplitSide, total), std::max(kMinSplitSide, total - kMinSplitSide));
  } else {
    top.height_pct = first;  // the first frame: the height is not known yet
  }
  // The outer box carries the split key, so the next frame's PrevRect finds this rectangle.
  c.ui.Box(Style{}.Key(key).Role("split").Column().Fill().MinW(0).MinH(0), [&] {
    c.ui.Box(top, [&] { RenderNode(c, node.First.get()); });
    Style div;
    div.key = divider_key;
    div.height = kDivider;
    div.width_pct = 100;
    div.shrink = 0;
    div.cursor = kit::Cursor::kGrab;
    div.interactive = true;
    div.role = "divider";
    kit::Color line = d.hovered || d.held ? C(c.r.Accent) : C(c.r.Separator);
    c.ui.Custom(div, nullptr, [line](ImDrawList* dl, kit::Rect r) {
      // Flooring the middle to a whole pixel keeps the one-pixel line from being blurred across
      // two rows.
      float y = std::floor(r.y + r.h / 2);
      dl->AddRectFilled(ImVec2(r.x, y), ImVec2(r.Right(), y + 1), line.ToImU32());
    });
    // The second child takes whatever the fixed-height top and the divider leave.
    c.ui.Box(Style{}.Column().FullWidth().Clip().MinH(0).Grow(), [&] { RenderNode(c, node.Second.get()); });
  });
}

// A pane leaf is drawn as a pane and a node with no children as the empty state. A node with one
// child draws that child alone without a divider, and only two children make a split.
void RenderNode(StageCtx& c, model::SplitNode* node) {
  if (node == nullptr) return;
  if (node->Pane) {
    RenderPane(c, *node->Pane);
    return;
  }
  if (!node->First && !node->Second) {
    RenderEmptyPane(c.f, c.s, &c.ws, "", c.cb, c.r);
    return;
  }
  if (!node->First || !node->Second) {
    RenderNode(c, node->First ? node->First.get() : node->Second.get());
    return;
  }
  // The share is held through PercentPtr rather than on the node. The same pointer is passed to
  // NoteSplitRatio after drawing.
  std::shared_ptr<float> pct = PercentPtr(c.s, *node);
  const std::string key = node->ID.empty() ? "split" : "split-" + node->ID;
  // Vertical splits use VerticalSplit above. Every other axis goes to the kit's HSplit, in
  // percent, with 40 pixels kept on each side and a reset to 50.
  if (node->Axis == model::kAxisVertical) {
    VerticalSplit(c, key, pct.get(), *node);
  } else {
    kit::SplitOptions o;
    o.key = key;
    o.style = Style{}.Fill().MinW(0);
    o.percent = true;
    o.min_first = kMinSplitSide;
    o.min_second = kMinSplitSide;
    o.reset_value = 50;
    o.divider_color = C(c.r.Separator);
    c.ui.HSplit(
        o, pct.get(), [&] { RenderNode(c, node->First.get()); }, [&] { RenderNode(c, node->Second.get()); });
  }
  // Runs for every two-child node on every frame, after the divider may have changed the share.
  NoteSplitRatio(&c.s, c.ws.ID, node->ID, pct, c.cb);
}

}  // namespace

// The zoomed pane, if FindPane finds it, replaces the whole tree. A zoom id that matches no pane
// is ignored and the full tree is drawn.
void RenderSplitStage(Frame& f, State& s, model::Workspace& ws, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  StageCtx c{f, *f.ui, s, ws, cb, r};
  c.pane_count = CountPanes(ws.RootSplit.get());
  c.ui.Box(Style{}.Key("stage-" + ws.ID).Role("stage", ws.Title).Fill().MinW(0).MinH(0), [&] {
    model::SplitNode* root = ws.RootSplit.get();
    if (root == nullptr) {
      RenderEmptyPane(f, s, &ws, "", cb, r);
      return;
    }
    if (model::Pane* zoomed = FindPane(root, ws.ZoomedPaneID)) {
      RenderPane(c, *zoomed);
      return;
    }
    RenderNode(c, root);
  });
  // A menu whose tab or pane went away (closed elsewhere) is closed too.
  if (s.TabMenuOpen) {
    model::Pane* p = FindPane(ws.RootSplit.get(), s.TabMenuPaneID);
    bool live = p != nullptr && std::any_of(p->Surfaces.begin(), p->Surfaces.end(),
                                            [&](const model::Surface& t) { return t.ID == s.TabMenuSurfaceID; });
    if (!live) s.TabMenuOpen = false;
  }
  // The pane menu closes when its pane is no longer in the tree.
  if (s.PaneMenuOpen && FindPane(ws.RootSplit.get(), s.PaneMenuPaneID) == nullptr) s.PaneMenuOpen = false;
}

}  // namespace kolu::ui::shell
