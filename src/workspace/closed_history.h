#pragma once
// What the user closed and may reopen: tabs and whole workspaces, newest last,
// each list capped. Closed tabs always come back before closed workspaces.
// One mutex guards both lists; readers get copies.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "model/model.h"

namespace kolu::workspace {

inline constexpr size_t kClosedHistoryLimit = 20;

struct ClosedTab {
  std::string WorkspaceID;
  std::string PaneID;
  model::Surface Surface;
  // The terminal's output when it was closed, replayed above the new prompt.
  std::string Scrollback;
};

struct ClosedWorkspace {
  model::Workspace Workspace;
  // Terminal output by the surface ID it had when closed.
  std::map<std::string, std::string> Scrollbacks;
};

class ClosedHistory {
 public:
  // A tab without a surface ID, or of a workspace without an ID, is not kept.
  void RecordTab(ClosedTab tab);
  void RecordWorkspace(ClosedWorkspace ws);
  // The newest closed tab, else the newest closed workspace, taken out.
  std::variant<std::monostate, ClosedTab, ClosedWorkspace> TakeNewest();
  std::optional<ClosedWorkspace> TakeNewestWorkspace();
  size_t TabCount() const;
  size_t WorkspaceCount() const;

 private:
  mutable std::mutex mu_;
  std::deque<ClosedTab> tabs_;
  std::deque<ClosedWorkspace> workspaces_;
};

// A reopened tab or workspace: marks cleared, and every terminal given a new
// surface ID (from make_id) so a fresh shell starts for it; the saved output
// moves to the new ID. The active tab follows a renamed terminal.
struct Reopened {
  model::Workspace Workspace;
  std::map<std::string, std::string> Scrollbacks;
};
Reopened PrepareReopenedWorkspace(ClosedWorkspace closed, const std::function<std::string()>& make_id);
ClosedTab PrepareReopenedTab(ClosedTab closed, const std::function<std::string()>& make_id);

}  // namespace kolu::workspace
