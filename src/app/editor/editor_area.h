#pragma once
// The editor area: the one document manager, and the workbench's side of
// saving (save, save-as, save-all, revert, the automatic saves): the user is
// told how a save went, and open tabs follow a document that moved. UI
// thread, apart from the document loads and the save-as dialog (tasks).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/services.h"
#include "app/editor/image_textures.h"
#include "editor/blame/blame.h"
#include "editor/document.h"
#include "editor/preview/inspector.h"
#include "eventbus/eventbus.h"
#include "model/model.h"

namespace kolu::config {
struct Settings;
}
namespace kolu::model {
struct Workspace;
struct Pane;
struct Surface;
struct SplitNode;
}  // namespace kolu::model
namespace kolu::theme {
struct Resolved;
}
namespace kolu::ui::editor {
struct EditorViewOptions;
}
namespace kolu::ui::kit {
class Ui;
}
namespace kolu::ui::docs {
struct MarkdownPanelState;
}
namespace kolu::ui::shell {
struct Callbacks;
}

namespace kolu::debug {
class Manager;
}
namespace kolu::editor {
class DocumentCenterStore;
}

namespace kolu::app {

class EditorArea {
 public:
  struct Deps {
    Services& core;
    // The focused tab's surface id (empty when none).
    std::function<std::string()> focused_surface;
    // The run-and-debug manager of a workspace folder, whose breakpoints the gutter shows and toggles.
    std::function<debug::Manager*(const std::string& root)> breakpoints{};
    // After each successful save of a file (a downloaded remote copy is written back).
    std::function<void(const std::string& path)> saved{};
    // The document center (unset or null: none), whose open files count as views of a file.
    std::function<editor::DocumentCenterStore*()> center{};
  };
  explicit EditorArea(Deps deps);
  // Only once the core's tasks have ended: the loads post into the area.
  ~EditorArea();
  EditorArea(const EditorArea&) = delete;
  EditorArea& operator=(const EditorArea&) = delete;

  editor::Manager& Documents() { return documents_; }

  // Opens (or finds) the document of a file on a task; done runs on the UI
  // thread. The read is bounded, so a large file costs the UI no frame.
  void OpenDocument(const std::string& path, std::function<void(Result<editor::DocumentPtr>)> done);

  // The shell's save shortcuts and the status strip's editor segment (UI thread, each frame).
  void WireEditor(ui::shell::Callbacks& cb);

  // The editor settings ("editorFontSize", "editor" section) on every open document.
  void ApplySettings(const config::Settings& settings);

  Status SaveDocument(const std::string& path, bool force);
  // The encoding picker: the file written in another encoding (with the conflict check), or
  // read again in the one the user names; the user is told how it went.
  Status SaveDocumentWithEncoding(const std::string& path, const std::string& encoding);
  Status ReopenDocumentWithEncoding(const std::string& path, const std::string& encoding);
  // The document in front: the document center's active one while it shows, else the focused
  // file tab's; null when none.
  editor::DocumentPtr ActiveEditorDocument();
  // The file tab whose editor has the keys ("" when none), and a tab whose editor is to take
  // them the next time it is drawn (the command palette's way back).
  std::string TabWithKeys() const;
  void FocusTab(std::string surface_id) { focus_next_ = std::move(surface_id); }
  // The status strip's editor segment: caret, language and encoding of the active document.
  std::optional<model::EditorTelemetry> ActiveTelemetry();
  void SaveActiveDocument();
  void SaveAsActiveDocument();
  void SaveAsDocument(const editor::DocumentPtr& doc);
  void CompleteSaveAs(const std::string& old_path, const std::string& new_path);
  void RepathOpenSurfaces(const std::string& old_path, const std::string& new_path);
  void SaveAllDocuments();
  void RevertDocument(const editor::DocumentPtr& doc);
  void RevertActiveDocument();
  // The active editor's find and replace bar; nothing without an active editor document.
  void FindReplaceActiveDocument();
  void OnWindowBlur();
  // The language servers' part of each editor frame (diagnostics, hooks); unset: none.
  void SetLanguageOptions(std::function<void(const editor::DocumentPtr&, ui::editor::EditorViewOptions&)> fill) {
    language_options_ = std::move(fill);
  }
  // The developer tools' part of each editor frame (sending code to the chat, the outline);
  // focused: the tab is the one that takes the keys.
  void SetToolOptions(
      std::function<void(const editor::DocumentPtr&, ui::editor::EditorViewOptions&, bool focused)> fill) {
    tool_options_ = std::move(fill);
  }
  // UI thread, each frame: a file tab drawn as the code editor (its document loads on a task the
  // first time; the tab shows the canvas meanwhile).
  void RenderEditorSurface(ui::kit::Ui& ui, const model::Workspace& ws, const model::Pane& pane,
                           const model::Surface& surf, const theme::Resolved& r);
  // The options a document is drawn with outside a workspace tab (the document center): saving,
  // reverting and save-as through this area, the previews' textures, the clipboard.
  ui::editor::EditorViewOptions DocumentOptions(const editor::DocumentPtr& doc, const theme::Resolved& r);
  // The same for the document center's active document, which takes the keys once after its tab
  // was chosen.
  ui::editor::EditorViewOptions CenterDocumentOptions(const editor::DocumentPtr& doc, const theme::Resolved& r);
  // The next time the file's tab shows, its caret goes to this 1-based line and column.
  void RevealAt(const std::string& path, int line, int column);
  void AutoSaveDirtyDocuments();
  // A document's text changed (a key typed): the delayed auto-save waits for a pause from now.
  void NoteEdit();
  // Another program changed files under root: the documents there without unsaved edits take
  // the disk's text (on a task; the ones with edits meet the conflict check when saved).
  void ReloadUnmodifiedUnder(const std::string& root);

  // --- unsaved changes (UI thread) ---
  // Whether the file's open document differs from what was last loaded or saved.
  bool IsDocDirty(const std::string& path) const;
  // The canonical forms of the dirty ones among paths, without duplicates, sorted.
  std::vector<std::string> DirtyPathsFor(const std::vector<std::string>& paths) const;
  // Runs action at once when none of paths is dirty (or "confirmBeforeClose" is off), else after
  // the user's answer: Don't Save runs it, Save / Save All saves each first and stops at the first
  // failure, Cancel or a dismissal does nothing.
  void ConfirmUnsavedAndRun(const std::vector<std::string>& paths, std::function<void()> action);
  // The same over the files whose last view is among tabs.
  void ConfirmClosingTabs(const std::vector<model::Surface>& tabs, std::function<void()> action);
  // The same over every dirty document (the window's close).
  void ConfirmAllUnsaved(std::function<void()> action);
  bool AnyDirty() const { return !documents_.DirtyPaths().empty(); }
  // Sets the modified mark of every file tab under node from its document.
  void SyncSurfaceDirtyFlags(model::SplitNode* node) const;
  // Views of a file: file tabs of every workspace and the document center's entry.
  int CountPathOpenViews(const std::string& path) const;
  std::vector<std::string> PathsClosingLastView(const std::vector<model::Surface>& tabs) const;
  // A tab went: its document is dropped (changes and all) when no other view shows it.
  void SurfaceClosed(const model::Surface& tab);
  // The file's document is dropped when no tab and no document-center entry shows it any more.
  void CloseEditorIfUnused(const std::string& path);

  // --- the document center's tabs (UI thread) ---
  // Closes the file's document-center entry: at once when another view shows the file, else
  // after the unsaved-changes question; closed runs after it went.
  void RequestCloseDocCenter(const std::string& path, std::function<void()> closed = {});
  // The same for the document center's active document, when there is one.
  void CloseActiveDocCenter();
  // A tab or row of the document center was chosen: it is the active one, and its editor takes
  // the keys on its next frame.
  void SelectCenterDocument(const std::string& path);

 private:
  void Toast(std::string_view kind, std::string_view title, std::string_view body) const;
  // A view can go while a frame still draws it (a question answered in that frame): the
  // document and its widget are let go on the next turn of the UI queue, after that frame.
  void ReleaseAfterFrame(editor::DocumentPtr doc);
  // Tells the user how a save went; the status is handed back.
  Status ReportSave(const std::string& path, Status st);
  std::string AutoSaveMode() const;
  void TickLoop(std::stop_token stop);
  // Saves each dirty document with the conflict check and no toast; the paths that were saved.
  std::vector<std::string> SaveDirtyQuietly();

  Services& core_;
  std::function<std::string()> focused_surface_;
  std::function<debug::Manager*(const std::string& root)> breakpoints_;
  std::function<void(const std::string& path)> saved_;
  std::function<editor::DocumentCenterStore*()> center_;
  std::vector<std::string> CenterPaths() const;
  std::function<void(const editor::DocumentPtr&, ui::editor::EditorViewOptions&)> language_options_;
  std::function<void(const editor::DocumentPtr&, ui::editor::EditorViewOptions&, bool)> tool_options_;
  editor::Manager documents_;
  // The previews: textures of decoded pixels (UI thread) and the inspector's facts, which
  // memory pressure trims.
  ImageTextures textures_;
  editor::preview::InspectorCache inspector_;
  // The footer's blame ("gitBlame" setting), loaded on tasks.
  editor::BlameCache blame_;
  // UI thread: the blame loads asked for (and the error of one that failed uncached), by path
  // and stamp, so a miss starts one task and a failure is not retried every frame.
  std::map<std::string, std::string> blame_asked_;
  std::string BlameFooter(const editor::DocumentPtr& doc);
  std::atomic<bool> save_as_open_{false};
  std::atomic<bool> after_delay_{false};  // the auto-save mode, for the ticker thread
  // The "afterDelay" mode saves what is dirty once the typing has paused for the delay.
  std::mutex tick_mu_;
  std::condition_variable_any tick_cv_;
  int64_t delay_ms_ = 1000;                            // (tick_mu_)
  std::chrono::steady_clock::time_point last_edit_{};  // (tick_mu_)
  bool edited_ = false;                                // (tick_mu_) since the last delayed save
  std::jthread ticker_;
  eventbus::Remover files_changed_;
  // UI thread: the documents of file tabs by surface id, the ones still loading, the carets to
  // place once shown, and the tab that takes the keys on its next frame.
  struct TabDoc {
    editor::DocumentPtr doc;
    std::string error;
    bool loading = false;
  };
  std::map<std::string, TabDoc> tab_docs_;
  // UI thread: the text version each drawn document was last seen at, by path (edits wake the
  // delayed auto-save).
  std::map<std::string, uint64_t> seen_versions_;
  void NoteVersion(const editor::DocumentPtr& doc);
  // Markdown tabs: the mode, the large-preview permission and the parsed preview, by surface id.
  std::map<std::string, std::unique_ptr<ui::docs::MarkdownPanelState>> markdown_;
  std::map<std::string, std::pair<int, int>> reveal_;
  std::string focus_next_;
  std::string shown_active_;
  // UI thread: the document-center document that takes the keys on its next frame.
  std::string center_focus_;
};

}  // namespace kolu::app
