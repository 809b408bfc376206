// The sidebar's live data and commands: git branch and changed files from the git status
// service (its own thread; the projection only reads the cache), terminal bells as attention,
// unread notifications and the workspace's chats as rows' facts, and the row commands the
// shell leaves to the application (close, reveal, focus of a session's terminal).
#include <cstdlib>
#include <functional>

#include "app/app.h"
#include "agentchat/store/store.h"
#include "atomicfile/atomicfile.h"
#include "base/text.h"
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

void App::startSidebarWire() {
  gitstatus::Options o;
  o.OnUpdate = [this](const std::string&) {
    projectionDirty_.store(true);
    invalidate();
  };
  GitStatus_ = std::make_unique<gitstatus::Service>(std::move(o));
  explorer::WatcherOptions wo;
  auto refresh = [this](const std::string& root) {
    if (GitStatus_) GitStatus_->Refresh(root);
  };
  wo.OnGitChange = refresh;
  wo.OnExplorerChange = refresh;  // a saved file changes the count of changed files
  gitWatch_ = explorer::NewWatcher("", nullptr, std::move(wo));
}

void App::stopSidebarWire() {
  if (gitWatch_) gitWatch_->Stop();
  GitStatus_.reset();
}

void App::projectSidebar(std::vector<model::Workspace>& list, const std::map<std::string, std::string>& attention) {
  base::Time now = base::Now();
  std::vector<std::string> roots;
  std::map<std::string, int64_t, std::less<>> unread;
  if (Shell_) {
    for (const auto& n : Shell_->Notifications) {
      if (!n.Read && !n.WorkspaceID.empty()) unread[n.WorkspaceID]++;
    }
  }
  for (auto& ws : list) {
    std::string root(base::TrimSpace(ws.RootPath));
    if (GitStatus_ && !root.empty() && workspace::IsLocalHost(ws.HostID)) {
      roots.push_back(root);
      GitStatus_->Track(root);
      if (auto st = GitStatus_->Get(root); st && st->Repo) {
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
    if (AgentStore_) {
      for (const auto& conv : AgentStore_->ListByWorkspace(ws.ID)) {
        if (!conv.InFlight && !(conv.dialogueKnown && conv.dialogue)) continue;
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
  if (GitStatus_) GitStatus_->Retain(roots);
}

void App::wireSidebar(shell::Callbacks& cb) {
  if (!Shell_) return;
  // While a workspace is renamed its field keeps the keys, also from a terminal that started meanwhile.
  if (!Shell_->RenamingWorkspaceID.empty()) focusedSurface_.clear();
  // The watcher follows the active workspace; the timer covers the others.
  if (const model::Workspace* active = shell::activeWorkspace(*Shell_); active != nullptr && gitWatch_) {
    std::string root(base::TrimSpace(active->RootPath));
    if (!workspace::IsLocalHost(active->HostID)) root.clear();
    if (root != gitWatch_->Root() && tasks_) {
      perf::GoSafe(*tasks_, "sidebar.gitwatch", nullptr, [w = gitWatch_.get(), root] { w->Retarget(root); });
    }
    if (GitStatus_ && !root.empty()) {
      auto st = GitStatus_->Get(root);
      Shell_->StatusGitAhead = st ? st->Ahead : 0;
      Shell_->StatusGitBehind = st ? st->Behind : 0;
    }
  }
  if (!cb.OnCloseWorkspace) {
    cb.OnCloseWorkspace = [this](const std::string& id) {
      if (!Workspaces_) return;
      (void)Workspaces_->Close(id);
      if (Terminals_ && tasks_) {
        perf::GoSafe(*tasks_, "sidebar.close", nullptr, [this, id] { (void)Terminals_->CloseWorkspace(id); });
      }
      projectionDirty_.store(true);
    };
  }
  if (!cb.OnRevealWorkspace) {
    cb.OnRevealWorkspace = [this](const std::string& id) {
      if (!Workspaces_ || !tasks_) return;
      auto ws = Workspaces_->Get(id);
      if (!ws || !workspace::IsLocalHost(ws->HostID)) return;
      std::string root(base::TrimSpace(ws->RootPath));
      if (root.empty()) return;
      perf::GoSafe(*tasks_, "sidebar.reveal", nullptr, [this, root] {
        auto shown = desktop::RevealInFileManager(root);
        if (!shown) toast("error", i18n::T("shell.sidebar.reveal"), shown.error().message());
      });
    };
  }
  // A session's terminal takes the keys; after this frame, whose press would take them away.
  cb.OnFocusSession = [this, inner = std::move(cb.OnFocusSession)](const std::string& id,
                                                                   const model::ActiveSession& session) {
    if (inner) inner(id, session);
    if (session.SurfaceID.empty()) return;
    postUI([this, surface = session.SurfaceID] { focusedSurface_ = surface; });
  };
  // An extension's rail button opens the extensions view; there is no extension center yet to
  // select its page in.
  if (!cb.OnSelectExtensionRail) {
    cb.OnSelectExtensionRail = [this](const std::string& id) {
      if (!Shell_) return;
      Shell_->ActiveExtensionRailID = std::string(base::TrimSpace(id));
      Shell_->Selection = model::kSidebarPlugins;
      Shell_->DetailVisible = true;
    };
  }
  if (!cb.OnRestoreFocus) {
    cb.OnRestoreFocus = [this] {
      postUI([this] {
        if (!Workspaces_) return;
        auto ws = Workspaces_->Selected();
        if (!ws) return;
        const model::Surface* surf = FindSurface(ws->RootSplit.get(), shell::focusedPaneID(&*ws));
        if (surf != nullptr && surf->Kind == model::kSurfaceTerminal) focusedSurface_ = surf->ID;
      });
    };
  }
}

}  // namespace kolu::app
