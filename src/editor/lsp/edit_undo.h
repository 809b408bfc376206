#pragma once
// Undo across files. A workspace edit (a rename) edits open documents in
// their buffers, where undo takes the change back, and writes the other files
// on disk, where no undo reaches. The log keeps what the edit wrote; when
// undo brings one of its documents back to the text it had before the edit,
// the written files get their old text back and the edit's other documents
// are undone too: the edit comes back as one step. Redo writes them again.
//
// A file is put back only while it still holds exactly what the edit wrote,
// and never under an open document with unsaved changes: a later change by
// anyone else is never overwritten.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editor/lsp/workspace_edit.h"

namespace kolu::editor {
class Document;
class Manager;
}  // namespace kolu::editor

namespace kolu::editor::lsp {

class EditUndoLog {
 public:
  // The most edits kept, and the most text (before and after) kept in all.
  static constexpr size_t kMaxEdits = 16;
  static constexpr size_t kMaxBytes = 64u << 20;

  // What following a document did to the files on disk.
  struct Followed {
    std::vector<std::string> restored;   // given their text from before the edit
    std::vector<std::string> rewritten;  // given the edit's text again (redo)
    std::vector<std::string> kept;       // changed since by someone else: left alone
    bool Empty() const { return restored.empty() && rewritten.empty() && kept.empty(); }
  };

  // An applied edit that edited at least one open document and wrote files on disk; anything
  // else is not kept (undo in the buffers already covers it). docs is where its documents are
  // open.
  void Record(const WorkspaceEditOutcome& outcome, editor::Manager* docs);
  // (UI thread, after the document's text may have changed: each frame it is drawn.) When the
  // document now holds the text it had before (or after) a kept edit, that edit's files and
  // other documents follow it. Cheap when its text is unchanged since the last call.
  Followed Follow(const std::shared_ptr<Document>& doc, editor::Manager* docs);
  size_t Size() const { return edits_.size(); }

 private:
  struct EditedBuffer {
    std::weak_ptr<Document> doc;
    std::string before, after;
  };
  struct Edit {
    std::vector<EditedBuffer> buffers;
    std::vector<TextChange> files;
    bool undone = false;
    size_t bytes = 0;
  };
  enum class Way { kUndo, kRedo };
  void Move(Edit& edit, const Document* from, Way way, editor::Manager* docs, Followed& out);

  std::vector<Edit> edits_;  // oldest first
  size_t bytes_ = 0;
  // The buffer version each document of a kept edit was last followed at.
  std::map<std::weak_ptr<Document>, uint64_t, std::owner_less<>> seen_;
};

}  // namespace kolu::editor::lsp
