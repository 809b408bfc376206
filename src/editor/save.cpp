// Saving, reverting and reloading open documents, and the check for files
// changed on disk by another program.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "editor/document.h"
#include "ui/textbuffer/languages.h"

namespace kolu::editor {
namespace {

using namespace std::chrono_literals;

// A save waits at most this long for the formatter. RunFormatter sets the formatter's deadline to
// the current time plus this value.
constexpr auto kFormatBudget = 500ms;
// A file made by save-as; a file that is replaced keeps its own mode.
constexpr uint32_t kNewFileMode = 0644;
// These are the name parts of the temporary file a save writes beside its target. SweepStaleTemps
// removes only names made of this prefix, a run of decimal digits and this suffix.
// WriteDocumentFile hands the same two values to the writer, so the sweep matches exactly what a
// save leaves behind.
constexpr std::string_view kTempPrefix = ".kolu-editor-";
constexpr std::string_view kTempSuffix = ".tmp";
// A save writes its temporary file within moments: one this old was left by a killed save.
constexpr auto kStaleTempAge = std::chrono::minutes(1);
// Caps how many directory entries one sweep looks at, so a folder with a huge number of files
// bounds the work an open or save spends on it. Entries past the cap are not examined in that
// sweep.
constexpr int kSweepEntryLimit = 100'000;

// Builds a stamp from stat, which follows symlinks: the modification time in nanoseconds since the
// epoch, the size, and the hash the caller passes. Callers pass a hash of 0 when only time and
// size matter. If the path cannot be stat'ed, the result is an error carrying errno.
Result<FileStamp> StatStamp(const std::string& path, uint64_t hash) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FailErrno("stat " + path, errno);
  // For example, tv_sec 2 and tv_nsec 5 give a ModTime of 2000000005.
  return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_size, hash};
}

// The formatter's answer when it gives one within the budget; else the text as it was.
std::string RunFormatter(const FormatOnSave& hook, const std::string& path, const std::string& text) {
  // State shared by the waiting caller and the formatter thread. It is held through a shared_ptr
  // so it stays alive when the thread finishes after this function has returned. mu guards both
  // done and result.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // An empty string doubles as "no answer": the check at the end falls back to the original text
    // for it, just as it does for an error.
    Result<std::string> result = std::string();
  };
  auto shared = std::make_shared<Shared>();
  std::stop_source stop;
  // The stop token lets a formatter that watches it end early. It is signalled once the wait below
  // is over, whether or not an answer came.
  FormatContext ctx{std::chrono::steady_clock::now() + kFormatBudget, stop.get_token()};
  // Detached: a formatter past its budget goes on alone and its answer is dropped.
  std::thread([shared, hook, ctx, path, text] {
    // The lambda captured the hook, context, path and text by value, so the thread never reaches
    // into this stack frame, which may already be gone.
    Result<std::string> r = std::string();
    // Every exception is turned into a failed Result here. An exception escaping a detached thread
    // would call std::terminate.
    try {
      r = hook(ctx, path, text);
    } catch (const std::exception& e) {
      r = Fail(std::string("editor: formatter failed: ") + e.what());
    } catch (...) {
      r = Fail("editor: formatter failed");
    }
    // The result and the done flag are set under the mutex and then notified, so the waiter's
    // predicate sees both together.
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // wait_until returns the predicate's value, so done is true only if the thread finished before
  // ctx.deadline.
  const bool done = shared->cv.wait_until(lock, ctx.deadline, [&] { return shared->done; });
  stop.request_stop();
  // Both a failed result and an empty answer keep the original text, so a formatter that returns
  // nothing cannot blank the file.
  if (done && shared->result && !shared->result->empty()) return *shared->result;
  return text;
}

// The bytes of the file the way opening takes them: decoded, or as they are.
struct DiskText {
  std::string text;
  TextEncoding encoding;
  FileStamp stamp;
  bool truncated = false;
  bool binary = false;
  std::string uncertain;  // see DecodedText
};

// Reads at most kTextReadLimit bytes, following a final symlink. Bytes judged binary are not
// decoded. Bytes that fail to decode are kept as they are, labelled UTF-8, with the decoder's
// uncertain note passed on so callers can open the document read-only.
Result<DiskText> ReadDiskText(const std::string& path) {
  base::FileInfo info;
  auto read = base::ReadRegularPrefix(path, kTextReadLimit, base::LastLink::kFollow, &info);
  if (!read) return std::unexpected(read.error());
  DiskText out;
  out.truncated = read->truncated;
  // The hash covers the whole file only when all of it was read. A truncated prefix gets hash 0,
  // and CheckExternalModified then compares modification times instead of content.
  out.stamp = FileStamp{info.mod_unix_nanos, info.size, out.truncated ? 0 : ContentHash(read->bytes)};
  out.binary = IsBinary(read->bytes);
  DecodedText decoded = out.binary ? DecodedText{} : DecodeTextBytes(read->bytes);
  if (decoded.ok) {
    out.text = std::move(decoded.text);
    out.encoding = std::move(decoded.encoding);
  } else {
    out.text = std::move(read->bytes);
    out.encoding = TextEncoding(kUTF8);
    out.uncertain = std::move(decoded.uncertain);
  }
  return out;
}

}  // namespace

// Deletes temporary files left by killed saves in one folder. An empty folder means the current
// directory, which is what parent_path gives for a bare file name. A folder that cannot be opened
// ends the sweep silently. Only regular files owned by the effective user, named by the save's
// pattern and at least kStaleTempAge old are removed.
void SweepStaleTemps(const std::string& folder, std::chrono::system_clock::time_point now) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? "." : folder, fs::directory_options::skip_permission_denied, ec);
  const uid_t me = ::geteuid();
  int seen = 0;
  // increment(ec) reports errors through ec instead of throwing, and the loop ends at the first
  // error, at the end of the folder or at the entry cap.
  for (; !ec && it != fs::directory_iterator() && seen < kSweepEntryLimit; it.increment(ec), ++seen) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) continue;
    // The prefix and suffix are stripped to leave the middle part. For example,
    // ".kolu-editor-99.tmp" leaves "99", while ".kolu-editor-notes.tmp" leaves "notes", which the
    // next check rejects.
    const std::string_view digits =
        std::string_view(name).substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) continue;
    struct stat st {};
    // lstat does not follow links, so a symlink carrying a matching name is skipped rather than
    // having its target judged. Files owned by another user are also skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    const auto written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file written 120 s ago is at least the one-minute age and is removed; one written this
    // moment is kept. A failed unlink is ignored.
    if (now - written >= kStaleTempAge) ::unlink(it->path().c_str());
  }
}

// Every document write goes through here. It first sweeps the target's folder, then writes through
// atomicfile using the same temporary name parts the sweep matches. keep_mode and keep_owner carry
// an existing file's mode and owner over to the new one.
Status WriteDocumentFile(const std::string& path, std::string_view bytes) {
  SweepStaleTemps(std::filesystem::path(path).parent_path().string(), std::chrono::system_clock::now());
  return atomicfile::WriteFileWith(path, bytes,
                                   atomicfile::WriteOptions{.perm = kNewFileMode,
                                                            .temp_prefix = kTempPrefix,
                                                            .temp_suffix = kTempSuffix,
                                                            .keep_mode = true,
                                                            .keep_owner = true});
}

// Copies the document's flags under doc.mu, then works unlocked. It refuses truncated, binary or
// closed documents. It then formats, encodes, writes, and only after a successful write marks the
// snapshot saved, resets the diff base, restamps, clears the conflict flag, syncs and calls
// OnSaved. An encoding or write failure returns before any of that state changes.
Status Manager::SaveDoc(Document& doc) {
  bool truncated = false;
  bool binary = false;
  std::string path;
  TextEncoding encoding;
  {
    std::lock_guard lock(doc.mu);
    truncated = doc.TruncatedLargeFile;
    binary = doc.Binary;
    path = doc.Path;
    encoding = doc.Encoding;
  }
  if (truncated) return Fail("editor: truncated large file is read-only");
  if (binary) return Fail("editor: binary file");
  if (!doc.Buffer) return Fail("editor: document not open");
  FormatOnSave hook;
  {
    // The hook is copied under a shared lock on mu_, so the formatter runs without holding the
    // manager's lock.
    std::shared_lock lock(mu_);
    hook = format_;
  }
  // The text and version come from one snapshot. SetTextIfVersion then applies the formatted text
  // only if the buffer is still at that version.
  auto snap = doc.Buffer->Current();
  if (hook) {
    const std::string text = snap.Text();
    std::string formatted = RunFormatter(hook, path, text);
    // A save off the UI thread may meet typing: the formatted text then would eat it, and the
    // text as it was is saved instead.
    if (formatted != text && doc.Buffer->SetTextIfVersion(snap.Version(), formatted)) snap = doc.Buffer->Current();
  }
  const std::string text = snap.Text();
  auto bytes = EncodeTextBytes(text, encoding);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto st = WriteDocumentFile(path, *bytes); !st) return st;
  // What gets marked as saved is the snapshot that was written, not whatever the buffer holds by
  // now.
  doc.Buffer->MarkSaved(snap);
  doc.DiffBase->ResetSaved(text);
  // The stamp carries the hash of the bytes just written, so a later same-size check compares
  // content. If stat fails, the previous stamp stays.
  auto stamp = StatStamp(path, ContentHash(*bytes));
  {
    std::lock_guard lock(doc.mu);
    if (stamp) doc.Stamp = *stamp;
    doc.ExternalConflict = false;
  }
  doc.Sync();
  if (doc.OnSaved) doc.OnSaved(doc);
  return {};
}

Status Manager::Save(std::string_view path) {
  DocumentPtr doc = Get(path);
  if (!doc) return Fail("editor: document not open");
  return SaveDoc(*doc);
}

// Returns true when the file on disk differs from the stamp. The checks run in order: a zero stamp
// means "no change", a different size means "changed", a hash of 0 compares modification times,
// and otherwise the file is read back and its hash compared.
Result<bool> Manager::CheckExternalModified(std::string_view path_in) {
  DocumentPtr doc = Get(path_in);
  if (!doc) return Fail("editor: document not open");
  FileStamp stamp;
  std::string path;
  {
    std::lock_guard lock(doc->mu);
    stamp = doc->Stamp;
    path = doc->Path;
  }
  // A zero stamp, as NotifyExternalFileWrite leaves it, gives no baseline, so nothing counts as an
  // external change.
  if (stamp.IsZero()) return false;
  auto now = StatStamp(path, 0);
  if (!now) return std::unexpected(now.error());
  if (now->Size != stamp.Size) return true;
  if (stamp.Hash == 0) return now->ModTime != stamp.ModTime;
  // Same size: the content decides, so a write within the clock's granularity
  // is seen and a mere touch is not taken for a change.
  auto bytes = base::ReadRegularFile(path, static_cast<size_t>(stamp.Size));
  // kTooLarge means the file grew between the stat and the read, which counts as changed.
  if (!bytes) return bytes.error().Is(base::kTooLarge) ? Result<bool>(true) : std::unexpected(bytes.error());
  return ContentHash(*bytes) != stamp.Hash;
}

// Unless forced, an external change sets ExternalConflict and fails without writing. A failed
// check also fails the save, for example a stat error after the file was deleted.
Status Manager::SaveWithConflictCheck(std::string_view path, bool force) {
  DocumentPtr doc = Get(path);
  if (!doc) return Fail("editor: document not open");
  if (!force) {
    auto changed = CheckExternalModified(path);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) {
      std::lock_guard lock(doc->mu);
      doc->ExternalConflict = true;
      return Fail("editor: file modified externally on disk");
    }
  }
  return SaveDoc(*doc);
}

// Re-decodes the file on disk in the named encoding, replacing the buffer. Binary or modified
// documents are refused, and a decode error leaves the document untouched. FinishLoad rejects the
// load when its generation from StartLoad is no longer current. That rejection is reported as
// unsaved changes, and in that case the encoding fields are not touched.
Status Manager::ReopenWithEncoding(std::string_view path, std::string_view encoding) {
  DocumentPtr doc = Get(path);
  if (!doc) return Fail("editor: document not open");
  doc->Sync();
  std::string doc_path;
  {
    std::lock_guard lock(doc->mu);
    if (doc->Binary) return Fail("editor: binary file");
    if (doc->Modified) return Fail("editor: document has unsaved changes");
    doc_path = doc->Path;
  }
  base::FileInfo info;
  auto read = base::ReadRegularPrefix(doc_path, kTextReadLimit, base::LastLink::kFollow, &info);
  if (!read) return std::unexpected(read.error());
  auto text = DecodeAs(read->bytes, encoding);
  if (!text) return std::unexpected(text.error());
  // As in ReadDiskText, the hash is 0 when only a prefix was read.
  const FileStamp stamp{info.mod_unix_nanos, info.size, read->truncated ? 0 : ContentHash(read->bytes)};
  const uint64_t gen = doc->StartLoad();
  if (!doc->FinishLoad(gen, std::move(*text), stamp)) return Fail("editor: document has unsaved changes");
  std::lock_guard lock(doc->mu);
  doc->Encoding = TextEncoding(encoding);
  doc->EncodingUncertain.clear();
  doc->DiskByteCount = info.size;
  doc->ExternalConflict = false;
  doc->SyncLocked();
  return {};
}

// Switches the document to a new encoding and saves with the conflict check. It refuses documents
// whose encoding is uncertain. The text is trial-encoded first, so a character the charset lacks
// fails before anything changes. If the save fails, the previous encoding is restored.
Status Manager::SaveWithEncoding(std::string_view path, std::string_view encoding) {
  DocumentPtr doc = Get(path);
  if (!doc) return Fail("editor: document not open");
  TextEncoding before;
  {
    std::lock_guard lock(doc->mu);
    // The buffer holds the file's bytes as they are: any conversion of them would be a guess.
    if (!doc->EncodingUncertain.empty()) return Fail("editor: encoding unknown: reopen the file with its encoding");
    before = doc->Encoding;
  }
  // The trial bytes are only a check and are dropped; SaveDoc encodes the text again.
  if (doc->Buffer) {
    auto bytes = EncodeTextBytes(doc->Buffer->Text(), encoding);
    if (!bytes) return std::unexpected(bytes.error());
  }
  {
    std::lock_guard lock(doc->mu);
    doc->Encoding = TextEncoding(encoding);
  }
  Status saved = SaveWithConflictCheck(path, false);
  std::lock_guard lock(doc->mu);
  if (!saved) doc->Encoding = before;
  doc->SyncLocked();
  return saved;
}

// Writes the document to a new path and moves it there in the manager's map. When both paths
// canonicalize to the same file, this is a plain SaveDoc, formatter included. Otherwise the
// snapshot is encoded and written without the formatter. The document is then re-keyed, retitled,
// given the new path's language and marked saved.
Result<DocumentPtr> Manager::SaveAs(std::string_view path, std::string_view new_path_in) {
  DocumentPtr doc = Get(path);
  if (!doc) return Fail("editor: document not open");
  if (doc->Binary) return Fail("editor: binary file");
  // Only the first part of the file is in the buffer: writing it elsewhere would lose the rest.
  if (doc->TruncatedLargeFile) return Fail("editor: truncated large file is read-only");
  auto new_path = CanonicalPath(new_path_in);
  if (!new_path) return std::unexpected(new_path.error());
  std::string old_path;
  TextEncoding encoding;
  {
    std::lock_guard lock(doc->mu);
    old_path = doc->Path;
    encoding = doc->Encoding;
  }
  if (auto c = CanonicalPath(old_path); c) old_path = *c;
  if (*new_path == old_path) {
    if (auto st = SaveDoc(*doc); !st) return std::unexpected(st.error());
    return doc;
  }
  {
    // This first check runs before writing, so a file open in another document is never
    // overwritten.
    std::shared_lock lock(mu_);
    if (auto it = docs_.find(*new_path); it != docs_.end() && it->second != doc) {
      return Fail("editor: destination already open");
    }
  }
  if (!doc->Buffer) return Fail("editor: document not open");
  auto snap = doc->Buffer->Current();
  const std::string text = snap.Text();
  auto bytes = EncodeTextBytes(text, encoding);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto st = WriteDocumentFile(*new_path, *bytes); !st) return std::unexpected(st.error());
  std::string target = *new_path;
  // The new path is canonicalized again now that the file exists. When that succeeds, the result
  // becomes the map key.
  if (auto again = CanonicalPath(target); again) target = *again;
  {
    std::unique_lock lock(mu_);
    // Checked again under the exclusive lock, because another call may have opened the destination
    // since the first check.
    if (auto it = docs_.find(target); it != docs_.end() && it->second != doc) {
      return Fail("editor: destination already open");
    }
    docs_.erase(old_path);
    // Besides old_path, any other key still pointing at this document is removed, so the document
    // ends up under one key only.
    std::erase_if(docs_, [&](const auto& entry) { return entry.second == doc; });
    {
      std::lock_guard dl(doc->mu);
      doc->Path = target;
      doc->Title = std::filesystem::path(target).filename().string();
      doc->State.label = doc->Title;
    }
    docs_[target] = doc;
  }
  // An empty language for the new path leaves the buffer's language as it was. For example,
  // notes.md gives Markdown.
  if (std::string lang = ui::textbuffer::LanguageForPath(target); !lang.empty()) {
    doc->Buffer->SetLanguage(lang);
    doc->DiffBase->SetLanguage(lang);
  }
  doc->Buffer->MarkSaved(snap);
  doc->DiffBase->ResetSaved(text);
  auto stamp = StatStamp(target, ContentHash(*bytes));
  {
    std::lock_guard lock(doc->mu);
    if (stamp) doc->Stamp = *stamp;
    doc->ExternalConflict = false;
  }
  doc->Sync();
  if (doc->OnSaved) doc->OnSaved(*doc);
  return doc;
}

// Replaces the buffer with the file on disk and marks it saved, discarding unsaved edits.
// ApplyText is the buffer change, while the diff base is not reset here. An uncertain encoding or
// a file grown past the read limit makes the document read-only.
Status Manager::Revert(std::string_view path) {
  DocumentPtr doc = Get(path);
  if (!doc) return Fail("editor: document not open");
  if (doc->Binary) return Fail("editor: binary file");
  auto disk = ReadDiskText(doc->Path);
  if (!disk) return std::unexpected(disk.error());
  {
    std::lock_guard lock(doc->mu);
    doc->Encoding = disk->encoding;
    doc->EncodingUncertain = disk->uncertain;
    doc->DiskByteCount = disk->stamp.Size;
    if (!disk->uncertain.empty()) doc->State.read_only = true;
    // A file that grew past the limit comes back in part, read-only.
    if (disk->truncated) {
      doc->TruncatedLargeFile = true;
      doc->State.read_only = true;
    }
  }
  doc->ApplyText(disk->text);
  doc->Buffer->MarkSaved();
  {
    std::lock_guard lock(doc->mu);
    doc->Stamp = disk->stamp;
    doc->ExternalConflict = false;
  }
  doc->Sync();
  return {};
}

// Returns true only when the file was reloaded. Modified or binary documents are left alone, and
// so is a file whose size and modification time match the stamp. A document that was whole is not
// replaced by a truncated read. If the file has turned binary, the buffer gets a single NUL
// character. A load overtaken by another (FinishLoad false) reports false.
Result<bool> Manager::ReloadIfUnmodified(std::string_view path) {
  DocumentPtr doc = Get(path);
  if (!doc) return Fail("editor: document not open");
  doc->Sync();
  FileStamp stamp;
  std::string doc_path;
  bool truncated = false;
  {
    std::lock_guard lock(doc->mu);
    if (doc->Modified || doc->Binary) return false;
    stamp = doc->Stamp;
    doc_path = doc->Path;
    truncated = doc->TruncatedLargeFile;
  }
  auto now = StatStamp(doc_path, 0);
  if (!now) return std::unexpected(now.error());
  // Only size and time are compared here, with no content read.
  if (now->Size == stamp.Size && now->ModTime == stamp.ModTime) return false;
  auto disk = ReadDiskText(doc_path);
  if (!disk) return std::unexpected(disk.error());
  // A whole document does not silently become a partial one in the background.
  if (disk->truncated && !truncated) return false;
  const uint64_t gen = doc->StartLoad();
  if (!doc->FinishLoad(gen, disk->binary ? std::string(1, '\0') : std::move(disk->text), disk->stamp)) return false;
  std::lock_guard lock(doc->mu);
  doc->Encoding = disk->encoding;
  doc->EncodingUncertain = disk->uncertain;
  doc->DiskByteCount = disk->stamp.Size;
  if (!disk->uncertain.empty()) doc->State.read_only = true;
  doc->SyncLocked();
  return true;
}

// Looks up an open document by the canonical path, or by the lexically normalized path when
// canonicalization fails. It clears the document's stamp, conflict flag and lastLSPVersion, then
// calls InvalidateLoads. With the stamp zero, CheckExternalModified reports no change and
// ReloadIfUnmodified sees the file as different.
void Manager::NotifyExternalFileWrite(std::string_view path) {
  auto canon = CanonicalPath(path);
  std::string key = canon ? *canon : std::filesystem::path(path).lexically_normal().string();
  DocumentPtr doc;
  {
    std::shared_lock lock(mu_);
    auto it = docs_.find(key);
    if (it == docs_.end()) return;
    doc = it->second;
  }
  {
    std::lock_guard lock(doc->mu);
    doc->Stamp = FileStamp{};
    doc->ExternalConflict = false;
    doc->lastLSPVersion = 0;
  }
  doc->InvalidateLoads();
}

}  // namespace kolu::editor
