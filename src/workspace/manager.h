#pragma once
// The workspaces of the main window: their sidebar order, the selection, and
// every change to a workspace's metadata and layout. One mutex guards all of
// it; readers get deep copies; every change is announced as
// "workspaces.changed" with a Change payload after the lock is released, so
// handlers may call the manager again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "workspace/errors.h"
#include "workspace/path.h"

namespace kolu::eventbus {
class Bus;
}

namespace kolu::workspace {

struct CreateOptions {
  std::string Title;
  std::string Path;
  std::string HostID;
  std::string HostLabel;
  std::string Glyph;
  std::string ColorHex;
  bool Pinned = false;
};

// Payload of "workspaces.changed".
struct Change {
  std::string Op;
  std::string WorkspaceID;
  friend bool operator==(const Change&, const Change&) = default;
};

// The label of a local workspace created without one.
inline constexpr std::string_view kLocalHostLabel = "Local Linux";

struct OpenResult {
  model::Workspace Workspace;
  bool Existed = false;
};

class Manager {
 public:
  // With a null bus nothing is published.
  explicit Manager(eventbus::Bus* bus);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- workspaces ----
  Result<model::Workspace> Create(const CreateOptions& opts);
  // Validates the folder; an open workspace with that root is selected,
  // otherwise a new one is made.
  Result<model::Workspace> OpenFolder(std::string_view path);
  // Matches by link-resolved folder and host.
  Result<OpenResult> OpenOrFocusWorkspace(const CreateOptions& opts);
  using WorktreeAdd = std::function<Status(std::stop_token)>;
  // Runs add (without the lock), then opens or focuses the worktree folder.
  Result<model::Workspace> CreateAndOpenWorktreeWorkspace(std::stop_token stop, std::string_view worktree_path,
                                                          std::string_view fallback_title, const WorktreeAdd& add,
                                                          CreateOptions opts);
  Status Select(std::string_view id);
  std::optional<model::Workspace> Selected() const;
  std::vector<model::Workspace> List();
  std::optional<model::Workspace> Get(std::string_view id) const;
  Status Close(std::string_view id);
  Status Rename(std::string_view id, std::string_view title);
  Status SetPinned(std::string_view id, bool pinned);
  Status SetGlyph(std::string_view id, std::string_view glyph, std::string_view color_hex);
  Status Reorder(const std::vector<std::string>& ids);
  std::optional<model::Workspace> Next();
  std::optional<model::Workspace> Previous();
  // Takes no lock.
  PathValidation ValidatePath(std::string_view path) const;
  // Replaces all state.
  void Restore(const std::vector<model::Workspace>& workspaces, std::string_view select_id);
  // Re-adds one workspace (a closed one being reopened) and selects it.
  Result<model::Workspace> RestoreWorkspace(const model::Workspace& ws);
  // Runs fn on the stored workspace while the lock is held. fn may change
  // only that workspace, must not keep it, and must not call the manager.
  void UpdateMetadata(std::string_view id, const std::function<void(model::Workspace&)>& fn);

  // ---- layout ----
  Status SetZoomedPane(std::string_view id, std::string_view pane_id);
  Status AddSurface(std::string_view id, std::string_view pane_id, model::Surface tab);
  Result<std::string> SplitPane(std::string_view id, std::string_view pane_id, std::string_view axis,
                                model::Surface tab);
  struct CloseSurfaceResult {
    std::string FocusPaneID;
    bool Closed = false;
  };
  Result<CloseSurfaceResult> CloseSurface(std::string_view id, std::string_view pane_id, std::string_view surface_id);
  Status SelectSurface(std::string_view id, std::string_view pane_id, std::string_view surface_id);
  Status MoveSurface(std::string_view id, std::string_view surface_id, std::string_view target_pane_id, int64_t index);
  Status ReorderSurface(std::string_view id, std::string_view pane_id, std::string_view surface_id, int64_t index);
  Result<std::string> SplitWithSurface(std::string_view id, std::string_view pane_id, std::string_view surface_id,
                                       std::string_view axis);
  bool SetSplitRatio(std::string_view id, std::string_view split_id, float ratio);
  Status SetSurfacePinned(std::string_view id, std::string_view surface_id, bool pinned);
  // A trimmed, non-empty title of the user's, locked against program titles.
  Status RenameSurface(std::string_view id, std::string_view surface_id, std::string_view title);
  // Every split of the workspace back to half and half.
  Status EvenSplits(std::string_view id);
  // Moves the tab to the end of the pane after its own in tree order (wrapping);
  // returns that pane's ID, empty when the workspace has one pane.
  Result<std::string> MoveSurfaceToNextPane(std::string_view id, std::string_view surface_id);

 private:
  struct State;
  void Publish(std::string_view op, std::string_view id) const;
  std::optional<model::Workspace> Cycle(int step);

  eventbus::Bus* bus_;
  std::unique_ptr<State> state_;
};

std::unique_ptr<Manager> NewManager(eventbus::Bus* bus);

// A new workspace's title: the cleaned title; else the drive ("C:") of a
// drive root, or the cleaned last folder name; else "Workspace".
std::string CleanTitle(std::string_view title, std::string_view root_path);

}  // namespace kolu::workspace
