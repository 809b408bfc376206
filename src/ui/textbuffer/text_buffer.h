#pragma once
// The code editor's text storage: a piece table whose piece list is
// persistent, so every edit publishes a new immutable Snapshot. A background
// reader (a language server, the agent's tools, search) keeps reading the
// snapshot it took while the user goes on typing; nothing it sees ever moves.
// The buffer keeps an undo history and a saved mark: undoing back to the
// saved text counts as unmodified again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::ui::textbuffer {

struct Piece {
  std::shared_ptr<const void> owner;  // keeps the bytes alive
  const char* data = nullptr;
  size_t size = 0;
};

// Pieces are grouped in small leaves; an edit copies the list of leaves and
// the one or two leaves it touches, never the whole piece list.
struct Leaf {
  std::vector<Piece> pieces;
  size_t bytes = 0;
};

struct Root {
  std::vector<std::shared_ptr<const Leaf>> leaves;
  size_t bytes = 0;
};

class Snapshot {
 public:
  Snapshot();
  // Strictly increasing over a buffer's life: every edit, undo, redo and reset gets a new one.
  uint64_t Version() const { return version_; }
  size_t Size() const { return root_->bytes; }
  bool Empty() const { return root_->bytes == 0; }
  std::string Text() const;
  // Bytes [pos, pos + n), clipped to the text.
  std::string Substr(size_t pos, size_t n) const;
  // Visits the text in order, piece by piece; the visitor returns false to stop.
  void ForEachChunk(const std::function<bool(std::string_view)>& visit) const;
  size_t PieceCount() const;

 private:
  friend class Buffer;
  Snapshot(std::shared_ptr<const Root> root, uint64_t version, uint64_t content)
      : root_(std::move(root)), version_(version), content_(content) {}
  std::shared_ptr<const Root> root_;
  uint64_t version_ = 0;
  uint64_t content_ = 0;  // the same for every snapshot of one text state (undo returns to it)
};

// Thread-safe: every member takes the buffer's own lock briefly. Offsets are
// byte offsets of the text; they are clamped to the text.
class Buffer {
 public:
  explicit Buffer(std::string text = {});
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  Snapshot Current() const;
  std::string Text() const { return Current().Text(); }
  uint64_t Version() const { return Current().Version(); }

  // One undoable edit each.
  void Replace(size_t pos, size_t len, std::string_view text);
  void Insert(size_t pos, std::string_view text) { Replace(pos, 0, text); }
  void Erase(size_t pos, size_t len) { Replace(pos, len, {}); }
  void SetText(std::string_view text);
  // SetText only while the text is still that version (nothing typed since it was read).
  bool SetTextIfVersion(uint64_t version, std::string_view text);
  // Several replacements as one undoable edit, applied in order (each offset is in the text as
  // the replacements before it left it). merge: the edit joins the previous one that was made
  // with merge, so a typed word undoes at once; any other edit, undo or redo ends the run.
  struct Change {
    size_t pos = 0, len = 0;
    std::string text;
  };
  void ReplaceMany(const std::vector<Change>& changes, bool merge = false);
  // The next merging edit starts an undo step of its own.
  void BreakMerge();

  bool Undo();
  bool Redo();
  bool CanUndo() const;
  bool CanRedo() const;

  // The current text becomes the saved state.
  void MarkSaved();
  // The text of that snapshot becomes the saved state (a save of a text
  // taken earlier: what was typed since stays unsaved).
  void MarkSaved(const Snapshot& saved);
  // Replaces the text as saved text with no history.
  void ResetSaved(std::string text);
  // The text differs from the saved state.
  bool Modified() const;

  void SetLanguage(std::string language);
  std::string Language() const;

 private:
  Piece AddBytes(std::string_view text);
  void ReplaceLocked(size_t pos, size_t len, std::string_view text);
  std::shared_ptr<const Root> ApplyLocked(const Root& root, size_t pos, size_t len, std::string_view text);
  void Publish(std::shared_ptr<const Root> root, uint64_t content);

  mutable std::mutex mu_;
  Snapshot current_;
  std::vector<Snapshot> undo_;
  std::vector<Snapshot> redo_;
  uint64_t next_version_ = 1;
  uint64_t next_content_ = 1;
  uint64_t saved_content_ = 0;
  std::string language_;
  bool merging_ = false;  // the newest undo step may take the next merging edit
  // The chunk that typed bytes are appended to; full chunks stay owned by their pieces.
  std::shared_ptr<char[]> add_;
  size_t add_used_ = 0;
  size_t add_cap_ = 0;
};

}  // namespace kolu::ui::textbuffer
