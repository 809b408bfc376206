// The title bar of the frameless window: drag lanes, sidebar toggle, the active workspace's
// title, the command centre, the agent-chat toggle, the creation menu and the caption buttons.
#include <algorithm>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/kit/widgets.h"
#include "ui/shell/areas.h"
#include "ui/shell/shortcuts.h"
#include "ui/shell/titlebar_popovers.h"
#include "ui/shell/widgets.h"
#include "ui/shell/workbench.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// Title bar layouts chosen from the window width.
enum class WidthClass { kWide, kMedium, kNarrow };

// A width of 1200 or more is wide, 860 to 1199 is medium, and anything less is narrow. A width of
// zero or below, meaning not yet known, counts as wide. For example, 1000 is medium.
WidthClass GetWidthClass(float w) {
  if (w <= 0 || w >= 1200) return WidthClass::kWide;
  if (w >= 860) return WidthClass::kMedium;
  return WidthClass::kNarrow;
}

// Empty area of the title bar that shows a grab cursor, with three dots while hovered or held. The
// fixed lane is 12 wide and does not shrink. The growing lane fills leftover space and keeps at
// least 28.
void RenderDragLane(kit::Ui& ui, std::string_view key, bool grow, float h, const Callbacks& cb,
                    const theme::Resolved& r) {
  kit::Interaction st = ui.State(key);
  Style lane;
  lane.key = std::string(key);
  lane.axis = kit::Axis::kRow;
  lane.height = h;
  if (grow) {
    lane.grow = 1;
    lane.min_width = 28;
  } else {
    lane.width = 12;
    lane.min_width = 4;
    lane.shrink = 0;
  }
  lane.align = kit::Align::kCenter;
  lane.justify = kit::Justify::kCenter;
  lane.interactive = true;
  lane.cursor = st.held ? kit::Cursor::kGrabbing : kit::Cursor::kGrab;
  lane.role = "drag";
  if (st.held) {
    lane.background = C(r.SidebarSelected);
    lane.radius = 6;
  } else if (st.hovered) {
    lane.background = C(r.SidebarHover);
    lane.radius = 6;
  }
  ui.Box(lane, [&] {
    if (!st.hovered && !st.held) return;
    kit::Color dot = st.held ? C(r.TextSecondary) : C(r.TextTertiary).WithAlpha(0.55f);
    ui.Box(Style{}.Row().Gap(3), [&] {
      for (int i = 0; i < 3; ++i) ui.Spacer(Style{}.Size(2, 2).Radius(1).Bg(dot));
    });
  });
  // The move itself is the window's: its hit test names these lanes as the drag area, and the
  // window manager moves the window once a press there travels.
  if (st.double_clicked && cb.OnWindowToggleMaximize) cb.OnWindowToggleMaximize();
}

// Square title-bar toggle. The "on" background takes priority over the hover one, and the
// interaction is returned so the caller can act on clicks.
kit::Interaction ToggleButton(kit::Ui& ui, std::string_view key, std::string_view icon, std::string_view label,
                              std::string_view tooltip, bool on, const theme::Resolved& r) {
  kit::Interaction st = ui.State(key);
  Style b;
  b.key = std::string(key);
  b.width = 28;
  b.height = 28;
  b.shrink = 0;
  b.radius = 6;
  b.align = kit::Align::kCenter;
  b.justify = kit::Justify::kCenter;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.role = "button";
  b.label = std::string(label);
  b.tooltip = std::string(tooltip);
  if (on) {
    b.background = C(r.AccentMuted);
  } else if (st.hovered) {
    b.background = C(r.SidebarHover);
  }
  ui.Box(b, [&] { ui.Icon(icon, 14, on ? C(r.Accent) : C(r.TextSecondary)); });
  return st;
}

// Window caption button as tall as the caption. A hovered "danger" button gets a fixed red fill
// with an icon colour from theme::OnAccent for contrast. Other buttons use the theme's hover
// colours. The action runs only when it is set.
void CaptionButton(kit::Ui& ui, std::string_view key, std::string_view label, std::string_view icon, bool danger,
                   const Action& action, float h, const theme::Resolved& r) {
  kit::Interaction st = ui.State(key);
  Style b;
  b.key = std::string(key);
  b.width = 42;
  b.height = h;
  b.shrink = 0;
  b.align = kit::Align::kCenter;
  b.justify = kit::Justify::kCenter;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.role = "button";
  b.label = std::string(label);
  b.tooltip = std::string(label);
  kit::Color icon_color = C(r.TextSecondary);
  if (st.hovered && danger) {
    theme::Color red{0xC4, 0x2B, 0x1C, 255};
    b.background = C(red);
    icon_color = C(theme::OnAccent(red));
  } else if (st.hovered) {
    b.background = C(r.SidebarHover);
    icon_color = C(r.TextPrimary);
  }
  ui.Box(b, [&] { ui.Icon(icon, 12, icon_color); });
  if (st.clicked && action) action();
}

// Search box plus a command button. The box is 228 wide when wide, 176 when medium, and 28 when
// narrow, where it shows only its icon. It shows the workspace title, or a placeholder when there
// is none. Clicks open the palette in "workspace" or "commands" mode.
void RenderCommandCenter(kit::Ui& ui, State& s, WidthClass wc, const std::string& title, const theme::Resolved& r) {
  float box_w = wc == WidthClass::kWide ? 228 : wc == WidthClass::kMedium ? 176 : 28;
  Style container;
  container.axis = kit::Axis::kRow;
  container.height = 24;
  container.shrink = 0;
  container.radius = 6;
  container.border_width = 1;
  container.border_color = C(r.Separator);
  // The fill is the hover colour composited over the sidebar colour.
  container.background = kit::Over(C(r.SidebarHover), C(r.Sidebar));
  container.align = kit::Align::kCenter;
  ui.Box(container, [&] {
    kit::Interaction go = ui.State("tb-goto");
    Style b;
    b.key = "tb-goto";
    b.axis = kit::Axis::kRow;
    b.width = box_w;
    b.height = 24;
    b.radius = 6;
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    b.role = "button";
    b.label = i18n::T("titlebar.goToWorkspace.help");
    const std::string chord = GoToWorkspaceChord(s);
    // The shortcut is added in parentheses only when one is bound.
    b.tooltip = i18n::T("titlebar.goToWorkspace.placeholder") + (chord.empty() ? "" : " (" + chord + ")");
    b.align = kit::Align::kCenter;
    if (wc == WidthClass::kNarrow) {
      b.justify = kit::Justify::kCenter;
    } else {
      b.padding = kit::Edges::VH(0, 9);
      b.gap = 6;
    }
    if (go.hovered) b.background = C(r.SidebarSelected);
    ui.Box(b, [&] {
      ui.Icon("search", 12, title.empty() ? C(r.TextSecondary) : C(r.TextPrimary), Style{}.NoShrink());
      if (wc == WidthClass::kNarrow) return;
      if (title.empty()) {
        ui.Text(i18n::T("titlebar.goToWorkspace.placeholder"), ShellText(s, 12, C(r.TextSecondary)),
                Style{}.Grow().MinW(0));
      } else {
        ui.Text(title, ShellText(s, 13, C(r.TextPrimary)), Style{}.Grow().MinW(0));
      }
      // The chord hint is drawn only in the wide layout, and only when a chord is bound.
      if (wc == WidthClass::kWide) {
        Style hint;
        hint.padding = kit::Edges::VH(1, 5);
        hint.radius = 4;
        hint.background = C(r.Sidebar);
        hint.border_width = 0.75f;
        hint.border_color = C(r.Separator);
        hint.shrink = 0;
        if (!chord.empty()) ui.Box(hint, [&] { ui.Text(chord, ShellText(s, 11, C(r.TextTertiary))); });
      }
    });
    if (go.clicked) OpenPalette(s, "workspace");
    ui.Box(Style{}.NoShrink().Self(kit::Align::kCenter), [&] { HairlineV(ui, 13, C(r.Separator)); });
    kit::Interaction cmd = ui.State("tb-commands");
    Style cb;
    cb.key = "tb-commands";
    cb.width = 28;
    cb.height = 24;
    cb.shrink = 0;
    cb.radius = 6;
    cb.align = kit::Align::kCenter;
    cb.justify = kit::Justify::kCenter;
    cb.cursor = kit::Cursor::kPointer;
    cb.interactive = true;
    cb.role = "button";
    cb.label = i18n::T("titlebar.commandPalette.help");
    cb.tooltip = cb.label;
    if (cmd.hovered) cb.background = C(r.SidebarSelected);
    ui.Box(cb, [&] { ui.Icon("command", 12, C(r.TextSecondary)); });
    if (cmd.clicked) OpenPalette(s, "commands");
  });
}

// Popover under the "tb-plus" button. Each entry closes the menu before running its action. A
// compact bar adds three more entries for the sidebar, chat and notifications.
void RenderCreationMenu(kit::Ui& ui, State& s, bool compact, const Callbacks& cb, const theme::Resolved& r) {
  kit::PopoverOptions po;
  po.key = "tb-plus-menu";
  po.anchor_key = "tb-plus";
  po.placement = kit::Placement::kBelowEnd;
  po.style = Style{}.W(220).Pad(4).Gap(2).Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  ui.Popover(po, &s.CreationMenuOpen, [&] {
    auto entry = [&](std::string_view key, std::string_view text_key, const Action& action) {
      MenuAction(
          ui, key, i18n::T(text_key),
          [&] {
            // The menu is closed before the action runs, so an action that reopens it is not
            // overridden.
            s.CreationMenuOpen = false;
            if (action) action();
          },
          r);
    };
    entry("menu-new", "titlebar.newWorkspace", cb.OnCreateWorkspace);
    entry("menu-open", "titlebar.openFolder", cb.OnOpenFolder);
    entry("menu-ssh", "titlebar.quickSSH", cb.OnQuickSSH);
    // A compact bar has no room for these buttons, so their actions move here.
    if (!compact) return;
    entry("menu-sidebar", "titlebar.toggleLeftSidebar", [&s] { ToggleLeftChrome(&s); });
    entry("menu-chat", "titlebar.toggleChat", [&s] { s.AgentChatVisible = !s.AgentChatVisible; });
    // Notifications are reached by selecting their sidebar view, not by calling a callback.
    entry("menu-bell", "shell.title.notifications", [&s] { s.Selection = model::kSidebarNotifications; });
  });
}

// Zen mode's way out, in the title bar's trailing group: hung below the title bar it covered the
// buttons of the top right pane.
void RenderZenExitPill(kit::Ui& ui, State& s, const theme::Resolved& r) {
  // Drawn only in zen mode. The tooltip adds the bound toggleZen shortcut.
  if (!s.ZenMode) return;
  std::string label = i18n::T("shell.zen.exit");
  kit::Interaction st = ui.State("zen-exit-pill");
  Style p;
  p.key = "zen-exit-pill";
  p.axis = kit::Axis::kRow;
  p.height = 26;
  p.shrink = 0;
  p.padding = kit::Edges::VH(0, 8);
  p.radius = 10;
  p.background = st.hovered ? kit::Over(C(r.SidebarHover), C(r.PanelElevated)) : C(r.PanelElevated);
  p.border_width = 1;
  p.border_color = C(r.Separator);
  p.role = "button";
  p.label = label;
  p.tooltip = label + " (" + ShortcutSpec(s, "toggleZen") + ")";
  p.cursor = kit::Cursor::kPointer;
  p.interactive = true;
  p.align = kit::Align::kCenter;
  p.justify = kit::Justify::kCenter;
  p.gap = 2;
  ui.Box(p, [&] {
    ui.Icon("sparkles", 12, C(r.Accent), Style{}.NoShrink());
    ui.Text(label, ShellText(s, 12, C(r.TextPrimary)));
  });
  if (st.clicked) ExitZen(&s);
}

}  // namespace

// Builds the whole title bar for one frame. It draws nothing without a UI, and Ensure runs before
// any State field is read.
void RenderTitlebar(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  Ensure(s);
  // A width of zero or below becomes 0. GetWidthClass treats that as wide, and `compact` stays
  // false.
  float w = f.width > 0 ? f.width : 0;
  // The bar is never shorter than 38, even with a smaller caption height.
  float h = f.caption_height > 38 ? f.caption_height : 38;
  WidthClass wc = GetWidthClass(w);
  // Compact below 1100. For example, a width of 1000 is both medium and compact, so the chat
  // toggle and bell move into the creation menu.
  bool compact = w > 0 && w < 1100;
  model::Workspace* ws = ActiveWorkspace(s);
  std::string title = ws != nullptr ? ws->Title : std::string();
  // With custom caption buttons the bar draws its own, so the system's right inset is not kept
  // clear.
  float trailing_pad = s.CustomWindowControls ? 0 : f.caption_inset_right;

  Style outer;
  outer.width_pct = 100;
  outer.shrink = 0;
  outer.background = C(r.Sidebar);
  outer.clip = true;
  ui.Box(outer, [&] {
    ui.Box(Style{}.Row().H(h).FullWidth().NoShrink().AlignItems(kit::Align::kCenter), [&] {
      RenderDragLane(ui, kKeyDragLeft, false, h, cb, r);
      Style lead;
      lead.axis = kit::Axis::kRow;
      lead.height = h;
      lead.shrink = 0;
      lead.padding = kit::Edges{0, 4, 0, f.caption_inset_left};
      lead.align = kit::Align::kCenter;
      lead.gap = 4;
      ui.Box(lead, [&] {
        // The toggle shows as on when either the sidebar or the detail panel is visible.
        bool on = s.SidebarVisible || s.DetailVisible;
        std::string tip = i18n::T("titlebar.toggleSidebar") + " (" + ShortcutSpec(s, "toggleSidebar") + ")";
        kit::Interaction st =
            ToggleButton(ui, "tb-sidebar", "sidebarLeft",
                         i18n::T(on ? "titlebar.sidebar.expanded" : "titlebar.sidebar.collapsed"), tip, on, r);
        if (st.clicked) ToggleLeftChrome(&s);
        // With no title the app name is shown. A title is shown as the folder button only outside
        // the narrow layout.
        if (title.empty()) {
          ui.Text("kolu", ShellText(s, 13, C(r.TextSecondary)), Style{}.NoShrink());
        } else if (ws != nullptr && wc != WidthClass::kNarrow) {
          std::string root(base::TrimSpace(ws->RootPath));
          std::string shown(base::TrimSpace(ws->Title));
          // A title that is blank after trimming falls back to the workspace's short root path.
          if (shown.empty()) shown = ShortWorkspacePath(root);
          kit::Interaction fs = ui.State("tb-folder");
          Style fb;
          fb.key = "tb-folder";
          fb.axis = kit::Axis::kRow;
          fb.height = 24;
          fb.padding = kit::Edges::VH(0, 8);
          fb.radius = 6;
          fb.max_width = 180;
          fb.min_width = 0;
          fb.align = kit::Align::kCenter;
          fb.gap = 2;
          fb.cursor = kit::Cursor::kPointer;
          fb.interactive = true;
          fb.role = "button";
          // The accessible name is the short root path when there is one, and the tooltip is the
          // full root.
          fb.label = root.empty() ? shown : ShortWorkspacePath(root);
          fb.tooltip = root;
          if (fs.hovered) fb.background = C(r.SidebarHover);
          ui.Box(fb, [&] {
            ui.Icon("folder", 12, C(r.TextSecondary), Style{}.NoShrink());
            ui.Text(shown, ShellText(s, 12, C(r.TextPrimary)), Style{}.MinW(0));
          });
          // Reveal prefers the workspace callback. Otherwise it reveals the root path, and only
          // when that path is not empty.
          if (fs.clicked) {
            if (cb.OnRevealWorkspace)
              cb.OnRevealWorkspace(ws->ID);
            else if (cb.OnRevealSurfacePath && !root.empty())
              cb.OnRevealSurfacePath(root);
          }
        }
        RenderCommandCenter(ui, s, wc, title, r);
        RenderMobileButton(ui, s, cb, r);
      });
      // The growing lane pushes the trailing group to the right edge.
      RenderDragLane(ui, kKeyDragRight, true, h, cb, r);
      Style trail;
      trail.axis = kit::Axis::kRow;
      trail.height = h;
      trail.shrink = 0;
      trail.padding = kit::Edges{0, trailing_pad, 0, 2};
      trail.justify = kit::Justify::kEnd;
      trail.align = kit::Align::kCenter;
      trail.gap = 2;
      RenderZenExitPill(ui, s, r);
      ui.Box(trail, [&] {
        RenderTitlebarUpdatePill(ui, s, compact, cb, r);
        // Only a wide enough bar shows the chat toggle and bell, matching the extra entries of the
        // compact creation menu.
        if (!compact) {
          std::string tip = i18n::T("titlebar.toggleChat") + " (" + ShortcutSpec(s, "toggleAgentChat") + ")";
          kit::Interaction st =
              ToggleButton(ui, "tb-chat", "sidebarRight", i18n::T("titlebar.toggleChat"), tip, s.AgentChatVisible, r);
          if (st.clicked) s.AgentChatVisible = !s.AgentChatVisible;
          RenderBell(f, s, cb, r);
        }
        IconButton(
            ui, "tb-plus", "plus", i18n::T("titlebar.newWorkspace"), [&] { s.CreationMenuOpen = !s.CreationMenuOpen; },
            28, 14, C(r.TextSecondary), C(r.SidebarHover));
        // Drawn after the plus button so that its anchor "tb-plus" has already been laid out.
        RenderCreationMenu(ui, s, compact, cb, r);
      });
      // The caption buttons are drawn only with custom window controls. The maximize button's
      // label and icon follow WindowMaximized.
      if (s.CustomWindowControls) {
        ui.Box(Style{}.Row().H(h).NoShrink(), [&] {
          CaptionButton(ui, "win-min", i18n::T("shell.win.minimize"), "windowMin", false, cb.OnWindowMinimize, h, r);
          CaptionButton(ui, "win-max", i18n::T(s.WindowMaximized ? "shell.win.restore" : "shell.win.maximize"),
                        s.WindowMaximized ? "windowRestore" : "windowMax", false, cb.OnWindowToggleMaximize, h, r);
          CaptionButton(ui, "win-close", i18n::T("shell.win.close"), "windowClose", true, cb.OnWindowClose, h, r);
        });
      }
    });
    HairlineH(ui, kit::kAuto, C(r.Separator));
  });
}

}  // namespace kolu::ui::shell
