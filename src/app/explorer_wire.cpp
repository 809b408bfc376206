// The explorer panel in the workbench's detail pane: its State follows the selected workspace,
// reaches the App through postUI and invalidate, gets its git letters from `git status`, and
// its renames, deletes and replaces are followed by the open tabs.
#include "app/explorer_wire.h"

#include <fmt/format.h>

#include "app/app.h"
#include "atomicfile/atomicfile.h"
#include "base/text.h"
#include "eventbus/eventbus.h"
#include "explorer/fsread.h"
#include "explorer/git_status.h"
#include "explorer/strings.h"
#include "explorer/transfer.h"
#include "explorer/tree.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "ui/kit/ui.h"
#include "ui/shell/areas.h"
#include "ui/shell/state.h"
#include "ui/shell/widgets.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace {

namespace shell = ui::shell;

// path is p itself or lies below it.
bool AtOrBelow(const std::string& p, const std::string& path) {
  // A segment-wise prefix test: "/x/y" matches "/x/y" and "/x/y/z" but not "/x/yz", since the
  // character after the prefix must be '/'.
  return path == p || (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/');
}

// Depth-first walk, First then Second. A pane node is a leaf whose surfaces all go to fn with
// their pane; null nodes add nothing.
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

// The mutable twin of ForEachSurface, used inside UpdateMetadata, passing surfaces without their
// pane.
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

// Unsubscribing comes first, so the bus handler set up in ensureExplorer cannot reach a panel
// whose watcher is stopping.
ExplorerWire::~ExplorerWire() {
  for (auto& u : unsubs) u();
  state.StopWatcher();
}

// Builds the wire once and binds its callbacks to the App; later calls return straight away. The
// callbacks capture this.
void App::ensureExplorer() {
  if (explorerWire_) return;
  explorerWire_ = std::make_unique<ExplorerWire>();
  ExplorerWire& w = *explorerWire_;
  kolu::explorer::State& s = w.state;
  s.Bus = Bus_.get();
  s.OnInvalidate = [this] { invalidate(); };
  s.PostUI = [this](std::function<void()> fn) { postUI(std::move(fn)); };
  s.OnGitFilesChanged = [this] { refreshExplorerGit(); };
  s.OnPathRenamed = [this](const std::string& a, const std::string& b) { handleExplorerPathRenamed(a, b); };
  s.OnPathDeleted = [this](const std::string& p) { handleExplorerPathDeleted(p); };
  // Handed to postUI so the toast and invalidate run on the UI thread whatever thread reports the
  // replacement.
  s.OnFilesReplaced = [this](const std::vector<std::string>& paths) {
    postUI([this, paths] { handleExplorerFilesReplaced(paths); });
  };
  // Does nothing without a task pool. Root is copied now, so the run keeps its folder if the
  // selection changes.
  s.OnRunTests = [this] {
    if (!explorerWire_ || !tasks_) return;
    std::string root = explorerWire_->state.Root;
    perf::GoSafe(*tasks_, "explorer.tests", nullptr, [this, root] { explorerWire_->state.RunTestsWith(root); });
  };
  // No toast when headless. The counts are "passed / failed / skipped"; any failure picks the
  // error toast and text.
  s.OnTestsFinished = [this](const kolu::explorer::TestSuiteResult& r) {
    if (headless_) return;
    std::string detail = fmt::format("{} / {} / {}", r.Passed, r.Failed, r.Skipped);
    bool failed = r.Failed > 0;
    postUI([this, detail, failed] {
      toast(failed ? "error" : "success", i18n::T(failed ? "explorer.tests.failedRun" : "explorer.tests.finished"),
            detail);
    });
  };
  w.view.OnCopyText = [this](const std::string& text) { queueClipboard(text); };
  // The file manager is asked off the UI thread; only a failure comes back, to the banner.
  w.view.OnReveal = [this](const std::string& path) -> Status {
    // Without a task pool nothing is revealed and no error is shown; either way the empty Status
    // returns at once.
    if (!tasks_) return {};
    perf::GoSafe(*tasks_, "explorer.reveal", nullptr, [this, path] {
      auto st = kolu::explorer::RevealInFileManager(path);
      if (st) return;
      postUI([this, err = st.error()] {
        if (explorerWire_) explorerWire_->state.SetLastError(err);
      });
    });
    return {};
  };
  // Files made or removed change the untracked letters as well.
  if (Bus_) {
    w.unsubs.push_back(Bus_->Subscribe("explorer.changed", [this](const std::any&) { refreshExplorerGit(); }));
  }
}

void App::closeExplorer() {
  // Only the watcher stops; the wire itself is kept.
  if (explorerWire_) explorerWire_->state.StopWatcher();
}

// One `git status` at a time off the UI thread; the map lands on the UI thread and reloads the
// tree so the letters show.
void App::refreshExplorerGit() {
  // gitBusy under gitMu allows one load at a time; requests while it runs set gitAgain and fold
  // into a single extra load. No wire, no task pool or an empty gitRoot starts nothing.
  if (!explorerWire_ || !tasks_) return;
  ExplorerWire& w = *explorerWire_;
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
  // Each pass posts its map, then checks gitAgain under the lock; a repeat reloads whatever
  // gitRoot is by then.
  perf::GoSafe(*tasks_, "explorer.git", nullptr, [this, &w, root] {
    for (std::string r = root;;) {
      auto map = kolu::explorer::LoadGitStatus(std::stop_token{}, r);
      // A failed load posts nullopt and clears the letters; a map whose folder is no longer Root
      // is dropped.
      postUI([this, r, map = map ? std::optional(*map) : std::nullopt] {
        if (!explorerWire_ || explorerWire_->state.Root != r) return;
        explorerWire_->state.Git = map;
        explorerWire_->state.Reload();
      });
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

// Keeps the earlier RenderDetailPane and hands it every selection other than Files, or draws a
// fallback card when none was set.
void App::wireExplorer(shell::Callbacks& cb) {
  ensureExplorer();
  cb.RenderDetailPane = [this, prev = cb.RenderDetailPane](shell::Frame& f, const std::string& sel,
                                                            const theme::Resolved& r) {
    if (sel == model::kSidebarFiles && explorerWire_ && f.ui != nullptr) {
      renderExplorer(f);
      return;
    }
    if (prev) {
      prev(f, sel, r);
    } else if (f.ui != nullptr) {
      shell::fallbackCard(*f.ui, i18n::T(shell::detailTitleKey(sel)), "", r);
    }
  };
}

void App::renderExplorer(shell::Frame& f) {
  // Dereferences explorerWire_, so it exists whenever this is called.
  ExplorerWire& w = *explorerWire_;
  kolu::explorer::State& s = w.state;
  ui::kit::Ui& ui = *f.ui;
  std::string root;
  // The root comes from the selected workspace whatever its host, and is empty without a manager
  // or a selection.
  if (Workspaces_) {
    if (auto sel = Workspaces_->Selected()) root = sel->RootPath;
  }
  // A new folder resets the letters, selection and draft, sets gitRoot under the lock the git task
  // reads it with, then asks for letters; an empty root starts no load.
  if (root != s.Root) {
    s.Root = root;
    s.Git.reset();
    s.Selected.clear();
    s.CancelDraft();
    {
      std::lock_guard lock(w.gitMu);
      w.gitRoot = root;
    }
    refreshExplorerGit();
  }
  // Theme values are copied only when a shell exists; otherwise the previous ones stay.
  if (Shell_) {
    s.Dark = Shell_->Dark;
    s.PaletteName = Shell_->PaletteName;
  }
  // A press outside the tree, or a terminal holding the keys, takes the keys from the tree.
  if (anyTermFocused_) w.view.treeFocused = false;
  // Presses are tested against the tree's recorded rect, edges counting as inside; without a rect,
  // focus is left as it is.
  if (auto tree = ui.PrevRect(ui::explorer::kKeyTree)) {
    for (const auto& e : frameEvents_) {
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

void App::handleExplorerPathRenamed(const std::string& old_path, const std::string& new_path) {
  // Canonical forms let tabs opened under other spellings match. An empty or unchanged path
  // returns with no toast.
  std::string a = kolu::explorer::Canonical(old_path), b = kolu::explorer::Canonical(new_path);
  if (a.empty() || b.empty() || a == b) return;
  if (Workspaces_) {
    for (const model::Workspace& ws : Workspaces_->List()) {
      bool touched = false;
      ForEachSurface(ws.RootSplit.get(), [&](const model::Pane&, const model::Surface& sf) {
        touched = touched || (!sf.FilePath.empty() && AtOrBelow(a, kolu::explorer::Canonical(sf.FilePath)));
      });
      if (!touched) continue;
      // Entered only for workspaces the read-only pass found affected.
      Workspaces_->UpdateMetadata(ws.ID, [&](model::Workspace& stored) {
        ForEachSurfaceMut(stored.RootSplit.get(), [&](model::Surface& sf) {
          if (sf.FilePath.empty()) return;
          std::string cur = kolu::explorer::Canonical(sf.FilePath);
          if (!AtOrBelow(a, cur)) return;
          // The part below the old path is kept: "/w/a" renamed to "/w/b" turns "/w/a/f.txt" into
          // "/w/b/f.txt". Unlocked titles follow the new base name.
          sf.FilePath = b + cur.substr(a.size());
          if (!sf.TitleLocked) sf.Title = kolu::explorer::BaseName(sf.FilePath);
        });
      });
    }
  }
  toast("info", i18n::Tf("toast.renamed", kolu::explorer::BaseName(b)), "");
}

void App::handleExplorerPathDeleted(const std::string& path) {
  // A blank path does nothing and shows no toast.
  if (base::TrimSpace(path).empty()) return;
  std::string p = kolu::explorer::Canonical(path);
  if (Workspaces_) {
    for (const model::Workspace& ws : Workspaces_->List()) {
      // Tabs at or below the deleted path are gathered first and closed after the walk, which
      // keeps the tree unchanged while it is walked.
      std::vector<std::pair<std::string, std::string>> doomed;
      ForEachSurface(ws.RootSplit.get(), [&](const model::Pane& pane, const model::Surface& sf) {
        if (!sf.FilePath.empty() && AtOrBelow(p, kolu::explorer::Canonical(sf.FilePath))) {
          doomed.emplace_back(pane.ID, sf.ID);
        }
      });
      for (const auto& [pane, surface] : doomed) (void)Workspaces_->CloseSurface(ws.ID, pane, surface);
    }
  }
  toast("info", i18n::Tf("toast.deleted", kolu::explorer::BaseName(p)), "");
}

void App::handleExplorerFilesReplaced(const std::vector<std::string>& paths) {
  // A toast only when paths were replaced; the invalidate always runs.
  if (!paths.empty()) toast("success", i18n::Tf("toast.replacedFiles", paths.size()), "");
  invalidate();
}

}  // namespace kolu::app
