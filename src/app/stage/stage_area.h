#pragma once
// The stage: the surface and pane operations of the shell's callbacks, the
// drawing of a surface by its kind (terminals by the terminals area), the
// selected workspace's root handed to the root-bound parts, and closing tabs,
// groups of tabs, workspaces and the window after their checks (a terminal
// running a program asks first), with the history they reopen from.
// Formerly the App's WireStage, WireStageActions, RetargetWorkspace,
// AddTerminalSurface, SplitPane, FocusSurface, RenameSurface, NewTerminalID,
// IsTerminalBusy, HasAnyBusyTerminal, ConfirmCloseSurface, PerformCloseSurface,
// CloseSurfaceGroup (and the App's CloseGroup), RequestCloseWorkspace,
// PerformCloseWorkspace, ReopenClosedTab, ReopenClosedWorkspace,
// ShowBusyTerminalConfirm and HandleWindowClose; the fields closed_,
// window_close_confirmed_ and last_surface_nanos_.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/services.h"
#include "model/model.h"
#include "ui/shell/callbacks.h"

namespace kolu::workspace {
class ClosedHistory;
struct ClosedWorkspace;
}  // namespace kolu::workspace

namespace kolu::app {

class TerminalsArea;

class StageArea {
 public:
  struct Deps {
    Services& core;
    TerminalsArea& terminals;
    // The selected workspace's root became the one to work on: the control API's
    // file root (set by the App; skipped while unset).
    std::function<void(const std::string& root)> set_control_root;
    // ...and the agent's chat tabs of that workspace.
    std::function<void(const std::string& workspace_id)> sync_agent_tabs;
    // Draws a file or editor tab (set by the App; the placeholder card while unset).
    std::function<void(ui::shell::Frame&, model::Workspace&, model::Pane&, model::Surface&, const theme::Resolved&)>
        render_editor;
    // Draws a browser tab (set by the App; the placeholder card while unset).
    std::function<void(ui::shell::Frame&, model::Workspace&, model::Pane&, model::Surface&, const theme::Resolved&)>
        render_browser;
    // Draws a diff tab (set by the App; the placeholder card while unset).
    std::function<void(ui::shell::Frame&, model::Workspace&, model::Pane&, model::Surface&, const theme::Resolved&)>
        render_diff;
  };
  // The editor's side of closing: unset, nothing counts as unsaved (the App sets them).
  struct UnsavedHooks {
    // Closing these tabs would drop unsaved edits of files they are the last view of: asks,
    // then runs the close.
    std::function<void(const std::vector<model::Surface>& tabs, std::function<void()> close)> confirm_tabs;
    // The same over every unsaved document (the window's close); whether any is unsaved.
    std::function<void(std::function<void()> close)> confirm_all;
    std::function<bool()> any;
    std::function<bool(const std::string& path)> is_unsaved;
    // A tab was closed: what it showed is released (its document when no view is left).
    std::function<void(const model::Surface& tab)> tab_closed;
  };
  explicit StageArea(Deps deps);
  void SetUnsavedHooks(UnsavedHooks hooks) { unsaved_ = std::move(hooks); }
  ~StageArea();
  StageArea(const StageArea&) = delete;
  StageArea& operator=(const StageArea&) = delete;

  // UI thread, each frame: the stage's callbacks into cb (after the shell's own,
  // whose OnSelectSurface it wraps); retargets the root-bound parts first when
  // the selected workspace's root changed.
  void WireStage(ui::shell::Callbacks& cb);

  // --- surface and pane operations (UI thread) ---
  // Adds a terminal tab (its session starts when first drawn); returns its ID. Empty pane: the
  // focused pane, else the first.
  std::string AddTerminalSurface(const std::string& ws_id, const std::string& pane_id, const std::string& title,
                                 const std::string& dir);
  // A terminal tab in a folder, titled with the folder's name ("Open in Terminal").
  std::string OpenNewTerminalInDir(const std::string& ws_id, const std::string& dir);
  void SplitPane(const std::string& ws_id, const std::string& pane_id, const std::string& axis);
  // A file tab of the workspace: the one already open on the path is selected, else a new one
  // goes into the focused pane. Returns its ID; empty when the workspace is unknown.
  std::string OpenFileSurface(const std::string& ws_id, const std::string& path);
  void FocusSurface(const std::string& ws_id, const std::string& surface_id);
  void RenameSurface(const std::string& ws_id, const std::string& surface_id, const std::string& title);

  // --- closing (UI thread, apart from the busy checks) ---
  // A terminal whose shell runs a program in the foreground; any thread.
  bool IsTerminalBusy(const std::string& surface_id) const;
  bool HasAnyBusyTerminal() const;
  // The user's close of one tab: pinned tabs refused, busy terminals asked about.
  void ConfirmCloseSurface(const std::string& ws_id, const std::string& pane_id, const std::string& surface_id);
  void PerformCloseSurface(const std::string& ws_id, const std::string& pane_id, const std::string& surface_id);
  void RequestCloseWorkspace(const std::string& ws_id);
  void ReopenClosedTab();
  // Closes the pane's unpinned tabs other than / left of / right of the given one, or its
  // saved file tabs, without asking about running terminals.
  enum class CloseGroup { kOthers, kLeft, kRight, kSaved };
  void CloseSurfaceGroup(const std::string& ws_id, const std::string& pane_id, const std::string& surface_id,
                         CloseGroup group);
  // The window's close button: true when it may close now.
  bool HandleWindowClose();

 private:
  void WireStageActions(ui::shell::Callbacks& cb);
  void RetargetWorkspace(const model::Workspace& ws);
  void PerformCloseWorkspace(const std::string& ws_id);
  void ReopenClosedWorkspace(workspace::ClosedWorkspace closed);
  void ShowBusyTerminalConfirm(std::function<void()> on_close);
  void ConfirmUnsaved(const std::vector<model::Surface>& tabs, std::function<void()> close);
  void AllowWindowClose();
  std::string NewTerminalID();
  std::string NewSurfaceID(std::string_view prefix);

  Deps deps_;
  Services& core_;
  TerminalsArea& terminals_;
  // UI thread: closed tabs and workspaces; the window close the user confirmed;
  // the last terminal ID handed out.
  std::unique_ptr<workspace::ClosedHistory> closed_;
  UnsavedHooks unsaved_;
  bool window_close_confirmed_ = false;
  int64_t last_surface_nanos_ = 0;
};

}  // namespace kolu::app
