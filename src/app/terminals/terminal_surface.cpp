// A terminal tab on the stage: its session comes from the terminal manager (spawned on first
// sight, fed the output it had when the last run ended) and is drawn with the terminal view, with
// its find bar, its context menu and the footer of an ended shell.
#include <cstdlib>

#include "app/settings/settings_area.h"
#include "app/terminals/terminals_area.h"
#include "i18n/i18n.h"
#include "terminal/copy_mode.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "theme/color.h"
#include "ui/kit/ui.h"
#include "ui/kit/widgets.h"
#include "ui/shell/state.h"
#include "ui/shell/widgets.h"
#include "ui/terminal/terminal_raster.h"
#include "ui/terminal/terminal_view.h"
#include "workspace/manager.h"
#include "workspace/monitor.h"
#include "workspace/split.h"

namespace kolu::app {
namespace shell = ui::shell;

namespace {

// An unparseable theme colour, such as an empty string, gives the fallback; a parsed colour is
// always made fully opaque.
ui::kit::Color HexOr(const std::string& hex, ui::kit::Color fallback) {
  auto c = theme::ParseHexColor(hex);
  if (!c) return fallback;
  return {c->R, c->G, c->B, 255};
}

bool InRect(const ui::kit::Rect& r, ui::kit::Vec2 p) { return r.Contains(p); }

}  // namespace

// Replaces the events of the last frame; this has to be called before RenderTerminalSurface, which
// reads them for outside presses and hands them to the view.
void TerminalsArea::SetFrameInput(std::vector<ui::kit::InputEvent> events) { frame_events_ = std::move(events); }

// Returns the surface's running session or spawns one. It gives null when headless, for a remote
// host, for a tab that is already gone, or when the spawn fails.
std::shared_ptr<terminal::Session> TerminalsArea::EnsureTerminalSession(const model::Workspace* ws,
                                                                        const model::Pane* pane,
                                                                        const model::Surface& surf) {
  // An existing session is returned before any other check, even when headless or remote.
  if (auto session = core_.terminals.Get(surf.ID)) return session;
  if (core_.headless) return nullptr;
  // A remote workspace's tabs get their shell from the host; a local one would run as the local user.
  if (ws != nullptr && !workspace::IsLocalHost(ws->HostID)) return nullptr;
  // The frame that closed the tab still draws it from its copy of the layout: a shell started
  // for it now would have no tab left to end it.
  if (ws != nullptr) {
    // Looks up the live workspace by ID instead of trusting the frame's copy of the layout.
    std::optional<model::Workspace> now = core_.workspaces.Get(ws->ID);
    if (!now || workspace::FindSurface(now->RootSplit.get(), surf.ID) == nullptr) return nullptr;
  }
  const config::Settings& settings = core_.settings.Get();
  terminal::SpawnRequest req;
  req.SurfaceID = surf.ID;
  req.WorkspaceID = ws != nullptr ? ws->ID : "";
  req.PaneID = pane != nullptr ? pane->ID : "";
  req.ProfileID = settings.TerminalShellProfile;
  // The working folder is the surface's own if set, else the workspace root, else empty.
  req.WorkingDir = !surf.WorkingDir.empty() ? surf.WorkingDir : ws != nullptr ? ws->RootPath : "";
  req.SDKSocket = core_.control_socket ? core_.control_socket() : std::string();
  req.ThemeDark = core_.settings.Dark();
  req.ThemeName = settings.TerminalTheme;
  req.FontSize = settings.TerminalFontSize;
  // Inverted: the setting enables bell notices, while the request field turns them off.
  req.DisableBellNotify = !settings.Notifications.TerminalBellNotify;
  auto spawned = core_.terminals.Spawn(req);
  if (!spawned) return nullptr;  // tried again at the next frame that draws the surface
  std::shared_ptr<terminal::Session> session = *spawned;
  std::string saved;
  std::string input;
  {
    std::lock_guard lock(mu_);
    if (auto it = scrollbacks_.find(surf.ID); it != scrollbacks_.end()) {
      saved = std::move(it->second);
      scrollbacks_.erase(it);
    }
    if (auto it = spawn_input_.find(surf.ID); it != spawn_input_.end()) {
      input = std::move(it->second);
      spawn_input_.erase(it);
    }
  }
  // Saved output made only of blanks, such as "\r\n  ", is not replayed.
  if (saved.find_first_not_of(" \r\n\t") != std::string::npos) session->Feed(saved);
  // Queued input goes in after the replay, so it follows the old output.
  if (!input.empty()) (void)session->WriteInput(input);
  return session;
}

// Replaces any input already queued for that surface; it is used only when EnsureTerminalSession
// spawns that surface's session.
void TerminalsArea::WriteOnSpawn(const std::string& surface_id, std::string input) {
  std::lock_guard lock(mu_);
  spawn_input_[surface_id] = std::move(input);
}

// The find bar over the terminal's top right: the query, the match count and its buttons.
void TerminalsArea::RenderFindBar(ui::kit::Ui& ui, terminal::Session& session, const std::string& surface_id,
                                  ui::kit::FocusHandle& focus, const theme::Resolved& r) {
  using ui::kit::Style;
  session.PrepareFindDraft();
  std::string draft = session.FindDraft();
  // The buttons and keys only set these flags; the session is acted on after the box is built.
  bool close = false, next = false, prev = false;
  ui.Box(Style{}
             .Key(surface_id + "-find")
             .Role("find")
             .Absolute(ui::kit::kUnset, 8, 12)
             .Z(3)
             .Row()
             .Gap(4)
             .Pad(2, 4)
             .Radius(6)
             .Border(1, shell::C(r.Separator))
             .Bg(shell::C(r.PanelElevated))
             .AlignItems(ui::kit::Align::kCenter),
         [&] {
           ui::kit::InputOptions in;
           in.key = surface_id + "-find-input";
           in.style = Style{}.W(200).H(22).Pad(0, 6).Radius(4).Bg(shell::C(r.Canvas));
           in.text.size = 12;
           in.text.color = shell::C(r.TextPrimary);
           in.placeholder = i18n::T("terminal.find.placeholder");
           in.label = in.placeholder;
           in.focus = &focus;
           // Enter sets next, Shift+Enter sets prev and Escape sets close; returning true uses the
           // key up, and any other key goes to the input.
           in.on_key = [&](ui::kit::InputKeyEvent& ev) {
             if (ev.key == ui::kit::Key::kEnter) {
               ((ev.mods & ui::kit::kShift) ? prev : next) = true;
               return true;
             }
             if (ev.key == ui::kit::Key::kEscape) {
               close = true;
               return true;
             }
             return false;
           };
           if (session.TakeFindFocus()) focus.Focus(true);
           // Each edit stores the draft on the session and publishes it.
           if (ui.TextInput(in, &draft).changed) {
             session.SetFindDraft(draft);
             session.PublishFindDraft();
           }
           // The match count appears only while the query is not empty.
           if (!draft.empty()) {
             terminal::PaneSnapshot ps = session.PaneSnap();
             ui::kit::TextStyle t;
             t.size = 12;
             t.color = shell::C(r.TextSecondary);
             t.max_lines = 1;
             ui.Text(i18n::Tf("terminal.find.count", ps.FindMatchIndex, ps.FindMatchCount), t);
           }
           auto button = [&](std::string_view key, std::string_view label, bool* hit) {
             ui::kit::ButtonOptions b;
             b.key = surface_id + "-find-" + std::string(key);
             b.label = i18n::T(label);
             b.style = Style{}.H(22).Pad(0, 6).Radius(4);
             b.text.size = 12;
             b.text.color = shell::C(r.TextPrimary);
             if (ui::kit::Button(ui, b).clicked) *hit = true;
           };
           button("prev", "terminal.find.prev", &prev);
           button("next", "terminal.find.next", &next);
           button("close", "terminal.find.close", &close);
         });
  if (prev) session.SearchPrevious();
  if (next) session.SearchNext();
  if (close) {
    session.CloseFind();
    pending_focus_term_id_ = surface_id;  // the keys go back to the terminal
  }
}

// Its two buttons send "y" (copy) and "q" (leave) through HandleCopyModeKey, as if those keys had
// been typed in copy mode.
void TerminalsArea::RenderCopyModeBadge(ui::kit::Ui& ui, terminal::Session& session, const std::string& surface_id,
                                        const theme::Resolved& r) {
  using ui::kit::Style;
  std::optional<std::string> key;
  ui.Box(Style{}
             .Key(surface_id + "-copy-mode-badge")
             .Role("badge", terminal::KeyTableIndicatorText("vim"))
             .Absolute(12, 8)
             .Z(3)
             .Row()
             .Gap(2)
             .Pad(2, 6)
             .Radius(6)
             .Border(1, shell::C(r.Accent))
             .Bg(shell::C(r.PanelElevated))
             .AlignItems(ui::kit::Align::kCenter),
         [&] {
           ui::kit::TextStyle t;
           t.size = 10;
           t.weight = ui::kit::Weight::kBold;
           t.color = shell::C(r.Accent);
           ui.Text(terminal::KeyTableIndicatorText("vim"), t);
           auto button = [&](std::string_view id, std::string_view label, std::string_view sends) {
             ui::kit::ButtonOptions b;
             b.key = surface_id + "-" + std::string(id);
             b.label = i18n::T(label);
             b.style = Style{}.H(18).Pad(0, 6).Radius(4);
             b.text.size = 10;
             b.text.color = shell::C(r.TextPrimary);
             if (ui::kit::Button(ui, b).clicked) key = std::string(sends);
           };
           button("cm-copy", "terminal.ctx.copy", "y");
           button("cm-exit", "common.close", "q");
         });
  if (!key) return;
  auto [handled, text] = session.HandleCopyModeKey(*key, false, false);
  // Text that the handled key returns goes to the clipboard.
  if (handled && !text.empty()) core_.ui.QueueClipboard(text);
  // Redraws whether or not the key was handled.
  core_.ui.Invalidate();
}

// Draws one terminal tab each frame. It decides whether this tab has the keys, fills the view's
// options and callbacks, and then draws the view with the find bar, the copy-mode badge, the
// scroll-down button and the footer for an ended shell.
void TerminalsArea::RenderTerminalSurface(shell::Frame& f, model::Workspace& ws, model::Pane& pane,
                                          model::Surface& surf, const theme::Resolved& r,
                                          const shell::PaneAction& focus_pane) {
  ui::kit::Ui& ui = *f.ui;
  std::shared_ptr<terminal::Session> session = EnsureTerminalSession(&ws, &pane, surf);
  std::shared_ptr<terminal::Widget> term = session ? session->Term() : nullptr;
  // "terminal" is the key when the surface has no ID.
  const std::string key = surf.ID.empty() ? "terminal" : surf.ID;
  if (!term) {
    // Without a terminal, the cached grid and raster are dropped so a later session starts clean;
    // a remote tab shows its host text, and any other tab shows a bare canvas.
    grid_cache_.erase(surf.ID);
    rasters_.erase(surf.ID);
    const std::string remote =
        !workspace::IsLocalHost(ws.HostID) && remote_tab_text_ ? remote_tab_text_(ws) : std::string();
    ui.Box(ui::kit::Style{}.Key(key).Role("terminal", "Terminal").Fill().Grow().Bg(shell::C(r.Canvas)).Center().Pad(16),
           [&] {
             if (!remote.empty())
               ui.Text(remote,
                       ui::kit::TextStyle{.size = 13,
                                          .color = shell::C(r.TextSecondary),
                                          .max_lines = 0,
                                          .align = ui::kit::TextAlign::kCenter},
                       ui::kit::Style{}.Key(key + "-remote-state").Role("text", remote).MaxW(520));
           });
    return;
  }

  // A press anywhere else takes the keys away from the terminal; one on a window or palette over
  // the workbench does not, so the terminal has the keys again once that closes.
  // The settings window is drawn after the stage, so the toolkit does not know of it here yet.
  const bool settings_open = deps_.settings != nullptr && deps_.settings->IsOpen();
  const bool overlay = ui.ModalOpen() || settings_open || core_.shell.CommandPaletteOpen || core_.shell.Confirm.Open;
  // Uses the tab's rectangle from the last frame: a press outside it takes the keys from this tab.
  // This is skipped while an overlay is open and on the tab's first frame.
  if (auto prev = ui.PrevRect(key); prev && !overlay) {
    for (const auto& ev : frame_events_) {
      if (ev.type == ui::kit::InputEvent::Type::kMouseDown && !InRect(*prev, ev.pos) && focused_surface_ == surf.ID) {
        focused_surface_.clear();
      }
    }
  }
  // The tab the user just added or reopened takes the keys once it is drawn.
  if (!pending_focus_term_id_.empty() && pending_focus_term_id_ == surf.ID) {
    focused_surface_ = surf.ID;
    pending_focus_term_id_.clear();
  }
  // A workspace coming into view gives the keys to the active tab of its focused pane.
  if (focus_workspace_ != ws.ID && ws.FocusedPaneID == pane.ID && pane.ActiveSurfaceID == surf.ID) {
    focused_surface_ = surf.ID;
    focus_workspace_ = ws.ID;
  }
  // operator[] makes the surface's focus handle on first use and keeps it across frames.
  ui::kit::FocusHandle& find_focus = find_focus_[surf.ID];
  const bool find_open = session->FindOpen();
  // The find input holds the keys while focused or about to be.
  const bool blocked = overlay || (find_open && (find_focus.focused || find_focus.request)) ||
                       core_.shell.TabMenuOpen || core_.shell.PaneMenuOpen || !core_.shell.SurfaceRenameID.empty();
  // While blocked, the tab does not take keys even when focused_surface_ names it, so they go to
  // the menu, the rename field or the find input.
  const bool focused = !blocked && focused_surface_ == surf.ID;
  if (focused) any_term_focused_ = true;
  // The tab counts as attended only while it has the keys and the window is active.
  SetAttended(surf.ID, focused && core_.ui.WindowActive());

  // The snapshot is kept per surface and refilled by ReadGrid each frame.
  terminal::GridSnapshot& snap = grid_cache_[surf.ID];
  term->ReadGrid(snap);

  ui::termview::ViewOptions o;
  o.key = key;
  // A session font size of 0 or less falls back to the settings size.
  o.font_px = session->FontSize() > 0 ? session->FontSize() : core_.settings.Get().TerminalFontSize;
  auto [light, dark] = term->Themes();
  const bool dark_theme = core_.settings.Dark();
  // Picks the terminal's light or dark theme to match the app's dark setting.
  const terminal::TerminalTheme& tt = dark_theme ? dark : light;
  o.colors.dark = dark_theme;
  o.colors.background = HexOr(tt.background, shell::C(r.Canvas));
  o.colors.foreground = HexOr(tt.foreground, shell::C(r.TextPrimary));
  o.colors.cursor = o.colors.foreground;
  o.colors.selection = shell::C(r.SelectionFill);
  o.focused = focused;
  // The cursor blinks only while the tab has the keys and the window has focus.
  o.blink = focused && core_.ui.WindowFocused();
  std::shared_ptr<ui::termview::TerminalRaster>& raster = rasters_[surf.ID];
  // One raster is made per surface and kept across frames.
  if (!raster) raster = std::make_shared<ui::termview::TerminalRaster>();
  o.raster = raster;
  o.events = frame_events_;
  o.on_key = [term](const terminal::KeyEvent& k) { term->SendKey(k); };
  o.on_scroll = [term](int lines) { term->ScrollLines(lines); };
  // Resizes only when the size differs from the last valid one, so unchanged frames do not resize
  // the session.
  o.on_resize = [session](int cols, int rows) {
    auto [c, rw] = session->LastValidSize();
    if (c != cols || rw != rows) session->Resize(cols, rows);
  };
  // The IDs are copied so the callbacks do not rely on the model objects later.
  std::string ws_id = ws.ID, pane_id = pane.ID, surf_id = surf.ID;
  o.on_focus = [this, ws_id, pane_id, surf_id, &focus_pane] {
    focused_surface_ = surf_id;
    if (focus_pane) focus_pane(ws_id, pane_id);
  };
  // A single click clears the selection, a double click selects words and three or more clicks
  // select lines.
  o.on_select_press = [term](ui::termview::CellPos at, int clicks) {
    if (clicks <= 1) {
      term->ClearSelection();
      return;
    }
    term->StartSelection(at.row, at.col,
                         clicks == 2 ? terminal::GridSelection::kWords : terminal::GridSelection::kLines);
  };
  // A drag with nothing selected starts a cell selection unless it has not moved yet; every drag
  // then extends the selection.
  o.on_select_drag = [term](ui::termview::CellPos from, ui::termview::CellPos to) {
    if (!term->Selection()) {
      if (from == to) return;
      term->StartSelection(from.row, from.col, terminal::GridSelection::kCells);
    }
    term->ExtendSelection(to.row, to.col);
  };
  o.on_mouse = [term](const terminal::MouseEvent& ev) { (void)term->SendMouse(ev); };
  auto copy = [this, term] {
    auto [text, ok] = term->SelectionText();
    if (ok && !text.empty()) core_.ui.QueueClipboard(text);
  };
  auto paste = [this, session] {
    WindowHost* w = core_.ui.Window();
    std::string text = w != nullptr ? w->ClipboardText() : std::string();
    if (!text.empty()) session->Paste(text);
  };
  o.on_copy = copy;
  o.on_paste = paste;
  // X11: what is selected is the PRIMARY selection, and the middle button pastes it.
  o.on_select_done = [this, term] {
    auto [text, ok] = term->SelectionText();
    WindowHost* w = core_.ui.Window();
    if (ok && !text.empty() && w != nullptr) w->SetPrimarySelectionText(text);
  };
  o.on_paste_primary = [this, session] {
    WindowHost* w = core_.ui.Window();
    std::string text = w != nullptr ? w->PrimarySelectionText() : std::string();
    if (!text.empty()) session->Paste(text);
  };
  o.on_find = [session] { session->ToggleFind(); };
  o.on_copy_mode = [session] { (void)session->ToggleCopyMode(); };
  // A zoom here changes the font of every terminal and is saved (the manager's zoom hook).
  o.on_zoom = [session](int steps, bool reset) { (void)session->ApplyZoom(steps, reset); };
  // The open state of the menu is kept per surface across frames.
  o.menu_open = &terminal_menus_[surf.ID];
  const bool has_selection = term->Selection().has_value();
  // Copy is flagged when nothing is selected; send-to-agent is flagged then, and also when no
  // handler is set.
  o.menu = {
      {"copy", i18n::T("terminal.ctx.copy"), !has_selection, false, copy},
      {"paste", i18n::T("terminal.ctx.paste"), false, false, paste},
      {"send-to-agent", i18n::T("terminal.ctx.sendToAgent"), !has_selection || !deps_.send_to_agent, false,
       [this, term] {
         auto [text, ok] = term->SelectionText();
         if (ok && !text.empty() && deps_.send_to_agent) deps_.send_to_agent(text);
       }},
      {"copy-mode", i18n::T("terminal.ctx.copyMode"), false, false, [session] { (void)session->ToggleCopyMode(); }},
      {"clear", i18n::T("terminal.ctx.clear"), false, false, [session] { session->ClearScrollback(); }},
      {"split-right", i18n::T("terminal.ctx.splitRight"), false, true,
       [this, ws_id, pane_id] {
         if (deps_.split_pane) deps_.split_pane(ws_id, pane_id, std::string(model::kAxisHorizontal));
       }},
      {"split-down", i18n::T("terminal.ctx.splitDown"), false, false,
       [this, ws_id, pane_id] {
         if (deps_.split_pane) deps_.split_pane(ws_id, pane_id, std::string(model::kAxisVertical));
       }},
      {"close", i18n::T("terminal.ctx.close"), false, false,
       [this, ws_id, pane_id, surf_id] {
         if (deps_.confirm_close_surface) deps_.confirm_close_surface(ws_id, pane_id, surf_id);
       }},
  };
  // One activity snapshot per frame decides whether the exit footer is shown.
  const terminal::Activity act = session->Snapshot();
  ui.Box(ui::kit::Style{}.Column().Fill().MinH(0).MinW(0), [&] {
    ui::termview::RenderTerminal(ui, snap, o);
    // After the view, which moves the keys here on a click: text input stays on through that
    // frame too, or keys typed before the next one would come without their text.
    if (focused_surface_ == surf.ID) term_holds_focus_ = true;
    if (find_open) RenderFindBar(ui, *session, surf.ID, find_focus, r);
    if (session->CopyModeActive()) RenderCopyModeBadge(ui, *session, surf.ID, r);
    // A positive offset means the view is scrolled back from the newest output.
    if (snap.scroll_offset > 0) {
      // Back to the newest output after scrolling up.
      ui::kit::ButtonOptions b;
      b.key = surf.ID + "-bottom";
      b.label = i18n::T("terminal.scrollBottom");
      b.tooltip = b.label;
      b.style = ui::kit::Style{}
                    .Absolute(ui::kit::kUnset, ui::kit::kUnset, 12, 12)
                    .H(24)
                    .Pad(0, 8)
                    .Radius(6)
                    .Border(1, shell::C(r.Separator))
                    .Bg(shell::C(r.PanelElevated))
                    .Z(2);
      b.text.size = 12;
      b.text.color = shell::C(r.TextPrimary);
      if (ui::kit::Button(ui, b).clicked) term->ScrollToBottom();
    }
    if (act.Exited) {
      // The shell ended: say so, and offer a new one in the same tab.
      ui.Box(ui::kit::Style{}
                 .Key(surf.ID + "-footer")
                 .Role("footer")
                 .Row()
                 .FullWidth()
                 .Gap(8)
                 .Pad(4, 8)
                 .AlignItems(ui::kit::Align::kCenter)
                 .Border(1, shell::C(r.Separator))
                 .Bg(shell::C(r.PanelElevated))
                 .NoShrink(),
             [&] {
               ui::kit::TextStyle t;
               t.size = 12;
               t.color = shell::C(r.TextSecondary);
               ui.Text(i18n::Tf("terminal.exited", act.ExitCode), t, ui::kit::Style{}.Grow().MinW(0));
               ui::kit::ButtonOptions b;
               b.key = surf.ID + "-restart";
               b.label = i18n::T("terminal.restart");
               b.style = ui::kit::Style{}.H(22).Pad(0, 8).Radius(6).Border(1, shell::C(r.Separator));
               b.text.size = 12;
               b.text.color = shell::C(r.TextPrimary);
               // Restart runs a new shell in the same tab and session.
               if (ui::kit::Button(ui, b).clicked) (void)session->Restart();
             });
    }
  });
}

}  // namespace kolu::app
