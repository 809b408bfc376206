// The sidebar's live data and commands: git branch and changed files from the git status
// service (its own thread; the projection only reads the cache), terminal bells as attention,
// unread notifications and the workspace's chats as rows' facts, and the row commands the
// shell leaves to the application (close, reveal, focus of a session's terminal).
#include <cstdlib>
#include <functional>

#include "agentchat/store/store.h"
#include "agentchat/tools/trust.h"
#include "app/shell/shell_area.h"
#include "app/terminals/terminals_area.h"
#include "atomicfile/atomicfile.h"
#include "base/text.h"
#include "eventbus/eventbus.h"
#include "explorer/watcher.h"
#include "gitstatus/gitstatus.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "platform/desktop/reveal.h"
#include "terminal/manager.h"
#include "ui/kit/ui.h"
#include "ui/shell/state.h"
#include "ui/shell/widgets.h"
#include "workspace/manager.h"
#include "workspace/monitor.h"

namespace kolu::app {

namespace shell = ui::shell;

namespace {

const model::Surface* FindSurface(const model::SplitNode* n, std::string_view pane_id) {
  if (n == nullptr) return nullptr;
  if (n->Pane && n->Pane->ID == pane_id) {
    for (const auto& s : n->Pane->Surfaces) {
      if (s.ID == n->Pane->ActiveSurfaceID) return &s;
    }
    return n->Pane->Surfaces.empty() ? nullptr : &n->Pane->Surfaces.front();
  }
  if (const model::Surface* s = FindSurface(n->First.get(), pane_id)) return s;
  return FindSurface(n->Second.get(), pane_id);
}

}  // namespace

void ShellArea::StartSidebarWire() {
  gitstatus::Options o;
  if (core_.trust != nullptr)
    o.Trusted = [trust = core_.trust](const std::string& root) { return trust->IsTrusted(root); };
  o.OnUpdate = [this](const std::string&) {
    core_.ui.MarkDirty();
    core_.ui.Invalidate();
  };
  git_status_ = std::make_unique<gitstatus::Service>(std::move(o));
  explorer::WatcherOptions wo;
  auto refresh = [this](const std::string& root) {
    if (git_status_) git_status_->Refresh(root);
  };
  // A commit typed in a terminal changes only git's metadata: the source-control panel hears of it too.
  wo.OnGitChange = [this, refresh](const std::string& root) {
    refresh(root);
    core_.bus.Publish(eventbus::kGitStatusChanged, root);
  };
  wo.OnExplorerChange = refresh;  // a saved file changes the count of changed files
  git_watch_ = explorer::NewWatcher("", nullptr, std::move(wo));
}

void ShellArea::StopSidebarWire() {
  if (git_watch_) git_watch_->Stop();
  git_status_.reset();
}

void ShellArea::ProjectSidebar(std::vector<model::Workspace>& list,
                               const std::map<std::string, std::string>& attention) {
  base::Time now = base::Now();
  std::vector<std::string> roots;
  std::map<std::string, int64_t, std::less<>> unread;
  for (const auto& n : core_.shell.Notifications) {
    if (!n.Read && !n.WorkspaceID.empty()) unread[n.WorkspaceID]++;
  }
  // The chats shown as rows, read once for every workspace rather than once per workspace.
  std::map<std::string, std::vector<agentchat::Conversation>, std::less<>> chats;
  if (core_.agent_store) {
    for (auto& conv : core_.agent_store->ListLiveChats()) chats[conv.WorkspaceID].push_back(std::move(conv));
  }
  for (auto& ws : list) {
    std::string root(base::TrimSpace(ws.RootPath));
    if (git_status_ && !root.empty() && workspace::IsLocalHost(ws.HostID)) {
      roots.push_back(root);
      git_status_->Track(root);
      if (auto st = git_status_->Get(root); st && st->Repo) {
        ws.GitBranch = st->Branch;
        ws.GitDirtyCount = st->Dirty;
      }
    }
    for (const auto& session : ws.ActiveSessions) {
      auto it = attention.find(session.SurfaceID);
      if (it != attention.end() && it->second == "bell") {
        ws.NeedsAttention = true;
        ws.AttentionReason = "bell";
      }
    }
    if (auto it = unread.find(ws.ID); it != unread.end()) ws.UnreadCount = it->second;
    if (auto it = chats.find(ws.ID); it != chats.end()) {
      for (const auto& conv : it->second) {
        model::ActiveSession chat;
        chat.ID = "chat-" + conv.ID;
        chat.Kind = std::string(model::kSessionChat);
        chat.Title = base::TrimSpace(conv.Title).empty() ? i18n::T("chat.newTab") : conv.Title;
        chat.Status = conv.InFlight ? "running" : "idle";
        chat.ConversationID = conv.ID;
        chat.UpdatedAt = conv.UpdatedAt;
        ws.ActiveSessions.push_back(std::move(chat));
      }
    }
    ws.MonitorSection = workspace::ClassifySection(ws, now);
  }
  if (git_status_) git_status_->Retain(roots);
}

void ShellArea::WireSidebar(shell::Callbacks& cb) {
  // While a workspace is renamed its field keeps the keys, also from a terminal that started meanwhile.
  if (!core_.shell.RenamingWorkspaceID.empty()) terminals_.SetFocusedSurface({});
  // The watcher follows the active workspace; the timer covers the others.
  if (const model::Workspace* active = shell::ActiveWorkspace(core_.shell); active != nullptr && git_watch_) {
    std::string root(base::TrimSpace(active->RootPath));
    if (!workspace::IsLocalHost(active->HostID)) root.clear();
    if (root != git_watch_->Root()) {
      perf::GoSafe(core_.tasks, "sidebar.gitwatch", nullptr, [w = git_watch_.get(), root] { w->Retarget(root); });
    }
    if (git_status_ && !root.empty()) {
      auto st = git_status_->Get(root);
      core_.shell.StatusGitAhead = st ? st->Ahead : 0;
      core_.shell.StatusGitBehind = st ? st->Behind : 0;
    }
  }
  if (!cb.OnCloseWorkspace) {
    cb.OnCloseWorkspace = [this](const std::string& id) {
      (void)core_.workspaces.Close(id);
      perf::GoSafe(core_.tasks, "sidebar.close", nullptr, [this, id] { (void)core_.terminals.CloseWorkspace(id); });
      core_.ui.MarkDirty();
    };
  }
  if (!cb.OnRevealWorkspace) {
    cb.OnRevealWorkspace = [this](const std::string& id) {
      auto ws = core_.workspaces.Get(id);
      if (!ws || !workspace::IsLocalHost(ws->HostID)) return;
      std::string root(base::TrimSpace(ws->RootPath));
      if (root.empty()) return;
      perf::GoSafe(core_.tasks, "sidebar.reveal", nullptr, [this, root] {
        auto shown = desktop::RevealInFileManager(root);
        if (!shown) Toast("error", i18n::T("shell.sidebar.reveal"), shown.error().Message());
      });
    };
  }
  // A session's terminal takes the keys; after this frame, whose press would take them away.
  cb.OnFocusSession = [this, inner = std::move(cb.OnFocusSession)](const std::string& id,
                                                                   const model::ActiveSession& session) {
    if (inner) inner(id, session);
    if (session.SurfaceID.empty()) return;
    core_.ui.Post([this, surface = session.SurfaceID] { terminals_.SetFocusedSurface(surface); });
  };
  // An extension's rail button opens the extensions view; there is no extension center yet to
  // select its page in.
  if (!cb.OnSelectExtensionRail) {
    cb.OnSelectExtensionRail = [this](const std::string& id) {
      core_.shell.ActiveExtensionRailID = std::string(base::TrimSpace(id));
      core_.shell.Selection = model::kSidebarPlugins;
      core_.shell.DetailVisible = true;
    };
  }
  if (!cb.OnRestoreFocus) {
    cb.OnRestoreFocus = [this] {
      core_.ui.Post([this] {
        auto ws = core_.workspaces.Selected();
        if (!ws) return;
        const model::Surface* surf = FindSurface(ws->RootSplit.get(), shell::FocusedPaneID(&*ws));
        if (surf != nullptr && surf->Kind == model::kSurfaceTerminal) terminals_.SetFocusedSurface(surf->ID);
      });
    };
  }
}

}  // namespace kolu::app
