/*
 * Keeps two capped deques, one of closed tabs and one of closed workspaces, behind one mutex, and
 * hands entries back newest first, with tabs always ahead of workspaces. The Prepare functions
 * turn a taken entry into something that can be reopened: they clear Modified marks, give each
 * terminal a new ID from make_id, and carry its saved output over to that ID.
 */
#include "workspace/closed_history.h"

#include <functional>

namespace kolu::workspace {
namespace {

// Appends at the back and drops from the front, so with the limit of 20 the 21st push discards the
// oldest entry.
template <class T>
void PushCapped(std::deque<T>& list, T item) {
  list.push_back(std::move(item));
  while (list.size() > kClosedHistoryLimit) list.pop_front();
}

// Clears Modified on every surface but renames only terminals; saved output is copied only when
// the old ID had some.
void FreshTerminal(model::Surface& tab, std::map<std::string, std::string>& scrollbacks,
                   const std::map<std::string, std::string>& saved, const std::function<std::string()>& make_id) {
  tab.Modified = false;
  if (tab.Kind != model::kSurfaceTerminal) return;
  std::string old_id = tab.ID;
  tab.ID = make_id();
  if (auto it = saved.find(old_id); it != saved.end()) scrollbacks[tab.ID] = it->second;
}

// Walks the whole split tree depth first, visiting the node's own pane before its First and then
// its Second child.
void FreshTree(model::SplitNode* node, std::map<std::string, std::string>& scrollbacks,
               const std::map<std::string, std::string>& saved, const std::function<std::string()>& make_id) {
  if (node == nullptr) return;
  if (node->Pane) {
    for (auto& tab : node->Pane->Surfaces) {
      // Tested before the rename, because afterwards tab.ID no longer matches the pane's active
      // ID.
      const bool active = tab.ID == node->Pane->ActiveSurfaceID;
      FreshTerminal(tab, scrollbacks, saved, make_id);
      if (active) node->Pane->ActiveSurfaceID = tab.ID;
    }
  }
  FreshTree(node->First.get(), scrollbacks, saved, make_id);
  FreshTree(node->Second.get(), scrollbacks, saved, make_id);
}

}  // namespace

void ClosedHistory::RecordTab(ClosedTab tab) {
  if (tab.Surface.ID.empty() || tab.WorkspaceID.empty()) return;
  std::lock_guard lock(mu_);
  PushCapped(tabs_, std::move(tab));
}

void ClosedHistory::RecordWorkspace(ClosedWorkspace ws) {
  if (ws.Workspace.ID.empty()) return;
  std::lock_guard lock(mu_);
  PushCapped(workspaces_, std::move(ws));
}

// Tabs win whenever they were closed, so a workspace comes back only once no closed tab remains.
std::variant<std::monostate, ClosedTab, ClosedWorkspace> ClosedHistory::TakeNewest() {
  std::lock_guard lock(mu_);
  if (!tabs_.empty()) {
    ClosedTab t = std::move(tabs_.back());
    tabs_.pop_back();
    return t;
  }
  if (!workspaces_.empty()) {
    ClosedWorkspace w = std::move(workspaces_.back());
    workspaces_.pop_back();
    return w;
  }
  return std::monostate{};
}

std::optional<ClosedWorkspace> ClosedHistory::TakeNewestWorkspace() {
  std::lock_guard lock(mu_);
  if (workspaces_.empty()) return std::nullopt;
  ClosedWorkspace w = std::move(workspaces_.back());
  workspaces_.pop_back();
  return w;
}

size_t ClosedHistory::TabCount() const {
  std::lock_guard lock(mu_);
  return tabs_.size();
}

size_t ClosedHistory::WorkspaceCount() const {
  std::lock_guard lock(mu_);
  return workspaces_.size();
}

Reopened PrepareReopenedWorkspace(ClosedWorkspace closed, const std::function<std::string()>& make_id) {
  Reopened out;
  out.Workspace = std::move(closed.Workspace);
  FreshTree(out.Workspace.RootSplit.get(), out.Scrollbacks, closed.Scrollbacks, make_id);
  return out;
}

ClosedTab PrepareReopenedTab(ClosedTab closed, const std::function<std::string()>& make_id) {
  std::map<std::string, std::string> saved{{closed.Surface.ID, std::move(closed.Scrollback)}};
  std::map<std::string, std::string> moved;
  FreshTerminal(closed.Surface, moved, saved, make_id);
  // For a non-terminal, FreshTerminal returns early and moved stays empty, so the original output
  // is taken from saved; for a terminal it sits in moved under the new ID.
  closed.Scrollback = moved.contains(closed.Surface.ID) ? moved[closed.Surface.ID] : saved.begin()->second;
  return closed;
}

}  // namespace kolu::workspace
