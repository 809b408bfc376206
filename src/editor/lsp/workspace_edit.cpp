/*
 * Parses an LSP workspace edit from JSON and applies it in two phases. Planner first checks each
 * text edit, create, delete and rename, resolves its path against the workspace root, and records
 * a Step. As it goes it tracks the planned contents of files in an Overlay, so later changes see
 * earlier ones. Run then carries out the steps in order and stops at the first failure; a failure
 * while planning touches nothing. Text edits to a document open in the Manager with a buffer go to
 * that buffer as one replacement; other files are rewritten through atomicfile. The outcome lists
 * the changed paths and the before and after text of each edited file or document.
 */
#include "editor/lsp/workspace_edit.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "editor/document.h"
#include "editor/lsp/json_util.h"
#include "editor/lsp/uri.h"
#include "ui/textbuffer/text_buffer.h"

namespace kolu::editor::lsp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace detail;

// The largest file an edit reads and rewrites.
constexpr size_t kEditReadLimit = 32u << 20;

// A byte range [start, end) of the original text and its replacement; text points into a
// TextEdit's NewText, so spans must not outlive the edits.
struct Span {
  size_t start;
  size_t end;
  std::string_view text;
};

std::vector<Span> SpansOf(std::string_view text, const std::vector<TextEdit>& edits) {
  std::vector<Span> spans;
  spans.reserve(edits.size());
  for (const auto& e : edits) {
    size_t s = std::min(UTF16Offset(text, e.Range.Start.Line, e.Range.Start.Character), text.size());
    size_t end = std::min(std::max(s, UTF16Offset(text, e.Range.End.Line, e.Range.End.Character)), text.size());
    spans.push_back({s, end, e.NewText});
  }
  // Sorting by start and then end, both descending, lets replacements run back to front, so each
  // later one leaves the offsets of earlier spans valid; the stable sort keeps equal ranges in
  // their given order.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.start != b.start ? a.start > b.start : a.end > b.end; });
  // Back to front, each span ends where the one after it begins at the latest.
  size_t limit = text.size();
  for (auto& sp : spans) {
    // Example: spans [4,8) and [2,5) sort as [4,8) then [2,5); limit becomes 4, so the second is
    // cut to [2,4) and the two no longer overlap.
    sp.end = std::min(sp.end, limit);
    sp.start = std::min(sp.start, sp.end);
    limit = sp.start;
  }
  return spans;
}

// Purely textual normalisation; the file system is not consulted.
std::string Lexical(const std::string& p) { return fs::path(p).lexically_normal().string(); }

bool UnderRoot(const fs::path& path, const fs::path& root) {
  // The result is empty when the path cannot be made relative to root, which counts as outside;
  // the root itself gives "." and counts as inside.
  auto rel = path.lexically_relative(root);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}

std::string Resolved(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical resolves links along the existing part of the path; on error the lexical form
  // is used instead.
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal().string();
  return r.lexically_normal().string();
}

Error OutsideRoot(const std::string& path) {
  return Error("editor: edit outside the workspace root: " + path, base::kPermissionDenied);
}

// What the planned steps have made of a file so far: its text, or absent.
class Overlay {
 public:
  // The planned state wins; otherwise disk is checked with symlink_status, so a dangling link
  // still exists.
  bool Exists(const std::string& path) const {
    if (auto it = files_.find(path); it != files_.end()) return it->second.has_value();
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  }
  // A missing file reads as an empty optional, not an error; other read failures, such as a file
  // over kEditReadLimit, are passed on.
  Result<std::optional<std::string>> Read(const std::string& path) const {
    if (auto it = files_.find(path); it != files_.end()) return it->second;
    auto text = base::ReadRegularFile(path, kEditReadLimit);
    if (!text) {
      if (base::IsNotExist(text.error())) return std::optional<std::string>();
      return std::unexpected(text.error());
    }
    return std::optional<std::string>(std::move(*text));
  }
  void Set(const std::string& path, std::optional<std::string> text) { files_[path] = std::move(text); }

 private:
  // Missing key: the plan has not touched the path; nullopt: the plan deleted it or renamed it
  // away.
  std::map<std::string, std::optional<std::string>> files_;
};

// One planned action. path is used by every kind; new_path and replace_destination only by
// kRename, recursive only by kDelete, text only by kWrite, and doc and edits only by
// kEditDocument.
struct Step {
  enum class Kind { kEditDocument, kWrite, kCreate, kDelete, kRename };
  Kind kind = Kind::kWrite;
  std::string path;
  std::string new_path;
  std::string text;
  bool recursive = false;
  bool replace_destination = false;
  DocumentPtr doc;
  std::vector<TextEdit> edits;
};

class Planner {
 public:
  Planner(const std::string& root, editor::Manager* docs) : root_(root), docs_(docs) {}

  // An empty URI or edit list is a no-op. Edits to an open document with a buffer are kept for
  // Run; otherwise the new text is computed now from the planned state, and a missing file is
  // edited as empty text.
  Status TextEdit(std::string_view uri, const std::vector<lsp::TextEdit>& edits) {
    if (uri.empty() || edits.empty()) return {};
    auto path = ResolveEditPath(root_, uri);
    if (!path) return std::unexpected(path.error());
    if (docs_ != nullptr) {
      if (DocumentPtr doc = docs_->Get(*path); doc && doc->Buffer) {
        Step st;
        st.kind = Step::Kind::kEditDocument;
        st.path = doc->Path;
        st.doc = doc;
        st.edits = edits;
        steps_.push_back(std::move(st));
        return {};
      }
    }
    // Without a root, files on disk are never written; only open documents can be edited.
    if (root_.empty()) return std::unexpected(OutsideRoot(*path));
    auto old = overlay_.Read(*path);
    if (!old) return std::unexpected(old.error());
    // try_emplace keeps the first text seen for a path, so Note later reports the state before
    // this edit's changes.
    originals_.try_emplace(*path, *old);
    std::string now = ApplyTextEdits(old->value_or(""), edits);
    // An existing file left unchanged gets no step; a missing file still gets a write, even of
    // empty text, which creates it.
    if (old->has_value() && now == **old) return {};
    overlay_.Set(*path, now);
    Step st;
    st.kind = Step::Kind::kWrite;
    st.path = *path;
    st.text = std::move(now);
    steps_.push_back(std::move(st));
    return {};
  }

  Status Create(std::string_view uri, const ResourceOpOptions& o) {
    auto path = Resource(uri);
    if (!path) return std::unexpected(path.error());
    // An existing path without Overwrite is skipped silently; with Overwrite, Run writes empty
    // text over it.
    if (overlay_.Exists(*path) && !o.Overwrite) return {};
    overlay_.Set(*path, std::string());
    Step st;
    st.kind = Step::Kind::kCreate;
    st.path = *path;
    steps_.push_back(std::move(st));
    return {};
  }

  Status Delete(std::string_view uri, const ResourceOpOptions& o) {
    auto path = Resource(uri);
    if (!path) return std::unexpected(path.error());
    if (!overlay_.Exists(*path)) {
      if (o.IgnoreIfNotExists) return {};
      return FailErrno("editor: delete " + *path, ENOENT);
    }
    std::error_code ec;
    // A non-empty folder needs Recursive; this checks the disk, not the planned state.
    if (!o.Recursive && fs::is_directory(fs::symlink_status(*path, ec)) && !fs::is_empty(*path, ec))
      return FailErrno("editor: delete " + *path, ENOTEMPTY);
    overlay_.Set(*path, std::nullopt);
    Step st;
    st.kind = Step::Kind::kDelete;
    st.path = *path;
    st.recursive = o.Recursive;
    steps_.push_back(std::move(st));
    return {};
  }

  Status Rename(std::string_view old_uri, std::string_view new_uri, const ResourceOpOptions& o) {
    auto from = Resource(old_uri);
    if (!from) return std::unexpected(from.error());
    auto to = Resource(new_uri);
    if (!to) return std::unexpected(to.error());
    if (!overlay_.Exists(*from)) return FailErrno("editor: rename " + *from, ENOENT);
    std::error_code ec;
    // Paths that are equal or name the same file on disk are never treated as a clash; an error
    // from equivalent counts as not the same.
    const bool same = *from == *to || fs::equivalent(*from, *to, ec);
    bool replace = false;
    if (!same && overlay_.Exists(*to)) {
      if (o.Overwrite)
        replace = true;
      else if (o.IgnoreIfExists)
        return {};
      else
        return FailErrno("editor: rename " + *from + " to " + *to, EEXIST);
    }
    std::optional<std::string> text;
    // Only a regular file's text moves to the new path in the overlay; for anything else the
    // destination keeps answering from disk.
    if (fs::is_regular_file(fs::symlink_status(*from, ec))) {
      auto read = overlay_.Read(*from);
      if (!read) return std::unexpected(read.error());
      text = std::move(*read);
    }
    overlay_.Set(*from, std::nullopt);
    if (text) overlay_.Set(*to, std::move(text));
    Step st;
    st.kind = Step::Kind::kRename;
    st.path = *from;
    st.new_path = *to;
    st.replace_destination = replace;
    steps_.push_back(std::move(st));
    return {};
  }

  // Steps run in planning order. On the first failure status is set and Run returns; steps already
  // done stay done and stay listed in the result.
  WorkspaceEditOutcome Run() {
    WorkspaceEditOutcome out;
    auto& r = out.result;
    auto changed = [&](const std::string& p) {
      if (std::find(r.Changed.begin(), r.Changed.end(), p) == r.Changed.end()) r.Changed.push_back(p);
    };
    auto mkparent = [](const std::string& p) -> Status {
      std::error_code ec;
      fs::create_directories(fs::path(p).parent_path(), ec);
      if (ec) return FailErrno("editor: make folder for " + p, ec.value());
      return {};
    };
    for (auto& s : steps_) {
      Status st;
      switch (s.kind) {
        case Step::Kind::kEditDocument: {
          std::string before = s.doc->Buffer->Text();
          if (ApplyTextEditsToBuffer(s.doc->Buffer.get(), s.edits)) {
            Note(out.documents, s.path, std::move(before), s.doc->Buffer->Text());
            s.doc->InvalidateLoads();
            s.doc->Sync();
            if (std::find(r.EditedDocuments.begin(), r.EditedDocuments.end(), s.path) == r.EditedDocuments.end())
              r.EditedDocuments.push_back(s.path);
            changed(s.path);
          }
          break;
        }
        case Step::Kind::kWrite:
          st = mkparent(s.path);
          // Parent folders are made first so a write into a new folder succeeds; the file gets
          // mode 0644.
          if (st) st = atomicfile::WriteFilePreserve(s.path, s.text, 0644);
          if (st) {
            // originals_ always holds this path, because TextEdit records it before planning any
            // write.
            Note(out.files, s.path, originals_[s.path], s.text);
            if (std::find(r.EditedFiles.begin(), r.EditedFiles.end(), s.path) == r.EditedFiles.end())
              r.EditedFiles.push_back(s.path);
            changed(s.path);
          }
          break;
        case Step::Kind::kCreate:
          st = mkparent(s.path);
          if (st) st = atomicfile::WriteFilePreserve(s.path, "", 0644);
          if (st) {
            r.Created.push_back(s.path);
            changed(s.path);
          }
          break;
        case Step::Kind::kDelete: {
          std::error_code ec;
          if (s.recursive)
            fs::remove_all(s.path, ec);
          else
            fs::remove(s.path, ec);
          if (ec) {
            st = FailErrno("editor: delete " + s.path, ec.value());
            break;
          }
          // An open document at exactly this path is closed; its result is ignored.
          if (docs_ != nullptr && docs_->Get(s.path)) (void)docs_->Close(s.path);
          r.Deleted.push_back(s.path);
          changed(s.path);
          break;
        }
        case Step::Kind::kRename: {
          std::error_code ec;
          // The destination is removed first only when Overwrite allowed replacing it.
          if (s.replace_destination) fs::remove_all(s.new_path, ec);
          if (!ec) fs::create_directories(fs::path(s.new_path).parent_path(), ec);
          if (!ec) fs::rename(s.path, s.new_path, ec);
          if (ec) {
            st = FailErrno("editor: rename " + s.path + " to " + s.new_path, ec.value());
            break;
          }
          // Open documents are moved to the new path; the result is ignored.
          if (docs_ != nullptr) (void)docs_->Repath(s.path, s.new_path);
          r.Renamed.push_back({s.path, s.new_path});
          changed(s.new_path);
          break;
        }
      }
      if (!st) {
        out.status = st;
        return out;
      }
    }
    return out;
  }

 private:
  // Files are created, renamed and deleted only inside a workspace root.
  Result<std::string> Resource(std::string_view uri) {
    // Without a root every create, delete and rename is refused; an empty decoded path is reported
    // as an invalid frame instead.
    if (root_.empty()) {
      std::string p = URIToPath(uri);
      if (p.empty()) return Fail("editor: invalid LSP frame", base::kInvalidArgument);
      return std::unexpected(OutsideRoot(p));
    }
    // kKeep acts on a final link itself, not on its target.
    return ResolveEditPath(root_, uri, FinalLink::kKeep);
  }

  // The first state of a text in a list of changes is the one it had before the edit.
  static void Note(std::vector<TextChange>& list, const std::string& path, std::optional<std::string> before,
                   std::string after) {
    // A path already in the list keeps its first before text and takes only the newest after text.
    for (auto& c : list) {
      if (c.path != path) continue;
      c.after = std::move(after);
      return;
    }
    list.push_back({path, std::move(before), std::move(after)});
  }

  // Held by reference, so the root string must outlive the Planner; ApplyWorkspaceEdit uses it
  // within one call.
  const std::string& root_;
  editor::Manager* docs_;
  Overlay overlay_;
  // Each file's text on disk before the edit (absent: no file).
  std::map<std::string, std::optional<std::string>> originals_;
  std::vector<Step> steps_;
};

}  // namespace

// JSON null gives an empty edit and a non-object fails; members of the wrong type are ignored.
// Every object in documentChanges becomes a TextDocumentEdit whatever its kind, and missing
// options leave Options unset.
Result<WorkspaceEdit> ParseWorkspaceEdit(std::string_view raw) {
  json j;
  std::string why;
  if (!base::ParseJSONBounded(raw, j, &why)) return Fail("editor: workspace edit: " + why);
  WorkspaceEdit out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail("editor: workspace edit: not an object");
  if (auto ch = j.find("changes"); ch != j.end() && ch->is_object()) {
    for (auto it = ch->begin(); it != ch->end(); ++it) out.Changes[it.key()] = EditsOf(it.value());
  }
  if (auto dc = j.find("documentChanges"); dc != j.end() && dc->is_array()) {
    for (const auto& e : *dc) {
      if (!e.is_object()) continue;
      TextDocumentEdit t;
      t.Kind = StrOf(e, "kind");
      t.URI = StrOf(e, "uri");
      t.OldURI = StrOf(e, "oldUri");
      t.NewURI = StrOf(e, "newUri");
      if (auto o = e.find("options"); o != e.end() && o->is_object()) {
        ResourceOpOptions opts;
        opts.Overwrite = o->value("overwrite", false);
        opts.IgnoreIfExists = o->value("ignoreIfExists", false);
        opts.Recursive = o->value("recursive", false);
        opts.IgnoreIfNotExists = o->value("ignoreIfNotExists", false);
        t.Options = opts;
      }
      if (auto td = e.find("textDocument"); td != e.end() && td->is_object()) t.TextDocumentURI = StrOf(*td, "uri");
      if (auto ed = e.find("edits"); ed != e.end()) t.Edits = EditsOf(*ed);
      out.DocumentChanges.push_back(std::move(t));
    }
  }
  return out;
}

std::string ApplyTextEdits(std::string_view text, const std::vector<TextEdit>& edits) {
  std::string out(text);
  // Spans come back to front, so offsets taken from the original text still hold in out.
  for (const auto& sp : SpansOf(text, edits)) out.replace(sp.start, sp.end - sp.start, sp.text);
  return out;
}

// Returns false for a null buffer, no edits, or edits that change nothing.
bool ApplyTextEditsToBuffer(ui::textbuffer::Buffer* buffer, const std::vector<TextEdit>& edits) {
  if (buffer == nullptr || edits.empty()) return false;
  const std::string text = buffer->Text();
  const std::string now = ApplyTextEdits(text, edits);
  if (now == text) return false;
  // One replacement over the part that differs: one undo step.
  size_t head = 0;
  while (head < text.size() && head < now.size() && text[head] == now[head]) ++head;
  // The tail is limited to what follows the common head, so the two never overlap. Examples:
  // "abcd" to "abXd" gives head 2, tail 1 and replaces 1 byte with "X"; "aa" to "aaa" gives head
  // 2, tail 0 and inserts "a" at 2.
  size_t tail = 0;
  while (tail < text.size() - head && tail < now.size() - head &&
         text[text.size() - 1 - tail] == now[now.size() - 1 - tail])
    ++tail;
  buffer->Replace(head, text.size() - head - tail, std::string_view(now).substr(head, now.size() - head - tail));
  return true;
}

// Decodes the URI, resolves a relative path against the root, and requires the link-resolved
// result to lie under the resolved root. Without a root the decoded path is returned with no
// checks.
Result<std::string> ResolveEditPath(const std::string& root, std::string_view uri, FinalLink final_link) {
  const std::string path = URIToPath(uri);
  if (path.empty()) return Fail("editor: invalid LSP frame", base::kInvalidArgument);
  if (root.empty()) return path;
  std::error_code ec;
  fs::path root_abs = fs::absolute(root, ec);
  if (ec) return FailErrno("editor: workspace root " + root, ec.value());
  root_abs = root_abs.lexically_normal();
  fs::path p = fs::path(path);
  if (p.is_relative()) p = root_abs / p;
  p = p.lexically_normal();
  // "dir/" normalises to a path with an empty file name; parent_path turns it into "dir".
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // "dir/" names dir
  // Links are always resolved: a link inside the root may point out of it. A file operation
  // acts on a final link itself (its folder resolved), never on what it points to.
  const std::string real_root = Resolved(root_abs);
  std::string real;
  // kFollow resolves the whole path; kKeep resolves only the folder and appends the last name. A
  // path with no parent, or a bare root, is always resolved whole.
  if (final_link == FinalLink::kFollow || !p.has_parent_path() || p == p.root_path())
    real = Resolved(p);
  else
    real = (fs::path(Resolved(p.parent_path())) / p.filename()).lexically_normal().string();
  // The message shows the lexical path, not the resolved one.
  if (!UnderRoot(real, real_root)) return std::unexpected(OutsideRoot(Lexical(p.string())));
  if (final_link == FinalLink::kKeep && fs::path(real) == fs::path(real_root))
    return Fail("editor: edit of the workspace root itself: " + real, base::kPermissionDenied);
  return real;
}

WorkspaceEditOutcome ApplyWorkspaceEdit(const std::string& root, const WorkspaceEdit& edit, editor::Manager* docs) {
  Planner plan(root, docs);
  auto refuse = [](Status st) {
    WorkspaceEditOutcome out;
    out.status = std::move(st);
    return out;
  };
  // documentChanges takes precedence; changes is used only when documentChanges is empty.
  if (!edit.DocumentChanges.empty()) {
    for (const auto& e : edit.DocumentChanges) {
      std::string kind = e.Kind;
      kind.erase(0, kind.find_first_not_of(" \t"));
      // Kind is trimmed and lower-cased; any other kind, including an empty one, is taken as a
      // text edit.
      kind.erase(kind.find_last_not_of(" \t") + 1);
      std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
      const ResourceOpOptions opts = e.Options.value_or(ResourceOpOptions{});
      Status st;
      if (kind == "create")
        st = plan.Create(e.URI, opts);
      else if (kind == "delete")
        st = plan.Delete(e.URI, opts);
      else if (kind == "rename")
        st = plan.Rename(e.OldURI, e.NewURI, opts);
      else
        st = plan.TextEdit(e.TextDocumentURI, e.Edits);
      // A planning failure returns before Run, so nothing on disk or in buffers has changed.
      if (!st) return refuse(st);
    }
  } else {
    for (const auto& [uri, edits] : edit.Changes) {
      if (auto st = plan.TextEdit(uri, edits); !st) return refuse(st);
    }
  }
  return plan.Run();
}

}  // namespace kolu::editor::lsp
