// The activity rail: one button per shown activity, the settings button at the foot.
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/widgets.h"
#include "ui/shell/workbench.h"

namespace kolu::ui::shell {

std::string_view activityLabelKey(std::string_view item) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"files", "rail.files"},         {"documents", "rail.documents"},   {"sourceControl", "rail.sourceControl"},
      {"runDebug", "rail.runDebug"},   {"agentChat", "rail.agentChat"},   {"plugins", "rail.plugins"},
      {"remote", "rail.remote"},       {"supervisor", "rail.supervisor"}, {"workspaces", "rail.appHub"},
      {"appConnections", "rail.appHub"}, {"notebook", "rail.notebook"},   {"workConsole", "rail.workConsole"},
      {"backup", "rail.backup"},
  };
  for (const auto& [id, key] : kLabels) {
    if (id == item) return key;
  }
  return "rail.files";
}

std::string_view activityIcon(std::string_view item) {
  if (item == model::kActivityWorkspaces) return "appHub";
  return item;
}

void RenderActivityRail(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  kit::Style rail;
  rail.key = std::string(kKeyRail);
  rail.role = "region";
  rail.label = std::string(kKeyRail);
  rail.axis = kit::Axis::kRow;
  rail.width = kRailWidth;
  rail.shrink = 0;
  rail.height_pct = 100;
  rail.background = C(r.Sidebar);
  ui.Box(rail, [&] {
    ui.Box(kit::Style{}.Column().Grow().MinW(0).FullHeight().Pad(6, 0).Gap(4).AlignItems(kit::Align::kCenter), [&] {
      std::string_view sel = CurrentSelection(s);
      for (const auto& item : s.ActivityOrder.value_or(DefaultActivityOrder())) {
        if (s.ActivityHidden.contains(item)) continue;
        bool active = item == model::kActivityAgentChat
                          ? s.AgentChatVisible
                          : (ActivitySelection(item) == sel &&
                             (!model::UsesDetailSidebar(sel) || s.DetailVisible));
        std::string key = "rail-" + item;
        kit::Interaction st = ui.State(key);
        kit::Style b;
        b.key = key;
        b.width = 36;
        b.height = 36;
        b.shrink = 0;
        b.radius = 8;
        b.align = kit::Align::kCenter;
        b.justify = kit::Justify::kCenter;
        b.cursor = kit::Cursor::kPointer;
        b.interactive = true;
        b.role = "button";
        b.label = i18n::T(activityLabelKey(item));
        b.tooltip = b.label;
        if (active) b.background = C(r.AccentMuted);
        else if (st.hovered) b.background = C(r.SidebarHover);
        ui.Box(b, [&] { ui.Icon(activityIcon(item), 18, active ? C(r.Accent) : C(r.TextSecondary)); });
        if (st.clicked) SelectActivity(s, item);
      }
      ui.Spacer();
      iconButton(ui, "rail-settings", "settings", i18n::T("rail.settings"),
                 [&] {
                   s.SettingsOpen = true;
                   if (cb.OnOpenSettings) cb.OnOpenSettings("app");
                 },
                 36, 18, C(r.TextSecondary), C(r.SidebarHover));
    });
    hairlineV(ui, kit::kAuto, C(r.Separator));
  });
}

}  // namespace kolu::ui::shell
