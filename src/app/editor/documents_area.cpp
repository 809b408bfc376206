/*
 * Connects the document center, files handed in from outside and diff tabs to the workspace
 * manager, the editor area and the event bus. An outside path passes CheckOutsideFile, is routed
 * to a workspace tab or to the document center store, and is recorded as a recent file. Diff tabs
 * read both texts through git on a task, then ShowDiff builds a DiffTab in diffs_ keyed by surface
 * id and adds or selects that surface. Rendering looks each tab up by id again, and
 * WriteDiffContent compares the tab's disk copy with the file before it writes.
 */
#include "app/editor/documents_area.h"

#include <sys/stat.h>

#include <any>
#include <filesystem>

#include "app/editor/editor_area.h"
#include "base/file_read.h"
#include "base/look_path.h"
#include "base/text.h"
#include "editor/doccenter/routing.h"
#include "editor/document.h"
#include "eventbus/eventbus.h"
#include "git/service.h"
#include "i18n/i18n.h"
#include "model/model.h"
#include "perf/gosafe.h"
#include "platform/desktop/reveal.h"
#include "procutil/run.h"
#include "ui/docs/diff_panel.h"
#include "ui/docs/doc_center.h"
#include "ui/docs/markdown_panel.h"
#include "ui/editor/code_editor.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"
#include "ui/textbuffer/languages.h"
#include "workspace/manager.h"
#include "workspace/monitor.h"
#include "workspace/split.h"

namespace kolu::app {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each git read of a diff gets this long before its deadline; a read that fails or times out
// counts as empty text.
constexpr auto kDiffReadTimeout = 8s;
constexpr size_t kDiffSideLimit = editor::kTextReadLimit;

std::string BaseNameOf(const std::string& path) { return fs::path(path).filename().string(); }

// The working file's bytes; absent when there is no file (a read error counts as a change).
std::optional<std::string> DiskCopy(const std::string& path) {
  // Both sides of a diff are capped at the editor's text read limit.
  auto disk = base::ReadRegularFile(path, kDiffSideLimit);
  if (disk) return std::move(*disk);
  if (base::IsNotExist(disk.error())) return std::nullopt;
  return std::string("\0unreadable: ") + disk.error().Message();
}

// Only the dashboard, notifications and documents screens give way to the tabs; any other sidebar
// choice is kept.
void ShowTabs(ui::shell::State& s) {
  if (s.Selection == model::kSidebarDashboard || s.Selection == model::kSidebarNotifications ||
      s.Selection == model::kSidebarDocuments)
    s.Selection = std::string(model::kSidebarTabs);
}

}  // namespace

Result<std::string> CheckOutsideFile(std::string_view raw, std::string_view cwd) {
  // Surrounding spaces are dropped first, so "  /a/b.txt  " is checked as "/a/b.txt".
  const std::string trimmed(base::TrimSpace(raw));
  if (trimmed.empty()) return Fail("editor: empty path", base::kInvalidArgument);
  if (trimmed.find('\0') != std::string::npos) return Fail("editor: invalid document path", base::kInvalidArgument);
  fs::path p(trimmed);
  // With an empty cwd a relative path stays relative as it reaches canonicalization and stat.
  if (p.is_relative() && !cwd.empty()) p = fs::path(cwd) / p;
  const std::string canon = editor::CanonicalizeExisting(p.string());
  struct stat st {};
  // stat follows the canonical path, so a missing file fails here with its errno.
  if (::stat(canon.c_str(), &st) != 0) return FailErrno("editor: " + canon, errno);
  if (S_ISDIR(st.st_mode)) return Fail("editor: path is a directory", base::kInvalidArgument);
  // FIFOs, sockets and devices are refused here: opening a FIFO would block its reader.
  if (!S_ISREG(st.st_mode)) return Fail("editor: not a regular file: " + canon, base::kInvalidArgument);
  return canon;
}

// One diff tab's state: its editor holds the new side with the old side as diff base, and root and
// path are what writes and reloads use.
struct DocumentsArea::DiffTab {
  std::unique_ptr<ui::editor::CodeEditor> editor;
  ui::docs::DiffPanelState panel;
  std::string root, path;
  // Only working-tree tabs are editable; a staged tab shows the index and never writes.
  bool editable = false, staged = false;
  // The file as this tab last read or wrote it (absent: there was none): a write over a file
  // that changed since (an agent's edit) is refused and the tab reloads instead.
  std::optional<std::string> disk;
};

DocumentsArea::DocumentsArea(Deps deps)
    : core_(deps.core),
      editor_(deps.editor),
      open_file_surface_(std::move(deps.open_file_surface)),
      review_(&deps.core.bus) {
  // Without a store the area still runs: the document center calls and recent-list updates check
  // store_ and do nothing.
  auto store = editor::DocumentCenterStore::New(core_.data_dir);
  if (store) {
    store_ = std::move(*store);
  } else {
    core_.log("document center: " + store.error().Message());
  }
  // Every folder opened or chosen as a workspace becomes a recent project.
  unsub_ = core_.bus.Subscribe(eventbus::kWorkspacesChanged, [this](const eventbus::Event& e) {
    // Payloads of another type give a null pointer and are ignored.
    const auto* change = std::any_cast<workspace::Change>(&e.Payload);
    if (change == nullptr || (change->Op != "create" && change->Op != "select")) return;
    // The bus may call from any thread, so recording is moved onto the UI thread.
    core_.ui.RunOnUI([this, id = change->WorkspaceID] { RecordProject(id); });
  });
}

DocumentsArea::~DocumentsArea() {
  // The subscription captures this, so it must be removed before the area goes away.
  if (unsub_) unsub_();
}

void DocumentsArea::RecordProject(const std::string& ws_id) {
  auto ws = core_.workspaces.Get(ws_id);
  // Only workspaces on the local host become recent projects.
  if (!store_ || !ws || !workspace::IsLocalHost(ws->HostID)) return;
  const std::string root(base::TrimSpace(ws->RootPath));
  if (root.empty()) return;
  (void)store_->RecordRecentProject(root, ws->Title.empty() ? BaseNameOf(root) : ws->Title, base::Now());
}

void DocumentsArea::WireDocuments(ui::shell::Callbacks& cb) {
  cb.RenderDocumentCenter = [this](ui::shell::Frame& f, const theme::Resolved& r) {
    if (f.ui != nullptr) RenderDocumentCenter(*f.ui, r);
  };
}

Status DocumentsArea::OpenStandalone(const std::string& path) {
  // The store must have accepted the path before the editor opens it, so a refused path leaves no
  // editor document behind.
  if (!store_) return Fail("editor: document not open");
  if (Status s = store_->Open(path); !s) return s;
  editor_.OpenDocument(path, [](Result<editor::DocumentPtr>) {});
  core_.shell.Selection = std::string(model::kSidebarDocuments);
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
  return {};
}

Status DocumentsArea::OpenOutsideFile(const std::string& raw) {
  auto path = CheckOutsideFile(raw);
  if (!path) return std::unexpected(path.error());
  const editor::ExternalRoute route = editor::RouteExternalFileOpen(*path, core_.workspaces.List());
  // Without a callback to open a workspace tab, every file goes to the document center.
  if (route.Standalone || !open_file_surface_) return OpenStandalone(*path);
  (void)core_.workspaces.Select(route.WorkspaceID);
  open_file_surface_(route.WorkspaceID, *path);
  // Recorded with false: this open went to a workspace, not to the document center.
  if (store_) (void)store_->RecordRecentFile(*path, false, base::Now());
  ShowTabs(core_.shell);
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
  return {};
}

void DocumentsArea::PickFiles() {
  if (core_.headless || core_.ui.Window() == nullptr) return;
  // exchange returns the old flag, so a second request while a dialog is up does nothing.
  if (picking_.exchange(true)) return;
  procutil::Options o;
  if (auto zenity = base::LookPath("zenity")) {
    o.Path = *zenity;
    o.Args = {"--file-selection", "--multiple", "--separator=\n", "--title=" + i18n::T("doccenter.openFile")};
  } else if (auto kdialog = base::LookPath("kdialog")) {
    o.Path = *kdialog;
    o.Args = {"--title", i18n::T("doccenter.openFile"), "--multiple", "--separate-output", "--getopenfilename", "."};
  } else {
    // No dialog tool was found, so the flag is cleared here; otherwise the UI-thread post after
    // the dialog clears it.
    picking_ = false;
    core_.notices.Toast("error", i18n::T("folderDialog.unavailable"), "");
    return;
  }
  // Caps the dialog's output at 256 KiB of selected paths.
  o.MaxOutputBytes = 256 * 1024;
  core_.tasks.Post([this, o = std::move(o)] {
    procutil::Outcome run = procutil::Run({}, o);
    std::vector<std::string> paths;
    // A cancelled dialog exits nonzero and opens nothing.
    if (run.status && run.result.ExitCode == 0) {
      for (std::string_view line : base::SplitLines(run.result.Stdout)) {
        if (!base::TrimSpace(line).empty()) paths.emplace_back(base::TrimSpace(line));
      }
    }
    core_.ui.Post([this, paths = std::move(paths)] {
      picking_ = false;
      for (const std::string& p : paths) {
        // Paths from the dialog get the same checks as any outside file; one that fails is skipped
        // silently.
        if (auto checked = CheckOutsideFile(p)) (void)OpenStandalone(*checked);
      }
    });
  });
}

void DocumentsArea::RenderDocumentCenter(ui::kit::Ui& ui, const theme::Resolved& r) {
  // The callbacks are rebuilt on every render and capture this.
  ui::docs::DocCenterCallbacks cb;
  cb.Theme = &r;
  cb.OnOpenFile = [this](const std::string& path) {
    // Dropped files arrive here from a task.
    core_.ui.Post([this, path] { editor_.OpenDocument(path, [](Result<editor::DocumentPtr>) {}); });
  };
  cb.OnOpenProject = [this](const std::string& path) {
    auto opened = core_.workspaces.OpenFolder(path);
    if (!opened) return;
    (void)core_.workspaces.Select(opened->ID);
    if (store_) (void)store_->RecordRecentProject(path, BaseNameOf(path), base::Now());
    core_.shell.Selection = std::string(model::kSidebarTabs);
    core_.ui.MarkDirty();
  };
  cb.OnPickFile = [this] { PickFiles(); };
  cb.OnSave = [this](const std::string& path) { (void)editor_.SaveDocument(path, false); };
  cb.OnSaveAs = [this](const std::string& path) {
    if (editor::DocumentPtr doc = editor_.Documents().Get(path)) editor_.SaveAsDocument(doc);
  };
  cb.OnInvalidate = [this] { core_.ui.Invalidate(); };
  cb.RunTask = [this](std::function<void()> work) { core_.tasks.Post(std::move(work)); };
  cb.EditorOptions = [this, &r](const editor::DocumentPtr& doc) { return editor_.CenterDocumentOptions(doc, r); };
  cb.OnSelect = [this](const std::string& path) { editor_.SelectCenterDocument(path); };
  // Every close of the view asks first when it would drop unsaved edits.
  cb.OnRequestClose = [this](const std::string& path) {
    editor_.RequestCloseDocCenter(path, [this, path] { markdown_.erase(path); });
  };
  cb.MarkdownState = [this](const std::string& path) {
    // Created on first use, kept across frames and dropped when its document closes.
    auto& st = markdown_[path];
    if (!st) st = std::make_unique<ui::docs::MarkdownPanelState>();
    return st.get();
  };
  cb.OnClose = [this](const std::string& path) { markdown_.erase(path); };
  // The file manager is asked off the UI thread; a failure comes back as a toast.
  cb.OnReveal = [this](const std::string& path) {
    perf::GoSafe(core_.tasks, "doccenter.reveal", nullptr, [this, path] {
      auto shown = desktop::RevealInFileManager(path);
      if (!shown)
        core_.ui.Post([this, err = shown.error().Message()] {
          core_.notices.Toast("error", i18n::T("doccenter.menu.reveal"), err);
        });
    });
  };
  // A null store is passed through when the store failed to open.
  ui::docs::RenderDocumentCenter(ui, store_.get(), &editor_.Documents(), cb);
}

// --- diff tabs ---

void DocumentsArea::OpenDiffTab(const std::string& path, bool staged) {
  auto ws = core_.workspaces.Selected();
  if (!ws || ws->RootPath.empty() || base::TrimSpace(path).empty()) return;
  // The id is built from the path as given and the stage flag, so reopening "a.txt" unstaged finds
  // "diff-a.txt-false" again and refreshes that tab.
  const std::string tab_id = "diff-" + path + "-" + (staged ? "true" : "false");
  fs::path abs(path);
  if (abs.is_relative()) abs = fs::path(ws->RootPath) / abs;
  // Normalized so it matches the path WriteDiffContent computes for the same file.
  const std::string abs_path = abs.lexically_normal().string();
  const std::string title = BaseNameOf(abs_path) + i18n::T("app.surface.diffSuffix");
  auto load = [root = ws->RootPath, path, abs_path, staged]() {
    git::Service svc = git::Service::New(root);
    git::Context ctx;
    ctx.deadline = std::chrono::steady_clock::now() + kDiffReadTimeout;
    auto read = [](Result<std::string> r) { return r ? std::move(*r) : std::string(); };
    std::string old_text, new_text;
    if (staged) {
      old_text = read(svc.ShowFileAtHEAD(ctx, path));
      new_text = read(svc.ShowFileAtIndex(ctx, path));
    } else {
      old_text = read(svc.ShowFileAtIndex(ctx, path));
      // An empty index text falls back to HEAD as the old side.
      if (old_text.empty()) old_text = read(svc.ShowFileAtHEAD(ctx, path));
      auto disk = base::ReadRegularFile(abs_path, kDiffSideLimit);
      // A missing or unreadable working file shows as empty text on the new side.
      new_text = disk ? std::move(*disk) : std::string();
    }
    // The disk copy is kept apart from new_text: it is what later writes are checked against, and
    // it tells a missing file apart from an empty one.
    return DiffTexts{std::move(old_text), std::move(new_text), DiskCopy(abs_path)};
  };
  auto show = [this, ws_id = ws->ID, root = ws->RootPath, tab_id, abs_path, title, staged](DiffTexts texts) {
    ShowDiff(ws_id, root, tab_id, abs_path, title, staged, std::move(texts));
  };
  if (core_.headless) {
    // Headless runs read git and show the tab at once, so the tab exists when this call returns.
    show(load());
    return;
  }
  core_.tasks.Post([this, load, show] {
    auto texts = load();
    // The tab is built on the UI thread, where diffs_ and the workspaces may be changed.
    core_.ui.Post([show, texts = std::move(texts)]() mutable { show(std::move(texts)); });
  });
}

void DocumentsArea::ShowDiff(const std::string& ws_id, const std::string& root, const std::string& tab_id,
                             const std::string& abs_path, const std::string& title, bool staged, DiffTexts texts) {
  std::string& old_text = texts.old_text;
  std::string& new_text = texts.new_text;
  auto ws = core_.workspaces.Get(ws_id);
  // When the workspace went away during the read, the selected one takes the tab.
  if (!ws) ws = core_.workspaces.Selected();
  if (!ws) return;
  const std::string lang = ui::textbuffer::LanguageForPath(abs_path);
  auto buffer = std::make_shared<ui::textbuffer::Buffer>(new_text);
  buffer->SetLanguage(lang);
  auto tab = std::make_unique<DiffTab>();
  tab->editor = std::make_unique<ui::editor::CodeEditor>(std::move(buffer));
  tab->editor->SetLanguage(abs_path);
  tab->editor->SetDiffBase(old_text);
  tab->editor->MutableDiff().layout = ui::editor::DiffLayout::kSideBySide;
  tab->editable = !staged;
  tab->staged = staged;
  tab->root = root;
  tab->path = abs_path;
  tab->disk = std::move(texts.disk);
  int hunks = static_cast<int>(tab->editor->Diff().hunks.size());
  // Texts that differ but give no hunks still count as one, so the review has a decision to make.
  if (hunks == 0 && old_text != new_text) hunks = 1;
  review_.SetHunkCount(root, abs_path, hunks);
  // An existing entry with this id is replaced, which is how a refresh takes the new texts.
  diffs_[tab_id] = std::move(tab);

  std::string pane_id;
  for (const model::Pane* pane : workspace::AllPanes(ws->RootSplit.get())) {
    for (const model::Surface& s : pane->Surfaces) {
      if (s.ID == tab_id) pane_id = pane->ID;
    }
  }
  // A surface with this id already in a pane is selected rather than added a second time.
  if (!pane_id.empty()) {
    (void)core_.workspaces.SelectSurface(ws->ID, pane_id, tab_id);
  } else {
    model::Surface surf;
    surf.ID = tab_id;
    surf.Kind = std::string(model::kSurfaceDiff);
    surf.Title = title;
    surf.FilePath = abs_path;
    (void)core_.workspaces.AddSurface(ws->ID, ws->FocusedPaneID, std::move(surf));
  }
  // The stage comes forward; a side panel the user is working in (source control) stays.
  ShowTabs(core_.shell);
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
}

void DocumentsArea::RenderDiffSurface(ui::kit::Ui& ui, const model::Workspace&, const model::Surface& surf,
                                      const theme::Resolved& r) {
  auto it = diffs_.find(surf.ID);
  ui::docs::DiffViewOptions o;
  o.Theme = &r;
  o.Key = surf.ID;
  o.Review = &review_;
  o.FontSize = core_.settings.Get().EditorFontSize;
  if (it == diffs_.end()) {
    // A surface with no loaded state, such as one opened before its texts arrive, draws an empty
    // panel.
    ui::docs::RenderDiffPanel(ui, nullptr, o, nullptr);
    return;
  }
  DiffTab& tab = *it->second;
  o.Editable = tab.editable;
  o.WorkspaceRoot = tab.root;
  o.Path = tab.path;
  // The staged side is the index, never the working file: only the working-tree tab writes.
  if (tab.editable)
    o.OnWriteContent = [this, path = tab.path](const std::string& text) { (void)WriteDiffContent(path, text); };
  ui::docs::RenderDiffPanel(ui, tab.editor.get(), o, &tab.panel);
}

Status DocumentsArea::WriteDiffContent(const std::string& raw, const std::string& text) {
  std::string path(base::TrimSpace(raw));
  if (path.empty()) return {};
  fs::path p(path);
  // A relative path is joined to the last root when there is one; normalizing makes it comparable
  // with tab->path.
  if (p.is_relative() && !core_.roots.Last().empty()) p = fs::path(core_.roots.Last()) / p;
  path = p.lexically_normal().string();
  DiffTab* tab = nullptr;
  std::string tab_id;
  for (auto& [id, t] : diffs_) {
    // Only editable tabs take part; when several match, the last in id order wins.
    if (t->path == path && t->editable) {
      tab = t.get();
      tab_id = id;
    }
  }
  // The tab shows the file as it read it: a file changed since then is not overwritten from
  // that stale copy; the tab reloads and the user decides again.
  if (tab != nullptr && DiskCopy(path) != tab->disk) {
    core_.notices.Toast("error", i18n::T("toast.saveFailed"), i18n::T("editor.conflict.banner"));
    // The tab is reopened with its path relative to the root, the form OpenDiffTab expects.
    const std::string rel = tab->root.empty() ? path : fs::path(path).lexically_relative(tab->root).string();
    OpenDiffTab(rel, false);
    return Fail("editor: file modified externally on disk");
  }
  // The temporary-file write keeps the mode of a file that exists (0644 for a new one).
  if (Status s = editor::WriteDocumentFile(path, text); !s) {
    core_.notices.Toast("error", i18n::T("toast.saveFailed"), s.error().Message());
    return s;
  }
  // The written text becomes the new reference, so a second write over it is not seen as a
  // conflict.
  if (tab != nullptr) tab->disk = text;
  // The editor's open document of this file, if any, is reverted after the write.
  if (editor::DocumentPtr doc = editor_.Documents().Get(path)) (void)editor_.Documents().Revert(path);
  core_.notices.Toast("success", i18n::Tf("toast.saved", BaseNameOf(path)), "");
  core_.ui.Invalidate();
  return {};
}

}  // namespace kolu::app
