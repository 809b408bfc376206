#pragma once
// The terminals on the stage: the manager's hooks (zoom, output, profile
// preload), a surface's session (spawned on first sight, fed the output it had
// when the last run ended), the drawing of a terminal tab with its find bar,
// which terminal holds the keys, and the window's occlusion of every session.
// Formerly the App's WireTerminals, HandleTerminalZoom, EnsureTerminalSession,
// RenderTerminalSurface, RenderFindBar, SetFrameInput, TerminalWantsText,
// SyncOcclusionState and RestoredScrollbacks; the fields frame_events_,
// focused_surface_, grid_cache_, terminal_menus_, find_focus_, focus_workspace_,
// any_term_focused_, term_holds_focus_, pending_focus_term_id_ and scrollbacks_.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/services.h"
#include "model/model.h"
#include "terminal/grid.h"
#include "theme/palette.h"
#include "ui/kit/types.h"
#include "ui/kit/ui.h"  // focus handles of the find bars
#include "ui/shell/callbacks.h"
#include "ui/terminal/terminal_raster.h"

namespace kolu::terminal {
class Session;
}

namespace kolu::app {

class SettingsArea;

class TerminalsArea {
 public:
  struct Deps {
    Services& core;
    // An open settings window counts as an overlay: the terminal keeps the keys under it.
    const SettingsArea* settings = nullptr;
    // The terminal's context menu (the stage; set by the App, skipped while unset).
    std::function<void(const std::string& ws_id, const std::string& pane_id, const std::string& axis)> split_pane;
    std::function<void(const std::string& ws_id, const std::string& pane_id, const std::string& surface_id)>
        confirm_close_surface;
    // "Send Selection to Agent": the selected text into the chat composer (skipped while unset).
    std::function<void(const std::string& text)> send_to_agent;
  };
  explicit TerminalsArea(Deps deps);
  ~TerminalsArea();
  TerminalsArea(const TerminalsArea&) = delete;
  TerminalsArea& operator=(const TerminalsArea&) = delete;

  // Once, in New: a zoom in any terminal becomes the font size of the settings
  // and of every terminal; output redraws; profiles preload (with a window).
  void WireTerminals();

  // --- frame (UI thread) ---
  // Before View: the frame's input, which the focused terminal reads its keys from.
  void SetFrameInput(std::vector<ui::kit::InputEvent> events);
  const std::vector<ui::kit::InputEvent>& FrameEvents() const { return frame_events_; }
  // The shell, before it draws the stage: no terminal holds the keys yet this frame.
  void BeginFrame();
  // A terminal drawn this frame has the keys (no overlay over it).
  bool AnyFocused() const { return any_term_focused_; }
  // A terminal holds the keys, or gets them back once an overlay closes: the window keeps text
  // input on for it, so the first keys typed after the overlay are not lost to a restart of it.
  bool TerminalWantsText() const { return term_holds_focus_; }

  // The terminal surface that holds the keys (empty: none); UI thread.
  const std::string& FocusedSurface() const { return focused_surface_; }
  void SetFocusedSurface(std::string surface_id) { focused_surface_ = std::move(surface_id); }
  // The tab added, reopened or picked last takes the keys once it is drawn.
  void SetPendingFocus(std::string surface_id) { pending_focus_term_id_ = std::move(surface_id); }
  // A closed tab: its unreplayed output and its grid copy go.
  void ForgetSurface(const std::string& surface_id);

  // A terminal tab on the stage; focus_pane moves the focus to its pane on a click.
  void RenderTerminalSurface(ui::shell::Frame& f, model::Workspace& ws, model::Pane& pane, model::Surface& surf,
                             const theme::Resolved& r, const ui::shell::PaneAction& focus_pane);

  // --- restored output (any thread) ---
  // Restored terminal output not yet replayed, by surface ID.
  std::map<std::string, std::string> RestoredScrollbacks() const;
  // The session restore's output, replacing what was held.
  void SetRestoredScrollbacks(std::map<std::string, std::string> scrollbacks);
  // A reopened tab's or workspace's output, replayed when its terminal starts.
  void AddRestoredScrollbacks(std::map<std::string, std::string> scrollbacks);
  // Text typed into a tab's terminal once its session starts (a run's command line).
  void WriteOnSpawn(const std::string& surface_id, std::string input);

  // UI thread: every session counts as hidden while the window is not the active one.
  void SyncOcclusionState();

  // What a terminal tab of a remote workspace shows while it has no remote shell (connecting,
  // the error of a failed connect); such a tab never starts a local shell. Set once, UI thread.
  void SetRemoteTabText(std::function<std::string(const model::Workspace&)> text) {
    remote_tab_text_ = std::move(text);
  }

 private:
  void HandleTerminalZoom(float size);
  std::shared_ptr<terminal::Session> EnsureTerminalSession(const model::Workspace* ws, const model::Pane* pane,
                                                           const model::Surface& surf);
  // The badge over the top left while copy mode is on: the key table's name, Copy and Close.
  void RenderCopyModeBadge(ui::kit::Ui& ui, terminal::Session& session, const std::string& surface_id,
                           const theme::Resolved& r);
  void RenderFindBar(ui::kit::Ui& ui, terminal::Session& session, const std::string& surface_id,
                     ui::kit::FocusHandle& focus, const theme::Resolved& r);

  Deps deps_;
  Services& core_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> scrollbacks_;  // (mu_) restored, not yet replayed
  std::map<std::string, std::string> spawn_input_;  // (mu_) typed once the session starts

  // UI thread: this frame's input, the terminal holding the keys, grid copies by surface.
  std::vector<ui::kit::InputEvent> frame_events_;
  std::string focused_surface_;
  std::map<std::string, terminal::GridSnapshot> grid_cache_;
  // Each drawn terminal's composed image, kept so a frame redraws only its changed rows.
  std::map<std::string, std::shared_ptr<ui::termview::TerminalRaster>> rasters_;
  std::string pending_focus_term_id_;
  // The workspace whose active tab last got the keys on sight.
  std::string focus_workspace_;
  std::map<std::string, bool> terminal_menus_;              // context menu open, by surface
  std::map<std::string, ui::kit::FocusHandle> find_focus_;  // find input, by surface
  bool any_term_focused_ = false;
  bool term_holds_focus_ = false;  // a drawn terminal is the focused surface, overlays or not
  // The terminal the user looks at (its bells stay quiet), and whether the last frame drew it.
  std::function<std::string(const model::Workspace&)> remote_tab_text_;
  std::string attended_surface_;
  bool attended_drawn_ = false;
  void SetAttended(const std::string& surface_id, bool attended);
};

}  // namespace kolu::app
