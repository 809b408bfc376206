#pragma once
// The document center: files opened outside any workspace. A sidebar with a filter, the open
// documents, the recent files and the recent projects; a tab strip of the open documents with
// their menu; the active document in the markdown panel or the code editor view; files dropped
// on the screen open here; closing a modified document asks first. The view keeps no state of
// its own: it draws from the store and the document manager and reports through callbacks.
// UI thread (apart from the opening of dropped files when OnInvalidate is set).

#include <functional>
#include <string>

#include "editor/doccenter/store.h"
#include "editor/document.h"
#include "ui/editor/editor_view.h"
#include "ui/kit/ui.h"

namespace kolu::ui::docs {

struct DocCenterCallbacks {
  std::function<void(const std::string& path)> OnOpenFile;
  std::function<void(const std::string& path)> OnSelect;
  std::function<void(const std::string& path)> OnClose;
  std::function<void(const std::string& path)> OnOpenProject;
  std::function<void()> OnPickFile;
  std::function<void(const std::string& path)> OnRequestClose;
  std::function<void(const std::string& path)> OnSave;
  std::function<void(const std::string& path)> OnSaveAs;
  std::function<void(const std::string& path)> OnReveal;
  std::function<void()> OnInvalidate;
  std::function<editor::EditorViewOptions(const kolu::editor::DocumentPtr&)> EditorOptions;
  // The markdown panel's state of a document (its parsed preview); unset: none kept.
  std::function<struct MarkdownPanelState*(const std::string& path)> MarkdownState;
  // Runs the opening of dropped files off the UI thread (set with OnInvalidate); unset: a thread
  // of its own is not started and they open at once.
  std::function<void(std::function<void()>)> RunTask;
  // Of the window: the theme of this frame (none: the store's palette, light).
  const theme::Resolved* Theme = nullptr;
};

void RenderDocumentCenter(kit::Ui& ui, kolu::editor::DocumentCenterStore* store, kolu::editor::Manager* manager,
                          const DocCenterCallbacks& callbacks);

// The filter of the sidebar: trimmed and lower-cased, matched against the name or the path.
bool DocFilterMatches(std::string_view filter, std::string_view path);

}  // namespace kolu::ui::docs
