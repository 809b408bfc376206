#pragma once
// The editor's language servers in the workbench: documents opened in file
// tabs are announced to their server (and closed with their last tab),
// saves and changes follow, published diagnostics fill the Problems list and
// are announced as "diagnostics.changed", a save may format first, and the
// language features (definition, references, rename, quick fixes, format,
// hover, completion, symbols) run their requests on tasks and hand results
// to the UI thread. A headless program starts no language server.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/core/services.h"
#include "editor/document.h"
#include "editor/lsp/edit_undo.h"
#include "editor/lsp/manager.h"
#include "editor/lsp/uri.h"
#include "explorer/problems.h"
#include "explorer/state.h"

namespace kolu::ui::editor {
struct Diagnostic;
struct EditorViewOptions;
}  // namespace kolu::ui::editor

namespace kolu::app {

class EditorArea;

// One symbol of search.symbols.
struct SymbolHit {
  std::string Name;
  std::string Kind;
  std::string Container;
  std::string Path;
  int Line = 0;  // 1-based
  int Column = 0;
};

class LanguageArea {
 public:
  struct Deps {
    Services& core;
    EditorArea& editor;
    // Opens a file tab at a 1-based line and column (definitions, references).
    std::function<void(const std::string& path, int line, int column)> open_location;
    // Several references: listed in the explorer's search tab under the word.
    std::function<void(const std::string& word, std::vector<explorer::ReferenceItem>)> show_references;
  };
  explicit LanguageArea(Deps deps);
  // Stops every server.
  ~LanguageArea();
  LanguageArea(const LanguageArea&) = delete;
  LanguageArea& operator=(const LanguageArea&) = delete;

  explorer::ProblemsStore& Problems() { return problems_; }
  // Null in a headless program.
  editor::lsp::Manager* Servers() { return manager_.get(); }

  // The servers' hook: a list published for a file (any thread).
  void OnLSPDiagnostics(const std::string& path, const std::vector<editor::lsp::Diagnostic>& diags);
  // Every problem of every file, in path order.
  std::vector<explorer::DiagnosticItem> ProblemItems() const;
  // The servers' symbols: of one file, or of the workspace matching query.
  // nullopt when no server could answer.
  std::optional<std::vector<SymbolHit>> DocumentSymbols(const std::string& path, std::chrono::milliseconds wait);
  std::optional<std::vector<SymbolHit>> WorkspaceSymbols(const std::string& root, const std::string& query,
                                                         std::chrono::milliseconds wait);

  // --- documents (UI thread) ---
  // The file tabs changed: new files are opened and announced, files whose
  // last tab closed are closed with their server.
  void SyncOpenFiles();
  // A document opened in an editor, under the workspace root.
  void NoteEditorLSP(const editor::DocumentPtr& doc, const std::string& root);
  // Once per frame of an editor: a new buffer version is sent (debounced).
  void SyncLSPChange(const editor::DocumentPtr& doc);
  // A file changed on disk by someone else (the agent's tools).
  void NotifyFileChanged(const std::string& path);
  // The widget's diagnostics for the document's current text.
  std::vector<editor::lsp::EditorDiagnostic> EditorDiagnostics(const editor::DocumentPtr& doc) const;

  // UI thread, each frame an editor is drawn: its change is sent, its squiggles and its
  // language hooks are set on the view's options (language_view.cpp).
  void FillEditorOptions(const editor::DocumentPtr& doc, ui::editor::EditorViewOptions& options);

  // --- language features (UI thread; results arrive on the UI thread) ---
  void GotoDefinition(const editor::DocumentPtr& doc, std::function<void(int line, int column)> move_caret);
  void GotoDefinitionAt(const editor::DocumentPtr& doc, editor::lsp::Position pos,
                        std::function<void(int line, int column)> move_caret);
  // The definitions at the caret as a peek (the document's own text when none answers).
  void PeekDefinition(const editor::DocumentPtr& doc, std::function<void(editor::PeekPreview)> show);
  void ShowReferences(const editor::DocumentPtr& doc,
                      std::function<void(const std::string& word, std::vector<editor::lsp::Location>)> list);
  // The explorer's rows of several references.
  static std::vector<explorer::ReferenceItem> ReferenceRows(const std::vector<editor::lsp::Location>& locs);
  void RenameSymbolTo(const editor::DocumentPtr& doc, const std::string& new_name);
  void QuickFix(const editor::DocumentPtr& doc, std::function<void(std::vector<editor::lsp::CodeActionItem>)> offer);
  // Applies a chosen quick fix's edit, confined to the workspace of origin_path (the document
  // whose server sent it); failures are told as a toast.
  void ApplyCodeAction(const std::string& origin_path, const editor::lsp::CodeActionItem& item);
  // (UI thread) Undo or redo in a document that took part in a workspace edit: the files that
  // edit wrote on disk follow it (each frame the document is drawn).
  void FollowEditUndo(const editor::DocumentPtr& doc);
  // The workspace root a document's server was started for (else the one holding it).
  std::string ServerRootOf(const std::string& path) const;
  void FormatDocument(const editor::DocumentPtr& doc);
  void HoverAt(const editor::DocumentPtr& doc, size_t offset,
               std::function<void(size_t start, size_t end, std::string text)> show);
  // only_on_trigger: ask only when the character before offset is one of the server's
  // completion triggers (typing in a comment or a string).
  void CompleteAt(const editor::DocumentPtr& doc, size_t offset, size_t prefix_bytes,
                  std::function<void(size_t start, std::vector<editor::lsp::CompletionEntry>)> show,
                  bool only_on_trigger = false);
  // The messages of the diagnostics over a byte offset, one a line.
  std::string DiagnosticsAt(const editor::DocumentPtr& doc, size_t offset) const;
  // The running (or newly started) server's client for a file under its workspace root; null when none.
  std::shared_ptr<editor::lsp::Client> ClientFor(const std::string& path);
  // The language-server position of the caret.
  editor::lsp::Position DocPosition(const editor::DocumentPtr& doc) const;

  // Stops the servers (the App's Close); later calls do nothing.
  void Close();

 private:
  void OnServerState(const editor::lsp::ServerState& state);
  // (UI thread) The Problems list of the selected workspace from the stored diagnostics.
  void RefreshProblems();
  static bool ShownInWorkspace(const std::string& path, const std::string& selected_root,
                               const std::vector<std::string>& roots);
  Result<std::string> FormatOnSave(const editor::FormatContext& ctx, const std::string& path, const std::string& text);
  std::string RootFor(const std::string& path) const;
  // Runs body on a task with the document's client; nothing without one. With text (the
  // document's text when the request was made), a change not yet sent goes first.
  void WithClient(const std::string& path, std::string name,
                  std::function<void(const std::shared_ptr<editor::lsp::Client>&)> body,
                  std::optional<std::string> text = std::nullopt);
  void FlushChange(const std::string& path, const std::string& text);
  void Toast(std::string_view kind, std::string_view title, std::string_view body) const;
  // The widget's diagnostics of a document, converted once per text version and published list.
  const std::vector<ui::editor::Diagnostic>& WidgetDiagnostics(const editor::DocumentPtr& doc);

  Services& core_;
  EditorArea& editor_;
  Deps deps_;
  explorer::ProblemsStore problems_;
  std::unique_ptr<editor::lsp::Manager> manager_;
  std::function<void()> unsub_;
  std::atomic<uint64_t> diag_generation_{0};
  // (UI thread) per document path.
  struct ShownDiagnostics {
    uint64_t version = 0;
    uint64_t generation = 0;
    std::vector<ui::editor::Diagnostic> items;
  };
  std::map<std::string, ShownDiagnostics> shown_;
  // (UI thread) Workspace edits that wrote files on disk, so their undo reaches those files.
  editor::lsp::EditUndoLog undo_log_;

  mutable std::mutex mu_;  // guards the fields below
  // At most lsp::kMaxCachedDiagnosticFiles files, as the servers' caches.
  // A file's problems, with its resolved path worked out once when reported.
  struct FileProblems {
    std::string canonical;
    std::vector<explorer::DiagnosticItem> items;
  };
  std::map<std::string, FileProblems> diags_;
  bool problems_posted_ = false;
  // Per server (root and program): a server that is not running, and why, as a row of the
  // Problems list.
  struct ShownState {
    std::string root;
    std::string reason;
    explorer::DiagnosticItem notice;
  };
  std::map<std::string, ShownState> states_;
  // Files announced to their server, with the root they were announced under.
  std::map<std::string, std::string> announced_;
  // Documents whose save hook tells their server (a document lives as long as the manager holds it).
  std::set<std::weak_ptr<editor::Document>, std::owner_less<>> hooked_;
  bool closed_ = false;
};

}  // namespace kolu::app
