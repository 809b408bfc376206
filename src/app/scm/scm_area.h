#pragma once
// The source-control area: the one panel record, pointed at the selected
// workspace's repository, drawn in the side panel when the rail's source
// control entry is chosen. Its jobs run on the program's tasks and ask for a
// redraw when they post a result; a change to the repository from elsewhere
// (a commit in a terminal, an agent's edit) refreshes the panel while shown.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/core/services.h"
#include "eventbus/eventbus.h"

namespace kolu::explorer {
class State;
}
namespace kolu::git {
class SourceControl;
struct RepoStatus;
}  // namespace kolu::git
namespace kolu::ui::scm {
struct ViewState;
}
namespace kolu::ui::shell {
struct Callbacks;
struct Frame;
}  // namespace kolu::ui::shell

namespace kolu::app {

class ScmArea {
 public:
  struct Deps {
    Services& core;
    // UI thread: the explorer's state; null before the panel exists.
    std::function<explorer::State*()> explorer;
  };
  explicit ScmArea(Deps deps);
  // Only once the core's tasks no longer run its jobs.
  ~ScmArea();
  ScmArea(const ScmArea&) = delete;
  ScmArea& operator=(const ScmArea&) = delete;

  // The side panel draws the source-control panel for its selection.
  void WireSourceControl(ui::shell::Callbacks& cb);
  git::SourceControl& Panel() { return *panel_; }
  // (UI thread) A status the panel's job read: the explorer's letters, the selected workspace's
  // branch and count of changes, and the status strip's branch follow it at once.
  void ApplyGitStatus(const git::RepoStatus& st);

 private:
  void RenderPanel(ui::shell::Frame& f);
  // Points the panel at the selected workspace's repository when it changed.
  void Retarget();

  Services& core_;
  std::function<explorer::State*()> deps_explorer_;
  std::unique_ptr<git::SourceControl> panel_;
  std::unique_ptr<ui::scm::ViewState> view_;  // UI thread
  std::string root_;                          // UI thread
  std::atomic<bool> shown_{false};
  // A repository change seen on the bus; the next frame refreshes, at most
  // once a second, so a burst of changes (or a watcher echoing the panel's
  // own git runs) costs one refresh and never keeps the panel busy.
  std::atomic<bool> refresh_wanted_{false};
  std::chrono::steady_clock::time_point last_event_refresh_{};  // UI thread
  eventbus::Remover unsubscribe_;
};

}  // namespace kolu::app
