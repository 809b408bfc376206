// The centre: the active workspace's split stage with a tab row per pane, the dashboard and the
// notification inbox.
#include "i18n/i18n.h"
#include "ui/kit/widgets.h"
#include "ui/shell/areas.h"
#include "ui/shell/widgets.h"
#include "ui/shell/workbench.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

struct StageCtx {
  Frame& f;
  kit::Ui& ui;
  State& s;
  model::Workspace& ws;
  const Callbacks& cb;
  const theme::Resolved& r;
};

void renderTab(StageCtx& c, model::Pane& pane, const model::Surface& surf) {
  std::string key = "tab-" + pane.ID + "-" + surf.ID;
  bool active = surf.ID == pane.ActiveSurfaceID;
  kit::Interaction st = c.ui.State(key);
  Style t;
  t.key = key;
  t.axis = kit::Axis::kRow;
  t.height = 28;
  t.padding = kit::Edges::VH(0, 10);
  t.gap = 6;
  t.max_width = 200;
  t.min_width = 0;
  t.align = kit::Align::kCenter;
  t.cursor = kit::Cursor::kPointer;
  t.interactive = true;
  t.role = "tab";
  t.label = surf.Title;
  if (active) t.background = C(c.r.Canvas);
  else if (st.hovered) t.background = C(c.r.SidebarHover);
  c.ui.Box(t, [&] {
    std::string_view icon = surf.Kind == model::kSurfaceTerminal ? "terminal"
                            : surf.Kind == model::kSurfaceBrowser ? "globe"
                                                                  : "file";
    c.ui.Icon(icon, 12, active ? C(c.r.Accent) : C(c.r.TextTertiary), Style{}.NoShrink());
    c.ui.Text(surf.Title.empty() ? surf.Kind : surf.Title,
              shellText(c.s, 12, active ? C(c.r.TextPrimary) : C(c.r.TextSecondary)), Style{}.MinW(0));
  });
  if (st.clicked) {
    pane.ActiveSurfaceID = surf.ID;
    c.ws.FocusedPaneID = pane.ID;
    if (c.cb.OnSelectSurface) c.cb.OnSelectSurface(c.ws.ID, pane.ID, surf.ID);
  }
}

void renderPane(StageCtx& c, model::Pane& pane) {
  Style col;
  col.key = "pane-" + pane.ID;
  col.width_pct = 100;
  col.height_pct = 100;
  col.min_width = 0;
  col.role = "pane";
  col.label = pane.ID;
  c.ui.Box(col, [&] {
    Style strip;
    strip.axis = kit::Axis::kRow;
    strip.width_pct = 100;
    strip.height = 28;
    strip.shrink = 0;
    strip.background = C(c.r.Sidebar);
    strip.clip = true;
    c.ui.Box(strip, [&] {
      for (const auto& surf : pane.Surfaces) renderTab(c, pane, surf);
      c.ui.Spacer();
      if (c.cb.OnNewTerminalTab) {
        iconButton(c.ui, "tab-new-" + pane.ID, "plus", i18n::T("shell.pane.newTerminal"),
                   [&] { c.cb.OnNewTerminalTab(c.ws.ID, pane.ID); }, 24, 12, C(c.r.TextSecondary),
                   C(c.r.SidebarHover));
      }
    });
    hairlineH(c.ui, kit::kAuto, C(c.r.Separator));
    c.ui.Box(Style{}.Column().Grow().MinH(0).FullWidth().Clip(), [&] {
      model::Surface* active = nullptr;
      for (auto& surf : pane.Surfaces) {
        if (surf.ID == pane.ActiveSurfaceID) active = &surf;
      }
      if (active == nullptr && !pane.Surfaces.empty()) active = &pane.Surfaces.front();
      if (active == nullptr) {
        fallbackCard(c.ui, i18n::T("shell.pane.empty"), i18n::T("shell.pane.emptyHint"), c.r);
      } else if (c.cb.RenderSurface) {
        c.cb.RenderSurface(c.f, c.ws, pane, *active, c.r);
      } else {
        fallbackCard(c.ui, active->Title, active->Kind, c.r);
      }
    });
  });
}

void renderNode(StageCtx& c, model::SplitNode& node) {
  if (node.Pane) {
    renderPane(c, *node.Pane);
    return;
  }
  if (!node.First || !node.Second) {
    if (node.First) renderNode(c, *node.First);
    else if (node.Second) renderNode(c, *node.Second);
    return;
  }
  std::shared_ptr<float> pct = percentPtr(c.s, node);
  if (node.Axis == model::kAxisVertical) {
    float first = std::clamp(*pct, 10.0f, 90.0f);
    c.ui.Box(Style{}.Column().Fill().MinW(0), [&] {
      c.ui.Box(Style{}.Column().FullWidth().Clip().MinH(0).Grow(first), [&] { renderNode(c, *node.First); });
      hairlineH(c.ui, kit::kAuto, C(c.r.Separator));
      c.ui.Box(Style{}.Column().FullWidth().Clip().MinH(0).Grow(100 - first), [&] { renderNode(c, *node.Second); });
    });
  } else {
    kit::SplitOptions o;
    o.key = "split-" + c.ws.ID + "-" + node.ID;
    o.style = Style{}.Fill().MinW(0);
    o.percent = true;
    o.min_first = 80;
    o.min_second = 80;
    o.divider_color = C(c.r.Separator);
    c.ui.HSplit(o, pct.get(), [&] { renderNode(c, *node.First); }, [&] { renderNode(c, *node.Second); });
  }
  noteSplitRatio(&c.s, c.ws.ID, node.ID.empty() ? "split" : node.ID, pct, c.cb);
}

}  // namespace

void RenderSplitStage(Frame& f, State& s, model::Workspace& ws, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  StageCtx c{f, *f.ui, s, ws, cb, r};
  c.ui.Box(Style{}.Key("stage-" + ws.ID).Role("stage", ws.Title).Fill().MinW(0), [&] {
    model::SplitNode* root = ws.RootSplit.get();
    if (root == nullptr) {
      fallbackCard(c.ui, i18n::T("shell.pane.empty"), i18n::T("shell.pane.emptyHint"), r);
      return;
    }
    renderNode(c, *root);
  });
}

}  // namespace kolu::ui::shell
