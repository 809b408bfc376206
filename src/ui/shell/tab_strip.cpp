// The strip at the top of every pane: its tabs with their marks, rename field and context menu,
// then the pane's own controls and its actions menu. Model changes leave through callbacks; a
// few fields of the shell's copy change at once so the next frame already shows them.
#include <algorithm>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/kit/widgets.h"
#include "ui/shell/areas.h"
#include "ui/shell/stage.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {

using kit::Style;

// Moves one tab to a new position in the shell's copy of the pane. It does nothing for a null
// state, an unknown workspace, pane or surface, or a pane with fewer than two tabs. The index is
// clamped to [0, size-1] and used after the tab is erased. For example, A B C D with B moved to 2
// becomes A C D and then A C B D. A, B, C with A moved to 5 clamps to 2 and gives B C A.
void ReorderSurfaceInState(State* s, std::string_view ws_id, std::string_view pane_id, std::string_view surface_id,
                           int index) {
  if (s == nullptr) return;
  auto ws = std::find_if(s->Workspaces.begin(), s->Workspaces.end(), [&](const auto& w) { return w.ID == ws_id; });
  if (ws == s->Workspaces.end()) return;
  model::Pane* pane = FindPane(ws->RootSplit.get(), pane_id);
  if (pane == nullptr || pane->Surfaces.size() < 2) return;
  auto& tabs = pane->Surfaces;
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.ID == surface_id; });
  if (it == tabs.end()) return;
  const int from = static_cast<int>(it - tabs.begin());
  const int to = std::clamp(index, 0, static_cast<int>(tabs.size()) - 1);
  // A move to the tab's own position is skipped.
  if (to == from) return;
  // The surface is moved out before erase, which invalidates `it`.
  model::Surface moving = std::move(*it);
  tabs.erase(it);
  tabs.insert(tabs.begin() + to, std::move(moving));
}

namespace {

// References needed to draw one pane's strip for one frame. tab_count and pane_count are taken
// once in RenderPaneTabs, and the menu's disabled states and the tab loop use these counts.
struct StripCtx {
  Frame& f;
  kit::Ui& ui;
  State& s;
  model::Workspace& ws;
  model::Pane& pane;
  const Callbacks& cb;
  const theme::Resolved& r;
  int tab_count = 0;
  int pane_count = 0;
};

// Maps a surface kind to its icon name. "webview" shares the browser's globe, and any kind not
// listed falls back to "file".
std::string_view KindIcon(std::string_view kind) {
  if (kind == model::kSurfaceDiff) return "sourceControl";
  if (kind == model::kSurfaceBrowser || kind == "webview") return "globe";
  if (kind == model::kSurfaceTerminal) return "terminal";
  return "file";
}

// A file's path, else a terminal's folder.
std::string TabPath(const model::Surface& surf) {
  if (!surf.FilePath.empty()) return surf.FilePath;
  if (surf.Kind == model::kSurfaceTerminal) return surf.WorkingDir;
  // Other kinds have no path. That leaves the tab without a tooltip and disables the menu's copy
  // and reveal entries.
  return {};
}

// Forwards to the split callback, and does nothing when none is set.
void SplitPane(const StripCtx& c, std::string_view axis) {
  if (c.cb.OnSplitPane) c.cb.OnSplitPane(c.ws.ID, c.pane.ID, std::string(axis));
}

// Inline rename field drawn in place of the tab's title while SurfaceRenameID names this surface.
// The draft lives in State so it survives between frames.
void RenderRename(StripCtx& c, const model::Surface& surf) {
  kit::InputOptions in;
  in.key = "tab-rename-" + c.pane.ID + "-" + surf.ID;
  in.style = Style{}.W(120).H(20).Pad(0, 4).Radius(4).Bg(C(c.r.Canvas));
  in.text = ShellText(c.s, 12, C(c.r.TextPrimary));
  in.label = i18n::T("shell.tab.renameHint");
  in.placeholder = in.label;
  in.focus = &c.s.SurfaceRenameHandle;
  // The key handler captures copies of the IDs, so it does not depend on references into the pane
  // or surface.
  std::string ws_id = c.ws.ID, pane_id = c.pane.ID, surf_id = surf.ID;
  in.on_key = [&c, ws_id, pane_id, surf_id](kit::InputKeyEvent& ev) {
    // Enter commits the trimmed text, but only a non-empty title reaches the callback. Enter and
    // Escape both end renaming by clearing SurfaceRenameID, so the next frame draws the plain
    // title again.
    if (ev.key == kit::Key::kEnter) {
      std::string title(base::TrimSpace(ev.Text()));
      c.s.SurfaceRenameID.clear();
      c.s.surfaceRenameFocusPending = false;
      if (!title.empty() && c.cb.OnRenameSurface) c.cb.OnRenameSurface(ws_id, pane_id, surf_id, title);
      return true;
    }
    if (ev.key == kit::Key::kEscape) {
      c.s.SurfaceRenameID.clear();
      c.s.surfaceRenameFocusPending = false;
      return true;
    }
    return false;
  };
  // Focus is requested once, on the first frame after the double-click. The flag is then cleared
  // so later frames do not take focus back.
  if (c.s.surfaceRenameFocusPending) {
    c.s.SurfaceRenameHandle.Focus(true);
    c.s.surfaceRenameFocusPending = false;
  }
  c.ui.TextInput(in, &c.s.SurfaceRenameDraft);
}

// Context menu for one tab. A clicked, enabled entry only stores its action in `chosen`, which
// runs after the popover body returns. An action that closes or moves this tab therefore cannot
// change the pane while the entries are still being built from it.
void RenderTabMenu(StripCtx& c, const model::Surface& surf, int index) {
  const std::string& ws_id = c.ws.ID;
  const std::string& pane_id = c.pane.ID;
  const std::string& surf_id = surf.ID;
  // The path is copied because the copy and reveal actions run after the popover has been drawn.
  const std::string path = TabPath(surf);
  // Snapshot of the tab's position, tab count and pane count, used for the disabled states below.
  const int i = index, n = c.tab_count, p = c.pane_count;
  kit::PopoverOptions po;
  po.key = "tab-menu-" + pane_id + "-" + surf_id;
  po.anchor_key = "tab-" + pane_id + "-" + surf_id;
  po.at_mouse = true;
  po.style = Style{}.W(230).Pad(4).Gap(1).Radius(8).Border(1, C(c.r.Separator)).Bg(C(c.r.PanelElevated));
  std::function<void()> chosen;
  c.ui.Popover(po, &c.s.TabMenuOpen, [&] {
    auto entry = [&](std::string_view id, std::string label, bool disabled, std::function<void()> action) {
      kit::MenuItemOptions mi;
      mi.key = "tab-menu-" + std::string(id) + "-" + pane_id + "-" + surf_id;
      mi.label = std::move(label);
      mi.disabled = disabled;
      // A click on a disabled entry never replaces `chosen`.
      if (c.ui.MenuItem(mi) && !disabled) chosen = std::move(action);
    };
    auto separator = [&] { HairlineH(c.ui, kit::kAuto, C(c.r.Separator)); };
    // Wraps a three-ID surface callback with copies of the IDs. A null callback makes the entry do
    // nothing.
    auto surface_cb = [&](const SurfaceAction& a) {
      return [a, ws_id, pane_id, surf_id] {
        if (a) a(ws_id, pane_id, surf_id);
      };
    };
    // Without a reorder callback, the tab is moved in the shell's own copy. ReorderSurfaceInState
    // then clamps the target.
    auto reorder = [&](int to) {
      return [&c, ws_id, pane_id, surf_id, to] {
        if (c.cb.OnReorderSurface) {
          c.cb.OnReorderSurface(ws_id, pane_id, surf_id, to);
        } else {
          ReorderSurfaceInState(&c.s, ws_id, pane_id, surf_id, to);
        }
      };
    };
    // A pinned tab cannot be closed from this menu.
    entry("close", i18n::T("common.close"), surf.Pinned, surface_cb(c.cb.OnCloseSurface));
    entry("close-others", i18n::T("shell.tab.closeOthers"), false, surface_cb(c.cb.OnCloseOtherSurfaces));
    // The first tab (i = 0) has nothing to its left.
    entry("close-left", i18n::T("shell.tab.closeLeft"), i < 1, surface_cb(c.cb.OnCloseSurfacesToLeft));
    entry("close-right", i18n::T("shell.tab.closeRight"), false, surface_cb(c.cb.OnCloseSurfacesToRight));
    entry("close-saved", i18n::T("shell.tab.closeSaved"), false, [a = c.cb.OnCloseSavedSurfaces, ws_id, pane_id] {
      if (a) a(ws_id, pane_id);
    });
    separator();
    entry("move-left", i18n::T("shell.tab.moveLeft"), i < 1, reorder(i - 1));
    // Disabled on the last tab. For example, with n = 3 and i = 2, the check 2 >= 2 holds.
    entry("move-right", i18n::T("shell.tab.moveRight"), i < 0 || i >= n - 1, reorder(i + 1));
    // Moving to the next pane needs at least two panes in the workspace.
    entry("move-next", i18n::T("shell.tab.moveNextPane"), p < 2, surface_cb(c.cb.OnMoveSurfaceToNextPane));
    // Needs a second tab to split against, and always splits on the horizontal axis.
    entry("split-with", i18n::T("shell.tab.splitRightWithTab"), n < 2,
          [a = c.cb.OnSplitWithSurface, ws_id, pane_id, surf_id] {
            if (a) a(ws_id, pane_id, surf_id, std::string(model::kAxisHorizontal));
          });
    separator();
    // Without a callback, the tab's Pinned flag is flipped in the shell's copy. The tab is looked
    // up again by ID because the action runs after the menu is built.
    entry("pin", i18n::T(surf.Pinned ? "shell.tab.unpin" : "shell.tab.pin"), false, [&c, ws_id, pane_id, surf_id] {
      if (c.cb.OnTogglePinSurface) {
        c.cb.OnTogglePinSurface(ws_id, pane_id, surf_id);
        return;
      }
      for (auto& w : c.s.Workspaces) {
        if (w.ID != ws_id) continue;
        if (model::Pane* pane = FindPane(w.RootSplit.get(), pane_id)) {
          for (auto& t : pane->Surfaces) {
            if (t.ID == surf_id) t.Pinned = !t.Pinned;
          }
        }
      }
    });
    entry("split-h", i18n::T("shell.pane.splitH"), false, [&c, ws_id, pane_id] {
      if (c.cb.OnSplitPane) c.cb.OnSplitPane(ws_id, pane_id, std::string(model::kAxisHorizontal));
    });
    entry("split-v", i18n::T("shell.pane.splitV"), false, [&c, ws_id, pane_id] {
      if (c.cb.OnSplitPane) c.cb.OnSplitPane(ws_id, pane_id, std::string(model::kAxisVertical));
    });
    separator();
    // Copy and reveal are disabled for tabs with no path (see TabPath).
    entry("copy-path", i18n::T("shell.tab.copyPath"), path.empty(), [a = c.cb.OnCopySurfacePath, path] {
      if (a) a(path);
    });
    entry("reveal", i18n::T("shell.sidebar.reveal"), path.empty(), [a = c.cb.OnRevealSurfacePath, path] {
      if (a) a(path);
    });
  });
  // Once the popover closes, the target IDs are cleared, so RenderTab stops drawing this menu.
  if (!c.s.TabMenuOpen) {
    c.s.TabMenuPaneID.clear();
    c.s.TabMenuSurfaceID.clear();
  }
  if (chosen) chosen();
}

// Draws one tab and handles its clicks. Close, double-click, right-click and click are read after
// the tab's box is built. A close click returns at once, so nothing else touches a tab that is
// being closed.
void RenderTab(StripCtx& c, model::Surface& surf, int index) {
  const std::string& pane_id = c.pane.ID;
  const std::string key = "tab-" + pane_id + "-" + surf.ID;
  const bool active = surf.ID == c.pane.ActiveSurfaceID;
  const kit::Color text_color = active ? C(c.r.TextPrimary) : C(c.r.TextSecondary);
  std::string attention;
  // Attention marks are keyed by surface ID. A tab with an empty mark or no mark shows no dot.
  if (auto it = c.s.SurfaceAttention.find(surf.ID); it != c.s.SurfaceAttention.end()) attention = it->second;
  const bool show_dot = !attention.empty() && !active;
  const std::string path = TabPath(surf);
  kit::Interaction st = c.ui.State(key);
  // Scrolls only when the active tab has changed, so a user's own scrolling of the strip is not
  // undone every frame.
  if (active && ActiveTabChanged(c.s, pane_id, surf.ID)) c.ui.ScrollIntoView(key);

  Style t;
  t.key = key;
  t.axis = kit::Axis::kRow;
  t.height = 22;
  t.padding = kit::Edges::VH(0, 8);
  t.radius = 6;
  t.gap = 2;
  t.max_width = 220;
  t.min_width = 0;
  t.shrink = 0;
  t.align = kit::Align::kCenter;
  t.cursor = kit::Cursor::kPointer;
  t.interactive = true;
  t.role = "tab";
  // An untitled tab is named by its kind, both on screen and for accessibility.
  t.label = surf.Title.empty() ? std::string(surf.Kind) : surf.Title;
  if (!path.empty()) t.tooltip = path;
  if (active)
    t.background = C(c.r.PanelElevated);
  else if (st.hovered)
    t.background = C(c.r.SidebarHover);

  bool close_clicked = false;
  c.ui.Box(t, [&] {
    if (active) {
      // The active tab's accent bar is placed absolutely along its top edge, 2 tall.
      c.ui.Box(Style{}.Absolute(0, 0, 0).H(2).Bg(C(c.r.AccentFill)), [] {});
    }
    c.ui.Icon(KindIcon(surf.Kind), 12, text_color, Style{}.NoShrink());
    if (c.s.SurfaceRenameID == surf.ID) {
      RenderRename(c, surf);
    } else {
      c.ui.Text(t.label, ShellText(c.s, 12, text_color), Style{}.MinW(0).Shrink(1));
      // Terminal tabs in a workspace that is not local carry the SSH badge.
      if (surf.Kind == model::kSurfaceTerminal && !IsLocalWorkspace(c.ws))
        RenderRemoteSSHBadge(&c.ui, &c.s, &c.ws, c.r);
    }
    if (show_dot) {
      // "bell" attention uses the warning colour, and any other mark uses the accent.
      c.ui.Box(Style{}
                   .Key("tab-dot-" + pane_id + "-" + surf.ID)
                   .Role("attention", attention)
                   .Size(6, 6)
                   .Radius(3)
                   .NoShrink()
                   .Bg(attention == "bell" ? C(c.r.Warning) : C(c.r.AccentFill)),
               [] {});
    }
    if (surf.Modified) c.ui.Text("●", ShellText(c.s, 12, C(c.r.Warning)), Style{}.NoShrink().Role("modified"));
    // Pinned tabs show a pin instead of a close button, so they cannot be closed by a click on the
    // tab.
    if (surf.Pinned) {
      c.ui.Icon("pin", 10, C(c.r.Accent), Style{}.NoShrink().Role("pinned"));
    } else {
      const std::string close_key = "tab-x-" + pane_id + "-" + surf.ID;
      kit::Interaction x = c.ui.State(close_key);
      Style b;
      b.key = close_key;
      b.width = 16;
      b.height = 16;
      b.radius = 3;
      b.label = i18n::T("common.close") + " " + t.label;
      b.tooltip = b.label;
      b.role = "button";
      b.cursor = kit::Cursor::kPointer;
      b.interactive = true;
      b.shrink = 0;
      b.align = kit::Align::kCenter;
      b.justify = kit::Justify::kCenter;
      if (x.hovered) b.background = C(c.r.SidebarHover);
      c.ui.Box(b, [&] { c.ui.Icon("close", 10, C(c.r.TextTertiary)); });
      // Only recorded here and handled after the tab's box returns.
      close_clicked = x.clicked;
    }
  });

  const std::string ws_id = c.ws.ID, surf_id = surf.ID;
  if (close_clicked) {
    if (c.cb.OnCloseSurface) c.cb.OnCloseSurface(ws_id, pane_id, surf_id);
    return;
  }
  // Double-click starts renaming, with the current title as the draft and focus requested for the
  // next field draw.
  if (st.double_clicked) {
    c.s.SurfaceRenameID = surf_id;
    c.s.SurfaceRenameDraft = surf.Title;
    c.s.surfaceRenameFocusPending = true;
  }
  // A single shared open flag plus pane and surface IDs means only one tab menu is open at a time,
  // across all panes.
  if (st.right_clicked) {
    c.s.TabMenuOpen = true;
    c.s.TabMenuPaneID = pane_id;
    c.s.TabMenuSurfaceID = surf_id;
  }
  // The active surface is set in the shell's copy at once so this frame already shows it. The
  // attention mark is cleared before the select callback runs.
  if (st.clicked) {
    FocusPane(&c.ws, pane_id, c.cb);
    if (model::Pane* p = FindPane(c.ws.RootSplit.get(), pane_id)) p->ActiveSurfaceID = surf_id;
    c.s.SurfaceAttention.erase(surf_id);
    if (c.cb.OnSelectSurface) c.cb.OnSelectSurface(ws_id, pane_id, surf_id);
  }
  // The menu is drawn by the tab it belongs to, after the right-click check, so it appears in the
  // same frame it opens.
  if (c.s.TabMenuOpen && c.s.TabMenuPaneID == pane_id && c.s.TabMenuSurfaceID == surf_id) RenderTabMenu(c, surf, index);
}

// Chevron that toggles the profile list for this pane. The popover writes into a local `open`
// flag, and the result is stored back through Open/CloseProfileMenu at the end.
void RenderProfileMenu(StripCtx& c) {
  const std::string& pane_id = c.pane.ID;
  const std::string button = "pane-profile-" + pane_id;
  IconButton(
      c.ui, button, "chevronDown", i18n::T("shell.pane.profiles"),
      [&] {
        if (ProfileMenuTargets(c.s, pane_id))
          CloseProfileMenu(c.s, pane_id);
        else
          OpenProfileMenu(c.s, pane_id);
      },
      16, 10, C(c.r.TextTertiary), C(c.r.SidebarHover));
  if (!ProfileMenuTargets(c.s, pane_id)) return;
  bool open = true;
  std::string picked;
  kit::PopoverOptions po;
  po.key = "pane-profile-menu-" + pane_id;
  po.anchor_key = button;
  po.placement = kit::Placement::kBelowEnd;
  po.style = Style{}.MinW(180).Pad(2).Gap(2).Radius(8).Border(1, C(c.r.Separator)).Bg(C(c.r.PanelElevated));
  c.ui.Popover(po, &open, [&] {
    c.ui.Box(Style{}.Pad(4, 8), [&] {
      kit::TextStyle cap;
      cap.size = 11;
      cap.fixed_size = true;
      cap.color = C(c.r.TextTertiary);
      c.ui.Text(i18n::T("shell.pane.profiles"), cap);
    });
    for (const auto& prof : c.s.ShellProfiles) {
      MenuAction(
          c.ui, "profile-" + pane_id + "-" + prof.ID, prof.Name, [&] { picked = prof.ID; }, c.r);
    }
  });
  // A picked profile opens a terminal with that profile. With no profile callback, it opens a
  // plain terminal tab instead.
  if (!picked.empty()) {
    CloseProfileMenu(c.s, pane_id);
    if (c.cb.OnNewTerminalProfile)
      c.cb.OnNewTerminalProfile(c.ws.ID, pane_id, picked);
    else if (c.cb.OnNewTerminalTab)
      c.cb.OnNewTerminalTab(c.ws.ID, pane_id);
    // Returns so the `open` flag below cannot reopen the menu that was just closed.
    return;
  }
  if (open)
    OpenProfileMenu(c.s, pane_id);
  else
    CloseProfileMenu(c.s, pane_id);
}

// Badge shown on the zoomed pane's strip. A click clears ZoomedPaneID at once, so the next frame
// is unzoomed even before the toggle callback runs.
void RenderZoomBadge(StripCtx& c) {
  const std::string key = "pane-zoomed-badge-" + c.pane.ID;
  kit::Interaction st = c.ui.State(key);
  kit::Color border = C(c.r.Accent);
  // The border is the accent at 45% of its alpha. For example, 255 gives lround(114.75) = 115,
  // clamped to 0..255.
  border.a = static_cast<uint8_t>(std::clamp(std::lround(border.a * 0.45), 0L, 255L));
  Style b;
  b.key = key;
  b.height = 18;
  b.padding = kit::Edges::VH(0, 6);
  b.radius = 4;
  b.background = C(c.r.AccentMuted);
  b.border_width = 1;
  b.border_color = border;
  b.role = "button";
  b.label = i18n::T("shell.pane.zoomed");
  b.tooltip = i18n::T("shell.pane.zoom");
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.shrink = 0;
  b.align = kit::Align::kCenter;
  b.justify = kit::Justify::kCenter;
  c.ui.Box(b, [&] { c.ui.Text(i18n::T("shell.pane.zoomed"), ShellText(c.s, 10, C(c.r.Accent))); });
  if (st.clicked) {
    c.ws.ZoomedPaneID.clear();
    if (c.cb.OnToggleZoomPane) c.cb.OnToggleZoomPane(c.ws.ID, c.pane.ID);
  }
}

// The pane's "more" button. In this function only a right-click opens the menu, and PaneMenuPaneID
// limits it to one pane at a time. As in the tab menu, the chosen action runs after the popover
// has been built.
void RenderPaneMenu(StripCtx& c) {
  const std::string& pane_id = c.pane.ID;
  const std::string button = "pane-more-" + pane_id;
  kit::Interaction st = IconButton(c.ui, button, "more", i18n::T("shell.pane.more"), nullptr, 20, 12,
                                   C(c.r.TextSecondary), C(c.r.SidebarHover));
  if (st.right_clicked) {
    c.s.PaneMenuOpen = true;
    c.s.PaneMenuPaneID = pane_id;
  }
  if (!c.s.PaneMenuOpen || c.s.PaneMenuPaneID != pane_id) return;
  // Chooses between the zoom and unzoom labels for this pane.
  const bool zoomed = c.ws.ZoomedPaneID == pane_id;
  std::function<void()> chosen;
  kit::PopoverOptions po;
  po.key = "pane-menu-" + pane_id;
  po.anchor_key = button;
  po.at_mouse = true;
  po.style = Style{}.W(200).Pad(4).Gap(1).Radius(8).Border(1, C(c.r.Separator)).Bg(C(c.r.PanelElevated));
  const std::string ws_id = c.ws.ID;
  c.ui.Popover(po, &c.s.PaneMenuOpen, [&] {
    auto entry = [&](std::string_view id, std::string label, std::function<void()> action) {
      kit::MenuItemOptions mi;
      mi.key = "pane-menu-" + std::string(id) + "-" + pane_id;
      mi.label = std::move(label);
      if (c.ui.MenuItem(mi)) chosen = std::move(action);
    };
    entry("browser", i18n::T("shell.pane.newBrowser"), [a = c.cb.OnNewBrowserTab, ws_id, pane_id] {
      if (a) a(ws_id, pane_id);
    });
    entry("split-h", i18n::T("shell.pane.splitH"), [&c] { SplitPane(c, model::kAxisHorizontal); });
    entry("split-v", i18n::T("shell.pane.splitV"), [&c] { SplitPane(c, model::kAxisVertical); });
    entry("zoom", i18n::T(zoomed ? "shell.pane.unzoom" : "shell.pane.zoom"),
          [a = c.cb.OnToggleZoomPane, ws_id, pane_id] {
            if (a) a(ws_id, pane_id);
          });
    entry("even", i18n::T("shell.pane.splitEven"), [a = c.cb.OnSplitEven, ws_id, pane_id] {
      if (a) a(ws_id, pane_id);
    });
  });
  // Clearing the pane ID when the menu closes stops the check above from drawing it on later
  // frames.
  if (!c.s.PaneMenuOpen) c.s.PaneMenuPaneID.clear();
  if (chosen) chosen();
}

// Tabs the strip's scroll area cannot show are counted in a "+N" mark after it; its tooltip
// names them and a click scrolls the next one into view (right of the view first).
void RenderOverflowMark(StripCtx& c) {
  const std::string& pane_id = c.pane.ID;
  // Uses last frame's rectangles, so the mark trails the layout by one frame. On a pane's first
  // frame there is no rectangle, and no mark is drawn.
  const auto area = c.ui.PrevRect("pane-tabs-scroll-" + pane_id);
  if (!area || area->w <= 0) return;
  std::vector<std::string> hidden_titles;
  std::string next_right, next_left;
  for (const auto& surf : c.pane.Surfaces) {
    const std::string key = "tab-" + pane_id + "-" + surf.ID;
    const auto r = c.ui.PrevRect(key);
    // Tabs that were not laid out last frame are left out of the count.
    if (!r) continue;
    // The half-pixel tolerance keeps a tab that only touches the edge from counting as hidden.
    const bool off_left = r->x<area->x - 0.5f, off_right = r->Right()> area->Right() + 0.5f;
    if (!off_left && !off_right) continue;
    hidden_titles.push_back(surf.Title.empty() ? surf.ID : surf.Title);
    if (off_right && next_right.empty()) next_right = key;
    if (off_left) next_left = key;  // the nearest one on the left is the last
  }
  if (hidden_titles.empty()) return;
  const std::string key = "pane-tabs-more-" + pane_id;
  kit::Interaction st = c.ui.State(key);
  // The tooltip lists them a line each; the accessible name in one line.
  std::string tip = i18n::T("shell.tab.overflowHint"), name = tip + ":";
  for (size_t i = 0; i < hidden_titles.size(); ++i) {
    tip += "\n" + hidden_titles[i];
    name += (i == 0 ? " " : ", ") + hidden_titles[i];
  }
  Style b;
  b.key = key;
  b.height = 18;
  b.padding = kit::Edges::VH(0, 5);
  b.radius = 8;
  b.background = st.hovered ? C(c.r.SidebarHover) : C(c.r.PanelElevated);
  b.role = "button";
  b.label = name;
  b.tooltip = tip;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.shrink = 0;
  b.align = kit::Align::kCenter;
  b.justify = kit::Justify::kCenter;
  c.ui.Box(b, [&] {
    c.ui.Text(i18n::Tf("shell.tab.overflow", static_cast<int>(hidden_titles.size())),
              ShellText(c.s, 11, C(c.r.TextSecondary)));
  });
  // The first hidden tab to the right is preferred. Only when none is hidden there does a click
  // scroll to the nearest one on the left.
  if (st.clicked) c.ui.ScrollIntoView(!next_right.empty() ? next_right : next_left);
}

}  // namespace

// Draws a pane's whole strip: scrollable tabs, overflow mark, an empty grab area, the new-tab and
// split buttons, the profile menu, the zoom badge and the pane menu. Nothing is drawn without a
// UI.
void RenderPaneTabs(Frame& f, State& s, model::Workspace& ws, model::Pane& pane, const Callbacks& cb,
                    const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  StripCtx c{f, *f.ui, s, ws, pane, cb, r};
  // Counts are fixed here for the whole frame, before any callback can change the pane.
  c.tab_count = static_cast<int>(pane.Surfaces.size());
  c.pane_count = CountPanes(ws.RootSplit.get());
  const std::string& pane_id = pane.ID;
  const std::string row_key = "pane-tabs-" + pane_id;
  kit::Interaction row_st = c.ui.State(row_key);
  Style row;
  row.key = row_key;
  row.axis = kit::Axis::kRow;
  row.height = 28;
  row.shrink = 0;
  row.width_pct = 100;
  row.align = kit::Align::kCenter;
  row.padding = kit::Edges::VH(0, 2);
  row.gap = 2;
  row.background = C(r.Sidebar);
  row.interactive = true;
  row.role = "tabstrip";
  row.label = pane_id;
  // A narrow pane keeps room for its tabs: the browser and split buttons, which its menu also
  // offers, give way, and the tabs never shrink below a tab's worth.
  constexpr float kNarrowStrip = 320, kTabsMinWidth = 72;
  const auto prev_row = c.ui.PrevRect(row_key);
  // The narrow check uses last frame's width. With no rectangle yet, such as on the first frame,
  // the strip is treated as wide.
  const bool narrow = prev_row && prev_row->w < kNarrowStrip;
  c.ui.Box(row, [&] {
    c.ui.Box(Style{}
                 .Key("pane-tabs-scroll-" + pane_id)
                 .ScrollX()
                 .MinW(kTabsMinWidth)
                 .Shrink(1)
                 .H(28)
                 .AlignItems(kit::Align::kCenter),
             [&] {
               c.ui.Box(Style{}.Row().Gap(2).AlignItems(kit::Align::kCenter).NoShrink(), [&] {
                 // Copies: a callback may change the pane while the row is built.
                 for (int i = 0; i < c.tab_count && i < static_cast<int>(pane.Surfaces.size()); ++i) {
                   RenderTab(c, pane.Surfaces[static_cast<size_t>(i)], i);
                 }
               });
             });
    // Drawn after the scroll area, so that area's rectangle from the previous frame is available.
    RenderOverflowMark(c);
    const std::string empty_key = "pane-strip-" + pane_id;
    kit::Interaction empty = c.ui.State(empty_key);
    // The empty area takes leftover width. A press focuses the pane, and a double-click opens a
    // terminal tab, or a new terminal when no tab callback is set.
    c.ui.Box(Style{}.Key(empty_key).Grow().MinW(16).H(28).Interactive(), [] {});
    if (empty.pressed) {
      FocusPane(&ws, pane_id, cb);
    }
    if (empty.double_clicked) {
      if (cb.OnNewTerminalTab)
        cb.OnNewTerminalTab(ws.ID, pane_id);
      else if (cb.OnNewTerminal)
        cb.OnNewTerminal();
    }
    const kit::Color icon = C(r.TextSecondary), hover = C(r.SidebarHover);
    IconButton(
        c.ui, "pane-plus-" + pane_id, "terminal", i18n::T("shell.pane.newTerminal"),
        [&] {
          // Unlike the double-click, this button has no fallback to OnNewTerminal.
          if (cb.OnNewTerminalTab) cb.OnNewTerminalTab(ws.ID, pane_id);
        },
        22, 13, icon, hover);
    if (!narrow) {
      IconButton(
          c.ui, "pane-browser-" + pane_id, "globe", i18n::T("shell.pane.newBrowser"),
          [&] {
            if (cb.OnNewBrowserTab) cb.OnNewBrowserTab(ws.ID, pane_id);
          },
          22, 13, icon, hover);
      IconButton(
          c.ui, "pane-split-h-" + pane_id, "splitHorizontal", i18n::T("shell.pane.splitH"),
          [&] { SplitPane(c, model::kAxisHorizontal); }, 22, 13, icon, hover);
      IconButton(
          c.ui, "pane-split-v-" + pane_id, "splitVertical", i18n::T("shell.pane.splitV"),
          [&] { SplitPane(c, model::kAxisVertical); }, 22, 13, icon, hover);
    }
    // The profile chevron appears only when profiles exist.
    if (!s.ShellProfiles.empty()) RenderProfileMenu(c);
    // The zoom badge appears only on the strip of the zoomed pane.
    if (!ws.ZoomedPaneID.empty() && ws.ZoomedPaneID == pane_id) RenderZoomBadge(c);
    RenderPaneMenu(c);
  });
  // A click that lands on the row itself also focuses the pane.
  if (row_st.clicked) FocusPane(&ws, pane_id, cb);
}

}  // namespace kolu::ui::shell
