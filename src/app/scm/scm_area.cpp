#include "app/scm/scm_area.h"

#include <any>
#include <cstdio>
#include <filesystem>

#include "agentchat/tools/trust.h"
#include "app/path_identity.h"
#include "base/text.h"
#include "explorer/state.h"
#include "explorer/tree.h"
#include "git/source_control.h"
#include "git/texts.h"
#include "model/model.h"
#include "perf/gosafe.h"
#include "ui/scm/view.h"
#include "ui/shell/areas.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"
#include "ui/shell/widgets.h"
#include "workspace/manager.h"

namespace kolu::app {

ScmArea::ScmArea(Deps deps)
    : core_(deps.core),
      deps_explorer_(std::move(deps.explorer)),
      panel_(std::make_unique<git::SourceControl>(&core_.tasks)),
      view_(std::make_unique<ui::scm::ViewState>()) {
  git::RegisterSourceControlTexts();
  git::SourceControl& sc = *panel_;
  sc.OnInvalidate = [ui = &core_.ui] { ui->Invalidate(); };
  sc.OnCopyText = [ui = &core_.ui](const std::string& text) { ui->QueueClipboard(text); };
  // A worktree's or submodule's Open: that folder as a workspace of its own, selected.
  sc.OnOpenWorkspace = [this](const std::string& folder) {
    auto opened = core_.workspaces.OpenFolder(folder);
    if (!opened) {
      core_.notices.Toast("error", opened.error().Message(), "");
      return;
    }
    (void)core_.workspaces.Select(opened->ID);
    core_.ui.MarkDirty();
    core_.ui.Invalidate();
  };
  // A remote operation refused in an untrusted workspace: the one trust prompt, once; trusted,
  // the panel's git is made again with the workspace's programs allowed.
  sc.OnUntrusted = [this] {
    if (core_.trust != nullptr && !root_.empty() && core_.trust->Allow(root_)) root_.clear();
  };
  // Every status a job reads (after a commit, a stage, a refresh) is shown everywhere at once,
  // not only once the explorer's own watcher reads git again.
  sc.OnStatusUpdated = [this](const git::RepoStatus& st) { core_.ui.RunOnUI([this, st] { ApplyGitStatus(st); }); };
  sc.OnToast = [notices = &core_.notices](const std::string& kind, const std::string& text) {
    notices->Toast(kind, text, "");
  };
  // A changing git run (a path as payload) anywhere else; status reads carry a record and are left alone.
  unsubscribe_ = core_.bus.Subscribe(eventbus::kGitStatusChanged, [this](const eventbus::Event& e) {
    if (!shown_.load() || std::any_cast<std::string>(&e.Payload) == nullptr) return;
    refresh_wanted_ = true;
    core_.ui.Invalidate();
  });
}

ScmArea::~ScmArea() {
  if (unsubscribe_) unsubscribe_();
}

void ScmArea::ApplyGitStatus(const git::RepoStatus& st) {
  auto sel = core_.workspaces.Selected();
  // A status of a repository the selection has moved away from is not shown.
  if (!sel || st.Repo.empty() || CanonicalPath(sel->RootPath) != st.Repo) return;
  kolu::explorer::GitMap letters;
  int64_t dirty = 0;
  for (const auto* list : {&st.Staged, &st.Unstaged, &st.Untracked, &st.Conflicts}) {
    dirty += static_cast<int64_t>(list->size());
    for (const git::FileChange& c : *list) {
      if (c.Path.empty()) continue;
      // The explorer reads porcelain codes: an untracked file is "??".
      const std::string code = base::IsBlank(c.Code) ? "M" : c.Code == "?" ? "??" : c.Code;
      letters[(std::filesystem::path(st.Repo) / c.Path).lexically_normal().string()] = code;
    }
  }
  // Paths are relative to the repository's top: only a workspace that is the top takes them.
  std::error_code ec;
  kolu::explorer::State* ex = deps_explorer_ ? deps_explorer_() : nullptr;
  if (ex != nullptr && std::filesystem::exists(std::filesystem::path(st.Repo) / ".git", ec) &&
      CanonicalPath(ex->Root) == st.Repo && ex->Git != letters) {
    ex->Git = std::move(letters);
    ex->Reload();
  }
  core_.workspaces.UpdateMetadata(sel->ID, [&](model::Workspace& ws) {
    ws.GitBranch = st.Branch;
    ws.GitDirtyCount = dirty;
  });
  core_.shell.Status.GitBranch = st.Branch;
  core_.ui.Invalidate();
}

void ScmArea::Retarget() {
  std::string root;
  if (auto sel = core_.workspaces.Selected()) root = sel->RootPath;
  if (root == root_) return;
  root_ = root;
  if (base::IsBlank(root)) {
    panel_->SetService(std::nullopt);
    return;
  }
  git::Service svc = git::Service::New(root);
  svc.Bus = &core_.bus;
  svc.Trusted = core_.trust != nullptr && core_.trust->IsTrusted(svc.Repo);
  panel_->SetService(std::move(svc));
  panel_->RefreshAsync();
}

void ScmArea::RenderPanel(ui::shell::Frame& f) {
  Retarget();
  constexpr auto kEventRefreshGap = std::chrono::seconds(1);
  if (refresh_wanted_.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event_refresh_ >= kEventRefreshGap) {
      refresh_wanted_ = false;
      last_event_refresh_ = now;
      panel_->RefreshAsync();
    } else {
      f.ui->RequestRedrawAt(last_event_refresh_ + kEventRefreshGap);
    }
  }
  panel_->Dark = core_.shell.Dark;
  panel_->PaletteName = core_.shell.PaletteName;
  ui::scm::SourceControlView(f.ui, panel_.get(), view_.get());
}

void ScmArea::WireSourceControl(ui::shell::Callbacks& cb) {
  cb.RenderDetailPane = [this, prev = cb.RenderDetailPane](ui::shell::Frame& f, const std::string& sel,
                                                           const theme::Resolved& r) {
    const bool mine = sel == model::kSidebarSourceControl && f.ui != nullptr;
    if (mine && !shown_.exchange(true)) root_.clear();  // shown again: read the repository afresh
    if (mine) {
      RenderPanel(f);
      return;
    }
    shown_ = false;
    if (prev) {
      prev(f, sel, r);
    } else if (f.ui != nullptr) {
      ui::shell::FallbackCard(*f.ui, i18n::T(ui::shell::DetailTitleKey(sel)), "", r);
    }
  };
}

}  // namespace kolu::app
