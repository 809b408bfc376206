/*
 * EditorArea connects the document manager to the workbench. It saves with a toast for each
 * result, runs save-as through an external dialog, reverts, auto-saves, and moves open tabs to
 * follow a document that changed path. Most methods run on the UI thread. Document opens, reloads
 * after explorer changes and the save-as dialog run on core tasks, and each posts its result back
 * with core_.ui.Post followed by MarkDirty and Invalidate. The constructor starts a ticker thread
 * and the destructor joins it. NoteEdit and ApplySettings update its state under tick_mu_ and wake
 * it through tick_cv_, so it saves quietly once typing has paused.
 */
#include "app/editor/editor_area.h"

#include <filesystem>

#include "app/path_identity.h"
#include "base/look_path.h"
#include "base/text.h"
#include "config/settings.h"
#include "editor/doccenter/store.h"
#include "editor/texts.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "perf/memory_governor.h"
#include "procutil/run.h"
#include "ui/docs/markdown_panel.h"
#include "ui/editor/code_editor.h"
#include "ui/editor/editor_view.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace {

using namespace std::chrono_literals;

// For a path ending in a separator the filename, and so the result, is empty.
std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// A conflict is recognised only by this exact message text, so a change to the manager's wording
// turns conflicts into plain save-failure toasts.
bool IsConflict(const Error& err) { return err.Message() == "editor: file modified externally on disk"; }

// The desktop's save dialog (zenity, else kdialog), or none.
std::optional<procutil::Options> SaveChooser(const std::string& start, const std::string& title) {
  // Yields the found executable's path, or an empty string when LookPath finds nothing.
  auto on_path = [](std::string_view name) {
    auto found = base::LookPath(name);
    return found ? *found : std::string();
  };
  procutil::Options o;
  // zenity is preferred whenever both are installed.
  if (std::string zenity = on_path("zenity"); !zenity.empty()) {
    o.Path = zenity;
    // The dialog opens on the document's current path, and the dialog itself asks before
    // overwriting an existing file.
    o.Args = {"--file-selection", "--save", "--confirm-overwrite", "--title=" + title, "--filename=" + start};
  } else if (std::string kdialog = on_path("kdialog"); !kdialog.empty()) {
    o.Path = kdialog;
    o.Args = {"--title", title, "--getsavefilename", start};
  } else {
    return std::nullopt;
  }
  // The chosen path is read from stdout, which is capped at 64 KiB.
  o.MaxOutputBytes = 64 * 1024;
  return o;
}

// Depth-first: the node's own pane surfaces come first, then the First subtree, then the Second. A
// null child ends that branch, and fn gets mutable surfaces, so callers can rewrite them.
void VisitSurfaces(model::SplitNode* node, const std::function<void(model::Surface&)>& fn) {
  if (node == nullptr) return;
  if (node->Pane) {
    for (auto& s : node->Pane->Surfaces) fn(s);
  }
  VisitSurfaces(node->First.get(), fn);
  VisitSurfaces(node->Second.get(), fn);
}

}  // namespace

// Settings are applied before the ticker starts, so after_delay_ and delay_ms_ already hold the
// configured mode when the thread first waits.
EditorArea::EditorArea(Deps deps)
    : core_(deps.core),
      focused_surface_(std::move(deps.focused_surface)),
      breakpoints_(std::move(deps.breakpoints)),
      saved_(std::move(deps.saved)),
      center_(std::move(deps.center)) {
  editor::RegisterEditorTexts();
  ApplySettings(core_.settings.Get());
  // At critical pressure or above the inspector is trimmed with true, and below that with false.
  core_.memory.Register("editor-inspector",
                        [this](perf::PressureLevel level) { inspector_.Trim(level >= perf::kPressureCritical); });
  // Asleep until a key is typed with saving after a delay on (documents opened over the control API too).
  ticker_ = std::jthread([this](std::stop_token stop) { TickLoop(stop); });
  // The explorer's watcher: a checkout, a pull or a build rewrote files under the root.
  files_changed_ = core_.bus.Subscribe(eventbus::kExplorerChanged, [this](const eventbus::Event& e) {
    // Only a std::string payload triggers a reload; a payload of any other type is ignored.
    if (const auto* root = std::any_cast<std::string>(&e.Payload)) ReloadUnmodifiedUnder(*root);
  });
}

// Unsubscribes first so no new reload task is posted, then stops and joins the ticker inside the
// body, so the thread has ended before any member such as documents_ is destroyed.
EditorArea::~EditorArea() {
  if (files_changed_) files_changed_();
  core_.memory.Unregister("editor-inspector");
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
}

// Holds tick_mu_ for the whole loop except during a save; the stop-aware wait returns false once a
// stop is requested.
void EditorArea::TickLoop(std::stop_token stop) {
  std::unique_lock lock(tick_mu_);
  while (!stop.stop_requested()) {
    // Sleeps for good until a key is typed while saving after a delay is on: an idle window has no wake-ups.
    if (!tick_cv_.wait(lock, stop, [this] { return after_delay_.load() && edited_; })) break;
    // Each keystroke moves the deadline; the save comes once the typing has paused that long.
    auto due = [this] { return last_edit_ + std::chrono::milliseconds(delay_ms_); };
    // Waits for the deadline, but wakes early when the mode is switched off or the deadline moved
    // (due() != until), then recomputes. Example with a 400 ms delay and keys at 0, 150 and 300
    // ms: the deadline moves from 400 to 550 to 700, and the save runs at about 700 ms.
    while (!stop.stop_requested() && after_delay_.load() && std::chrono::steady_clock::now() < due()) {
      const auto until = due();
      tick_cv_.wait_until(lock, stop, until, [&] { return !after_delay_.load() || due() != until; });
    }
    // A stop during the wait ends the loop without saving.
    if (stop.stop_requested()) break;
    // edited_ is cleared before the save, so a key typed while saving sets it again and schedules
    // another round.
    edited_ = false;
    // The mode was turned off during the wait: nothing is saved and the loop goes back to sleep.
    if (!after_delay_.load()) continue;
    // The lock is released for the save, so NoteEdit and ApplySettings on the UI thread never
    // block on disk writes.
    lock.unlock();
    // On this thread, not the UI's: a save writes, flushes and may wait for the formatter.
    std::vector<std::string> saved = SaveDirtyQuietly();
    lock.lock();
    // Nothing was saved, so nothing is posted to the UI.
    if (saved.empty()) continue;
    // The saved_ callbacks and the redraw must run on the UI thread, so the saved paths are moved
    // into the posted closure.
    core_.ui.Post([this, saved = std::move(saved)] {
      if (saved_)
        for (const auto& path : saved) saved_(path);
      core_.ui.MarkDirty();
      core_.ui.Invalidate();
    });
  }
}

// Edits are ignored unless the mode is "afterDelay", so turning the mode on later does not save
// edits made while it was off.
void EditorArea::NoteEdit() {
  {
    std::lock_guard lock(tick_mu_);
    if (!after_delay_.load()) return;
    last_edit_ = std::chrono::steady_clock::now();
    edited_ = true;
  }
  // Notifies after releasing the lock, so the woken ticker does not immediately block on tick_mu_.
  tick_cv_.notify_all();
}

// Runs on the ticker thread and on the UI thread. force is false, and failures, including
// conflicts, are dropped without a report.
std::vector<std::string> EditorArea::SaveDirtyQuietly() {
  std::vector<std::string> saved;
  // Quiet: a file changed on disk only gets its conflict flag (the banner shows it).
  for (const auto& path : documents_.DirtyPaths())
    if (documents_.SaveWithConflictCheck(path, false)) saved.push_back(path);
  return saved;
}

// The root is canonicalised, and an empty result means nothing is done. The matching paths are
// gathered on the calling thread and reloaded on a task.
void EditorArea::ReloadUnmodifiedUnder(const std::string& root_in) {
  const std::string root = CanonicalPath(root_in);
  if (root.empty()) return;
  std::vector<std::string> under;
  for (const auto& path : documents_.Paths()) {
    // The second member of PathUnderDir is true for paths inside root, including root itself.
    if (PathUnderDir(path, root).second) under.push_back(path);
  }
  if (under.empty()) return;
  core_.tasks.Post([this, under = std::move(under)] {
    bool any = false;
    for (const auto& path : under) {
      // A document counts only when the reload succeeded and reported true; errors and false
      // results (edited or unchanged documents) cause no redraw.
      auto reloaded = documents_.ReloadIfUnmodified(path);
      any = any || (reloaded && *reloaded);
    }
    if (!any) return;
    core_.ui.Post([this] {
      core_.ui.MarkDirty();
      core_.ui.Invalidate();
    });
  });
}

void EditorArea::Toast(std::string_view kind, std::string_view title, std::string_view body) const {
  core_.notices.Toast(kind, title, body);
}

// Lowercased so setting values compare without case, e.g. "onFocusChange" becomes "onfocuschange".
std::string EditorArea::AutoSaveMode() const { return base::ToLowerASCII(core_.settings.Get().Editor.AutoSave); }

void EditorArea::OpenDocument(const std::string& path, std::function<void(Result<editor::DocumentPtr>)> done) {
  // The file is read on a task; done may be empty and otherwise runs on the UI thread, followed by
  // a redraw.
  core_.tasks.Post([this, path, done = std::move(done)]() mutable {
    auto doc = documents_.Open(path);
    core_.ui.Post([doc = std::move(doc), done = std::move(done), this]() mutable {
      if (done) done(std::move(doc));
      core_.ui.MarkDirty();
      core_.ui.Invalidate();
    });
  });
}

void EditorArea::ApplySettings(const config::Settings& s) {
  {
    std::lock_guard lock(tick_mu_);
    after_delay_ = base::ToLowerASCII(s.Editor.AutoSave) == "afterdelay";
    // A delay of zero or below falls back to 1000 ms; for example, AutoSaveDelayMs 0 gives a 1 s
    // pause.
    delay_ms_ = s.Editor.AutoSaveDelayMs > 0 ? s.Editor.AutoSaveDelayMs : 1000;
  }
  // Wakes a waiting ticker: a new mode or delay changes due(), which ends the inner wait and
  // recomputes the deadline.
  tick_cv_.notify_all();
  documents_.ApplyEditorSettings(s.EditorFontSize, s.Editor.SoftWrap, static_cast<int>(s.Editor.TabSize),
                                 s.Editor.InsertSpaces);
}

Status EditorArea::SaveDocument(const std::string& path, bool force) {
  // A blank or all-whitespace path returns success without saving or toasting.
  if (base::TrimSpace(path).empty()) return {};
  return ReportSave(path, documents_.SaveWithConflictCheck(path, force));
}

Status EditorArea::SaveDocumentWithEncoding(const std::string& path, const std::string& encoding) {
  // Same blank-path rule as SaveDocument.
  if (base::TrimSpace(path).empty()) return {};
  return ReportSave(path, documents_.SaveWithEncoding(path, encoding));
}

// Only a failure gets a toast, but the UI is redrawn either way because the buffer may have
// changed.
Status EditorArea::ReopenDocumentWithEncoding(const std::string& path, const std::string& encoding) {
  Status st = documents_.ReopenWithEncoding(path, encoding);
  if (!st) {
    Toast("error", i18n::T("editor.encoding.reopen"), st.error().Message());
  }
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
  return st;
}

// A conflict gives a warning naming the file, any other failure an error with the message, and
// success a toast plus the saved_ callback. The failing status is returned unchanged.
Status EditorArea::ReportSave(const std::string& path, Status st) {
  if (!st) {
    // The manager has set the document's conflict flag.
    if (IsConflict(st.error())) {
      Toast("warning", i18n::T("toast.externalConflict"), BaseName(path));
    } else {
      Toast("error", i18n::T("toast.saveFailed"), st.error().Message());
    }
    return st;
  }
  Toast("success", i18n::Tf("toast.saved", BaseName(path)), "");
  if (saved_) saved_(path);
  return {};
}

// Among tabs whose editor widget is focused, the front surface wins; otherwise the first in map
// order (ids sorted). Example: "a" and "b" both focused with front "b" gives "b"; with front "c"
// it gives "a".
std::string EditorArea::TabWithKeys() const {
  const std::string front = focused_surface_ ? focused_surface_() : std::string();
  std::string found;
  for (const auto& [id, tab] : tab_docs_) {
    if (!tab.doc || !tab.doc->Widget || !tab.doc->Widget->focused) continue;
    if (id == front) return id;  // one document shown in two tabs: the one in front
    if (found.empty()) found = id;
  }
  return found;
}

editor::DocumentPtr EditorArea::ActiveEditorDocument() {
  // While the document center shows and its store exists, its active path decides alone: an empty
  // path gives null instead of falling through to the tabs.
  if (core_.shell.Selection == model::kSidebarDocuments) {
    editor::DocumentCenterStore* store = center_ ? center_() : nullptr;
    if (store != nullptr) {
      const std::string active = store->ActivePath();
      return active.empty() ? nullptr : documents_.Get(active);
    }
  }
  const std::string surface = focused_surface_ ? focused_surface_() : std::string();
  if (surface.empty()) return nullptr;
  auto sel = core_.workspaces.Selected();
  if (!sel) return nullptr;
  std::string file;
  VisitSurfaces(sel->RootSplit.get(), [&](model::Surface& s) {
    // Only file and markdown surfaces map to a document; any other kind with this id yields null.
    if (s.ID == surface && (s.Kind == "file" || s.Kind == "markdown")) file = s.FilePath;
  });
  if (file.empty()) return nullptr;
  return documents_.Get(file);
}

void EditorArea::WireEditor(ui::shell::Callbacks& cb) {
  cb.OnSaveActiveDocument = [this] { SaveActiveDocument(); };
  cb.OnSaveAsActiveDocument = [this] { SaveAsActiveDocument(); };
  cb.OnSaveAllDocuments = [this] { SaveAllDocuments(); };
  // Ctrl+W (and the palette's close) while the document center shows closes its document.
  cb.OnCloseActiveDocument = [this, tab_close = std::move(cb.OnCloseActiveDocument)] {
    if (core_.shell.Selection == model::kSidebarDocuments && center_ && center_() != nullptr) {
      CloseActiveDocCenter();
    } else if (tab_close) {
      tab_close();
    }
  };
  // The caret segment asks for a line to go to.
  cb.OnEditorTelemetryClick = [this] {
    editor::DocumentPtr doc = ActiveEditorDocument();
    if (!doc) return;
    // EnsureWidget may return null, in which case the click does nothing.
    if (ui::editor::CodeEditor* widget = ui::editor::EnsureWidget(*doc)) {
      widget->RunCommand(ui::editor::Command::kGoToLine);
      core_.ui.Invalidate();
    }
  };
}

std::optional<model::EditorTelemetry> EditorArea::ActiveTelemetry() {
  editor::DocumentPtr doc = ActiveEditorDocument();
  if (!doc) return std::nullopt;
  // Sync runs before taking doc->mu, and the telemetry is returned as a copy taken under that
  // lock.
  doc->Sync();
  std::lock_guard lock(doc->mu);
  return doc->Telemetry;
}

void EditorArea::SaveActiveDocument() {
  // The status is discarded because ReportSave has already told the user.
  if (auto doc = ActiveEditorDocument()) (void)SaveDocument(doc->Path, false);
}

void EditorArea::SaveAsActiveDocument() {
  if (auto doc = ActiveEditorDocument()) SaveAsDocument(doc);
}

void EditorArea::SaveAsDocument(const editor::DocumentPtr& doc) {
  if (!doc || core_.headless || !core_.ui.HasWindow()) return;
  // Every exit after this point clears save_as_open_: the missing-dialog branch does it here, and
  // the UI post does it after the dialog.
  if (save_as_open_.exchange(true)) return;  // one dialog at a time
  auto chooser = SaveChooser(doc->Path, i18n::T("cmd.saveAs"));
  if (!chooser) {
    save_as_open_.store(false);
    Toast("error", i18n::T("toast.saveFailed"), "editor: no save dialog (zenity or kdialog) found");
    return;
  }
  // The dialog process blocks until the user answers, so it runs on a task; the chosen path is the
  // trimmed stdout.
  core_.tasks.Post([this, old_path = doc->Path, opts = std::move(*chooser)] {
    procutil::Outcome run = procutil::Run({}, opts);
    std::string chosen(base::TrimSpace(run.result.Stdout));
    // A failed run, a nonzero exit or empty output all count as no choice.
    const bool picked = run.status && run.result.ExitCode == 0 && !chosen.empty();
    core_.ui.Post([this, picked, old_path, chosen = std::move(chosen)] {
      save_as_open_.store(false);
      if (picked) CompleteSaveAs(old_path, chosen);
    });
  });
}

// The moved document's own Path is used afterwards, not new_path as given.
void EditorArea::CompleteSaveAs(const std::string& old_path, const std::string& new_path) {
  auto moved = documents_.SaveAs(old_path, new_path);
  if (!moved) {
    Toast("error", i18n::T("toast.saveFailed"), moved.error().Message());
    return;
  }
  RepathOpenSurfaces(old_path, (*moved)->Path);
  Toast("success", i18n::Tf("toast.saved", BaseName((*moved)->Path)), "");
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
}

// Both paths are canonicalised, and identical paths are a no-op. Every workspace's surfaces at
// old_path or under it are rewritten. Example: old /p/notes.txt and new /p/notes.md gives an empty
// rest, so the path becomes /p/notes.md, the title notes.md and the kind "markdown".
void EditorArea::RepathOpenSurfaces(const std::string& old_in, const std::string& new_in) {
  const std::string old_path = CanonicalPath(old_in);
  const std::string new_path = CanonicalPath(new_in);
  if (old_path.empty() || new_path.empty() || old_path == new_path) return;
  for (const auto& ws : core_.workspaces.List()) {
    core_.workspaces.UpdateMetadata(ws.ID, [&](model::Workspace& w) {
      VisitSurfaces(w.RootSplit.get(), [&](model::Surface& s) {
        if (s.FilePath.empty()) return;
        auto [rest, under] = PathUnderDir(CanonicalPath(s.FilePath), old_path);
        if (!under) return;
        s.FilePath = rest.empty() ? new_path : (std::filesystem::path(new_path) / rest).string();
        // Only file and markdown tabs get a new title and kind; other kinds keep theirs and only
        // their path moves.
        if (s.Kind == "file" || s.Kind == "markdown") {
          s.Title = BaseName(s.FilePath);
          s.Kind = editor::IsMarkdownPath(s.FilePath) ? "markdown" : "file";
        }
      });
    });
  }
}

// Each path goes through SaveDocument, so each gets its own toast and a failure does not stop the
// rest; the summary toast appears only when at least 2 were saved.
void EditorArea::SaveAllDocuments() {
  const auto dirty = documents_.DirtyPaths();
  if (dirty.empty()) {
    Toast("info", i18n::T("toast.nothingToSave"), "");
    return;
  }
  int saved = 0;
  for (const auto& path : dirty) {
    if (SaveDocument(path, false)) ++saved;
  }
  if (saved >= 2) Toast("success", i18n::Tf("toast.savedAll", saved), "");
}

void EditorArea::RevertDocument(const editor::DocumentPtr& doc) {
  if (!doc) return;
  auto st = documents_.Revert(doc->Path);
  if (!st) {
    Toast("error", i18n::T("toast.revertFailed"), st.error().Message());
    return;
  }
  Toast("info", i18n::Tf("toast.reverted", BaseName(doc->Path)), "");
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
}

void EditorArea::RevertActiveDocument() { RevertDocument(ActiveEditorDocument()); }

void EditorArea::FindReplaceActiveDocument() {
  editor::DocumentPtr doc = ActiveEditorDocument();
  if (!doc) return;
  if (ui::editor::CodeEditor* widget = ui::editor::EnsureWidget(*doc)) {
    widget->RunCommand(ui::editor::Command::kFindReplace);
    core_.ui.Invalidate();
  }
}

void EditorArea::OnWindowBlur() {
  // Saves only in the "onFocusChange" mode (compared lowercased).
  if (AutoSaveMode() == "onfocuschange") AutoSaveDirtyDocuments();
}

void EditorArea::AutoSaveDirtyDocuments() {
  // Returns early so a window with nothing dirty causes no redraw.
  if (documents_.DirtyPaths().empty()) return;
  for (const auto& path : SaveDirtyQuietly())
    if (saved_) saved_(path);
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
}

}  // namespace kolu::app
