#include "app/session/session_area.h"

#include <algorithm>
#include <filesystem>

#include "app/paths.h"
#include "app/session/session_saver.h"
#include "base/text.h"
#include "perf/gosafe.h"
#include "perf/warmcache.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "workspace/manager.h"
#include "workspace/snapshot/snapshot.h"

namespace kolu::app {

namespace {

namespace fs = std::filesystem;

// A periodic save keeps the terminals' output fresh; a change of the workbench
// is saved once it has been still for the settle time, and never later than
// the longest delay after it, so a crash soon after a workspace opens does not
// bring it back under a new ID with its chats orphaned.
constexpr SessionSaveTiming kSaveTiming{
    .settle = std::chrono::seconds(1), .max_delay = std::chrono::seconds(3), .period = std::chrono::seconds(30)};

}  // namespace

SessionArea::SessionArea(Deps deps) : deps_(std::move(deps)) {
  Services& core = deps_.core;
  warm_boot_ = std::make_unique<perf::WarmBootSnapshot>();
  snapshot_writer_ =
      std::make_unique<workspace::SnapshotWriter>((fs::path(core.data_dir) / workspace::kSnapshotFileName).string());
  SessionSaver::Hooks hooks;
  hooks.capture = [this] { return CaptureSession(); };
  hooks.write = [this](const workspace::SessionSnapshot& snap, bool last) -> Status {
    std::lock_guard save_lock(save_mu_);
    const std::string_view reason =
        pending_update_relaunch_.load() ? workspace::kReasonUpdateRelaunch : workspace::kReasonAutosave;
    return last ? snapshot_writer_->SaveLast(snap, reason) : snapshot_writer_->SaveWithReason(snap, reason);
  };
  // The file on disk stays as it was and the next save tries again; a save
  // that keeps failing must still be visible somewhere.
  hooks.failed = [this](const Error& err) { deps_.core.log("session snapshot: save failed: " + err.Message()); };
  saver_ = std::make_unique<SessionSaver>(std::move(hooks), kSaveTiming);
}

SessionArea::~SessionArea() = default;

std::map<std::string, std::string> SessionArea::Restore() {
  Services& core = deps_.core;
  auto snap = workspace::LoadSnapshot((fs::path(core.data_dir) / workspace::kSnapshotFileName).string());
  if (!snap || snap->Windows.empty()) return {};
  const workspace::WindowSnapshot& win = snap->Windows.front();
  std::vector<model::Workspace> kept;
  for (const auto& ws : win.Workspaces) {
    bool remote = !ws.HostID.empty() && ws.HostID != "local";
    if (remote || !IsInstallOrSystemDir(ws.RootPath)) kept.push_back(ws);
  }
  if (kept.empty()) return {};
  core.workspaces.Restore(kept, win.SelectedWorkspaceID);
  return win.Scrollbacks;
}

void SessionArea::Start() { saver_->Start(); }

void SessionArea::NoteChanged() { saver_->NoteChanged(); }

void SessionArea::SaveSessionSnapshot() { saver_->SaveNow(); }

void SessionArea::Finish() { saver_->Finish(); }

// Everything read here guards itself (the managers, each session, the
// terminals' restored output), so the saver's thread may call it.
workspace::SessionSnapshot SessionArea::CaptureSession() {
  Services& core = deps_.core;
  std::map<std::string, std::string> scrollbacks;
  for (const auto& session : core.terminals.List()) {
    if (!session) continue;
    std::string surface = session->Snapshot().SurfaceID;
    if (surface.empty()) continue;
    std::string history(base::TrimSpace(session->History()));
    if (!history.empty()) scrollbacks[surface] = workspace::TruncateScrollback(history);
  }
  if (deps_.restored_scrollbacks) {
    for (const auto& [surface, text] : deps_.restored_scrollbacks()) {
      if (scrollbacks.contains(surface) || base::TrimSpace(text).empty()) continue;
      scrollbacks[surface] = workspace::TruncateScrollback(text);
    }
  }
  workspace::WindowSnapshot window;
  window.ID = "main";
  // The shell shows the manager's selection; without a shell it is the same.
  // The list and the selection are two reads: a workspace opened and selected
  // between them is in a second read of the list.
  window.Workspaces = core.workspaces.List();
  if (auto sel = core.workspaces.Selected()) {
    window.SelectedWorkspaceID = sel->ID;
    if (std::ranges::none_of(window.Workspaces, [&](const model::Workspace& ws) { return ws.ID == sel->ID; })) {
      window.Workspaces = core.workspaces.List();
    }
  }
  window.Scrollbacks = std::move(scrollbacks);
  workspace::SessionSnapshot snap;
  snap.Version = workspace::kSnapshotVersion;
  snap.Windows.push_back(std::move(window));
  return snap;
}

bool SessionArea::LoadWarmBoot() {
  auto wb = perf::LoadWarmBootSnapshot(deps_.core.data_dir);
  if (!wb) return false;
  *warm_boot_ = std::move(*wb);
  return true;
}

perf::WarmBootSnapshot SessionArea::CaptureWarmBoot() {
  if (deps_.capture_warm_boot) return deps_.capture_warm_boot();
  perf::WarmBootSnapshot snap;
  snap.Workspaces.emplace();
  return snap;
}

Status SessionArea::WriteWarmBoot(const perf::WarmBootSnapshot& snap) {
  if (deps_.core.data_dir.empty()) return {};
  std::lock_guard lock(save_mu_);
  return perf::SaveWarmBootSnapshot(deps_.core.data_dir, snap);
}

Status SessionArea::SaveWarmBoot() { return WriteWarmBoot(CaptureWarmBoot()); }

void SessionArea::StartPostPaintHydration(std::vector<HydrationTask> tasks) {
  if (deps_.core.headless) return;
  std::call_once(post_paint_once_, [&] {
    UiThread& ui = deps_.core.ui;
    RunHydration(deps_.core.tasks, std::move(tasks),
                 {.post_ui = [&ui](std::function<void()> fn) { ui.Post(std::move(fn)); },
                  .invalidate = [&ui] { ui.Invalidate(); }},
                 // The views are read on the UI thread, the file written off it.
                 [this, &ui] {
                   ui.Post([this] {
                     perf::GoSafe(deps_.core.tasks, "warmboot.save", nullptr,
                                  [this, snap = CaptureWarmBoot()] { (void)WriteWarmBoot(snap); });
                   });
                 });
  });
}

}  // namespace kolu::app
