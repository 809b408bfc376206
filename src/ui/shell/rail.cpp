// The activity rail: one slot per shown activity with its badge and menu, the pinned extension
// slots, the More slot for hidden activities, and the footer (customise, account, updates,
// settings).
#include "ui/shell/rail.h"

#include <algorithm>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/widgets.h"
#include "ui/shell/workbench.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// The 32-wide button sits at left 7.5 = (47 − 32) / 2 and top 4 inside the 47 × 40 slot.
constexpr float kSlotW = 47, kSlotH = 40, kButton = 32;

// True only for ids listed in model::kActivityBarItems; other ids get a raw-id label and the
// "file" icon.
bool Known(std::string_view id) {
  return std::find(model::kActivityBarItems.begin(), model::kActivityBarItems.end(), id) !=
         model::kActivityBarItems.end();
}

void Badge(kit::Ui& ui, const std::string& text, kit::Color fill, kit::Color ink) {
  // Z(1) draws the badge above the slot's icon; min_width 14 keeps a one-digit badge from getting
  // narrower than that.
  Style b = Style{}.Absolute(kit::kUnset, -2, -2).Pad(0, 3).Radius(7).Bg(fill).Z(1);
  b.min_width = 14;
  b.align = kit::Align::kCenter;
  b.role = "badge";
  b.label = text;
  ui.Box(b, [&] {
    kit::TextStyle t;
    t.size = 10;
    t.fixed_size = true;
    t.color = ink;
    t.align = kit::TextAlign::kCenter;
    ui.Text(text, t);
  });
}

// The 47 x 40 box with its 32 x 32 button; returns the button's interaction.
kit::Interaction Slot(kit::Ui& ui, const std::string& key, const std::string& label, bool active, bool lit,
                      const theme::Resolved& r, const std::function<void()>& content) {
  // The interaction is read before the button box is declared, so the hover that colours the
  // background comes from what ui.State reports at this point.
  kit::Interaction st = ui.State(key);
  ui.Box(Style{}.Size(kSlotW, kSlotH).NoShrink(), [&] {
    if (active) ui.Spacer(Style{}.Absolute(0, 9).Size(2, 22).Radius(1).Bg(C(r.Accent)));
    Style b;
    b.key = key;
    b.absolute = true;
    b.left = 7.5f;
    b.top = 4;
    b.width = kButton;
    b.height = kButton;
    b.radius = 6;
    b.align = kit::Align::kCenter;
    b.justify = kit::Justify::kCenter;
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    b.role = "button";
    b.label = label;
    b.tooltip = label;
    // Active wins over lit and hover, and only active slots get the 2 × 22 accent bar.
    if (active)
      b.background = C(r.SidebarSelected);
    else if (lit || st.hovered)
      b.background = C(r.SidebarHover);
    ui.Box(b, content);
  });
  return st;
}

void RenderRailSlot(kit::Ui& ui, State& s, const std::string& id, size_t index, const Callbacks& cb,
                    const theme::Resolved& r) {
  bool active = ActivityActive(&s, id);
  // A repeated id gets a key of its own so both slots keep their own hover.
  std::string key = "rail-" + id + (index > 0 ? "-" + std::to_string(index) : "");
  std::string b = ActivityBadge(s, id);
  kit::Interaction st = Slot(ui, key, ActivityLabel(id), active, false, r, [&] {
    ui.Icon(Known(id) ? ActivityIcon(id) : "file", 18, C(active ? r.TextPrimary : r.TextSecondary));
    if (!b.empty()) Badge(ui, b, C(r.AccentFill), C(theme::OnAccent(r.AccentFill)));
  });
  if (st.clicked) {
    ui.RequestRedraw();
    SelectActivity(s, id);
  }
  std::string menu_key = "rail-menu-" + key;
  if (st.right_clicked) {
    // Only one slot's menu can be open at a time, because s.RailMenuID holds a single slot key.
    s.RailMenuID = key;
    ui.RequestRedraw();
  }
  bool open = s.RailMenuID == key;
  if (!open) return;
  kit::PopoverOptions po;
  po.key = menu_key;
  po.anchor_key = key;
  po.placement = kit::Placement::kRightStart;
  po.style = Style{}.MinW(160).Pad(4).Gap(1).Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  std::function<void()> chosen;
  // Menu choices are only stored in chosen here and run after the popover returns, once RailMenuID
  // is cleared. id is captured by value in each action.
  ui.Popover(po, &open, [&] {
    kit::MenuItemOptions mi;
    mi.key = "rail-hide-" + id;
    mi.label = i18n::T("shell.rail.hide");
    if (ui.MenuItem(mi)) chosen = [&s, &cb, id] { HideActivity(s, id, cb); };
    mi.key = "rail-moveup-" + id;
    mi.label = i18n::T("shell.rail.moveUp");
    if (ui.MenuItem(mi))
      chosen = [&s, &cb, id] {
        MoveActivity(s, id, -1);
        EmitActivityOrder(s, cb);
      };
    mi.key = "rail-movedown-" + id;
    mi.label = i18n::T("shell.rail.moveDown");
    if (ui.MenuItem(mi))
      chosen = [&s, &cb, id] {
        MoveActivity(s, id, +1);
        EmitActivityOrder(s, cb);
      };
  });
  // Closing the popover, or picking any item, clears RailMenuID and asks for a redraw.
  if (!open || chosen) {
    s.RailMenuID.clear();
    ui.RequestRedraw();
  }
  if (chosen) chosen();
}

void RenderMoreSlot(kit::Ui& ui, State& s, const std::vector<std::string>& hidden, const Callbacks& cb,
                    const theme::Resolved& r) {
  std::string label = i18n::T("rail.more");
  kit::Interaction st =
      Slot(ui, "rail-more", label, false, s.MoreMenuOpen, r, [&] { ui.Icon("more", 18, C(r.TextSecondary)); });
  if (st.clicked) {
    s.MoreMenuOpen = !s.MoreMenuOpen;
    ui.RequestRedraw();
  }
  kit::PopoverOptions po;
  po.key = "rail-more-menu";
  po.anchor_key = "rail-more";
  po.placement = kit::Placement::kRightStart;
  po.style = Style{}.MinW(180).Pad(2).Gap(2).Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  std::string pick;
  ui.Popover(po, &s.MoreMenuOpen, [&] {
    ui.Box(Style{}.Pad(4, 8), [&] { ui.Text(label, ShellText(s, 11, C(r.TextTertiary))); });
    for (const auto& id : hidden)
      MenuAction(
          ui, "more-" + id, ActivityLabel(id), [&] { pick = id; }, r);
  });
  // A pick unhides the activity, closes the menu, reports the new order and then selects the
  // activity.
  if (pick.empty()) return;
  ui.RequestRedraw();
  s.MoreMenuOpen = false;
  s.ActivityHidden.erase(pick);
  EmitActivityOrder(s, cb);
  SelectActivity(s, pick);
}

void RenderRailFooter(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r) {
  ui.Box(Style{}.Pad(6, 0), [&] { ui.Spacer(Style{}.Size(18, 1).Bg(C(r.Separator))); });
  RenderRailCustomizeButton(ui, s, cb, r);
  {
    // A blank badge text falls back to the translated "rail.accounts".
    std::string text(base::TrimSpace(s.AccountBadgeText));
    if (text.empty()) text = i18n::T("rail.accounts");
    kit::Interaction st = ui.State("rail-accounts");
    Style b = Style{}.Key("rail-accounts").Size(kButton, kButton).NoShrink().Radius(6).Center();
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    b.role = "button";
    b.label = text;
    b.tooltip = text;
    if (st.hovered) b.background = C(r.SidebarHover);
    ui.Box(b, [&] {
      ui.Icon("account", 18, C(s.AccountSignedIn ? r.TextPrimary : r.TextSecondary));
      if (s.AccountSignedIn) ui.Spacer(Style{}.Absolute(kit::kUnset, 1, 1).Size(7, 7).Radius(3.5f).Bg(C(r.Success)));
    });
    if (st.clicked && cb.OnOpenAccounts) cb.OnOpenAccounts();
  }
  {
    kit::Interaction st = ui.State("rail-updates");
    Style b = Style{}.Key("rail-updates").Size(kButton, kButton).NoShrink().Radius(6).Center();
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    b.role = "button";
    b.label = i18n::T("rail.updates");
    b.tooltip = b.label;
    if (st.hovered) b.background = C(r.SidebarHover);
    bool lit = s.UpdatePopoverOpen || s.UpdateBadgeCount > 0;
    ui.Box(b, [&] {
      ui.Icon("update", 18, C(lit ? r.TextPrimary : r.TextSecondary));
      if (s.UpdateBadgeCount > 0) {
        Badge(ui, theme::BadgeText(s.UpdateBadgeCount), C(r.DangerFill), C(theme::OnAccent(r.DangerFill)));
      }
    });
    if (st.clicked) {
      bool was = s.UpdatePopoverOpen;
      s.UpdatePopoverOpen = !was;
      // OnCheckUpdates runs only when the popover goes from closed to open, not when it is closed.
      if (!was && cb.OnCheckUpdates) cb.OnCheckUpdates();
    }
    kit::PopoverOptions po;
    po.key = "rail-update-popover";
    po.anchor_key = "rail-updates";
    po.placement = kit::Placement::kRightStart;
    po.style = Style{}.Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
    ui.Popover(po, &s.UpdatePopoverOpen, [&] {
      // With RenderUpdatePopover set, the popover body is drawn by that callback in a Frame that
      // carries only ui; otherwise a placeholder title and message are shown.
      if (cb.RenderUpdatePopover) {
        Frame f;
        f.ui = &ui;
        cb.RenderUpdatePopover(f, r);
        return;
      }
      ui.Box(Style{}.W(240).Pad(8).Gap(4), [&] {
        kit::TextStyle t;
        t.size = 14;
        t.fixed_size = true;
        t.color = C(r.TextPrimary);
        ui.Text(i18n::T("shell.update.placeholder"), t);
        t.size = 12;
        t.color = C(r.TextSecondary);
        ui.Text(i18n::T("shell.update.empty"), t);
      });
    });
  }
  IconButton(
      ui, "rail-settings", "settings", i18n::T("rail.settings"),
      [&] {
        s.SettingsOpen = true;
        if (cb.OnOpenSettings) cb.OnOpenSettings("app");
      },
      kButton, 18, C(r.TextSecondary), C(r.SidebarHover));
}

}  // namespace

std::string_view ActivityLabelKey(std::string_view item) {
  // Looked up by linear scan; "workspaces" and "appConnections" share "rail.appHub", and any
  // unlisted id falls back to "rail.files".
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"files", "rail.files"},           {"documents", "rail.documents"},   {"sourceControl", "rail.sourceControl"},
      {"runDebug", "rail.runDebug"},     {"agentChat", "rail.agentChat"},   {"plugins", "rail.plugins"},
      {"remote", "rail.remote"},         {"supervisor", "rail.supervisor"}, {"workspaces", "rail.appHub"},
      {"appConnections", "rail.appHub"}, {"notebook", "rail.notebook"},     {"workConsole", "rail.workConsole"},
      {"backup", "rail.backup"},
  };
  for (const auto& [id, key] : kLabels) {
    if (id == item) return key;
  }
  return "rail.files";
}

std::string_view ActivityIcon(std::string_view item) {
  // Only workspaces maps to a different icon name; every other id is its own icon name.
  if (item == model::kActivityWorkspaces) return "appHub";
  return item;
}

std::string ActivityLabel(std::string_view id) {
  // Unknown ids are shown as themselves instead of going through the table's "rail.files"
  // fallback.
  if (!Known(id)) return std::string(id);
  return i18n::T(ActivityLabelKey(id));
}

// A null State is never active. Agent chat follows AgentChatVisible and documents follows the
// selection alone; other known ids also need DetailVisible.
bool ActivityActive(const State* s, std::string_view id) {
  if (s == nullptr) return false;
  if (id == model::kActivityAgentChat) return s->AgentChatVisible;
  if (id == model::kActivityDocuments) return CurrentSelection(*s) == model::kSidebarDocuments;
  if (!Known(id)) return false;
  return CurrentSelection(*s) == ActivitySelection(id) && s->DetailVisible;
}

// Workspaces sums unread counts over all workspaces, and source control shows the active
// workspace's dirty count, with none when no workspace is active. Agent chat uses the status count
// and falls back to summing agent and chat sessions only when that count is 0; a total of 0 or
// less gives an empty string.
std::string ActivityBadge(const State& s, std::string_view id) {
  int64_t n = 0;
  if (id == model::kActivityWorkspaces) {
    for (const auto& ws : s.Workspaces) n += ws.UnreadCount;
  } else if (id == model::kActivitySourceControl) {
    for (const auto& ws : s.Workspaces) {
      if (!s.ActiveWorkspaceID.empty() && ws.ID == s.ActiveWorkspaceID) {
        n = ws.GitDirtyCount;
        break;
      }
    }
  } else if (id == model::kActivityAgentChat) {
    n = s.Status.ActiveAgentCount;
    if (n == 0) {
      for (const auto& ws : s.Workspaces) {
        model::SessionCountsResult c = model::SessionCounts(ws);
        n += c.Agent + c.Chat;
      }
    }
  }
  return n > 0 ? theme::BadgeText(n) : std::string();
}

// Swaps the first occurrence of id with its neighbour delta steps away. An unknown id or a target
// outside the list, e.g. moving the first item up, leaves the order unchanged.
void MoveActivity(State& s, std::string_view id, int delta) {
  Ensure(s);
  auto& order = *s.ActivityOrder;
  auto it = std::find(order.begin(), order.end(), id);
  if (it == order.end()) return;
  long pos = it - order.begin();
  long target = pos + delta;
  if (target < 0 || target >= static_cast<long>(order.size())) return;
  std::swap(order[pos], order[target]);
}

// The hidden list follows ActivityOrder and contains only ids present in it. Nothing is reported
// without the callback, though any change the caller already made to the State stays.
void EmitActivityOrder(State& s, const Callbacks& cb) {
  if (!cb.OnActivityOrderChanged) return;
  std::vector<std::string> order = s.ActivityOrder.value_or(std::vector<std::string>{});
  std::vector<std::string> hidden;
  for (const auto& id : order) {
    if (s.ActivityHidden.contains(id)) hidden.push_back(id);
  }
  cb.OnActivityOrderChanged(order, hidden);
}

void HideActivity(State& s, std::string_view id, const Callbacks& cb) {
  Ensure(s);
  s.ActivityHidden.insert(std::string(id));
  EmitActivityOrder(s, cb);
}

void ToggleActivityVisible(State& s, std::string_view id, const Callbacks& cb) {
  Ensure(s);
  // Hides a shown id and shows a hidden one, then reports the order either way.
  if (auto it = s.ActivityHidden.find(id); it != s.ActivityHidden.end()) {
    s.ActivityHidden.erase(it);
  } else {
    s.ActivityHidden.insert(std::string(id));
  }
  EmitActivityOrder(s, cb);
}

void RenderActivityRail(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  Ensure(s);
  // A copy: a menu choice made while the slots are drawn reports the new
  // order, and the owner may replace the state's list then.
  const std::vector<std::string> order = *s.ActivityOrder;
  // Computed once from the copy before drawing, so the More slot lists what was hidden when the
  // frame began even if a menu choice changes ActivityHidden mid-frame.
  std::vector<std::string> hidden;
  for (const auto& id : order) {
    if (s.ActivityHidden.contains(id)) hidden.push_back(id);
  }
  Style rail;
  rail.key = std::string(kKeyRail);
  rail.role = "region";
  rail.label = std::string(kKeyRail);
  rail.axis = kit::Axis::kRow;
  rail.width = kRailWidth;
  rail.shrink = 0;
  rail.height_pct = 100;
  rail.background = C(r.Sidebar);
  ui.Box(rail, [&] {
    ui.Box(Style{}.Column().Grow().MinW(0).FullHeight(), [&] {
      // The 4-high strip, drawn at Z(1) in the sidebar colour, sits above the scrolling slots.
      ui.Spacer(Style{}.FullWidth().H(4).NoShrink().Z(1).Bg(C(r.Sidebar)));
      ui.Box(Style{}.Key("rail-scroll").Grow().MinH(0).FullWidth().ScrollY(), [&] {
        ui.Box(Style{}.FullWidth().Gap(2).AlignItems(kit::Align::kCenter), [&] {
          // Counts occurrences per id so repeated ids get distinct keys in RenderRailSlot.
          std::map<std::string, size_t> seen;
          const std::string* prev = nullptr;
          for (const auto& id : order) {
            if (s.ActivityHidden.contains(id)) continue;
            // A separator goes in only where the shown list passes from a primary item to a
            // secondary utility; hidden ids are skipped before prev is updated.
            if (model::IsSecondaryUtility(id) && prev != nullptr && !model::IsSecondaryUtility(*prev)) {
              ui.Box(Style{}.Pad(4, 0), [&] { ui.Spacer(Style{}.Size(18, 1).Bg(C(r.Separator))); });
            }
            RenderRailSlot(ui, s, id, seen[id]++, cb, r);
            prev = &id;
          }
          for (const auto& item : PinnedExtensionRailItems(s)) RenderExtensionRailSlot(ui, s, item, cb, r);
          if (!hidden.empty()) RenderMoreSlot(ui, s, hidden, cb, r);
        });
      });
      // The footer sits outside the scroll box and does not shrink, so it stays at the bottom
      // while the slots scroll.
      ui.Box(Style{}
                 .FullWidth()
                 .NoShrink()
                 .Gap(2)
                 .AlignItems(kit::Align::kCenter)
                 .Pad(kit::Edges{0, 0, 4, 0})
                 .Z(1)
                 .Bg(C(r.Sidebar)),
             [&] { RenderRailFooter(ui, s, cb, r); });
    });
    HairlineV(ui, kit::kAuto, C(r.Separator));
  });
}

}  // namespace kolu::ui::shell
