#include "editor/lsp/edit_undo.h"

#include <algorithm>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "editor/document.h"
#include "ui/textbuffer/text_buffer.h"

namespace kolu::editor::lsp {
namespace {

namespace fs = std::filesystem;

// A file's text now; absent when there is none. nullopt inside: unreadable (never matches).
std::optional<std::optional<std::string>> DiskText(const std::string& path) {
  auto text = base::ReadRegularFile(path, EditUndoLog::kMaxBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  if (base::IsNotExist(text.error())) return std::optional<std::string>();
  return std::nullopt;
}

bool OpenWithUnsavedChanges(editor::Manager* docs, const std::string& path) {
  if (docs == nullptr) return false;
  DocumentPtr doc = docs->Get(path);
  if (!doc || !doc->Buffer) return false;
  return doc->Buffer->Modified();
}

}  // namespace

void EditUndoLog::Record(const WorkspaceEditOutcome& outcome, editor::Manager* docs) {
  const auto& r = outcome.result;
  if (!outcome.status || outcome.documents.empty() || outcome.files.empty()) return;
  // Files made, moved or removed are not taken back: such an edit is left to the buffers' undo.
  if (!r.Created.empty() || !r.Renamed.empty() || !r.Deleted.empty()) return;
  Edit edit;
  for (const auto& c : outcome.documents) {
    DocumentPtr doc = docs != nullptr ? docs->Get(c.path) : nullptr;
    if (!doc || !doc->Buffer) return;
    seen_[doc] = doc->Buffer->Version();
    edit.bytes += c.before.value_or("").size() + c.after.size();
    edit.buffers.push_back({doc, c.before.value_or(""), c.after});
  }
  for (const auto& c : outcome.files) edit.bytes += c.before.value_or("").size() + c.after.size();
  if (edit.bytes > kMaxBytes) return;
  edit.files = outcome.files;
  bytes_ += edit.bytes;
  edits_.push_back(std::move(edit));
  // The oldest go first, and so do edits whose documents are all closed.
  std::erase_if(edits_, [this](const Edit& e) {
    const bool gone =
        std::all_of(e.buffers.begin(), e.buffers.end(), [](const EditedBuffer& b) { return b.doc.expired(); });
    if (gone) bytes_ -= e.bytes;
    return gone;
  });
  while (edits_.size() > kMaxEdits || bytes_ > kMaxBytes) {
    bytes_ -= edits_.front().bytes;
    edits_.erase(edits_.begin());
  }
  std::erase_if(seen_, [](const auto& kv) { return kv.first.expired(); });
}

EditUndoLog::Followed EditUndoLog::Follow(const std::shared_ptr<Document>& doc, editor::Manager* docs) {
  Followed out;
  if (!doc || !doc->Buffer || edits_.empty()) return out;
  auto seen = seen_.find(doc);
  if (seen == seen_.end()) return out;  // in no kept edit
  const uint64_t version = doc->Buffer->Version();
  if (seen->second == version) return out;
  seen->second = version;
  const std::string text = doc->Buffer->Text();
  // The newest edit first: undo steps back through a chain of renames one edit at a time.
  for (auto it = edits_.rbegin(); it != edits_.rend(); ++it) {
    auto mine = std::find_if(it->buffers.begin(), it->buffers.end(),
                             [&](const EditedBuffer& b) { return b.doc.lock() == doc; });
    if (mine == it->buffers.end()) continue;
    if (!it->undone && text.size() == mine->before.size() && text == mine->before) {
      Move(*it, doc.get(), Way::kUndo, docs, out);
      break;
    }
    if (it->undone && text.size() == mine->after.size() && text == mine->after) {
      Move(*it, doc.get(), Way::kRedo, docs, out);
      break;
    }
  }
  return out;
}

void EditUndoLog::Move(Edit& edit, const Document* from, Way way, editor::Manager* docs, Followed& out) {
  const bool undo = way == Way::kUndo;
  edit.undone = undo;
  for (const auto& f : edit.files) {
    const std::optional<std::string> now_wanted = undo ? f.before : std::optional<std::string>(f.after);
    const std::optional<std::string> expected = undo ? std::optional<std::string>(f.after) : f.before;
    auto now = DiskText(f.path);
    if (!now || *now != expected || OpenWithUnsavedChanges(docs, f.path)) {
      out.kept.push_back(f.path);
      continue;
    }
    Status st;
    if (now_wanted) {
      st = atomicfile::WriteFilePreserve(f.path, *now_wanted, 0644);
    } else {
      std::error_code ec;
      fs::remove(f.path, ec);
      if (ec) st = FailErrno("editor: remove " + f.path, ec.value());
    }
    if (!st) {
      out.kept.push_back(f.path);
      continue;
    }
    (undo ? out.restored : out.rewritten).push_back(f.path);
  }
  // The edit's other documents take the same step in their own history, when they are still
  // where the edit left them.
  for (auto& b : edit.buffers) {
    DocumentPtr other = b.doc.lock();
    if (!other || other.get() == from || !other->Buffer) continue;
    ui::textbuffer::Buffer& buf = *other->Buffer;
    const std::string& from_text = undo ? b.after : b.before;
    const std::string& to_text = undo ? b.before : b.after;
    if (buf.Text() != from_text) continue;
    if (undo ? buf.Undo() : buf.Redo()) {
      if (buf.Text() != to_text) (void)(undo ? buf.Redo() : buf.Undo());  // another step was on top
    }
    other->Sync();
    seen_[other] = buf.Version();
  }
}

}  // namespace kolu::editor::lsp
