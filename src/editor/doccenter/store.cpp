/*
 * Keeps the standalone tabs, the active tab and the recent file and project lists of the document
 * center in memory behind one mutex, and mirrors them to a JSON file in the data folder. New makes
 * the folder, points the store at the file and calls Load, which fills the lists from a bounded
 * read and drops any open path that no longer exists or is a directory. Each change to tabs or
 * lists canonicalizes its path first, takes the lock, edits the vectors and then calls
 * PersistLocked while still holding the lock. Getters return copies, so callers never see the
 * vectors change under them.
 */
#include "editor/doccenter/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/text.h"
#include "datadir/datadir.h"
#include "editor/doccenter/routing.h"
#include "editor/document.h"

namespace kolu::editor {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string LastElement(const std::string& path) {
  const fs::path p(path);
  return p.filename().string();
}

template <class T>
void PushFront(std::vector<T>& list, T entry, size_t cap) {
  // Builds a new vector so the entry lands first and any older entry with the same Path is
  // dropped, then cuts to cap; e.g. [a,b,c] with b pushed gives [b,a,c].
  std::vector<T> out;
  out.reserve(list.size() + 1);
  // Copied before the move below, because the moved-from entry can no longer be compared.
  const std::string path = entry.Path;
  out.push_back(std::move(entry));
  for (T& e : list) {
    if (e.Path != path) out.push_back(std::move(e));
  }
  if (out.size() > cap) out.resize(cap);
  list = std::move(out);
}

ojson TimeValue(base::Time t) { return base::FormatRFC3339Nano(t); }

base::Time ParseTime(const ojson& v) {
  // A missing, non-string or unparsable time becomes the zero time rather than failing the whole
  // load.
  if (!v.is_string()) return base::kZeroTime;
  auto t = base::ParseRFC3339(v.get<std::string>());
  return t ? *t : base::kZeroTime;
}

std::string Str(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key or a value of any other JSON type gives an empty string.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string CanonicalizeExisting(std::string_view raw) {
  const std::string trimmed(base::TrimSpace(raw));
  // A blank or all-space path stays empty, which callers read as "no path".
  if (trimmed.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(trimmed), ec);
  // If the absolute path cannot be formed, the trimmed input is only cleaned lexically.
  if (ec) return fs::path(trimmed).lexically_normal().string();
  abs = abs.lexically_normal();
  fs::path resolved = fs::canonical(abs, ec);
  // canonical fails for a file that does not exist, so the cleaned absolute path is kept as it is;
  // e.g. "/tmp/x/../y/" for a missing y gives "/tmp/y" after the trailing slash is removed below.
  std::string out = ec ? abs.string() : resolved.lexically_normal().string();
  // The size check keeps the root "/" from becoming empty.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::unique_ptr<DocumentCenterStore>> DocumentCenterStore::New(std::string_view folder) {
  std::string dir(base::TrimSpace(folder));
  // A blank folder falls back to the application data folder; an error finding it is passed on.
  if (dir.empty()) {
    auto data = datadir::AppDataDir();
    if (!data) return std::unexpected(data.error());
    dir = *data;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return FailErrno("editor: create " + dir, ec.value());
  std::unique_ptr<DocumentCenterStore> s(new DocumentCenterStore());
  s->dir_ = dir;
  s->path_ = (fs::path(dir) / kRecentDocumentsFile).string();
  // A missing, oversized or broken snapshot is not an error: the store starts with empty tabs and
  // lists, and the next change rewrites the file.
  if (!s->Load()) {
    s->open_.clear();
    s->files_.clear();
    s->projects_.clear();
    s->active_.clear();
  }
  return s;
}

Status DocumentCenterStore::Load() {
  base::FileInfo info;
  // One byte past the limit is read so that a file of exactly the limit passes and any larger file
  // shows up as too long.
  auto read = base::ReadRegularPrefix(path_, kDocCenterFileLimit + 1, base::LastLink::kFollow, &info);
  if (!read) return std::unexpected(read.error());
  if (read->bytes.size() > kDocCenterFileLimit) return Fail("editor: document center snapshot exceeds 4 MiB");
  // Parsed without exceptions: bad JSON yields a discarded value instead of throwing.
  ojson doc = ojson::parse(read->bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("editor: document center snapshot is not JSON");
  std::vector<std::string> open;
  if (auto it = doc.find("recentFiles"); it != doc.end() && it->is_array()) {
    for (const ojson& e : *it) {
      // Entries past the cap are ignored; non-object entries are skipped without using up a slot.
      if (files_.size() >= kMaxRecentFiles) break;
      if (!e.is_object()) continue;
      auto ws = e.find("wasStandalone");
      files_.push_back({Str(e, "path"), ParseTime(e.value("lastOpenedAt", ojson())),
                        ws != e.end() && ws->is_boolean() && ws->get<bool>()});
    }
  }
  if (auto it = doc.find("recentProjects"); it != doc.end() && it->is_array()) {
    for (const ojson& e : *it) {
      if (projects_.size() >= kMaxRecentProjects) break;
      if (!e.is_object()) continue;
      projects_.push_back({Str(e, "path"), Str(e, "name"), ParseTime(e.value("lastOpenedAt", ojson()))});
    }
  }
  if (auto it = doc.find("openStandalonePaths"); it != doc.end() && it->is_array()) {
    size_t taken = 0;
    for (const ojson& e : *it) {
      // Unlike the recent lists, every entry counts toward the cap, skipped ones included, so at
      // most 50 entries are looked at.
      if (taken++ >= kMaxOpenStandalone) break;
      if (!e.is_string()) continue;
      const std::string raw = e.get<std::string>();
      if (HasNul(raw)) continue;
      const std::string canon = CanonicalizeExisting(raw);
      struct stat st {};
      // A tab is restored only if its file still exists and is not a directory, so deleted files
      // vanish after a restart.
      if (canon.empty() || ::stat(canon.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      open_.push_back(canon);
    }
  }
  // After a load the first surviving tab is active; which tab was active before is not stored.
  if (!open_.empty()) active_ = open_.front();
  return {};
}

Status DocumentCenterStore::PersistLocked() {
  // A store with no file path keeps its state in memory only.
  if (path_.empty()) return {};
  ojson doc = ojson::object();
  doc["version"] = 1;
  // A list that is empty and has never been changed in this session is written as null; once
  // touched, an empty list is written as [].
  auto list = [](bool touched, bool empty) { return !touched && empty; };
  if (list(files_touched_, files_.empty())) {
    doc["recentFiles"] = nullptr;
  } else {
    ojson arr = ojson::array();
    for (const RecentFile& f : files_)
      arr.push_back(
          ojson{{"path", f.Path}, {"lastOpenedAt", TimeValue(f.LastOpenedAt)}, {"wasStandalone", f.WasStandalone}});
    doc["recentFiles"] = std::move(arr);
  }
  if (list(projects_touched_, projects_.empty())) {
    doc["recentProjects"] = nullptr;
  } else {
    ojson arr = ojson::array();
    for (const RecentProject& p : projects_)
      arr.push_back(ojson{{"path", p.Path}, {"name", p.Name}, {"lastOpenedAt", TimeValue(p.LastOpenedAt)}});
    doc["recentProjects"] = std::move(arr);
  }
  doc["openStandalonePaths"] = open_.empty() ? ojson(nullptr) : ojson(open_);
  // ordered_json keeps the key order of insertion, so the file always lists version, recentFiles,
  // recentProjects and openStandalonePaths in that order; the dump is indented by two and ends
  // with a newline.
  return WriteDocumentFile(path_, doc.dump(2) + "\n");
}

std::string DocumentCenterStore::Path() const { return path_; }

std::vector<std::string> DocumentCenterStore::OpenPaths() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::string DocumentCenterStore::ActivePath() const {
  std::lock_guard lock(mu_);
  return active_;
}

std::vector<RecentFile> DocumentCenterStore::RecentFiles() const {
  std::lock_guard lock(mu_);
  return files_;
}

std::vector<RecentProject> DocumentCenterStore::RecentProjects() const {
  std::lock_guard lock(mu_);
  return projects_;
}

PersistenceSnapshot DocumentCenterStore::Snapshot() const {
  std::lock_guard lock(mu_);
  return {1, files_, projects_, open_};
}

Status DocumentCenterStore::Open(std::string_view path) {
  if (HasNul(path)) return Fail("editor: invalid document path");
  const std::string canon = CanonicalizeExisting(path);
  struct stat st {};
  // Fails for a missing file before the lock is taken, so no list changes on a refused open.
  if (canon.empty() || ::stat(canon.c_str(), &st) != 0) return FailErrno("editor: stat " + canon, errno);
  if (S_ISDIR(st.st_mode)) return Fail("editor: path is a directory");
  std::lock_guard lock(mu_);
  PushFront(files_, RecentFile{canon, base::Now(), true}, kMaxRecentFiles);
  files_touched_ = true;
  // A file that is already open keeps its place among the tabs, but it still moves to the front of
  // the recent files and becomes active.
  if (std::find(open_.begin(), open_.end(), canon) == open_.end()) open_.push_back(canon);
  active_ = canon;
  return PersistLocked();
}

void DocumentCenterStore::Activate(std::string_view path) {
  const std::string canon = CanonicalizeExisting(path);
  std::lock_guard lock(mu_);
  // A path that is not open leaves the active tab as it was.
  if (std::find(open_.begin(), open_.end(), canon) != open_.end()) active_ = canon;
}

void DocumentCenterStore::Close(std::string_view path) {
  const std::string canon = CanonicalizeExisting(path);
  std::lock_guard lock(mu_);
  auto it = std::find(open_.begin(), open_.end(), canon);
  if (it == open_.end()) return;
  const size_t at = static_cast<size_t>(it - open_.begin());
  open_.erase(it);
  if (active_ == canon) {
    // The tab that slid into the closed one's place becomes active, or the new last tab when the
    // closed one was last; e.g. closing b in [a,b,c] activates c, and closing c in [a,c] activates
    // a.
    active_ = open_.empty() ? std::string() : open_[std::min(at, open_.size() - 1)];
  }
  (void)PersistLocked();
}

void DocumentCenterStore::CloseOther(std::string_view path) {
  const std::string canon = CanonicalizeExisting(path);
  std::lock_guard lock(mu_);
  const bool was_open = std::find(open_.begin(), open_.end(), canon) != open_.end();
  open_.clear();
  if (was_open) open_.push_back(canon);
  // If the given path was not open, every tab is closed and nothing is active.
  active_ = was_open ? canon : std::string();
  (void)PersistLocked();
}

void DocumentCenterStore::CloseAll() {
  std::lock_guard lock(mu_);
  open_.clear();
  active_.clear();
  (void)PersistLocked();
}

Status DocumentCenterStore::RecordRecentFile(std::string_view path, bool standalone, base::Time at) {
  if (HasNul(path)) return Fail("editor: invalid document path");
  const std::string canon = CanonicalizeExisting(path);
  // A blank path is ignored without error; the file is not checked for existence, so missing files
  // can be recorded.
  if (canon.empty()) return {};
  std::lock_guard lock(mu_);
  PushFront(files_, RecentFile{canon, at, standalone}, kMaxRecentFiles);
  files_touched_ = true;
  return PersistLocked();
}

Status DocumentCenterStore::RecordRecentProject(std::string_view path, std::string_view name, base::Time at) {
  if (HasNul(path)) return Fail("editor: invalid document path");
  const std::string canon = CanonicalizeExisting(path);
  if (IgnoredWorkspaceRoot(canon, CanonicalHomeFolder())) return {};
  // A blank name falls back to the last path element; if that is empty or a lone backslash, the
  // full path is shown instead.
  std::string display = base::TrimSpace(name).empty() ? LastElement(canon) : std::string(name);
  if (display.empty() || display == "\\") display = canon;
  std::lock_guard lock(mu_);
  PushFront(projects_, RecentProject{canon, std::move(display), at}, kMaxRecentProjects);
  projects_touched_ = true;
  return PersistLocked();
}

Status DocumentCenterStore::RemoveRecentFile(std::string_view path) {
  const std::string canon = CanonicalizeExisting(path);
  std::lock_guard lock(mu_);
  // Matches either the canonical form or the path exactly as given, so an entry still goes when
  // the path no longer canonicalizes to what was stored.
  std::erase_if(files_, [&](const RecentFile& f) { return f.Path == canon || f.Path == path; });
  files_touched_ = true;
  return PersistLocked();
}

Status DocumentCenterStore::RemoveRecentProject(std::string_view path) {
  const std::string canon = CanonicalizeExisting(path);
  std::lock_guard lock(mu_);
  std::erase_if(projects_, [&](const RecentProject& p) { return p.Path == canon || p.Path == path; });
  projects_touched_ = true;
  return PersistLocked();
}

Status DocumentCenterStore::ClearRecent() {
  std::lock_guard lock(mu_);
  files_.clear();
  // Only the recent files are cleared; recent projects stay. With the flag reset the empty list is
  // written as null again.
  files_touched_ = false;
  return PersistLocked();
}

std::shared_ptr<int> DocumentCenterStore::MarkdownMode(const std::string& path) {
  std::lock_guard lock(mu_);
  // Every caller for the same path shares one holder, so a change made through one pointer is seen
  // by all until ForgetMarkdownMode.
  if (auto it = mode_ptrs_.find(path); it != mode_ptrs_.end()) return it->second;
  int start = 2;
  // A path with an earlier recorded value starts from it instead of the default 2.
  if (auto it = markdown_modes_.find(path); it != markdown_modes_.end()) start = it->second;
  auto holder = std::make_shared<int>(start);
  mode_ptrs_[path] = holder;
  markdown_modes_[path] = start;
  return holder;
}

void DocumentCenterStore::ForgetMarkdownMode(const std::string& path) {
  std::lock_guard lock(mu_);
  // Both maps are cleared, so the next MarkdownMode call for this path starts again from the
  // default.
  mode_ptrs_.erase(path);
  markdown_modes_.erase(path);
}

}  // namespace kolu::editor
