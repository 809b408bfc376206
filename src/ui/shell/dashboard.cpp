// The home page of the centre: version, recent projects or the open workspaces, the way back to
// the terminals, quick actions and the phone-pairing card.
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/stage.h"
#include "ui/shell/titlebar_popovers.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// Caps both lists at eight rows; with twelve recent projects, only indexes 0 to 7 are drawn and
// the rest never appear.
constexpr size_t kDashEntries = 8;

// Every label on the page uses this style: the given size and colour with fixed_size set.
kit::TextStyle FixedText(float size, kit::Color color) {
  kit::TextStyle t;
  t.size = size;
  t.fixed_size = true;
  t.color = color;
  return t;
}

// The row button of the list: folder icon, label, and an optional trailing detail.
bool DashRow(kit::Ui& ui, const std::string& key, const std::string& label, const std::string& detail,
             const theme::Resolved& r) {
  // The interaction for this key is read before the box with the same key is drawn, so the hover
  // background and the returned click both come from the state already recorded for that key.
  kit::Interaction st = ui.State(key);
  Style b;
  b.key = key;
  b.axis = kit::Axis::kRow;
  b.width_pct = 100;
  b.height = 32;
  b.padding = kit::Edges::VH(0, 8);
  b.radius = 6;
  b.gap = 4;
  b.align = kit::Align::kCenter;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.role = "button";
  b.label = label;
  if (st.hovered) b.background = C(r.SidebarHover);
  ui.Box(b, [&] {
    ui.Icon("folder", 14, C(r.TextSecondary), Style{}.NoShrink());
    ui.Text(label, FixedText(13, C(r.TextPrimary)), Style{}.MinW(0));
    // Recent-project rows pass an empty detail and get no third text; workspace rows use it for
    // the git branch.
    if (!detail.empty()) ui.Text(detail, FixedText(12, C(r.TextTertiary)), Style{}.MinW(0));
  });
  return st.clicked;
}

}  // namespace

void RenderDashboard(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  // Without a ui nothing is drawn and no callback runs.
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  ui.Box(Style{}.Key("dashboard").Role("dashboard").Fill().ScrollY().Bg(C(r.Canvas)), [&] {
    ui.Box(Style{}.FullWidth().MaxW(720).Pad(24).Gap(16), [&] {
      ui.Box(Style{}.Row().FullWidth().Gap(8).AlignItems(kit::Align::kCenter), [&] {
        ui.Box(Style{}.Gap(2), [&] {
          ui.Box(Style{}.Row().Gap(4).AlignItems(kit::Align::kCenter), [&] {
            ui.Text(i18n::T("shell.dashboard.title"), FixedText(14, C(r.TextPrimary)));
            // An empty AppVersion falls back to kDefaultAppVersion, and the badge always prefixes
            // "v".
            const std::string version = s.AppVersion.empty() ? std::string(kDefaultAppVersion) : s.AppVersion;
            ui.Box(Style{}.Pad(2, 6).Radius(4).Bg(C(r.Sidebar)).Border(1, C(r.Separator)),
                   [&] { ui.Text("v" + version, FixedText(11, C(r.TextSecondary))); });
          });
          ui.Text(i18n::T("doccenter.recentProject"), FixedText(12, C(r.TextSecondary)));
        });
      });
      // The empty notice shows only when both lists are empty; the list box below is still laid
      // out, with no rows.
      if (s.RecentProjects.empty() && s.Workspaces.empty()) {
        ui.Text(i18n::T("shell.dashboard.empty"), FixedText(13, C(r.TextTertiary)));
      }
      ui.Box(Style{}.FullWidth().Gap(2), [&] {
        // Recent projects take precedence: when any exist, the workspaces are not listed. The
        // return leaves only this box's lambda, so the actions below still draw.
        if (!s.RecentProjects.empty()) {
          for (size_t i = 0; i < std::min(kDashEntries, s.RecentProjects.size()); ++i) {
            const RecentProject& p = s.RecentProjects[i];
            // p refers into s.RecentProjects, so the path is copied before any callback runs.
            const std::string path = p.Path;
            // The label falls back to the path when the name is empty. A click on a row with an
            // empty path does nothing; otherwise OnOpenWorkspacePath is preferred and OnOpenFile
            // is the fallback.
            if (!DashRow(ui, "dash-recent-" + std::to_string(i), p.Name.empty() ? p.Path : p.Name, "", r)) continue;
            if (path.empty()) continue;
            if (cb.OnOpenWorkspacePath)
              cb.OnOpenWorkspacePath(path);
            else if (cb.OnOpenFile)
              cb.OnOpenFile(path);
          }
          return;
        }
        // A click may change the list (a selected workspace moves), so act after drawing it.
        std::string chosen;
        for (size_t i = 0; i < std::min(kDashEntries, s.Workspaces.size()); ++i) {
          const model::Workspace& ws = s.Workspaces[i];
          // Rows are keyed by workspace ID rather than index; if several report a click, the last
          // one wins.
          if (DashRow(ui, "dash-" + ws.ID, ws.Title, ws.GitBranch, r)) chosen = ws.ID;
        }
        if (!chosen.empty()) SelectWorkspace(&s, chosen, cb);
      });
      // This action is offered only when a workspace exists, which keeps front() valid.
      if (!s.Workspaces.empty()) {
        DashAction(
            f, "dash-terminal", i18n::T("shell.dashboard.openTerminal"),
            [&] {
              s.Selection = model::kSidebarTabs;
              // This switches to the terminal tabs and, when no workspace is active, selects the
              // first one so the tabs have one to show.
              if (s.ActiveWorkspaceID.empty()) SelectWorkspace(&s, s.Workspaces.front().ID, cb);
            },
            r);
      }
      ui.Text(i18n::T("shell.dashboard.quick"), FixedText(12, C(r.TextSecondary)));
      ui.Box(Style{}.Row().Gap(4), [&] {
        // The quick actions hand the callbacks straight to DashAction.
        DashAction(f, "dash-new", i18n::T("titlebar.newWorkspace"), cb.OnCreateWorkspace, r);
        DashAction(f, "dash-open", i18n::T("sidebar.openFolderAction"), cb.OnOpenFolder, r);
        DashAction(f, "dash-ssh", i18n::T("titlebar.quickSSH"), cb.OnQuickSSH, r);
      });
      // The phone-pairing card is drawn only while MobileOnboardingVisible is set; its buttons
      // take keys prefixed "dash-mobile".
      if (s.MobileOnboardingVisible) {
        ui.Box(Style{}.FullWidth().Pad(12).Radius(10).Bg(C(r.Sidebar)).Gap(4), [&] {
          ui.Box(Style{}.Row().Gap(4).AlignItems(kit::Align::kCenter), [&] {
            ui.Icon("phone", 14, C(r.TextSecondary));
            ui.Text(i18n::T("shell.dashboard.mobile"), FixedText(13, C(r.TextPrimary)));
          });
          ui.Text(i18n::T("shell.mobile.body"), FixedText(12, C(r.TextSecondary)));
          RenderMobileActionButtons(ui, s, "dash-mobile", cb, r);
        });
      }
    });
  });
}

}  // namespace kolu::ui::shell
