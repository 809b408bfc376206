// The stage's surfaces: a terminal surface gets its session from the terminal manager (spawned
// on first sight) and draws it with the terminal view; other kinds show their fallback until
// their subsystem exists.
#include <cstdlib>

#include "app/app.h"
#include "terminal/manager.h"
#include "theme/color.h"
#include "ui/kit/ui.h"
#include "ui/shell/widgets.h"
#include "ui/terminal/terminal_view.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace shell = ui::shell;

namespace {

// Theme colours are made fully opaque, and a hex string that does not parse gives the fallback.
ui::kit::Color HexOr(const std::string& hex, ui::kit::Color fallback) {
  auto c = theme::ParseHexColor(hex);
  if (!c) return fallback;
  return {c->R, c->G, c->B, 255};
}

bool InRect(const ui::kit::Rect& r, ui::kit::Vec2 p) { return r.Contains(p); }

}  // namespace

void App::SetFrameInput(std::vector<ui::kit::InputEvent> events) { frameEvents_ = std::move(events); }

// An existing session for the surface is returned as it is. Otherwise a session is spawned, unless
// the app is headless, and any scrollback saved for the surface ID is replayed into it once.
std::shared_ptr<terminal::Session> App::ensureTerminalSession(const model::Workspace* ws, const model::Pane* pane,
                                                              const model::Surface& surf) {
  if (!Terminals_) return nullptr;
  if (auto session = Terminals_->Get(surf.ID)) return session;
  if (headless_) return nullptr;
  terminal::SpawnRequest req;
  req.SurfaceID = surf.ID;
  req.WorkspaceID = ws != nullptr ? ws->ID : "";
  req.PaneID = pane != nullptr ? pane->ID : "";
  req.ProfileID = Settings_.TerminalShellProfile;
  // The working directory is the surface's own directory first, then the workspace root, then
  // empty.
  req.WorkingDir = !surf.WorkingDir.empty() ? surf.WorkingDir : ws != nullptr ? ws->RootPath : "";
  req.SDKSocket = opts_.SDKSocketPath;
  req.ThemeDark = dark_;
  req.ThemeName = Settings_.TerminalTheme;
  req.FontSize = Settings_.TerminalFontSize;
  req.DisableBellNotify = !Settings_.Notifications.TerminalBellNotify;
  auto spawned = Terminals_->Spawn(req);
  if (!spawned) return nullptr;  // tried again at the next frame that draws the surface
  std::shared_ptr<terminal::Session> session = *spawned;
  std::string saved;
  {
    // scrollbacks_ is read under mu_, and the entry is moved out and erased so that it is replayed
    // at most once.
    std::lock_guard lock(mu_);
    if (auto it = scrollbacks_.find(surf.ID); it != scrollbacks_.end()) {
      saved = std::move(it->second);
      scrollbacks_.erase(it);
    }
  }
  // Scrollback made only of spaces, tabs and line breaks is not fed.
  if (saved.find_first_not_of(" \r\n\t") != std::string::npos) session->Feed(saved);
  // A new terminal takes the keys.
  focusedSurface_ = surf.ID;
  return session;
}

void App::renderTerminalSurface(shell::Frame& f, model::Workspace& ws, model::Pane& pane, model::Surface& surf,
                                const theme::Resolved& r, const shell::PaneAction& focus_pane) {
  ui::kit::Ui& ui = *f.ui;
  std::shared_ptr<terminal::Session> session = ensureTerminalSession(&ws, &pane, surf);
  std::shared_ptr<terminal::Widget> term = session ? session->Term() : nullptr;
  const std::string key = surf.ID.empty() ? "terminal" : surf.ID;
  // With no terminal, an empty keyed box is drawn and the cached grid is dropped, so a later
  // session starts from a fresh snapshot.
  if (!term) {
    gridCache_.erase(surf.ID);
    ui.Box(ui::kit::Style{}.Key(key).Role("terminal", "Terminal").Fill().Grow().Bg(shell::C(r.Canvas)), [] {});
    return;
  }

  // A press anywhere else takes the keys away from the terminal.
  if (auto prev = ui.PrevRect(key)) {
    for (const auto& ev : frameEvents_) {
      if (ev.type == ui::kit::InputEvent::Type::kMouseDown && !InRect(*prev, ev.pos) && focusedSurface_ == surf.ID) {
        focusedSurface_.clear();
      }
    }
  }
  // An open modal, command palette or confirm dialog keeps the keys from the terminal even when it
  // holds focus.
  const bool blocked = ui.ModalOpen() || (Shell_ && (Shell_->CommandPaletteOpen || Shell_->Confirm.Open));
  const bool focused = !blocked && focusedSurface_ == surf.ID;
  if (focused) anyTermFocused_ = true;

  // One grid snapshot is cached per surface ID and refilled every frame.
  terminal::GridSnapshot& snap = gridCache_[surf.ID];
  term->ReadGrid(snap);

  ui::termview::ViewOptions o;
  o.key = key;
  // The session's font size wins when it is positive; otherwise the setting is used.
  o.font_px = session->FontSize() > 0 ? session->FontSize() : Settings_.TerminalFontSize;
  auto [light, dark] = term->Themes();
  const terminal::TerminalTheme& tt = dark_ ? dark : light;
  o.colors.dark = dark_;
  o.colors.background = HexOr(tt.background, shell::C(r.Canvas));
  o.colors.foreground = HexOr(tt.foreground, shell::C(r.TextPrimary));
  o.colors.cursor = o.colors.foreground;
  o.colors.selection = shell::C(r.SelectionFill);
  o.focused = focused;
  o.events = frameEvents_;
  o.on_key = [term](const terminal::KeyEvent& k) { term->SendKey(k); };
  // The mouse mode is captured from this frame's snapshot. While the program reports the mouse,
  // each line becomes one wheel event, so -3 sends three wheel-up events; otherwise the view
  // scrolls.
  o.on_scroll = [term, mouse = snap.mouse](int lines) {
    if (mouse != terminal::MouseReporting::kNone) {
      terminal::MouseEvent ev;
      ev.kind = lines < 0 ? terminal::MouseEvent::kWheelUp : terminal::MouseEvent::kWheelDown;
      for (int i = 0; i < std::abs(lines); ++i) term->SendMouse(ev);
      return;
    }
    term->ScrollLines(lines);
  };
  // A resize reaches the session only when it differs from the last valid size.
  o.on_resize = [session](int cols, int rows) {
    auto [c, rw] = session->LastValidSize();
    if (c != cols || rw != rows) session->Resize(cols, rows);
  };
  std::string ws_id = ws.ID, pane_id = pane.ID, surf_id = surf.ID;
  o.on_focus = [this, ws_id, pane_id, surf_id, &focus_pane] {
    focusedSurface_ = surf_id;
    if (focus_pane) focus_pane(ws_id, pane_id);
  };
  ui::termview::RenderTerminal(ui, snap, o);
}

void App::wireStage(shell::Callbacks& cb) {
  // Only terminal surfaces get a session and a view here; every other kind gets the fallback card
  // titled with its title, or its kind when the title is empty.
  cb.RenderSurface = [this, focus_pane = cb.OnFocusPane](shell::Frame& f, model::Workspace& ws, model::Pane& pane, model::Surface& surf,
                            const theme::Resolved& r) {
    if (f.ui == nullptr) return;
    if (surf.Kind == model::kSurfaceTerminal) {
      renderTerminalSurface(f, ws, pane, surf, r, focus_pane);
      return;
    }
    shell::fallbackCard(*f.ui, surf.Title.empty() ? surf.Kind : surf.Title, surf.Kind, r);
  };
}

}  // namespace kolu::app
