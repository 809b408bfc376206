#pragma once
// The explorer area: the explorer panel in the workbench's detail pane. Its State follows the
// selected workspace, gets its git letters from `git status`, and its renames, deletes and
// replaces are followed by the open tabs. UI thread apart from the git load's task.
// Formerly the App's EnsureExplorer, CloseExplorer, WireExplorer, RenderExplorer, RefreshExplorerGit,
// HandleExplorerPathRenamed, HandleExplorerPathDeleted, HandleExplorerFilesReplaced and the
// App's explorer state (now the panel).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/services.h"
#include "explorer/state.h"
#include "ui/explorer/view.h"

namespace kolu::ui::shell {
struct Callbacks;
struct Frame;
}  // namespace kolu::ui::shell

namespace kolu::app {

class TerminalsArea;

// The explorer's State and view state, made the first time the shell is wired.
struct ExplorerPanel {
  ~ExplorerPanel();
  kolu::explorer::State state;
  ui::explorer::ViewState view;
  std::vector<std::function<void()>> unsubs;
  // The git load: one at a time; a request while it runs asks for one more.
  std::mutex gitMu;
  bool gitBusy = false;
  bool gitAgain = false;
  std::string gitRoot;
};

class ExplorerArea {
 public:
  struct Deps {
    Services& core;
    // This frame's input and whether a terminal took the keys.
    TerminalsArea& terminals;
    // Open, Enter, double-click, search hits, problems and test failures: the file's tab
    // (line and column 1-based, 0 when none).
    std::function<void(const std::string& path, int line, int column)> open_file;
    // "Open in Terminal": a terminal tab in the folder.
    std::function<void(const std::string& dir)> open_terminal;
    // The language servers' problems the Problems tab shows; unset or null: the panel's own.
    std::function<kolu::explorer::ProblemsStore*()> problems;
    // "Mention": the "@file:" or "@folder:" text into the agent chat's composer.
    std::function<void(const std::string& text)> mention;
  };
  explicit ExplorerArea(Deps deps);
  // Only once the core's tasks have ended: the git loads use the panel.
  ~ExplorerArea();
  ExplorerArea(const ExplorerArea&) = delete;
  ExplorerArea& operator=(const ExplorerArea&) = delete;

  // UI thread: makes the panel once.
  void EnsureExplorer();
  // Stops the panel's watcher (Close).
  void CloseExplorer();
  // UI thread, every frame: the Files view of the detail pane draws the explorer.
  void WireExplorer(ui::shell::Callbacks& cb);
  void RenderExplorer(ui::shell::Frame& f);
  // UI thread: the panel follows the selected local workspace's folder (a remote one shows
  // none); load_git asks for the letters when the folder changed. Answers the folder.
  std::string FollowSelectedWorkspace(bool load_git);
  // UI thread, after the first frame, with or without the Files view open: the load that reads
  // the tree's git letters off the UI thread and hands back the step that shows them and loads
  // the tree. Empty when there is no local folder to show.
  std::function<std::function<void()>()> ReloadAfterPaint();
  void RefreshExplorerGit();
  // The problems' (errors, warnings); zero before the panel exists.
  std::pair<int, int> ProblemCounts() const;
  // The palette's "Show Problems" and "Refresh Explorer".
  void ShowProblems();
  void ReloadExplorer();
  // Open tabs follow the explorer's changes.
  void HandleExplorerPathRenamed(const std::string& old_path, const std::string& new_path);
  void HandleExplorerPathDeleted(const std::string& path);
  void HandleExplorerFilesReplaced(const std::vector<std::string>& paths);

  // The panel once made (tests); null before.
  ExplorerPanel* Panel() { return panel_.get(); }

 private:
  Services& core_;
  TerminalsArea& terminals_;
  Deps deps_;
  std::unique_ptr<ExplorerPanel> panel_;
};

}  // namespace kolu::app
