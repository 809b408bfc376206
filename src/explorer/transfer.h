#pragma once
// The explorer's file operations on the local file system: create, rename
// (never over an existing entry), duplicate, copy into a folder, drop (a move
// inside the workspace, a copy otherwise), the explorer's own clipboard of
// paths, permanent delete, and the freedesktop Trash.
//
// Every operation acts on disk at once on the calling thread and returns an
// error value; none touches view state. Copies never replace an entry: the
// target is created exclusively, and a name taken meanwhile moves on to the
// next free one. A copy takes links as links and refuses FIFOs, sockets and
// devices.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::explorer {

// Codes of the fixed errors; the texts begin "explorer: ".
inline constexpr std::string_view kSourceMissing = "explorer.source_missing";
inline constexpr std::string_view kDestinationExists = "explorer.destination_exists";
inline constexpr std::string_view kNotADirectory = "explorer.not_a_directory";
inline constexpr std::string_view kCopyIntoItself = "explorer.copy_into_itself";
inline constexpr std::string_view kMaxCopyDepth = "explorer.max_copy_depth";
inline constexpr std::string_view kSpecialFile = "explorer.special_file";

inline constexpr int kMaxCopyDepthLevels = 128;

Status CreateFile(const std::string& path);
// A folder whose parent exists; an existing entry fails.
Status CreateFolder(const std::string& path);
// Never replaces an existing entry; a change of letter case only goes
// through a temporary name.
Status Rename(const std::string& old_path, const std::string& new_path);
Status DeletePermanent(const std::string& path);
// Moves the entry to the freedesktop Trash of its file system and returns
// where it went (the entry under "files/").
Result<std::string> MoveToTrash(const std::string& path);
Result<std::string> Duplicate(const std::string& path);

struct CopyOutcome {
  std::vector<std::string> created;  // the targets made before any failure
  Status status;
};
CopyOutcome CopyFiles(const std::vector<std::string>& sources, const std::string& dest_dir);

// The first free name for source in dest_dir: its own name, else
// "name copy.ext", "name copy 2.ext", ... up to 9,999.
std::string UniqueCopyDestination(const std::string& source, const std::string& dest_dir);

enum class DropMode { kMove, kCopy };
DropMode ResolveDropMode(const std::string& source, const std::string& dest_dir, const std::string& root,
                         bool force_copy);
bool IsDestinationInsideSource(const std::string& source, const std::string& dest);
Result<std::string> PerformDrop(const std::string& source, const std::string& dest_dir, const std::string& root,
                                bool force_copy);

// The explorer's own clipboard of paths (never the system clipboard).
class Clipboard {
 public:
  void Copy(std::vector<std::string> paths);
  void Cut(std::vector<std::string> paths);
  bool IsCut() const { return cut_ && !paths_.empty(); }
  std::vector<std::string> Paths() const { return paths_; }
  // A copy stays for the next paste; a cut moves the items and keeps only
  // those not yet moved.
  CopyOutcome Paste(const std::string& dest_dir);

 private:
  std::vector<std::string> paths_;
  bool cut_ = false;
};

// The Trash of one file system: its "files" and "info" folders, and the
// folder the recorded paths are relative to (empty: absolute paths).
struct TrashDir {
  std::string files;
  std::string info;
  std::string topdir;
};
// The home Trash ($XDG_DATA_HOME/Trash) for entries on the home file system,
// else $topdir/.Trash/$uid (when the shared folder is sound) or
// $topdir/.Trash-$uid; the folders are made as needed.
Result<TrashDir> TrashFor(const std::string& abs_path);
// A "Path=" value: every byte but unreserved ones and "/" percent-encoded.
std::string EscapeTrashPath(std::string_view path);
// "name", then "name.2", "name.3", ... keeping the extension last.
std::string TrashCandidate(std::string_view base, int attempt);

// Shows the entry in the desktop's file manager: org.freedesktop.FileManager1.ShowItems on the
// session bus, else xdg-open of its folder. Starts child processes and waits for them (a few
// seconds at most): call it off the UI thread.
Status RevealInFileManager(const std::string& path);

// Lexical "/" path cleaning and the link-resolved form of a path whose tail
// may not exist yet.
std::string Canonical(const std::string& path);
bool Within(const std::string& root, const std::string& path);

}  // namespace kolu::explorer
