#pragma once
// The saved workbench: "session-snapshot-v1.json" holds the ordered
// workspaces of each window with their layouts, the selected workspace and
// the recent output of every terminal tab. Writing applies limits and trims
// scrollback; reading validates, limits, turns in-flight states idle and
// repairs dangling references, and sets aside a file it cannot restore.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/model.h"

namespace kolu::workspace {

inline constexpr std::string_view kSnapshotFileName = "session-snapshot-v1.json";
inline constexpr int kSnapshotVersion = 1;
inline constexpr size_t kMaxSnapshotBytes = 25000000;
inline constexpr size_t kMaxWindows = 12;
inline constexpr size_t kMaxWorkspacesPerWindow = 128;
// One tab limit for saving and loading, so what was saved is what comes back.
inline constexpr int kMaxTabsPerWorkspace = 512;
inline constexpr int kMaxLayoutDepth = 24;
inline constexpr size_t kScrollbackMaxBytes = 400000;
inline constexpr size_t kScrollbackMaxLines = 4000;
inline constexpr size_t kQuarantineKeep = 3;

inline constexpr std::string_view kReasonAutosave = "autosave";
inline constexpr std::string_view kReasonUpdateRelaunch = "updateRelaunch";
inline constexpr std::string_view kReasonLastWindowClose = "lastWindowClose";
inline constexpr std::string_view kReasonApplicationWillTerminate = "applicationWillTerminate";

// Error code of "workspace: snapshot corrupt" (also found through its wrappings).
inline constexpr std::string_view kSnapshotCorrupt = "snapshot_corrupt";

struct WindowSnapshot {
  std::string ID;
  std::string SelectedWorkspaceID;
  std::vector<model::Workspace> Workspaces;
  std::map<std::string, std::string> Scrollbacks;    // surface ID -> recent output
  std::map<std::string, std::string> SurfaceStates;  // surface ID -> state word
  bool operator==(const WindowSnapshot&) const = default;
};

struct SessionSnapshot {
  int64_t Version = kSnapshotVersion;
  std::vector<WindowSnapshot> Windows;
  std::string SaveReason;
  bool operator==(const SessionSnapshot&) const = default;
};

bool IsCleanShutdownReason(std::string_view reason);

// The last 400,000 bytes (never cutting a UTF-8 character or a CSI sequence),
// then the last 4000 lines; invalid UTF-8 becomes U+FFFD.
std::string TruncateScrollback(std::string_view text);

// Writes a copy of the snapshot after the save limits; the caller's value is
// never changed. Fails with "workspace: nil snapshot" for nullptr and
// "workspace: snapshot exceeds size limit" when the encoded form is too large.
Status SaveSnapshot(std::string_view path, const SessionSnapshot* snapshot);

// Reads, validates, limits, degrades and heals. A file that is oversized,
// "null", undecodable or of another version is set aside (renamed to
// "<name>.failed-restore-<ns>-<seq>.json", three newest kept) and an error
// returned; a missing file is only an error. A file the limits cut is kept
// as such a copy too, since the next save replaces it.
Result<SessionSnapshot> LoadSnapshot(std::string_view path);

// True when next must not replace previous.
bool ShouldProtectCleanShutdown(const SessionSnapshot& previous, const SessionSnapshot& next);
// Same, with the home folder given (tests).
bool ShouldProtectCleanShutdownIn(const SessionSnapshot& previous, const SessionSnapshot& next, std::string_view home);

// "running" becomes "idle" in surface states, active sessions and surfaces.
void DegradeInFlightState(SessionSnapshot* snapshot);

// The only writer of one snapshot file in a process. The clean-shutdown
// guard compares each save with what this writer last saved (or decided to
// keep); only the first save of the process compares with the file on disk.
// So a poorer snapshot (such as one at start-up) never replaces a richer file
// at once, yet a workspace the user closed is not kept in the file forever:
// the guard skips such a save once and the next save writes it.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::string path);
  // Sets the reason ("autosave" when blank), applies the guard and writes
  // unless the guard keeps the file. Skipping is not an error.
  Status SaveWithReason(const SessionSnapshot& snapshot, std::string_view reason);
  // The save at exit, after which none follows to catch up with a skipped
  // one. Until this writer has written, the guard still keeps a richer file
  // of an earlier run; once it has, the file holds this run's own earlier
  // state, and keeping it would undo for good what the user did since.
  Status SaveLast(const SessionSnapshot& snapshot, std::string_view reason);
  const std::string& Path() const { return path_; }
  // Whether the last call wrote the file (for tests and logs).
  bool LastWritten() const;

 private:
  std::string path_;
  mutable std::mutex mu_;
  bool have_previous_ = false;
  std::optional<SessionSnapshot> previous_;
  bool last_written_ = false;
  bool wrote_ = false;  // this writer has written the file

  Status Save(const SessionSnapshot& snapshot, std::string_view reason, bool last);
};

// Exposed for tests: the limit step (true when it dropped a window, a
// workspace or a tab, or cut a tree), and the depth and tab passes.
bool ApplyLimits(SessionSnapshot& snapshot, int tab_limit, int depth_limit, bool prune);
model::DeepPtr<model::SplitNode> CapLayoutDepth(model::DeepPtr<model::SplitNode> node, int depth, int limit);
model::DeepPtr<model::SplitNode> TrimSurfaces(model::DeepPtr<model::SplitNode> root, int tab_limit);
void HealWindow(WindowSnapshot& window);
size_t NonHomeProjectPathCount(const SessionSnapshot& snapshot, std::string_view home);

}  // namespace kolu::workspace
