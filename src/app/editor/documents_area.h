#pragma once
// The documents area: the document center (its store, its screen in the shell and its file
// picker), files opened from outside the workbench (the command line, a second instance) routed
// to the workspace that contains them or to the document center after the same checks as any
// other open, and diff tabs comparing a file with its committed or staged text, reviewed with
// the diff review store that announces every decision. UI thread unless a step says otherwise.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/services.h"
#include "base/error.h"
#include "editor/diffreview/diff_review.h"
#include "editor/doccenter/store.h"

namespace kolu::model {
struct Workspace;
struct Pane;
struct Surface;
}  // namespace kolu::model
namespace kolu::theme {
struct Resolved;
}
namespace kolu::ui::kit {
class Ui;
}
namespace kolu::ui::shell {
struct Callbacks;
}
namespace kolu::ui::docs {
struct MarkdownPanelState;
struct DiffPanelState;
}  // namespace kolu::ui::docs
namespace kolu::ui::editor {
class CodeEditor;
}

namespace kolu::app {

class EditorArea;

// A path handed to the workbench from outside: not blank, no NUL, made absolute against `cwd`
// and canonical, and a regular file (a folder, FIFO, socket or device is refused).
Result<std::string> CheckOutsideFile(std::string_view path, std::string_view cwd = {});

class DocumentsArea {
 public:
  struct Deps {
    Services& core;
    EditorArea& editor;
    // A file tab of a workspace (selected when it is already open); its id.
    std::function<std::string(const std::string& ws_id, const std::string& path)> open_file_surface;
  };
  explicit DocumentsArea(Deps deps);
  ~DocumentsArea();
  DocumentsArea(const DocumentsArea&) = delete;
  DocumentsArea& operator=(const DocumentsArea&) = delete;

  editor::DocumentCenterStore* Store() { return store_.get(); }
  editor::DiffReviewStore& Review() { return review_; }

  // The shell draws the document center with this area.
  void WireDocuments(ui::shell::Callbacks& cb);
  void RenderDocumentCenter(ui::kit::Ui& ui, const theme::Resolved& r);

  // A file from outside: checked, then opened in the deepest open workspace holding it or in
  // the document center.
  Status OpenOutsideFile(const std::string& path);
  // Opens the file in the document center (the shell switches to it).
  Status OpenStandalone(const std::string& path);

  // Opens or refreshes the diff tab of a file of the selected workspace: staged compares HEAD
  // with the index, else the index (or HEAD) with the working file. Git runs on a task.
  void OpenDiffTab(const std::string& path, bool staged);
  void RenderDiffSurface(ui::kit::Ui& ui, const model::Workspace& ws, const model::Surface& surf,
                         const theme::Resolved& r);
  // Writes the edited new side of a diff to disk and tells the user. A file that changed on
  // disk since its diff tab read it is left alone: the write fails and the tab reloads.
  Status WriteDiffContent(const std::string& path, const std::string& text);

 private:
  void PickFiles();
  void RecordProject(const std::string& ws_id);
  struct DiffTab;
  struct DiffTexts {
    std::string old_text, new_text;
    std::optional<std::string> disk;
  };
  void ShowDiff(const std::string& ws_id, const std::string& root, const std::string& tab_id,
                const std::string& abs_path, const std::string& title, bool staged, DiffTexts texts);

  Services& core_;
  EditorArea& editor_;
  std::function<std::string(const std::string&, const std::string&)> open_file_surface_;
  std::unique_ptr<editor::DocumentCenterStore> store_;
  editor::DiffReviewStore review_;
  // UI thread: the diff tabs' states by tab id, the markdown panels of the document center.
  std::map<std::string, std::unique_ptr<DiffTab>> diffs_;
  std::map<std::string, std::unique_ptr<ui::docs::MarkdownPanelState>> markdown_;
  std::atomic<bool> picking_{false};
  std::function<void()> unsub_;
};

}  // namespace kolu::app
