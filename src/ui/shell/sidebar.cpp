// The workspace sidebar: its header and one row per workspace.
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/widgets.h"
#include "ui/shell/workbench.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

void renderRow(kit::Ui& ui, State& s, const model::Workspace& ws, const Callbacks& cb, const theme::Resolved& r) {
  std::string key = "ws-" + ws.ID;
  bool selected = ws.ID == s.ActiveWorkspaceID;
  kit::Interaction st = ui.State(key);
  Style row;
  row.key = key;
  row.axis = kit::Axis::kRow;
  row.width_pct = 100;
  row.padding = kit::Edges::VH(6, 8);
  row.gap = 8;
  row.radius = 6;
  row.align = kit::Align::kCenter;
  row.cursor = kit::Cursor::kPointer;
  row.interactive = true;
  row.role = "button";
  row.label = ws.Title;
  if (selected) {
    row.background = C(r.SidebarSelected);
    row.border_width = 1;
    row.border_color = C(r.SidebarSelectionBorder);
  } else if (st.hovered) {
    row.background = C(r.SidebarHover);
  }
  ui.Box(row, [&] {
    ui.Icon(isLocalWorkspace(ws) ? "folder" : "remote", 14, selected ? C(r.Accent) : C(r.TextSecondary),
            Style{}.NoShrink());
    ui.Box(Style{}.Column().Grow().MinW(0).Gap(1), [&] {
      ui.Text(ws.Title, shellText(s, 13, C(r.TextPrimary)), Style{}.MinW(0));
      std::string sub = shortWorkspacePath(ws.RootPath);
      if (!sub.empty()) ui.Text(sub, shellText(s, 11, C(r.TextTertiary)), Style{}.MinW(0));
    });
    renderRemoteSSHBadge(&ui, &s, &ws, r);
    if (ws.GitDirtyCount > 0) pill(ui, theme::BadgeText(ws.GitDirtyCount), C(r.TextSecondary), C(r.SidebarHover));
  });
  if (st.clicked) selectWorkspace(&s, ws.ID, cb);
}

}  // namespace

void RenderWorkspaceSidebar(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  Style col;
  col.key = std::string(kKeySidebar);
  col.role = "region";
  col.label = std::string(kKeySidebar);
  col.axis = kit::Axis::kRow;
  col.width_pct = 100;
  col.height_pct = 100;
  col.background = C(r.Sidebar);
  ui.Box(col, [&] {
    ui.Box(Style{}.Column().Grow().MinW(0).FullHeight(), [&] {
      ui.Box(Style{}.Row().FullWidth().H(36).NoShrink().Pad(0, 12).AlignItems(kit::Align::kCenter), [&] {
        kit::TextStyle t = shellText(s, 11, C(r.TextSecondary));
        t.weight = kit::Weight::kBold;
        ui.Text(i18n::T("sidebar.workspaces"), t, Style{}.Grow().MinW(0));
        iconButton(ui, "sb-new", "plus", i18n::T("titlebar.newWorkspace"), cb.OnCreateWorkspace, 24, 13,
                   C(r.TextSecondary), C(r.SidebarHover));
        iconButton(ui, "sb-open", "folderOpen", i18n::T("titlebar.openFolder"), cb.OnOpenFolder, 24, 13,
                   C(r.TextSecondary), C(r.SidebarHover));
      });
      ui.Box(Style{}.Column().Key("sb-list").Grow().MinH(0).FullWidth().Pad(0, 6).Gap(2).ScrollY(), [&] {
        if (s.Workspaces.empty()) {
          ui.Box(Style{}.Column().FullWidth().Pad(16, 8).Gap(8), [&] {
            ui.Text(i18n::T("sidebar.empty"), shellText(s, 12, C(r.TextSecondary)));
            textButton(ui, "sb-empty-open", i18n::T("sidebar.openFolderAction"), cb.OnOpenFolder, r);
          });
          return;
        }
        for (const auto& ws : s.Workspaces) renderRow(ui, s, ws, cb, r);
      });
    });
  });
}

}  // namespace kolu::ui::shell
