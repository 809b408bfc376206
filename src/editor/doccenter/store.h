#pragma once
// DocumentCenterStore: the files opened outside any workspace ("standalone"), open as tabs in
// tab order with the active one, and the recent files (newest first, at most 50) and recent
// projects (at most 20). The tabs and the two lists are rewritten to "recent-documents-v1.json"
// after every change to them and read back (bounded, 4 MiB) when the store is made. Also the
// view state the document center keeps between frames. One lock; any thread.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace kolu::editor {

inline constexpr std::string_view kRecentDocumentsFile = "recent-documents-v1.json";
inline constexpr size_t kMaxRecentFiles = 50;
inline constexpr size_t kMaxRecentProjects = 20;
inline constexpr size_t kMaxOpenStandalone = 50;
inline constexpr size_t kDocCenterFileLimit = 4 * 1024 * 1024;

struct RecentFile {
  std::string Path;
  base::Time LastOpenedAt = base::kZeroTime;
  bool WasStandalone = false;
  friend bool operator==(const RecentFile&, const RecentFile&) = default;
};

struct RecentProject {
  std::string Path;
  std::string Name;
  base::Time LastOpenedAt = base::kZeroTime;
  friend bool operator==(const RecentProject&, const RecentProject&) = default;
};

struct PersistenceSnapshot {
  int Version = 1;
  std::vector<RecentFile> RecentFiles;
  std::vector<RecentProject> RecentProjects;
  std::vector<std::string> OpenStandalonePaths;
};

// Trimmed, absolute, cleaned, links resolved where the file exists; empty stays empty.
std::string CanonicalizeExisting(std::string_view path);

class DocumentCenterStore {
 public:
  // A blank folder: the data folder.
  static Result<std::unique_ptr<DocumentCenterStore>> New(std::string_view folder);

  std::string Path() const;
  std::vector<std::string> OpenPaths() const;
  std::string ActivePath() const;
  std::vector<RecentFile> RecentFiles() const;
  std::vector<RecentProject> RecentProjects() const;
  PersistenceSnapshot Snapshot() const;

  // Opens a standalone tab (it becomes active) and records it as a recent standalone file.
  Status Open(std::string_view path);
  void Activate(std::string_view path);
  void Close(std::string_view path);
  void CloseOther(std::string_view path);
  void CloseAll();
  Status RecordRecentFile(std::string_view path, bool standalone, base::Time at);
  Status RecordRecentProject(std::string_view path, std::string_view name, base::Time at);
  Status RemoveRecentFile(std::string_view path);
  Status RemoveRecentProject(std::string_view path);
  Status ClearRecent();

  // The markdown mode holder of a document (starting in preview), kept until Forget.
  std::shared_ptr<int> MarkdownMode(const std::string& path);
  void ForgetMarkdownMode(const std::string& path);

  // View state of the document center, UI thread only.
  std::string Filter;
  std::string PaletteName;
  bool closeOpen = false;
  std::string closePath;
  bool menuOpen = false;  // a tab's context menu
  std::string menuPath;
  // The element the menu was opened on: it stays where that right-click was.
  std::string menuAnchor;
  // Documents closed during a frame, let go of at the start of the next: the frame that
  // closed one may still be drawing it.
  std::vector<std::string> closedInFrame;

 private:
  DocumentCenterStore() = default;
  Status Load();
  Status PersistLocked();

  mutable std::mutex mu_;
  std::string dir_;
  std::string path_;
  std::vector<std::string> open_;
  std::string active_;
  std::vector<RecentFile> files_;
  std::vector<RecentProject> projects_;
  bool files_touched_ = false;  // an emptied list is written as [] rather than null
  bool projects_touched_ = false;
  std::map<std::string, int> markdown_modes_;
  std::map<std::string, std::shared_ptr<int>> mode_ptrs_;
};

}  // namespace kolu::editor
