#pragma once
// The session on disk: restoring the workbench the last run left, keeping
// "session-snapshot-v1.json" current while the program runs (through the
// saver), and the warm-boot hints written after the first frame and at exit.
// Formerly the App's wireSessionSaver, SaveSessionSnapshot, CaptureSession,
// SaveWarmBoot, CaptureWarmBoot, StartPostPaintHydration and SetPendingUpdateRelaunch.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/services.h"
#include "app/session/hydration.h"
#include "base/error.h"

namespace kolu::workspace {
class SnapshotWriter;
struct SessionSnapshot;
}  // namespace kolu::workspace
namespace kolu::perf {
struct WarmBootSnapshot;
}

namespace kolu::app {

class SessionSaver;

class SessionArea {
 public:
  struct Deps {
    Services& core;
    // Any thread: restored terminal output not yet replayed, by surface ID.
    std::function<std::map<std::string, std::string>()> restored_scrollbacks;
    // UI thread: the views' part of the warm-boot snapshot; empty: nothing but the schema.
    std::function<perf::WarmBootSnapshot()> capture_warm_boot;
  };
  explicit SessionArea(Deps deps);
  ~SessionArea();
  SessionArea(const SessionArea&) = delete;
  SessionArea& operator=(const SessionArea&) = delete;

  // The first window's workspaces of the last run into the manager, without
  // local ones rooted in a system or installation folder; their restored
  // terminal output, by surface ID.
  std::map<std::string, std::string> Restore();

  // The saver's thread of change and periodic saves.
  void Start();
  // Any thread: the workbench changed.
  void NoteChanged();
  // Writes "session-snapshot-v1.json" now, on the calling thread, unless a
  // newer capture was written already; a failure is logged.
  void SaveSessionSnapshot();
  // The exit save: the last word of this run.
  void Finish();
  // For the update relaunch: the next session save carries "updateRelaunch".
  void SetPendingUpdateRelaunch(bool pending) { pending_update_relaunch_.store(pending); }

  // Warm-boot hints of the previous run (none when unreadable).
  bool LoadWarmBoot();
  const perf::WarmBootSnapshot& WarmBoot() const { return *warm_boot_; }
  // UI thread: captures the views and writes the snapshot.
  Status SaveWarmBoot();
  // After the first frame, once: the loads in parallel, each through the
  // crash-catching launcher, then the warm-boot save once every one has
  // ended (a crashed one counts as ended).
  void StartPostPaintHydration(std::vector<HydrationTask> tasks);

 private:
  workspace::SessionSnapshot CaptureSession();
  perf::WarmBootSnapshot CaptureWarmBoot();
  Status WriteWarmBoot(const perf::WarmBootSnapshot& snap);

  Deps deps_;
  // Serialises session-snapshot and warm-boot saves.
  std::mutex save_mu_;
  std::unique_ptr<workspace::SnapshotWriter> snapshot_writer_;
  std::unique_ptr<perf::WarmBootSnapshot> warm_boot_;
  std::atomic<bool> pending_update_relaunch_{false};
  std::once_flag post_paint_once_;
  // Last: its thread stops before what it reads goes.
  std::unique_ptr<SessionSaver> saver_;
};

}  // namespace kolu::app
