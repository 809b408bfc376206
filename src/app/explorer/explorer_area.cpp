// The explorer panel in the workbench's detail pane: its State follows the selected workspace,
// reaches the UI thread through the core's queue, gets its git letters from `git status`, and
// its renames, deletes and replaces are followed by the open tabs.
#include "app/explorer/explorer_area.h"

#include <fmt/format.h>

#include "app/terminals/terminals_area.h"
#include "atomicfile/atomicfile.h"
#include "base/text.h"
#include "eventbus/eventbus.h"
#include "explorer/fsread.h"
#include "explorer/git_status.h"
#include "explorer/strings.h"
#include "explorer/transfer.h"
#include "explorer/tree.h"
#include "i18n/i18n.h"
#include "perf/cache_dir.h"
#include "perf/gosafe.h"
#include "ui/kit/ui.h"
#include "ui/shell/areas.h"
#include "ui/shell/state.h"
#include "ui/shell/widgets.h"
#include "workspace/manager.h"
#include "workspace/monitor.h"

namespace kolu::app {
namespace {

namespace shell = ui::shell;

// path is p itself or lies below it.
bool AtOrBelow(const std::string& p, const std::string& path) {
  // Matches on whole path segments. With p "/a/b", both "/a/b" and "/a/b/c" match, but "/a/bc"
  // does not, because the character right after the prefix must be '/'.
  return path == p || (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/');
}

// Walks the split tree depth first, First before Second. A node holding a Pane is a leaf: each of
// its surfaces is handed to fn with that pane, and its children are not walked. A null node adds
// nothing, so a workspace without a RootSplit visits no surface.
template <class F>
void ForEachSurface(const model::SplitNode* node, F&& fn) {
  if (node == nullptr) return;
  if (node->Pane) {
    for (const model::Surface& s : node->Pane->Surfaces) fn(*node->Pane, s);
    return;
  }
  ForEachSurface(node->First.get(), fn);
  ForEachSurface(node->Second.get(), fn);
}

// Same walk as ForEachSurface, but each surface is handed over mutably and without its pane, for
// edits made inside UpdateMetadata.
template <class F>
void ForEachSurfaceMut(model::SplitNode* node, F&& fn) {
  if (node == nullptr) return;
  if (node->Pane) {
    for (model::Surface& s : node->Pane->Surfaces) fn(s);
    return;
  }
  ForEachSurfaceMut(node->First.get(), fn);
  ForEachSurfaceMut(node->Second.get(), fn);
}

}  // namespace

// The bus handlers are dropped before the watcher stops, so the subscription made in
// EnsureExplorer does not outlive the panel.
ExplorerPanel::~ExplorerPanel() {
  for (auto& u : unsubs) u();
  state.StopWatcher();
}

// deps.core and deps.terminals are bound before deps is moved into deps_, which the member order
// core_, terminals_, deps_ guarantees.
ExplorerArea::ExplorerArea(Deps deps) : core_(deps.core), terminals_(deps.terminals), deps_(std::move(deps)) {}

ExplorerArea::~ExplorerArea() = default;

// Only the first call builds the panel and wires the State and view callbacks to the core; later
// calls return at once. Every callback captures this, so the area has to outlive the tasks they
// start.
void ExplorerArea::EnsureExplorer() {
  if (panel_) return;
  panel_ = std::make_unique<ExplorerPanel>();
  ExplorerPanel& w = *panel_;
  kolu::explorer::State& s = w.state;
  s.Bus = &core_.bus;
  // Asked only when the dep is set; whatever it returns, null included, becomes Problems, and
  // ProblemCounts treats null as no problems.
  if (deps_.problems) s.Problems = deps_.problems();
  s.OnInvalidate = [this] { core_.ui.Invalidate(); };
  // State's own threads hand work back through this, and the core's UI queue runs fn later on the
  // UI thread.
  s.PostUI = [this](std::function<void()> fn) { core_.ui.Post(std::move(fn)); };
  s.OnGitFilesChanged = [this] { RefreshExplorerGit(); };
  // A large folder opens from the tree it showed last time, refreshed behind it.
  if (auto dir = perf::UserCacheDir("explorer-trees")) s.SetCacheDir(*dir);
  if (deps_.open_file) {
    // A plain open passes line and column 0, which means no position.
    s.OnOpenFile = [this](const std::string& path) { deps_.open_file(path, 0, 0); };
    s.OnOpenLocation = [this](const std::string& path, int line, int column) { deps_.open_file(path, line, column); };
  }
  if (deps_.open_terminal) s.OnOpenTerminal = deps_.open_terminal;
  if (deps_.mention) s.OnMention = deps_.mention;
  s.OnPathRenamed = [this](const std::string& a, const std::string& b) { HandleExplorerPathRenamed(a, b); };
  s.OnPathDeleted = [this](const std::string& p) { HandleExplorerPathDeleted(p); };
  // Posted rather than run directly, so the toast and the redraw happen on the UI thread whichever
  // thread reports the replacement.
  s.OnFilesReplaced = [this](const std::vector<std::string>& paths) {
    core_.ui.Post([this, paths] { HandleExplorerFilesReplaced(paths); });
  };
  // Root is copied on the calling thread and the suite runs for that copy on a core task, so a
  // later change of folder does not move a run that has already started.
  s.OnRunTests = [this] {
    if (!panel_) return;
    std::string root = panel_->state.Root;
    perf::GoSafe(core_.tasks, "explorer.tests", nullptr, [this, root] { panel_->state.RunTestsWith(root); });
  };
  // Headless runs show no toast. Otherwise the counts read "passed / failed / skipped", e.g. "12 /
  // 1 / 0", and any Failed above 0 picks the error toast.
  s.OnTestsFinished = [this](const kolu::explorer::TestSuiteResult& r) {
    if (core_.headless) return;
    std::string detail = fmt::format("{} / {} / {}", r.Passed, r.Failed, r.Skipped);
    bool failed = r.Failed > 0;
    core_.ui.Post([this, detail, failed] {
      core_.notices.Toast(failed ? "error" : "success",
                          i18n::T(failed ? "explorer.tests.failedRun" : "explorer.tests.finished"), detail);
    });
  };
  w.view.OnCopyText = [this](const std::string& text) { core_.ui.QueueClipboard(text); };
  // The file manager is asked off the UI thread; only a failure comes back, to the banner.
  w.view.OnReveal = [this](const std::string& path) -> Status {
    // The empty Status is returned at once, so the view never waits on the file manager; a failure
    // reaches SetLastError later, and only if the panel still exists.
    perf::GoSafe(core_.tasks, "explorer.reveal", nullptr, [this, path] {
      auto st = kolu::explorer::RevealInFileManager(path);
      if (st) return;
      core_.ui.Post([this, err = st.error()] {
        if (panel_) panel_->state.SetLastError(err);
      });
    });
    return {};
  };
  // Files made or removed change the untracked letters as well.
  w.unsubs.push_back(core_.bus.Subscribe("explorer.changed", [this](const std::any&) { RefreshExplorerGit(); }));
}

// Both counts are zero before the panel exists and also while Problems is null.
std::pair<int, int> ExplorerArea::ProblemCounts() const {
  if (!panel_ || panel_->state.Problems == nullptr) return {0, 0};
  return panel_->state.Problems->Counts();
}

// Makes the panel if needed and switches to the Problems tab; the invalidate makes the switch show
// on the next frame.
void ExplorerArea::ShowProblems() {
  EnsureExplorer();
  panel_->state.Tab = kolu::explorer::kTabProblems;
  core_.ui.Invalidate();
}

// Does nothing before the panel exists.
void ExplorerArea::ReloadExplorer() {
  if (panel_) panel_->state.Reload();
}

void ExplorerArea::CloseExplorer() {
  // Only the watcher stops; the panel and its state are kept.
  if (panel_) panel_->state.StopWatcher();
}

// One `git status` at a time off the UI thread; the map lands on the UI thread and reloads the
// tree so the letters show.
void ExplorerArea::RefreshExplorerGit() {
  // gitBusy, read and set under gitMu, keeps one load running at a time. A call while it is busy
  // only sets gitAgain, so any number of requests during a load collapse into one more load. An
  // empty gitRoot, for no workspace or a remote one, starts nothing.
  if (!panel_) return;
  ExplorerPanel& w = *panel_;
  std::string root;
  {
    std::lock_guard lock(w.gitMu);
    if (w.gitBusy) {
      w.gitAgain = true;
      return;
    }
    if (w.gitRoot.empty()) return;
    w.gitBusy = true;
    root = w.gitRoot;
  }
  // Loads r, posts the result, then under the lock either clears gitBusy and ends, or consumes
  // gitAgain and loops for the current gitRoot, which may have changed during the load.
  perf::GoSafe(core_.tasks, "explorer.git", nullptr, [this, &w, root] {
    for (std::string r = root;;) {
      auto map = kolu::explorer::LoadGitStatus(std::stop_token{}, r);
      // A failed load posts nullopt, which clears the letters. The Root check drops a map for a
      // folder that is no longer shown.
      core_.ui.Post([this, r, map = map ? std::optional(*map) : std::nullopt] {
        if (!panel_ || panel_->state.Root != r) return;
        panel_->state.Git = map;
        panel_->state.Reload();
      });
      // The lock is taken only after posting, so a request arriving meanwhile still sees gitBusy
      // and sets gitAgain instead of starting a second task.
      std::lock_guard lock(w.gitMu);
      if (!w.gitAgain) {
        w.gitBusy = false;
        return;
      }
      w.gitAgain = false;
      r = w.gitRoot;
    }
  });
}

void ExplorerArea::WireExplorer(shell::Callbacks& cb) {
  EnsureExplorer();
  // Wraps the renderer set before this one. The Files selection draws the explorer; any other
  // selection goes to that earlier renderer or, when there was none, to a fallback card titled for
  // the selection.
  cb.RenderDetailPane = [this, prev = cb.RenderDetailPane](shell::Frame& f, const std::string& sel,
                                                           const theme::Resolved& r) {
    if (sel == model::kSidebarFiles && panel_ && f.ui != nullptr) {
      RenderExplorer(f);
      return;
    }
    if (prev) {
      prev(f, sel, r);
    } else if (f.ui != nullptr) {
      shell::FallbackCard(*f.ui, i18n::T(shell::DetailTitleKey(sel)), "", r);
    }
  };
}

std::string ExplorerArea::FollowSelectedWorkspace(bool load_git) {
  // Expects the panel to exist, since panel_ is dereferenced without a check.
  ExplorerPanel& w = *panel_;
  kolu::explorer::State& s = w.state;
  std::string root;
  // A remote workspace's files are its host's: the local tree never stands in for them.
  if (auto sel = core_.workspaces.Selected(); sel && workspace::IsLocalHost(sel->HostID)) root = sel->RootPath;
  // A new folder drops the old git letters, the selection and any draft, which belong to the
  // previous tree.
  if (root != s.Root) {
    s.Root = root;
    s.Git.reset();
    s.Selected.clear();
    s.CancelDraft();
  }
  bool moved = false;
  {
    // gitRoot is written under gitMu because the git task reads it when it loops. moved compares
    // against gitRoot rather than Root, so after ReloadAfterPaint has set both, a call with
    // load_git true starts no second load.
    std::lock_guard lock(w.gitMu);
    moved = w.gitRoot != root;
    w.gitRoot = root;
  }
  // A root the warm-boot hints gave has no letters of its own yet either.
  if (moved && load_git) RefreshExplorerGit();
  return root;
}

// Returns a two-stage job. The outer step loads git status for the followed root and returns the
// inner step, which applies the map, reloads and prepares the tree only if that root is still
// shown. No git load starts here, because FollowSelectedWorkspace is called with false.
std::function<std::function<void()>()> ExplorerArea::ReloadAfterPaint() {
  EnsureExplorer();
  const std::string root = FollowSelectedWorkspace(false);
  if (root.empty()) return {};
  return [this, root]() -> std::function<void()> {
    auto map = kolu::explorer::LoadGitStatus(std::stop_token{}, root);
    return [this, root, map = map ? std::optional(*map) : std::nullopt] {
      if (!panel_ || panel_->state.Root != root) return;
      panel_->state.Git = map;
      panel_->state.Reload();
      // The tree loads now, so the Files view opens on it.
      panel_->state.Prepare();
    };
  };
}

void ExplorerArea::RenderExplorer(shell::Frame& f) {
  ExplorerPanel& w = *panel_;
  kolu::explorer::State& s = w.state;
  ui::kit::Ui& ui = *f.ui;
  // Runs each frame: follows the workspace with the git load on, copies the theme into State, then
  // settles the tree's key focus before the view draws.
  FollowSelectedWorkspace(true);
  s.Dark = core_.shell.Dark;
  s.PaletteName = core_.shell.PaletteName;
  // A press outside the tree, or a terminal holding the keys, takes the keys from the tree.
  if (terminals_.AnyFocused()) w.view.treeFocused = false;
  // Without a recorded tree rect, presses leave focus alone. Edges count as inside, so a press
  // exactly on Right() or Bottom() keeps the keys in the tree.
  if (auto tree = ui.PrevRect(ui::explorer::kKeyTree)) {
    for (const auto& e : terminals_.FrameEvents()) {
      if (e.type != ui::kit::InputEvent::Type::kMouseDown) continue;
      if (e.pos.x < tree->x || e.pos.y < tree->y || e.pos.x > tree->Right() || e.pos.y > tree->Bottom()) {
        w.view.treeFocused = false;
      }
    }
  }
  ui::explorer::ExplorerView(&ui, &s, &w.view);
}

// The last frame's explorer elements, one JSON object a line, for end-to-end tests.
// ---------------------------------------------------------------------------
// Open tabs follow the explorer's changes.

void ExplorerArea::HandleExplorerPathRenamed(const std::string& old_path, const std::string& new_path) {
  // Both paths are canonicalised, so tabs opened under another spelling of the same path still
  // match. Empty or identical paths return early and show no toast.
  std::string a = kolu::explorer::Canonical(old_path), b = kolu::explorer::Canonical(new_path);
  if (a.empty() || b.empty() || a == b) return;
  // A read-only pass first finds whether the workspace has an affected tab, so UpdateMetadata runs
  // only where something changes.
  for (const model::Workspace& ws : core_.workspaces.List()) {
    bool touched = false;
    ForEachSurface(ws.RootSplit.get(), [&](const model::Pane&, const model::Surface& sf) {
      touched = touched || (!sf.FilePath.empty() && AtOrBelow(a, kolu::explorer::Canonical(sf.FilePath)));
    });
    if (!touched) continue;
    core_.workspaces.UpdateMetadata(ws.ID, [&](model::Workspace& stored) {
      ForEachSurfaceMut(stored.RootSplit.get(), [&](model::Surface& sf) {
        if (sf.FilePath.empty()) return;
        std::string cur = kolu::explorer::Canonical(sf.FilePath);
        if (!AtOrBelow(a, cur)) return;
        // Keeps the tail below the old path: renaming "/r/src" to "/r/lib" turns "/r/src/a.cc"
        // into "/r/lib/a.cc", stored in canonical form. The title follows unless it is locked.
        sf.FilePath = b + cur.substr(a.size());
        if (!sf.TitleLocked) sf.Title = kolu::explorer::BaseName(sf.FilePath);
      });
    });
  }
  // The toast shows whether or not any tab moved.
  core_.notices.Toast("info", i18n::Tf("toast.renamed", kolu::explorer::BaseName(b)), "");
}

void ExplorerArea::HandleExplorerPathDeleted(const std::string& path) {
  // A blank or all-space path returns without a toast.
  if (base::TrimSpace(path).empty()) return;
  std::string p = kolu::explorer::Canonical(path);
  for (const model::Workspace& ws : core_.workspaces.List()) {
    std::vector<std::pair<std::string, std::string>> doomed;
    // Deleting a folder matches every tab at or below it. The IDs are collected first and closed
    // after the walk, so the tree is not changed while it is being walked.
    ForEachSurface(ws.RootSplit.get(), [&](const model::Pane& pane, const model::Surface& sf) {
      if (!sf.FilePath.empty() && AtOrBelow(p, kolu::explorer::Canonical(sf.FilePath))) {
        doomed.emplace_back(pane.ID, sf.ID);
      }
    });
    for (const auto& [pane, surface] : doomed) (void)core_.workspaces.CloseSurface(ws.ID, pane, surface);
  }
  core_.notices.Toast("info", i18n::Tf("toast.deleted", kolu::explorer::BaseName(p)), "");
}

void ExplorerArea::HandleExplorerFilesReplaced(const std::vector<std::string>& paths) {
  // The toast needs at least one path; the redraw happens either way.
  if (!paths.empty()) core_.notices.Toast("success", i18n::Tf("toast.replacedFiles", paths.size()), "");
  core_.ui.Invalidate();
}

}  // namespace kolu::app
