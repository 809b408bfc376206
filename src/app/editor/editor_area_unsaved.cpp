// Unsaved changes: which files are dirty, the question asked before anything that would drop
// them closes, and the modified mark of the file tabs.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/editor/editor_area.h"
#include "app/path_identity.h"
#include "base/text.h"
#include "config/settings.h"
#include "editor/doccenter/store.h"
#include "i18n/i18n.h"
#include "model/model.h"
#include "ui/docs/markdown_panel.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace {

// Cap on file names listed in the question about several files: with 7 dirty files the first five
// are named and " (+2)" follows.
constexpr size_t kNamedInQuestion = 5;

// Only code and markdown tabs with a path count as file tabs, so other surface kinds are skipped
// when counting views and syncing modified marks.
bool IsFileTab(const model::Surface& s) {
  return (s.Kind == model::kSurfaceFile || s.Kind == model::kSurfaceMarkdown) && !s.FilePath.empty();
}

// Walks the split tree depth first, giving each pane's own surfaces before its First and then its
// Second subtree; a null node ends that branch.
void EachTab(const model::SplitNode* node, const std::function<void(const model::Surface&)>& fn) {
  if (node == nullptr) return;
  if (node->Pane) {
    for (const auto& s : node->Pane->Surfaces) fn(s);
  }
  EachTab(node->First.get(), fn);
  EachTab(node->Second.get(), fn);
}

std::string BaseOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// A blank path, or a path with no open document, reads as clean. When the document has a buffer,
// the buffer's modified state decides and the document's own flag is ignored.
bool EditorArea::IsDocDirty(const std::string& path) const {
  if (base::TrimSpace(path).empty()) return false;
  editor::DocumentPtr doc = documents_.Get(path);
  if (!doc) return false;
  std::lock_guard lock(doc->mu);
  if (doc->Buffer) return doc->Buffer->Modified();
  return doc->Modified;
}

// The set both removes duplicates and sorts by canonical path, so two spellings of one file give a
// single entry. A dirty path whose canonical form is empty is left out.
std::vector<std::string> EditorArea::DirtyPathsFor(const std::vector<std::string>& paths) const {
  std::set<std::string> dirty;
  for (const auto& p : paths) {
    if (!IsDocDirty(p)) continue;
    std::string canon = CanonicalPath(p);
    if (!canon.empty()) dirty.insert(std::move(canon));
  }
  return {dirty.begin(), dirty.end()};
}

// Runs the action at once when the setting is off or nothing is dirty. Otherwise it asks a
// three-button question: answer 0 runs the action without saving, 1 does nothing, and 2 saves each
// file and then runs the action.
void EditorArea::ConfirmUnsavedAndRun(const std::vector<std::string>& paths, std::function<void()> action) {
  if (!action) return;
  if (!core_.settings.Get().Editor.ConfirmBeforeClose) {
    action();
    return;
  }
  std::vector<std::string> dirty = DirtyPathsFor(paths);
  if (dirty.empty()) {
    action();
    return;
  }
  std::string title, message, save;
  if (dirty.size() == 1) {
    title = i18n::Tf("confirm.unsaved.singleTitle", BaseOf(dirty.front()));
    message = i18n::T("confirm.unsaved.singleBody");
    save = i18n::T("confirm.save");
  } else {
    std::string names;
    for (size_t i = 0; i < dirty.size() && i < kNamedInQuestion; ++i) {
      if (i > 0) names += ", ";
      names += BaseOf(dirty[i]);
    }
    // For example, 8 dirty files give five names followed by " (+3)", while the title still
    // carries the full count of 8.
    if (dirty.size() > kNamedInQuestion) names += fmt::format(" (+{})", dirty.size() - kNamedInQuestion);
    title = i18n::Tf("confirm.unsaved.multiTitle", static_cast<int>(dirty.size()));
    message = i18n::Tf("confirm.unsaved.multiBody", names);
    save = i18n::T("confirm.saveAll");
  }
  // The paths are the ones dirty now: a file that becomes dirty while the question shows is not saved by it.
  ui::shell::ShowConfirm(core_.shell, std::move(title), std::move(message),
                         {i18n::T("confirm.dontSave"), i18n::T("common.cancel"), std::move(save)},
                         [this, dirty = std::move(dirty), action = std::move(action)](int answer) {
                           if (answer == 0) {
                             action();
                           } else if (answer == 2) {
                             for (const auto& p : dirty) {
                               // The loop stops at the first failed save: files saved before it
                               // stay saved, and the action does not run.
                               if (!SaveDocument(p, false)) return;  // its toast says why
                             }
                             action();
                           }
                         });
  // Asks for a frame so the question appears without waiting for the next input event.
  core_.ui.Invalidate();
}

void EditorArea::ConfirmClosingTabs(const std::vector<model::Surface>& tabs, std::function<void()> action) {
  // Only files whose last open view is among these tabs are asked about.
  ConfirmUnsavedAndRun(PathsClosingLastView(tabs), std::move(action));
}

void EditorArea::ConfirmAllUnsaved(std::function<void()> action) {
  // Covers every dirty document, however many views it has.
  ConfirmUnsavedAndRun(documents_.DirtyPaths(), std::move(action));
}

// Copies each file tab's dirty state into its Modified mark across the whole tree. The nodes
// passed in are changed even though the method is const.
void EditorArea::SyncSurfaceDirtyFlags(model::SplitNode* node) const {
  if (node == nullptr) return;
  if (node->Pane) {
    for (auto& s : node->Pane->Surfaces) {
      if (IsFileTab(s)) s.Modified = IsDocDirty(s.FilePath);
    }
  }
  SyncSurfaceDirtyFlags(node->First.get());
  SyncSurfaceDirtyFlags(node->Second.get());
}

// Counts matching file tabs across every workspace plus document center entries, all compared by
// canonical path. A file shown in two tabs counts 2.
int EditorArea::CountPathOpenViews(const std::string& path) const {
  const std::string canon = CanonicalPath(path);
  if (canon.empty()) return 0;
  int views = 0;
  for (const auto& ws : core_.workspaces.List()) {
    EachTab(ws.RootSplit.get(), [&](const model::Surface& s) {
      if (IsFileTab(s) && CanonicalPath(s.FilePath) == canon) ++views;
    });
  }
  for (const auto& p : CenterPaths()) views += CanonicalPath(p) == canon ? 1 : 0;
  return views;
}

// For example, a file open in 3 views with 2 of them among these tabs gives 3-2=1, so it is not
// asked about. If all 3 views are closing it gives 0, and the file is listed. Output follows the
// map's sorted order.
std::vector<std::string> EditorArea::PathsClosingLastView(const std::vector<model::Surface>& tabs) const {
  std::map<std::string, int> closing;
  for (const auto& t : tabs) {
    if (!IsFileTab(t)) continue;
    std::string canon = CanonicalPath(t.FilePath);
    if (!canon.empty()) ++closing[canon];
  }
  std::vector<std::string> out;
  for (const auto& [path, n] : closing) {
    if (CountPathOpenViews(path) - n <= 0) out.push_back(path);
  }
  return out;
}

std::vector<std::string> EditorArea::CenterPaths() const {
  editor::DocumentCenterStore* store = center_ ? center_() : nullptr;
  return store != nullptr ? store->OpenPaths() : std::vector<std::string>{};
}

// The posted task holds a reference until the task runs and is dropped. This keeps the document
// alive through the frame that may still be drawing it.
void EditorArea::ReleaseAfterFrame(editor::DocumentPtr doc) {
  if (doc) core_.ui.Post([doc = std::move(doc)] {});
}

void EditorArea::SurfaceClosed(const model::Surface& tab) {
  if (auto it = tab_docs_.find(tab.ID); it != tab_docs_.end()) {
    ReleaseAfterFrame(std::move(it->second.doc));
    tab_docs_.erase(it);
  }
  if (auto it = markdown_.find(tab.ID); it != markdown_.end()) {
    // The unique_ptr becomes a shared_ptr because std::function needs a copyable callable. The
    // state is then freed after the frame, like the document.
    core_.ui.Post([state = std::shared_ptr<ui::docs::MarkdownPanelState>(std::move(it->second))] {});
    markdown_.erase(it);
  }
  // Cleared so that a tab later shown under the same ID counts as newly brought forward and takes
  // focus.
  if (shown_active_ == tab.ID) shown_active_.clear();
  if (IsFileTab(tab)) CloseEditorIfUnused(tab.FilePath);
}

void EditorArea::CloseEditorIfUnused(const std::string& path) {
  // Dropping the seen version means a reopened document starts its version tracking fresh instead
  // of reporting an edit.
  if (base::TrimSpace(path).empty() || CountPathOpenViews(path) > 0) return;
  // The question was asked before the view went: what is left unsaved is dropped.
  seen_versions_.erase(CanonicalPath(path));
  ReleaseAfterFrame(documents_.Get(path));
  (void)documents_.Close(path);
  core_.ui.MarkDirty();
}

void EditorArea::RequestCloseDocCenter(const std::string& path, std::function<void()> closed) {
  editor::DocumentCenterStore* store = center_ ? center_() : nullptr;
  if (store == nullptr || base::TrimSpace(path).empty()) return;
  auto close = [this, path, closed = std::move(closed)] {
    // The store may have gone with the answer's wait; it is looked up again.
    editor::DocumentCenterStore* s = center_ ? center_() : nullptr;
    if (s == nullptr) return;
    s->Close(path);
    if (center_focus_ == CanonicalPath(path)) center_focus_.clear();
    CloseEditorIfUnused(path);
    // What the view keeps of the document goes after the frame that may still draw it.
    if (closed) core_.ui.Post(std::function<void()>(closed));
    core_.ui.MarkDirty();
    core_.ui.Invalidate();
  };
  // Another view keeps the document and its edits: nothing is lost by closing this one.
  if (CountPathOpenViews(path) > 1) {
    close();
    return;
  }
  // This is the last view, so its unsaved edits are asked about first; close runs only after
  // "don't save" or after every save succeeds.
  ConfirmUnsavedAndRun({path}, std::move(close));
}

void EditorArea::CloseActiveDocCenter() {
  editor::DocumentCenterStore* store = center_ ? center_() : nullptr;
  if (store == nullptr) return;
  // An empty active path closes nothing.
  if (const std::string active = store->ActivePath(); !active.empty()) RequestCloseDocCenter(active);
}

void EditorArea::SelectCenterDocument(const std::string& path) {
  editor::DocumentCenterStore* store = center_ ? center_() : nullptr;
  if (store == nullptr || base::TrimSpace(path).empty()) return;
  store->Activate(path);
  // Stored canonical so that CenterDocumentOptions can match it against the document path and give
  // focus once, on the next frame.
  center_focus_ = CanonicalPath(path);
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
}

}  // namespace kolu::app
