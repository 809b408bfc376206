#pragma once
// The editor area: the one document manager, and the workbench's side of
// saving (save, save-as, save-all, revert, the automatic saves): the user is
// told how a save went, and open tabs follow a document that moved. UI
// thread, apart from the document loads and the save-as dialog (tasks).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/services.h"
#include "editor/document.h"

namespace kolu::config {
struct Settings;
}

namespace kolu::app {

class EditorArea {
 public:
  struct Deps {
    Services& core;
    // The focused tab's surface id (empty when none).
    std::function<std::string()> focused_surface;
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

  // The editor settings ("editorFontSize", "editor" section) on every open document.
  void ApplySettings(const config::Settings& settings);

  Status SaveDocument(const std::string& path, bool force);
  // The document of the focused file tab; null when none.
  editor::DocumentPtr ActiveEditorDocument();
  void SaveActiveDocument();
  void SaveAsActiveDocument();
  void SaveAsDocument(const editor::DocumentPtr& doc);
  void CompleteSaveAs(const std::string& old_path, const std::string& new_path);
  void RepathOpenSurfaces(const std::string& old_path, const std::string& new_path);
  void SaveAllDocuments();
  void RevertDocument(const editor::DocumentPtr& doc);
  void RevertActiveDocument();
  void OnWindowBlur();
  void AutoSaveDirtyDocuments();

 private:
  void Toast(std::string_view kind, std::string_view title, std::string_view body) const;
  std::string AutoSaveMode() const;
  void TickLoop(std::stop_token stop);

  Services& core_;
  std::function<std::string()> focused_surface_;
  editor::Manager documents_;
  std::atomic<bool> save_as_open_{false};
  std::atomic<bool> after_delay_{false};  // the auto-save mode, for the ticker thread
  // Once a second the "afterDelay" mode saves what is dirty.
  std::mutex tick_mu_;
  std::condition_variable_any tick_cv_;
  std::jthread ticker_;
};

}  // namespace kolu::app
