/*
 * Opens files into shared Document objects keyed by canonical path and keeps them in the Manager
 * for as long as they are open. Open sorts a file by extension and content into text, binary,
 * image or PDF, reads only up to a limit per kind, and fills in both the editing buffer and the
 * diff base from the same text, along with the disk stamp, image decode or PDF facts. A load
 * generation counter lets background reloads apply through FinishLoad only while no newer load or
 * edit has come in since StartLoad. The Manager's own lock guards the path map and the editor
 * preferences; each Document has a separate mutex, taken only after the Manager lock has been let
 * go, except in Repath.
 */
#include "editor/document.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>

#include "base/file_read.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "i18n/i18n.h"
#include "ui/textbuffer/languages.h"

#include "editor/preview/pdf.h"

namespace kolu::editor {
namespace fs = std::filesystem;
namespace {

std::string BaseName(std::string_view path) {
  // Splits at '/' only; a path with no slash is returned whole.
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text from the last "." of the last segment, lower-cased; empty without one.
std::string LowerExtension(std::string_view path) {
  // Walks back from the end and stops at the first separator, so "dir.v2/file" has no extension
  // and "a/B.PNG" gives ".png".
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return base::ToLowerASCII(path.substr(i - 1));
  }
  return {};
}

std::string Upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return s;
}

FileStamp StampOf(const base::FileInfo& info, uint64_t hash) { return {info.mod_unix_nanos, info.size, hash}; }

// Decoding is bounded by the declared size: a header claiming more pixels than a preview takes
// fails before any pixel buffer exists.
void LoadImage(Document& doc, std::string_view bytes) {
  doc.Binary = true;
  doc.IsImage = true;
  doc.ImageBytes = static_cast<int64_t>(bytes.size());
  std::string ext = LowerExtension(doc.Path);
  // The extension without its dot, upper-cased, e.g. ".jpeg" gives "JPEG"; a format read from the
  // header replaces it below.
  doc.ImageFormat = ext.empty() ? std::string() : Upper(ext.substr(1));
  const preview::ImageHeader header = preview::ReadImageHeader(bytes);
  if (!header.format.empty()) doc.ImageFormat = header.format;
  auto decoded = preview::DecodeImage(bytes);
  // Retried only for .ico files, from the first PNG signature found anywhere in the bytes.
  if (!decoded && ext == ".ico") {
    // An icon whose directory points at an embedded PNG.
    constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n";
    if (size_t at = bytes.find(kPNG); at != std::string_view::npos) {
      decoded = preview::DecodeImage(bytes.substr(at));
      if (decoded) doc.ImageFormat = "PNG";
    }
  }
  if (!decoded) {
    std::string why = decoded.error().Message();
    constexpr std::string_view kPrefix = "preview: ";
    // The preview prefix is removed so the stored error reads as a bare message.
    if (why.starts_with(kPrefix)) why.erase(0, kPrefix.size());
    doc.ImageErr = why;
    // Even a failed decode keeps whatever size the header gave.
    doc.ImageWidth = header.width;
    doc.ImageHeight = header.height;
    return;
  }
  doc.ImageWidth = decoded->width;
  doc.ImageHeight = decoded->height;
  doc.ImageSrc = std::make_shared<DecodedImage>(std::move(*decoded));
  doc.ImageErr.clear();
}

}  // namespace

uint64_t ContentHash(std::string_view bytes) {
  // The first eight bytes of the content's SHA-256; 0 is kept for "not known".
  const crypto::Sha256Digest digest = crypto::Sha256(bytes);
  uint64_t h = 0;
  // The first digest byte becomes the most significant byte of the value.
  for (size_t i = 0; i < sizeof h; ++i) h = (h << 8) | digest[i];
  // A hash that is really 0 becomes 1, so 0 never means known content.
  return h == 0 ? 1 : h;
}

Result<std::string> CanonicalPath(std::string_view path) {
  if (path.empty()) return Fail("editor: empty path");
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return FailErrno("editor: absolute " + std::string(path), ec.value());
  abs = abs.lexically_normal();
  // A trailing slash leaves no filename; the path is cut back to its parent, except at the root
  // itself.
  if (abs.has_filename() == false && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  fs::path resolved = fs::canonical(abs, ec);
  if (!ec) return resolved.lexically_normal().string();
  // A file not yet created in an existing folder still gets its folder's links resolved.
  fs::path parent = fs::canonical(abs.parent_path(), ec);
  if (!ec) return (parent / abs.filename()).lexically_normal().string();
  // Without any existing part the cleaned absolute path is used.
  return abs.string();
}

bool IsImagePath(std::string_view path) {
  const std::string ext = LowerExtension(path);
  for (std::string_view e : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".webp", ".svg"}) {
    if (ext == e) return true;
  }
  return false;
}

bool IsPDFPath(std::string_view path) { return LowerExtension(path) == ".pdf"; }

bool IsMarkdownPath(std::string_view path) {
  const std::string ext = LowerExtension(path);
  return ext == ".md" || ext == ".mkd" || ext == ".mdown" || ext == ".markdown";
}

int CountPDFPages(std::string_view bytes) {
  constexpr std::string_view kPage = "/Type /Page";
  int pages = 0;
  size_t i = 0;
  // Subtracting first keeps the bound from overflowing; i never goes past the size.
  while (bytes.size() - i >= kPage.size()) {
    if (bytes.compare(i, kPage.size(), kPage) == 0) {
      // "/Type /Pages" marks a page tree, not a page: it moves on by one byte and is not counted,
      // so "/Type /Pages … /Type /Page" counts 1.
      if (i + kPage.size() < bytes.size() && bytes[i + kPage.size()] == 's') {
        ++i;
        continue;
      }
      ++pages;
      i += kPage.size();
      continue;
    }
    ++i;
  }
  return pages;
}

// --- Document ---

void Document::SyncLocked() {
  // Callers hold mu; without a buffer nothing is refreshed.
  if (!Buffer) return;
  const auto snap = Buffer->Current();
  Modified = Buffer->Modified();
  Revision = snap.Version();
  Telemetry.FilePath = Path;
  // The caret state counts from zero; the telemetry shows one-based line and column.
  Telemetry.Line = State.caret_line + 1;
  Telemetry.Column = State.caret_column + 1;
  // Binary wins over everything; an uncertain guess is shown with a "?"; no encoding at all reads
  // as UTF-8.
  Telemetry.Encoding = Binary                       ? std::string("binary")
                       : !EncodingUncertain.empty() ? EncodingUncertain + "?"
                       : Encoding.empty()           ? std::string(kUTF8)
                                                    : Encoding;
  Telemetry.Language = Buffer->Language();
  Telemetry.Modified = Modified;
}

void Document::Sync() {
  std::lock_guard lock(mu);
  SyncLocked();
}

void Document::InvalidateLoads() {
  std::lock_guard lock(mu);
  // The counter skips 0 on wrap, because FinishLoad treats generation 0 as "no load".
  if (++LoadGeneration == 0) LoadGeneration = 1;
}

uint64_t Document::StartLoad() {
  std::lock_guard lock(mu);
  if (++LoadGeneration == 0) LoadGeneration = 1;
  return LoadGeneration;
}

void Document::ApplyText(std::string_view text) {
  if (!Buffer) return;
  // Bumping the generation first makes any load started before this edit fail in FinishLoad
  // instead of replacing the new text.
  InvalidateLoads();
  Buffer->SetText(text);
  Sync();
}

void Document::SetBinaryLocked() {
  Binary = true;
  State.read_only = true;
  State.placeholder = i18n::T("editor.binary");
}

bool Document::FinishLoad(uint64_t generation, std::string text, FileStamp stamp) {
  if (generation == 0) return false;
  std::lock_guard lock(mu);
  // A stale token, a missing buffer or unsaved edits reject the load, so disk content never
  // overwrites user changes.
  if (generation != LoadGeneration || !Buffer || Buffer->Modified()) return false;
  const bool binary = IsBinary(text);
  // The bump spends this token, so the same load cannot be applied twice.
  if (++LoadGeneration == 0) LoadGeneration = 1;
  Stamp = stamp;
  if (binary) {
    SetBinaryLocked();
    SyncLocked();
    // Binary content switches the document to a read-only placeholder and reports that no text was
    // applied.
    return false;
  }
  Binary = false;
  // A truncated large file stays read-only; any other text becomes editable again.
  State.read_only = TruncatedLargeFile;
  State.placeholder.clear();
  // Both buffers get the same saved text, so the diff starts out empty.
  DiffBase->ResetSaved(text);
  Buffer->ResetSaved(std::move(text));
  SyncLocked();
  return true;
}

std::shared_ptr<const LineIndex> Document::LineIndex() {
  constexpr uint64_t kNoVersion = std::numeric_limits<uint64_t>::max();
  ui::textbuffer::Snapshot snap;
  uint64_t version = kNoVersion;
  // The snapshot is taken before mu is locked; without a buffer the version stays at the sentinel.
  if (Buffer) {
    snap = Buffer->Current();
    version = snap.Version();
  }
  std::lock_guard lock(mu);
  // A snapshot older than the cached index keeps the newer index instead of going back.
  if (version != kNoVersion && line_idx_ && line_idx_rev_ != kNoVersion && version < line_idx_rev_) return line_idx_;
  // The text is copied only when the cached index is stale.
  if (!line_idx_ || version != line_idx_rev_) {
    line_idx_ = std::make_shared<const editor::LineIndex>(snap.Text());
    line_idx_rev_ = version;
  }
  return line_idx_;
}

// --- Manager ---

void Manager::ApplyPrefs(Document& doc, const Prefs& prefs) {
  // Before the first ApplyEditorSettings no preferences exist, so documents keep their own state.
  if (!prefs.ready) return;
  std::lock_guard lock(doc.mu);
  EditorState& s = doc.State;
  // Zero or negative sizes leave the document's value as it is; wrap and indent are always set.
  if (prefs.font_size > 0) s.font_size = prefs.font_size;
  s.soft_wrap = prefs.soft_wrap;
  if (prefs.tab_size > 0) s.tab_size = prefs.tab_size;
  s.indent = prefs.insert_spaces ? EditorState::Indent::kSpaces : EditorState::Indent::kTabs;
}

Result<DocumentPtr> Manager::Open(std::string_view path_in) {
  auto canon = CanonicalPath(path_in);
  if (!canon) return std::unexpected(canon.error());
  const std::string& path = *canon;
  Prefs prefs;
  {
    // Under the shared lock the preferences are copied and an already open document is returned;
    // ApplyPrefs runs after the unlock so the Manager lock is never held while a document lock is
    // taken.
    std::shared_lock lock(mu_);
    prefs = prefs_;
    if (auto it = docs_.find(path); it != docs_.end()) {
      DocumentPtr doc = it->second;
      lock.unlock();
      ApplyPrefs(*doc, prefs);
      return doc;
    }
  }
  // Only the name is looked at before the reader opens it: a device or a FIFO is never opened.
  struct stat st {};
  // stat follows links but does not open the file.
  if (::stat(path.c_str(), &st) != 0) return FailErrno("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return Fail("editor: path is a directory");

  const bool image = IsImagePath(path);
  const bool pdf = IsPDFPath(path);
  // Each kind has its own byte limit; a PDF is read only as far as the probe.
  const size_t limit = image ? kImageReadLimit : pdf ? kPDFProbeBytes : kTextReadLimit;
  base::FileInfo info;
  auto read = base::ReadRegularPrefix(path, limit, base::LastLink::kFollow, &info);
  if (!read) return std::unexpected(read.error());
  // Called on each fresh open, with the file's folder and the current time.
  SweepStaleTemps(std::filesystem::path(path).parent_path().string(), std::chrono::system_clock::now());
  // A PDF is read only in part by design; that is not a truncation.
  const bool truncated = read->truncated && !pdf;
  std::string& bytes = read->bytes;

  const bool binary = image || pdf || IsBinary(bytes);
  DecodedText decoded;
  if (!binary) decoded = DecodeTextBytes(bytes);
  // When decoding fails the raw bytes become the text and the encoding is recorded as UTF-8.
  if (!decoded.ok) decoded.encoding = TextEncoding(kUTF8);

  auto doc = std::make_shared<Document>();
  doc->Path = path;
  doc->Title = BaseName(path);
  doc->State.label = doc->Title;
  doc->Binary = binary;
  doc->Encoding = decoded.encoding;
  doc->DiskByteCount = info.size;
  {
    std::string text = binary ? std::string() : (decoded.ok ? std::move(decoded.text) : bytes);
    const std::string lang = binary ? std::string() : ui::textbuffer::LanguageForPath(path);
    doc->DiffBase = std::make_shared<ui::textbuffer::Buffer>(text);
    doc->Buffer = std::make_shared<ui::textbuffer::Buffer>(std::move(text));
    doc->Buffer->SetLanguage(lang);
    doc->DiffBase->SetLanguage(lang);
  }
  // A truncated read gives hash 0 ("not known"), since a prefix cannot stand for the file's
  // content; this also holds for a PDF past the probe.
  doc->Stamp = StampOf(info, read->truncated ? 0 : ContentHash(bytes));
  if (binary) doc->SetBinaryLocked();
  if (binary && !image && !pdf && !bytes.empty()) {
    // Only plain binaries keep a prefix of their bytes, at most kRawBytesKept of them; images and
    // PDFs have their own previews.
    doc->RawBytes.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), kRawBytesKept)));
  }
  if (truncated) {
    doc->TruncatedLargeFile = true;
    doc->State.read_only = true;
  }
  if (!binary && !decoded.uncertain.empty()) {
    doc->EncodingUncertain = decoded.uncertain;
    // An uncertain encoding guess opens read-only, so saving cannot write the text back in a wrong
    // encoding.
    doc->State.read_only = true;
  }
  doc->IsPDF = pdf;
  if (pdf) {
    doc->PDFBytes = info.size;
    // The text count from the probe is kept when the whole file was not read, or when inspection
    // fails.
    doc->PDFPages = CountPDFPages(bytes);
    // poppler needs the whole file; a PDF past the probe keeps the counted pages only.
    if (!read->truncated) {
      if (auto facts = preview::InspectPDF(bytes)) {
        doc->PDFPages = facts->pages;
        doc->PDFPageWidth = facts->page_width;
        doc->PDFPageHeight = facts->page_height;
        if (!facts->thumbnail.rgba.empty()) doc->PDFThumb = std::make_shared<DecodedImage>(std::move(facts->thumbnail));
      }
    }
  }
  if (image) {
    if (truncated) {
      doc->IsImage = true;
      // A truncated image is not decoded at all; it is only marked with an error.
      doc->ImageErr = "image exceeds preview size limit";
    } else {
      LoadImage(*doc, bytes);
    }
  }
  doc->SyncLocked();
  // The buffer's version right after the load is recorded as lastLSPVersion.
  doc->lastLSPVersion = doc->Buffer->Version();
  ApplyPrefs(*doc, prefs);

  std::unique_lock lock(mu_);
  // The document was built without the lock; if another caller added this path meanwhile, theirs
  // is returned with the current preferences and this one is dropped.
  if (auto it = docs_.find(path); it != docs_.end()) {
    DocumentPtr other = it->second;
    Prefs now = prefs_;
    lock.unlock();
    ApplyPrefs(*other, now);
    return other;
  }
  docs_.emplace(path, doc);
  return doc;
}

DocumentPtr Manager::Get(std::string_view path) const {
  auto canon = CanonicalPath(path);
  // A path that cannot be canonicalized or is not open gives nullptr.
  if (!canon) return nullptr;
  std::shared_lock lock(mu_);
  auto it = docs_.find(*canon);
  return it == docs_.end() ? nullptr : it->second;
}

Status Manager::Close(std::string_view path) {
  auto canon = CanonicalPath(path);
  if (!canon) return std::unexpected(canon.error());
  std::unique_lock lock(mu_);
  // Closing a path that is not open is an error.
  if (docs_.erase(*canon) == 0) return Fail("editor: document not open");
  return {};
}

std::vector<std::string> Manager::Paths() const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& [path, _] : docs_) out.push_back(path);
  return out;
}

std::vector<std::string> Manager::DirtyPaths() const {
  std::vector<std::pair<std::string, DocumentPtr>> all;
  {
    std::shared_lock lock(mu_);
    // The pairs are copied so each document's lock is taken after the Manager lock is let go.
    all.assign(docs_.begin(), docs_.end());
  }
  std::vector<std::string> dirty;
  for (auto& [path, doc] : all) {
    std::lock_guard lock(doc->mu);
    // The synced flag or the buffer's own flag counts, so edits not yet synced are also reported.
    if (doc->Modified || (doc->Buffer && doc->Buffer->Modified())) dirty.push_back(path);
  }
  // Sorted so callers get the same order each time.
  std::ranges::sort(dirty);
  return dirty;
}

void Manager::ApplyEditorSettings(float font_size, bool soft_wrap, int tab_size, bool insert_spaces) {
  std::vector<DocumentPtr> all;
  // The last field marks the preferences ready, so documents opened from now on get them too.
  Prefs prefs{font_size, soft_wrap, tab_size, insert_spaces, true};
  {
    std::unique_lock lock(mu_);
    prefs_ = prefs;
    for (auto& [_, doc] : docs_) all.push_back(doc);
  }
  for (auto& doc : all) ApplyPrefs(*doc, prefs);
}

DocumentPtr Manager::Repath(std::string_view old_path, std::string_view new_path) {
  DocumentPtr doc = Get(old_path);
  if (!doc) return nullptr;
  auto canon = CanonicalPath(new_path);
  if (!canon) return nullptr;
  {
    std::unique_lock lock(mu_);
    // Refuses to move onto a path held by a different document.
    if (auto it = docs_.find(*canon); it != docs_.end() && it->second != doc) return nullptr;
    // Removes every other key that points at this document, leaving at most the target key.
    std::erase_if(docs_, [&](const auto& entry) { return entry.second == doc && entry.first != *canon; });
    {
      std::lock_guard dl(doc->mu);
      doc->Path = *canon;
      doc->Title = BaseName(*canon);
      doc->State.label = doc->Title;
    }
    docs_[*canon] = doc;
  }
  if (doc->Buffer) {
    // The new extension can change the language; both buffers are kept in step.
    const std::string lang = ui::textbuffer::LanguageForPath(*canon);
    doc->Buffer->SetLanguage(lang);
    doc->DiffBase->SetLanguage(lang);
  }
  doc->Sync();
  return doc;
}

void Manager::SetFormatOnSave(FormatOnSave hook) {
  std::unique_lock lock(mu_);
  format_ = std::move(hook);
}

}  // namespace kolu::editor
