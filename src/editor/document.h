#pragma once
// Open documents: one Document per file, kept by one Manager under the file's
// canonical path. A document holds the text buffer (and the diff base, the
// text as last loaded or saved), the encoding it was read in, the file's
// stamp, and the flags the views show. Files are read through the bounded
// reader only: a FIFO, a device or anything but a regular file is an error,
// never a blocked thread. Saving, reverting and reloading are in save.cpp.
//
// Locks: a Manager's lock before a Document's lock; neither is held while a
// file is read or written. The buffers have their own locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "editor/document_records.h"
#include "editor/encoding.h"
#include "editor/line_index.h"
#include "editor/preview/image.h"
#include "model/model.h"
#include "ui/textbuffer/text_buffer.h"

namespace kolu::ui::editor {
class CodeEditor;
}

namespace kolu::editor {

inline constexpr size_t kTextReadLimit = 2'000'000;
inline constexpr size_t kImageReadLimit = 16 * 1024 * 1024;
inline constexpr size_t kPDFProbeBytes = 4 * 1024 * 1024;
inline constexpr size_t kRawBytesKept = 16384;

// The file as last read or written. ModTime in Unix nanoseconds. Hash is of
// the content (0: not known), so a change that keeps size and time is seen too.
struct FileStamp {
  int64_t ModTime = 0;
  int64_t Size = 0;
  uint64_t Hash = 0;
  bool IsZero() const { return ModTime == 0 && Size == 0; }
  bool operator==(const FileStamp&) const = default;
};

uint64_t ContentHash(std::string_view bytes);

// The code editor's view settings of one document (caret, read-only flag,
// font and indentation); the editor widget draws from it.
struct EditorState {
  enum class Indent { kLanguage, kSpaces, kTabs };
  std::string label;
  std::string placeholder;
  bool read_only = false;
  float font_size = 0;
  bool soft_wrap = false;
  int tab_size = 4;
  Indent indent = Indent::kLanguage;
  int caret_line = 0;  // 0-based
  int caret_column = 0;
};

using DecodedImage = preview::Image;

class Document {
 public:
  mutable std::mutex mu;
  std::string Path;
  std::string Title;
  EditorState State;
  std::shared_ptr<ui::textbuffer::Buffer> Buffer;
  std::shared_ptr<ui::textbuffer::Buffer> DiffBase;
  uint64_t LoadGeneration = 1;
  uint64_t Revision = 0;
  std::vector<unsigned char> RawBytes;
  bool Modified = false;
  bool ExternalConflict = false;
  bool RenameOpen = false;
  std::string RenameDraft;
  std::function<void(Document&)> OnSaved;
  bool Binary = false;
  bool IsImage = false;
  std::shared_ptr<const DecodedImage> ImageSrc;
  int ImageWidth = 0;
  int ImageHeight = 0;
  std::string ImageFormat;
  int64_t ImageBytes = 0;
  std::string ImageErr;
  float ImageZoom = 0;
  TextEncoding Encoding = TextEncoding(kUTF8);
  // The charset the file was taken for when it does not convert both ways (read-only then).
  std::string EncodingUncertain;
  bool TruncatedLargeFile = false;
  int64_t DiskByteCount = 0;
  bool IsPDF = false;
  int PDFPages = 0;
  int64_t PDFBytes = 0;
  // The first page drawn small, and its size in points (poppler; none for a damaged file).
  std::shared_ptr<const DecodedImage> PDFThumb;
  double PDFPageWidth = 0, PDFPageHeight = 0;
  std::map<int, bool> Breakpoints;
  model::EditorTelemetry Telemetry;
  FileStamp Stamp;
  uint64_t lastLSPVersion = 0;

  // The code-editor widget showing the document (made by the view on its first frame).
  std::shared_ptr<ui::editor::CodeEditor> Widget;
  // Bound by the editor view every frame; language results wait in `pending` (under mu)
  // until the document's next frame.
  EditorHooks hooks;
  PendingLSP pending;
  bool ShowPeek = false;
  PeekPreview inlinePeek;
  bool QuickFixOpen = false;
  std::vector<CodeActionItem> QuickFixItems;
  // The encoding picker of the editor view is open; it saves in the pick (else reopens in it).
  bool EncodingPickerOpen = false;
  bool EncodingPickerSaves = false;
  // The conflict banner's parse, redone when Revision moves.
  bool sawConflict = false;
  uint64_t conflictRevision = UINT64_MAX;
  std::vector<ConflictHunk> conflictHunks;

  // Refreshes Modified, Revision and Telemetry from the buffer.
  void Sync();
  // Replaces the whole text as one undoable edit (running loads are dropped).
  void ApplyText(std::string_view text);
  uint64_t StartLoad();
  void InvalidateLoads();
  // Applies a background load when it is still the latest and nothing was typed meanwhile.
  bool FinishLoad(uint64_t generation, std::string text, FileStamp stamp);
  // The line index of the current text, cached per buffer version.
  std::shared_ptr<const editor::LineIndex> LineIndex();

 private:
  friend class Manager;
  void SyncLocked();
  void SetBinaryLocked();
  std::shared_ptr<const editor::LineIndex> line_idx_;
  uint64_t line_idx_rev_ = 0;
};

using DocumentPtr = std::shared_ptr<Document>;

// Runs before a save with a deadline; the text it answers is saved instead.
struct FormatContext {
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;
};
using FormatOnSave =
    std::function<Result<std::string>(const FormatContext&, const std::string& path, const std::string& text)>;

Result<std::string> CanonicalPath(std::string_view path);
bool IsImagePath(std::string_view path);
bool IsPDFPath(std::string_view path);
bool IsMarkdownPath(std::string_view path);
// "/Type /Page" objects in the first 4 MiB (page trees, "/Type /Pages", not counted).
int CountPDFPages(std::string_view bytes);

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The open document of the path, or a new one read from disk. Blocks on the
  // read (at most 2 MB of text or 16 MiB of image): call it off the UI thread.
  Result<DocumentPtr> Open(std::string_view path);
  DocumentPtr Get(std::string_view path) const;
  Status Close(std::string_view path);
  std::vector<std::string> DirtyPaths() const;
  // Every open document's path, sorted.
  std::vector<std::string> Paths() const;
  void ApplyEditorSettings(float font_size, bool soft_wrap, int tab_size, bool insert_spaces);
  // After a rename on disk; false when the new path is held by another document.
  DocumentPtr Repath(std::string_view old_path, std::string_view new_path);
  void SetFormatOnSave(FormatOnSave hook);

  Status Save(std::string_view path);
  Status SaveWithConflictCheck(std::string_view path, bool force);
  Result<bool> CheckExternalModified(std::string_view path);
  Result<DocumentPtr> SaveAs(std::string_view path, std::string_view new_path);
  Status Revert(std::string_view path);
  Result<bool> ReloadIfUnmodified(std::string_view path);
  void NotifyExternalFileWrite(std::string_view path);
  // Reads the file again in the encoding the user picked; refused while the document has
  // unsaved changes, and the document is left as it was when the bytes are not that encoding.
  Status ReopenWithEncoding(std::string_view path, std::string_view encoding);
  // Writes the document in another encoding, which it keeps from then on; refused (nothing
  // written, the encoding kept) when the text cannot be held by it or the file changed on disk.
  Status SaveWithEncoding(std::string_view path, std::string_view encoding);

 private:
  struct Prefs {
    float font_size = 0;
    bool soft_wrap = false;
    int tab_size = 0;
    bool insert_spaces = false;
    bool ready = false;
  };
  static void ApplyPrefs(Document& doc, const Prefs& prefs);
  Status SaveDoc(Document& doc);

  mutable std::shared_mutex mu_;
  std::map<std::string, DocumentPtr, std::less<>> docs_;
  FormatOnSave format_;
  Prefs prefs_;
};

// The temporary-file write of a document: ".kolu-editor-<n>.tmp" beside the
// target, flushed, renamed over it; the replaced file's mode and owner are kept.
Status WriteDocumentFile(const std::string& path, std::string_view bytes);
// Removes the temporary files of saves that were killed half-way from a folder: ours by
// name and owner, and older than any save takes. Opening and saving a file sweep its folder.
void SweepStaleTemps(const std::string& folder, std::chrono::system_clock::time_point now);

}  // namespace kolu::editor
