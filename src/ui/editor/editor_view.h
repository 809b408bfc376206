#pragma once
// The code editor view: one open document drawn each frame as the code-editor widget with the
// editor's strips around it (external-change, large-file and merge-conflict banners, the
// breadcrumb bar with save and revert, the peek window, the blame footer). Everything the view
// needs from outside comes in EditorViewOptions; every user action leaves through its
// callbacks. UI thread only. Also the joint of a document and its widget: the widget's
// callbacks a document installs, and applying the language results queued on the document.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "editor/document.h"
#include "theme/palette.h"
#include "ui/editor/code_editor.h"
#include "ui/editor/code_editor_view.h"
#include "ui/editor/previews.h"
#include "ui/kit/ui.h"

namespace kolu::ui::editor {

struct EditorViewOptions {
  std::string WorkspaceRoot;
  kolu::editor::Manager* Manager = nullptr;
  std::shared_ptr<kolu::editor::PeekPreview> Peek;
  bool ShowBlame = false;
  std::string BlameText;
  std::string Suggestion;
  bool ApplyDiagnostics = false;
  std::vector<Diagnostic> Diagnostics;
  std::function<void(kolu::editor::Document&)> OnSave, OnFind, OnGoToLine;
  std::function<void(kolu::editor::Document&, size_t offset)> OnDefinition;
  std::function<void(kolu::editor::Document&)> OnPeek, OnReferences, OnRename, OnQuickFix;
  std::function<void(kolu::editor::Document&, const kolu::editor::CodeActionItem&)> OnApplyCodeAction;
  std::function<void(const std::string& path, int line, int column)> OnOpenLocation;  // 1-based
  std::function<void(const std::string& text)> OnSendToAgent;
  std::function<void(kolu::editor::Document&)> OnFormat;
  std::function<void(const HoverRequest&)> OnHover;
  std::function<void(const CompletionRequest&)> OnCompletion;
  int* ActiveConflict = nullptr;
  std::string PaletteName;
  std::function<void(const std::string& path, int line)> OnToggleBreakpoint;  // 1-based
  std::function<void()> OnInvalidate;
  std::function<void(kolu::editor::Document&)> OnSaveAs, OnRevert, OnForceSave;
  std::function<void(kolu::editor::Document&, const std::string& name)> OnRenameSubmit;
  std::function<void(const std::string& kind, const std::string& text)> OnToast;
  // The encoding picker's two actions (unset: the Manager's, failures to OnToast).
  std::function<void(kolu::editor::Document&, const std::string& encoding)> OnReopenWithEncoding, OnSaveWithEncoding;

  // Of the window: the theme of this frame (none: the palette by name, light), the element key
  // of this view, the editor font size, the clipboard, and whether the editor takes the keys.
  const theme::Resolved* Theme = nullptr;
  std::string Key = "editor";
  float FontSize = 13;
  bool TakeFocus = false;
  std::function<std::string()> GetClipboard;
  std::function<void(const std::string&)> SetClipboard;
  // Pixels of image and PDF previews as textures, and the binary inspector's facts cache.
  ImageTextureFn ImageTexture;
  kolu::editor::preview::InspectorCache* Inspector = nullptr;
};

void RenderCodeEditor(kit::Ui& ui, const kolu::editor::DocumentPtr& doc, const EditorViewOptions& options);

theme::Resolved FrameColorsNamed(bool dark, const std::string& palette_name);
// The widget's colours from a theme.
EditorColors EditorColorsOf(const theme::Resolved& r);
void SaveEditorDoc(const kolu::editor::DocumentPtr& doc, const EditorViewOptions& options);
void RevertEditorDoc(const kolu::editor::DocumentPtr& doc, const EditorViewOptions& options);
void RenderExternalBanner(kit::Ui& ui, const kolu::editor::DocumentPtr& doc, const EditorViewOptions& options,
                          const theme::Resolved& r);
bool ExternalConflict(const kolu::editor::DocumentPtr& doc);
void SetExternalConflict(const kolu::editor::DocumentPtr& doc, bool on);
void OverwriteExternal(const kolu::editor::DocumentPtr& doc, const EditorViewOptions& options);
void ApplyConflict(const kolu::editor::DocumentPtr& doc, int index, int choice);
// The encoding picker's choice: the document reopened in the encoding, or saved in it.
void PickEncoding(const kolu::editor::DocumentPtr& doc, const EditorViewOptions& options, const std::string& encoding);

// --- language actions (Part of the view, exposed for the wiring and tests) ---
// The identifier at the caret (ASCII letters, digits, "_"), or the one just before it.
std::string IdentifierAt(const kolu::editor::Document& doc);
// F2: the rename strip opens with the identifier, focused and selected.
void OpenRenameStrip(kolu::editor::Document& doc);
void SubmitRename(kolu::editor::Document& doc, const EditorViewOptions& options);
// Alt+F12: toggles the peek.
void TriggerPeek(kolu::editor::Document& doc, const EditorViewOptions& options);
// The view's key table; true when the key was one of its bindings.
bool LanguageKey(kolu::editor::Document& doc, const EditorViewOptions& options, kit::Key key, unsigned mods);
// The view's additions to the widget's context menu.
void AddLanguageMenuItems(std::vector<ContextMenuItem>& items, kolu::editor::Document& doc,
                          const EditorViewOptions& options);

// --- the document's widget ---
// The widget of a text document, made (and its callbacks installed) on first use.
CodeEditor* EnsureWidget(kolu::editor::Document& doc);
// The widget callbacks of a document: gutter clicks toggle breakpoints, definition, hover and
// completion requests go to the document's hooks (looked up at the call), typed text stops
// background reloads.
void InstallCallbacks(kolu::editor::Document& doc);
// Applies and clears the queued language results: hover, completions, caret jump, peek, quick
// fixes, in that order.
void FlushLSP(kolu::editor::Document& doc);
// 1-based line and column (0 or less: the first); scrolls the line into view.
void GoTo(kolu::editor::Document& doc, int line, int column);
// The read-only widget state showing the peek's excerpt (kept while the excerpt stays).
std::shared_ptr<CodeEditor> EnsurePeekState(kolu::editor::PeekPreview& peek);

}  // namespace kolu::ui::editor
