/*
 * Draws the chat pane's header each frame and handles its clicks in the same pass. RenderHeader
 * lays out a scrolling strip of conversation tabs (RenderTab), open plug-in tabs
 * (RenderPluginStripTab) and the plug-in dropdown. It then adds the new-tab, switcher, panel and
 * close-column buttons, and below the separator the switcher list and the rename row. Every
 * function reads and writes shared PaneState flags such as ShowFleetDrawer, headerMore,
 * tabMenuOpen and RenameID, and reports actions through optional Callbacks hooks. Where a hook is
 * absent, several helpers change PaneState themselves. Each popover is driven by a PaneState bool
 * that both its opener and the popover itself can clear.
 */
#include "ui/agentchat/header.h"

#include <fmt/format.h>
#include <ctime>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/text_style.h"

namespace kolu::ui::agentchat {
namespace {

using i18n::T;

// The danger flag marks a destructive entry; only the delete item in TabMenu passes true.
kit::MenuItemOptions Item(std::string key, std::string label, bool danger = false) {
  kit::MenuItemOptions o;
  o.key = std::move(key);
  o.label = std::move(label);
  o.danger = danger;
  return o;
}

// Linear search by ID; returns nullptr when no tab has the ID, so every caller must check before
// touching the tab.
ConversationTab* FindTab(PaneState& s, const std::string& id) {
  for (auto& tab : s.Tabs) {
    if (tab.ID == id) return &tab;
  }
  return nullptr;
}

// The header's 22 px toggle: SidebarSelected rests under it while its panel shows.
bool Toggle(kit::Ui& ui, std::string_view key, std::string_view label, std::string_view icon, bool on,
            const theme::Resolved& r) {
  // When off, an empty kit::Color is passed as the resting fill, so only the on state gets the
  // SidebarSelected background.
  return IconButton(ui, key, label, icon, 22, r.TextSecondary, on ? C(r.SidebarSelected) : kit::Color{}, r);
}

// Only records which tab to delete and raises the confirm flag; no tab is removed here.
void AskDelete(PaneState& s, const std::string& id) {
  s.confirmDeleteID = id;
  s.confirmDelete = true;
}

// Clearing ActivePluginTab comes first because RenderTab counts a conversation tab as active only
// while no plug-in tab is active. With a hook, the hook decides ActiveTabID; without one, the ID
// is set locally.
void SelectTab(PaneState& s, const Callbacks& cb, const std::string& id) {
  s.ActivePluginTab.clear();
  if (cb.OnSelectTab)
    cb.OnSelectTab(id);
  else
    s.ActiveTabID = id;
}

// Targets are refreshed only when the drawer opens, not when it closes.
void FlipFleet(PaneState& s, const Callbacks& cb) {
  s.ShowFleetDrawer = !s.ShowFleetDrawer;
  if (s.ShowFleetDrawer && cb.OnRefreshACPTargets) cb.OnRefreshACPTargets();
}

// As with the fleet drawer, checkpoints are listed only on opening.
void FlipCheckpoints(PaneState& s, const Callbacks& cb) {
  s.ShowCheckpointsDrawer = !s.ShowCheckpointsDrawer;
  if (s.ShowCheckpointsDrawer && cb.OnListACPCheckpoints) cb.OnListACPCheckpoints();
}

}  // namespace

// When the hook is set, it owns the wide state and WideExpanded is left untouched here.
void ToggleWide(PaneState* s, const Callbacks& cb) {
  if (s == nullptr) return;
  if (cb.OnToggleWide)
    cb.OnToggleWide();
  else
    s->WideExpanded = !s->WideExpanded;
}

// Matching ignores ASCII case, and "complete" and "completed" share one label. An unknown status
// keeps its original casing; for example, "Paused" comes back as "Paused".
std::string TabStatusLabel(std::string_view status) {
  const std::string lower = base::ToLowerASCII(status);
  if (lower == "idle") return T("tab.status.idle");
  if (lower == "running") return T("tab.status.running");
  if (lower == "queued") return T("tab.status.queued");
  if (lower == "complete" || lower == "completed") return T("tab.status.complete");
  if (lower == "failed") return T("tab.status.failed");
  if (lower == "interrupted") return T("tab.status.interrupted");
  return std::string(status);
}

// tm_mon counts from 0, hence the +1; a local time of 5 March 09:07 gives "03-05 09:07". A zero
// time, or a failed localtime_r, gives the dash.
std::string SwitcherTime(Time t) {
  if (base::IsZero(t)) return "—";
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return "—";
  return fmt::format("{:02}-{:02} {:02}:{:02}", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

std::string ChangesLabel(const PaneState& s) {
  std::string label = T("chat.changes");
  // The badge is added only when changes are pending; for example, 3 pending changes append a
  // space and BadgeText(3).
  if (!s.PendingChanges.empty()) label += " " + theme::BadgeText(static_cast<long long>(s.PendingChanges.size()));
  return label;
}

std::string FleetLabel(const PaneState& s) {
  // Statuses are compared in lower case, so "Running" and "RUNNING" both count; no badge is shown
  // when the count is 0.
  const auto running = std::count_if(s.FleetWorkers.begin(), s.FleetWorkers.end(),
                                     [](const auto& w) { return base::ToLowerASCII(w.Status) == "running"; });
  std::string label = T("chat.fleet");
  if (running > 0) label += " " + theme::BadgeText(running);
  return label;
}

// State changes first: the tab opens, and the switcher and plug-in menu close. The hook runs last
// and receives its own copy of the kind.
void OpenPluginFromSwitcher(PaneState* s, const Callbacks& cb, std::string_view kind) {
  if (s == nullptr) return;
  s->OpenPluginTab(kind);
  s->ShowSwitcher = false;
  // The header's plug-in menu would stay open over the tab it just opened.
  s->pluginMenuOpen = false;
  if (cb.OnOpenPluginTab) cb.OnOpenPluginTab(std::string(kind));
}

// The tab is looked up once. If the ID is gone, Rename still sets RenameID but leaves the draft as
// it was, and Pin calls the hook without flipping any local flag. Each item is tested separately,
// so a click runs only that item's action.
void TabMenu(kit::Ui* ui, PaneState* s, const Callbacks& cb, const std::string& id) {
  if (ui == nullptr || s == nullptr) return;
  ConversationTab* tab = FindTab(*s, id);
  if (ui->MenuItem(Item("tab-menu-rename", T("chat.rename")))) {
    s->RenameID = id;
    if (tab != nullptr) s->RenameDraft = tab->Title;
  }
  if (ui->MenuItem(Item("tab-menu-fork", T("chat.fork"))) && cb.OnForkTab) cb.OnForkTab(id);
  // Read before the items run, so the caption shows the state before any click in this frame.
  const bool pinned = tab != nullptr && tab->Pinned;
  if (ui->MenuItem(Item("tab-menu-pin", T(pinned ? "chat.unpin" : "chat.pin")))) {
    if (tab != nullptr) tab->Pinned = !tab->Pinned;
    if (cb.OnPinTab) cb.OnPinTab(id);
  }
  if (ui->MenuItem(Item("tab-menu-export", T("chat.exportMarkdown"))) && cb.OnExportMarkdown) {
    cb.OnExportMarkdown(id);
  }
  // A thin border-coloured rule sets the danger-styled delete entry apart from the others.
  ui->Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(ui->Colors().border));
  if (ui->MenuItem(Item("tab-menu-delete", T("chat.delete"), true))) AskDelete(*s, id);
}

void RenderTab(kit::Ui* ui, PaneState* s, const Callbacks& cb, size_t index, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr || index >= s->Tabs.size()) return;
  const ConversationTab tab = s->Tabs[index];  // the menu may change the list
  // A conversation tab is active only when its ID matches ActiveTabID and no plug-in tab is
  // active.
  const bool active = s->ActivePluginTab.empty() && tab.ID == s->ActiveTabID;
  const std::string row_key = "tab-" + tab.ID;
  const std::string title_key = "tab-title-" + tab.ID;
  const bool hovered = ui->ContainsMouse(row_key);
  kit::Style row = kit::Style{}.Key(row_key).Row().Gap(4).AlignItems(kit::Align::kCenter).H(24).Radius(6);
  row.padding = kit::Edges::VH(0, 6);
  row.shrink = 0;
  row.interactive = true;
  row.role = "tab";
  row.label = tab.Title;
  if (active) row.background = C(r.SidebarSelected);
  // The title box, the close button and the right-click check all run inside the row's box, so
  // their interactions belong to this tab's keys.
  ui->Box(row, [&] {
    if (tab.Pinned) ui->Icon("pin", 10, C(r.TextTertiary), kit::Style{}.NoShrink());
    const kit::Interaction st = ui->State(title_key);
    kit::Style title = kit::Style{}.Key(title_key).Row().AlignItems(kit::Align::kCenter).Pad(2).MaxW(132).Radius(6);
    title.cursor = kit::Cursor::kPointer;
    title.role = "button";
    title.label = "tab:" + tab.ID;
    HoverPill(title, st, {}, r);
    ui->Box(title,
            [&] { ui->Text(tab.Title, Font(12, C(active ? r.TextPrimary : r.TextSecondary)), kit::Style{}.MinW(0)); });
    if (st.clicked) SelectTab(*s, cb, tab.ID);
    // A right-click on either the title or the row opens the menu. tabMenuID records which tab
    // owns it, so only that tab's popover is drawn.
    if (st.right_clicked || ui->State(row_key).right_clicked) {
      s->tabMenuID = tab.ID;
      s->tabMenuOpen = true;
    }
    // The close button shows when the row is hovered, the tab is active, or more than one tab
    // exists. Only a lone tab that is neither active nor hovered hides it.
    if (hovered || active || s->Tabs.size() > 1) {
      if (IconButton(*ui, "tab-close-" + tab.ID, T("chat.closeTab") + " " + tab.ID, "close", 15, r.TextTertiary, {},
                     r)) {
        AskDelete(*s, tab.ID);
      }
    }
  });
  // The popover is drawn after the row so it can anchor to row_key. It closes by clearing
  // tabMenuOpen through the pointer, and the ID is copied so the lambda does not depend on the tab
  // list.
  if (s->tabMenuOpen && s->tabMenuID == tab.ID) {
    kit::PopoverOptions po;
    po.key = "tab-menu";
    po.anchor_key = row_key;
    po.style = kit::Style{}.Column().MinW(168).Pad(4).Gap(2);
    const std::string id = tab.ID;
    ui->Popover(po, &s->tabMenuOpen, [&] { TabMenu(ui, s, cb, id); });
  }
}

void RenderPluginStripTab(kit::Ui* ui, PaneState* s, const Callbacks& cb, std::string_view kind_view,
                          const theme::Resolved& r) {
  // Invalid kinds draw nothing at all.
  if (ui == nullptr || s == nullptr || !ValidPluginKind(kind_view)) return;
  const std::string kind(kind_view);
  const bool active = s->ActivePluginTab == kind;
  const kit::Color text = C(active ? r.TextPrimary : r.TextSecondary);
  kit::Style row = kit::Style{}.Key("plugin-tab-" + kind).Row().H(26).Gap(2).Radius(6).AlignItems(kit::Align::kCenter);
  row.padding = kit::Edges::VH(0, 4);
  row.shrink = 0;
  row.role = "tab";
  row.label = DisplayTitle(kind);
  if (active) row.background = C(r.SidebarSelected);
  ui->Box(row, [&] {
    ui->Icon(Icon(kind), 12, text, kit::Style{}.NoShrink());
    const std::string button_key = "plugin-tab-title-" + kind;
    const kit::Interaction st = ui->State(button_key);
    kit::Style b = kit::Style{}.Key(button_key).Row().MaxW(100).Radius(6).Pad(2).AlignItems(kit::Align::kCenter);
    b.cursor = kit::Cursor::kPointer;
    b.role = "button";
    b.label = "plugin-tab:" + kind;
    HoverPill(b, st, {}, r);
    ui->Box(b, [&] { ui->Text(DisplayTitle(kind), Font(12, text), kit::Style{}.MinW(0)); });
    // A click selects the tab locally, then notifies through the same hook that opening uses.
    if (st.clicked) {
      s->SelectPluginTab(kind);
      if (cb.OnOpenPluginTab) cb.OnOpenPluginTab(kind);
    }
    const PluginTabEntry entry = s->PluginEntry(kind);
    // A small status dot uses Danger for a failed launch and Accent while activating; other launch
    // states get no dot.
    if (entry.LaunchState == kLaunchFailed || entry.LaunchState == kLaunchActivating) {
      const theme::Color dot = entry.LaunchState == kLaunchFailed ? r.Danger : r.Accent;
      ui->Spacer(kit::Style{}.Size(5, 5).Radius(3).NoShrink().Bg(C(dot)));
    }
    // The pane's state closes first, then the hook is told.
    if (IconButton(*ui, "plugin-tab-close-" + kind, T("chat.pluginTab.close") + " " + kind, "close", 16, r.TextTertiary,
                   {}, r)) {
      s->ClosePluginTab(kind);
      if (cb.OnClosePluginTab) cb.OnClosePluginTab(kind);
    }
  });
}

void RenderPluginLauncher(kit::Ui* ui, PaneState* s, const Callbacks& cb, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr) return;
  // The launcher is also drawn inside the plug-in dropdown and the switcher. Both buttons go
  // through OpenPluginFromSwitcher, which closes those menus.
  ui->Box(kit::Style{}.Column().Gap(4), [&] {
    ui->Text(T("chat.pluginTab.launcher"), Font(10, C(r.TextTertiary)), kit::Style{}.MinW(0));
    ui->Box(kit::Style{}.Row().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      if (TextButton(*ui, "plugin-open-brisel", T("chat.pluginTab.openBrisel"), false, r)) {
        OpenPluginFromSwitcher(s, cb, kPluginBrisel);
      }
      if (TextButton(*ui, "plugin-open-codex", T("chat.pluginTab.openCodex"), false, r)) {
        OpenPluginFromSwitcher(s, cb, kPluginCodex);
      }
    });
  });
}

void RenderPluginDropdown(kit::Ui* ui, PaneState* s, const Callbacks& cb, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr) return;
  constexpr std::string_view kKey = "header-plugin-dropdown";
  const kit::Interaction st = ui->State(kKey);
  kit::Style b = kit::Style{}.Key(std::string(kKey)).Row().H(22).Radius(6).Gap(2).AlignItems(kit::Align::kCenter);
  b.padding = kit::Edges::VH(0, 5);
  b.shrink = 0;
  b.cursor = kit::Cursor::kPointer;
  b.role = "button";
  b.label = T("chat.plugins");
  b.tooltip = b.label;
  // Highlighted while its menu is open or while the fleet drawer shows, because the fleet toggle
  // lives in this menu.
  HoverPill(b, st, (s->pluginMenuOpen || s->ShowFleetDrawer) ? C(r.SidebarSelected) : kit::Color{}, r);
  ui->Box(b, [&] {
    ui->Icon("plugins", 13, C(r.TextSecondary));
    ui->Icon("chevronDown", 9, C(r.TextTertiary));
  });
  // A click toggles the menu; the popover can also clear pluginMenuOpen through its pointer.
  if (st.clicked) s->pluginMenuOpen = !s->pluginMenuOpen;
  if (!s->pluginMenuOpen) return;
  kit::PopoverOptions po;
  po.key = "header-plugin-popover";
  po.anchor_key = std::string(kKey);
  po.style = kit::Style{}.Column().MinW(200).Pad(6).Gap(4);
  ui->Popover(po, &s->pluginMenuOpen, [&] {
    RenderPluginLauncher(ui, s, cb, r);
    ui->Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(C(r.Separator)));
    ui->Box(kit::Style{}.Key("plugin-pop-fleet"), [&] {
      // The menu is closed before flipping the drawer so it does not stay open over it.
      if (TextButton(*ui, "plugin-pop-fleet-button", FleetLabel(*s), s->ShowFleetDrawer, r)) {
        s->pluginMenuOpen = false;
        FlipFleet(*s, cb);
      }
    });
  });
}

void RenderHeaderOverflow(kit::Ui* ui, PaneState* s, const Callbacks& cb, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr) return;
  constexpr std::string_view kKey = "header-more";
  const kit::Interaction st = ui->State(kKey);
  kit::Style b = kit::Style{}.Key(std::string(kKey)).Size(22, 22).Radius(6).Center();
  b.shrink = 0;
  b.cursor = kit::Cursor::kPointer;
  b.role = "button";
  b.label = T("chat.more");
  b.tooltip = b.label;
  HoverPill(b, st, s->headerMore ? C(r.SidebarSelected) : kit::Color{}, r);
  ui->Box(b, [&] { ui->Icon("more", 13, C(r.TextSecondary)); });
  // A click only opens the menu. Closing is left to the popover, through its pointer, and to the
  // entries below.
  if (st.clicked) s->headerMore = true;
  if (!s->headerMore) return;
  kit::PopoverOptions po;
  po.key = "header-more-popover";
  po.anchor_key = std::string(kKey);
  po.placement = kit::Placement::kBelowEnd;
  po.style = kit::Style{}.Column().MinW(168).Pad(4).Gap(2);
  ui->Popover(po, &s->headerMore, [&] {
    struct Entry {
      const char* key;
      const char* text;
      bool* flag;
    };
    // Each entry points at the PaneState flag it shows and flips, and that same flag drives the
    // button's pressed look.
    const Entry entries[] = {
        {"header-more-fleet", "chat.fleet", &s->ShowFleetDrawer},
        {"header-more-statechart", "chat.statechart", &s->ShowStatechart},
        {"header-more-combo", "chat.combo", &s->ShowComboDrawer},
        {"header-more-checkpoints", "chat.acp2.checkpoints", &s->ShowCheckpointsDrawer},
        {"header-more-external", "chat.external", &s->ShowExternalSessions},
        {"header-more-log", "chat.log", &s->ShowLogDrawer},
        {"header-more-wide", "chat.wide", &s->WideExpanded},
    };
    for (const auto& e : entries) {
      if (!TextButton(*ui, e.key, T(e.text), *e.flag, r)) continue;
      s->headerMore = false;
      // Three flags have side effects, so they go through their helpers: fleet and checkpoints
      // fetch data on opening, and wide defers to its hook. All other flags are simply flipped.
      if (e.flag == &s->ShowFleetDrawer)
        FlipFleet(*s, cb);
      else if (e.flag == &s->ShowCheckpointsDrawer)
        FlipCheckpoints(*s, cb);
      else if (e.flag == &s->WideExpanded)
        ToggleWide(s, cb);
      else
        *e.flag = !*e.flag;
    }
  });
}

void RenderRename(kit::Ui* ui, PaneState* s, const Callbacks& cb, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr) return;
  kit::Style row = kit::Style{}.Key("rename-row").Row().FullWidth().Gap(6).AlignItems(kit::Align::kCenter);
  row.padding = kit::Edges::VH(4, 8);
  row.role = "group";
  row.label = "rename";
  ui->Box(row, [&] {
    kit::InputOptions in;
    in.key = "rename-input";
    in.style = kit::Style{}.Grow().MinW(0);
    in.text = Font(12, C(r.TextPrimary));
    in.label = T("chat.rename");
    const kit::InputResult res = ui->TextInput(in, &s->RenameDraft);
    const bool save = TextButton(*ui, "rename-save", T("chat.save"), true, r);
    // Enter and Save commit alike, and an empty title is accepted. The ID and title are copied
    // before the hook runs, and the hook is called even when the tab no longer exists. Clearing
    // RenameID hides the row, because RenderHeader draws it only while RenameID is set.
    if (res.submitted || save) {
      const std::string id = s->RenameID;
      const std::string title = s->RenameDraft;
      if (ConversationTab* tab = FindTab(*s, id)) tab->Title = title;
      if (cb.OnRenameTab) cb.OnRenameTab(id, title);
      s->RenameID.clear();
    }
  });
}

void RenderSwitcher(kit::Ui* ui, PaneState* s, const Callbacks& cb, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr) return;
  kit::Style col = kit::Style{}.Key("switcher").Column().FullWidth().Gap(2).Bg(C(r.PanelElevated));
  col.padding = kit::Edges::VH(4, 8);
  col.role = "list";
  col.label = T("chat.switcher");
  ui->Box(col, [&] {
    RenderPluginLauncher(ui, s, cb, r);
    const std::vector<ConversationTab> tabs = s->Tabs;  // a click may change the list
    for (const auto& tab : tabs) {
      const std::string key = "switch-" + tab.ID;
      const kit::Interaction st = ui->State(key);
      kit::Style b = kit::Style{}.Key(key).Column().FullWidth().Gap(1).Radius(6);
      b.padding = kit::Edges::VH(4, 6);
      b.cursor = kit::Cursor::kPointer;
      b.role = "button";
      b.label = "switch:" + tab.ID;
      HoverPill(b, st, {}, r);
      ui->Box(b, [&] {
        ui->Box(kit::Style{}.Row().Gap(6).AlignItems(kit::Align::kCenter).FullWidth(), [&] {
          // The status label appears only when the tab has a status.
          if (!tab.Status.empty()) ui->Text(TabStatusLabel(tab.Status), Font(10, C(r.TextTertiary)));
          ui->Text(tab.Title, Font(12, C(r.TextPrimary)), kit::Style{}.MinW(0));
          ui->Spacer();
        });
        if (!tab.Summary.empty()) ui->Text(tab.Summary, Font(10, C(r.TextSecondary)), kit::Style{}.MinW(0));
        // A tab with no publish or input time shows the dash from SwitcherTime.
        const std::string times = T("chat.published") + ": " + SwitcherTime(tab.PublishedAt) + "   " +
                                  T("chat.inputTime") + ": " + SwitcherTime(tab.InputAt);
        ui->Text(times, Font(10, C(r.TextTertiary)), kit::Style{}.MinW(0));
      });
      // The switcher closes before selection, so it is gone whether or not the hook takes over.
      if (st.clicked) {
        s->ShowSwitcher = false;
        SelectTab(*s, cb, tab.ID);
      }
    }
  });
  ui->Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(C(r.Separator)));
}

void RenderHeader(kit::Ui* ui, PaneState* s, const Callbacks& cb, float pane_width, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr) return;
  // For example, a 500 px pane is compact and a 600 px pane is not.
  const bool compact = pane_width < kCompactHeaderWidth;
  // The overflow button is not drawn in wide layout. Clearing the flag stops its menu from
  // reappearing, already open, when the pane narrows again.
  if (!compact) s->headerMore = false;
  kit::Style row = kit::Style{}.Key("chat-header").Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter);
  row.padding = kit::Edges::VH(4, 8);
  // 28 px for the tab strip plus 4 px of padding above and below.
  row.height = 28 + 8;
  row.shrink = 0;
  row.background = C(r.Sidebar);
  row.role = "toolbar";
  row.label = "chat-header";
  ui->Box(row, [&] {
    kit::Style strip = kit::Style{}.Key("chat-tab-strip").ScrollX().Grow().MinW(0).H(28).Role("tablist");
    ui->Box(strip, [&] {
      ui->Box(kit::Style{}.Row().Gap(2).AlignItems(kit::Align::kCenter).H(28), [&] {
        // RenderTab rechecks the index against the current size, so if the list shrinks during the
        // loop the remaining calls draw nothing.
        for (size_t i = 0; i < s->Tabs.size(); ++i) RenderTab(ui, s, cb, i, r);
        std::set<std::string> drawn;
        // The set draws each kind once, even if it is listed twice. The list is copied because a
        // strip tab's close button edits OpenPluginTabs.
        const std::vector<PluginTabKind> open = s->OpenPluginTabs;
        for (const auto& kind : open) {
          if (ValidPluginKind(kind) && drawn.insert(kind).second) RenderPluginStripTab(ui, s, cb, kind, r);
        }
        RenderPluginDropdown(ui, s, cb, r);
      });
    });
    // Outside the scrolling strip, so a new chat is one click away however many tabs are open.
    if (IconButton(*ui, "header-new-tab", T("chat.newTab"), "plus", 22, r.TextSecondary, {}, r) && cb.OnNewTab) {
      // The new chat takes the pane's current Mode, and focus moves to the composer so typing can
      // start at once.
      cb.OnNewTab(s->Mode);
      s->composerFocus.Focus();
    }
    if (Toggle(*ui, "header-switcher", T("chat.switcher"), "clock", s->ShowSwitcher, r)) {
      s->ShowSwitcher = !s->ShowSwitcher;
    }
    const std::string changes = ChangesLabel(*s);
    // In compact layout only the changes toggle stays in the row; statechart, fleet, combo,
    // checkpoints, log and wide move to the overflow menu.
    if (compact) {
      if (Toggle(*ui, "header-changes", changes, "gitBranch", s->ShowChanges, r)) s->ShowChanges = !s->ShowChanges;
      RenderHeaderOverflow(ui, s, cb, r);
    } else {
      if (Toggle(*ui, "header-statechart", T("chat.statechart"), "command", s->ShowStatechart, r)) {
        s->ShowStatechart = !s->ShowStatechart;
      }
      if (Toggle(*ui, "header-changes", changes, "gitBranch", s->ShowChanges, r)) s->ShowChanges = !s->ShowChanges;
      if (TextButton(*ui, "header-fleet", FleetLabel(*s), s->ShowFleetDrawer, r)) FlipFleet(*s, cb);
      if (TextButton(*ui, "header-combo", T("chat.combo"), s->ShowComboDrawer, r)) {
        s->ShowComboDrawer = !s->ShowComboDrawer;
      }
      if (TextButton(*ui, "header-checkpoints", T("chat.acp2.checkpoints"), s->ShowCheckpointsDrawer, r)) {
        FlipCheckpoints(*s, cb);
      }
      if (Toggle(*ui, "header-log", T("chat.log"), "terminal", s->ShowLogDrawer, r)) {
        s->ShowLogDrawer = !s->ShowLogDrawer;
      }
      if (TextButton(*ui, "header-wide", T("chat.wide"), s->WideExpanded, r)) ToggleWide(s, cb);
    }
    if (IconButton(*ui, "header-close-column", T("chat.closeColumn"), "sidebarRight", 22, r.TextSecondary, {}, r) &&
        cb.OnCloseColumn) {
      cb.OnCloseColumn();
    }
  });
  ui->Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(C(r.Separator)));
  // The switcher and rename row come after the header, so toggles clicked in the header this frame
  // already take effect below it.
  if (s->ShowSwitcher) RenderSwitcher(ui, s, cb, r);
  if (!s->RenameID.empty()) RenderRename(ui, s, cb, r);
}

}  // namespace kolu::ui::agentchat
