/*
 * Keeps the program running beside its window through three parts: counted, named keep-running
 * holds, a tray icon with a menu, and power hooks. When holds begin and the program is not
 * headless, the power monitor is asked to keep the machine awake, and the release it returns is
 * called when the last hold ends. The tray shows the active task count and can raise the window or
 * quit. On suspend the session is saved; on resume connections are re-checked. All state sits
 * under mu_, and the tray, the monitor and any release are copied out first so their calls run
 * without the lock.
 */
#include "app/resident/resident_area.h"

#include <fmt/format.h>

#include <vector>

#include "agentchat/store/task_journal.h"
#include "app/core/ui_thread.h"
#include "perf/gosafe.h"
#include "platform/desktop/power.h"
#include "platform/desktop/tray.h"
#include "theme/icon_table.h"
#include "theme/icons.h"

namespace kolu::app {
namespace {

// Click handler IDs: Show and Tasks both bring the window to the front, and the separator is never
// acted on.
constexpr int32_t kMenuShow = 1;
constexpr int32_t kMenuTasks = 2;
constexpr int32_t kMenuSeparator = 3;
constexpr int32_t kMenuQuit = 4;
constexpr const char* kKeepAwakeWhy = "agents and other background work are running";

// The third field is true only for the separator entry.
std::vector<desktop::TrayMenuItem> TrayMenu(int tasks) {
  // Fixed English labels, as every tray host shows them alike.
  return {{kMenuShow, "Show Window", false},
          {kMenuTasks, fmt::format("Active Tasks ({})", tasks), false},
          {kMenuSeparator, "", true},
          {kMenuQuit, "Quit", false}};
}

// The logo in the sizes tray hosts ask for, as ARGB32 in network byte order.
std::vector<desktop::TrayPixmap> TrayIcon() {
  std::vector<desktop::TrayPixmap> out;
  // An image that fails or has the wrong byte count is skipped, so the list may hold fewer than
  // three sizes, or none.
  for (int size : {22, 32, 64}) {
    auto img = theme::RasterizeSvg(theme::LogoSvg(), size, size);
    if (!img || img->RGBA.size() != static_cast<size_t>(size) * static_cast<size_t>(size) * 4) continue;
    desktop::TrayPixmap px{size, size, {}};
    px.argb.resize(img->RGBA.size());
    // Each pixel's alpha moves to the front: bytes R,G,B,A become A,R,G,B.
    for (size_t i = 0; i < img->RGBA.size(); i += 4) {
      px.argb[i] = img->RGBA[i + 3];
      px.argb[i + 1] = img->RGBA[i];
      px.argb[i + 2] = img->RGBA[i + 1];
      px.argb[i + 3] = img->RGBA[i + 2];
    }
    out.push_back(std::move(px));
  }
  return out;
}

}  // namespace

ResidentArea::ResidentArea(Deps deps) : deps_(std::move(deps)) {}

ResidentArea::~ResidentArea() { Close(); }

// ---------------------------------------------------------------------------
// Keep-running holds

std::function<void()> ResidentArea::RequestKeepAwake() {
  std::shared_ptr<desktop::PowerMonitor> power;
  {
    std::lock_guard lock(mu_);
    power = power_;
  }
  // No monitor yet, or after Close: the empty function tells callers there is nothing to release.
  if (!power) return {};
  return power->KeepAwake(kKeepAwakeWhy);
}

void ResidentArea::AcquireKeepRunning(std::string_view reason) {
  if (reason.empty()) return;
  int before = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = keep_reasons_.find(reason);
    // The std::less<> comparator lets find take the string_view without building a string.
    if (it == keep_reasons_.end()) it = keep_reasons_.emplace(std::string(reason), 0).first;
    ++it->second;
    // before is the count prior to this hold, so only the step from 0 to 1 asks to stay awake.
    before = keep_running_n_++;
  }
  if (before != 0 || deps_.core.headless) return;
  // Asked outside the lock; headless never asks.
  std::function<void()> rel = RequestKeepAwake();
  {
    std::lock_guard lock(mu_);
    // Checked again under the lock because holds may have ended, or Close run, while the request
    // was made.
    if (keep_running_n_ > 0 && !closed_) {
      keep_running_rel_ = std::move(rel);
      return;
    }
  }
  // Every hold ended while the request was being made.
  if (rel) rel();
}

void ResidentArea::ReleaseKeepRunning(std::string_view reason) {
  if (reason.empty()) return;
  std::function<void()> rel;
  {
    std::lock_guard lock(mu_);
    auto it = keep_reasons_.find(reason);
    // An unknown or already released reason is ignored, so extra releases cannot lower the count.
    if (it == keep_reasons_.end() || it->second == 0) return;
    if (--it->second == 0) keep_reasons_.erase(it);
    if (keep_running_n_ > 0) --keep_running_n_;
    // The last hold ended: the release is taken out here and called after the lock is dropped.
    if (keep_running_n_ == 0) rel = std::exchange(keep_running_rel_, nullptr);
  }
  if (rel) rel();
}

int ResidentArea::KeepRunningDepth() const {
  std::lock_guard lock(mu_);
  return keep_running_n_;
}

// ---------------------------------------------------------------------------
// Tray and hide-on-close

Status ResidentArea::InstallResidentTray() {
  if (deps_.core.headless) return {};
  {
    std::lock_guard lock(mu_);
    if (tray_ || closed_) return {};
  }
  desktop::TrayOptions opts;
  opts.bus_address = deps_.session_bus;
  opts.id = "kolu.main";
  opts.tooltip = "kolu";
  opts.icon = TrayIcon();
  UiThread& ui = deps_.core.ui;
  desktop::TrayHandlers handlers;
  // Tray handlers run off the UI thread, so they post the window calls there.
  handlers.activate = [this, &ui] { ui.Post([this] { deps_.bring_to_front(); }); };
  handlers.menu_opening = [this] { RefreshTrayMenu(); };
  // The tray host went away: a hidden window has nothing left to bring it back.
  handlers.availability = [this, &ui](bool available) {
    if (!available)
      ui.Post([this] {
        if (deps_.show_if_hidden) deps_.show_if_hidden();
      });
  };
  handlers.clicked = [this, &ui](int32_t id) {
    if (id == kMenuShow || id == kMenuTasks) ui.Post([this] { deps_.bring_to_front(); });
    if (id == kMenuQuit) QuitFromTray();
  };
  // On failure tray_ stays null, so a later call tries again.
  auto tray = desktop::Tray::Start(std::move(opts), std::move(handlers), TrayMenu(ActiveTaskCount()));
  if (!tray) return std::unexpected(tray.error());
  std::lock_guard lock(mu_);
  tray_ = std::move(*tray);
  return {};
}

bool ResidentArea::TrayShown() const {
  std::lock_guard lock(mu_);
  return tray_ && tray_->Available();
}

void ResidentArea::RefreshTrayMenu() {
  std::shared_ptr<desktop::Tray> tray;
  {
    std::lock_guard lock(mu_);
    tray = tray_;
  }
  // Called from menu_opening, so the count is current each time the menu opens.
  if (tray) tray->SetMenu(TrayMenu(ActiveTaskCount()));
}

int ResidentArea::ActiveTaskCount() const {
  // Phone sessions and supervisor goals join this count once they exist.
  return deps_.running_turns ? static_cast<int>(deps_.running_turns()) : 0;
}

bool ResidentArea::BackgroundWorkActive() const { return ActiveTaskCount() > 0; }

bool ResidentArea::ShouldHideToTray() const {
  if (deps_.core.headless) return false;
  {
    std::lock_guard lock(mu_);
    // A tray quit, an allowed close or Close all let the window close normally.
    if (tray_quit_ || allow_close_ || closed_) return false;
    // Without a tray host a hidden window could only come back through a second start.
    if (!tray_ || !tray_->Available()) return false;
  }
  // Called outside the lock because it calls running_turns.
  return BackgroundWorkActive();
}

bool ResidentArea::QuitRequested() const {
  std::lock_guard lock(mu_);
  return allow_close_;
}

void ResidentArea::QuitFromTray() {
  {
    std::lock_guard lock(mu_);
    allow_close_ = true;
    tray_quit_ = true;
  }
  // The flags are set before the post, so the close that quit leads to sees QuitRequested true and
  // ShouldHideToTray false.
  deps_.core.ui.Post([this] { deps_.quit(); });
}

// ---------------------------------------------------------------------------
// Power

void ResidentArea::InstallPowerHooks() {
  if (deps_.core.headless) return;
  {
    std::lock_guard lock(mu_);
    if (power_ || closed_) return;
  }
  desktop::PowerOptions opts;
  opts.bus_address = deps_.system_bus;
  auto power = desktop::PowerMonitor::Start(
      std::move(opts), {.suspending = [this] { OnPowerSuspend(); }, .resumed = [this] { OnPowerResume(); }});
  if (!power) return;  // no system bus: no power events, nothing to report
  bool want_hold = false;
  {
    std::lock_guard lock(mu_);
    power_ = std::move(*power);
    // Holds exist but have no release, because the monitor was missing when they began.
    want_hold = keep_running_n_ > 0 && !keep_running_rel_;
  }
  // A hold taken before the monitor existed asks now.
  if (!want_hold) return;
  std::function<void()> rel = RequestKeepAwake();
  {
    std::lock_guard lock(mu_);
    // As in AcquireKeepRunning: if the holds ended or Close ran meanwhile, the new release runs at
    // once.
    if (keep_running_n_ > 0 && !keep_running_rel_) {
      keep_running_rel_ = std::move(rel);
      return;
    }
  }
  if (rel) rel();
}

void ResidentArea::OnPowerSuspend() {
  if (deps_.save_session) deps_.save_session();
  if (agentchat::TaskJournal* journal = deps_.core.task_journal) {
    for (const auto& run : journal->ResumableRuns())
      if (run.State == "running" || run.State == "paused") (void)journal->Heartbeat(run.RunID);
  }
  {
    std::lock_guard lock(mu_);
    last_power_event_ = "suspend";
  }
  deps_.core.log("power: suspend: session saved");
}

void ResidentArea::OnPowerResume() {
  {
    std::lock_guard lock(mu_);
    last_power_event_ = "resume";
    ++resume_count_;
  }
  // The re-check runs as a task, off the UI thread as recheck_connections needs.
  perf::GoSafe(deps_.core.tasks, "power.resume", nullptr, [this] {
    if (deps_.recheck_connections) deps_.recheck_connections();
    deps_.core.log("power: resume: connections re-checked");
  });
}

std::string ResidentArea::LastPowerEvent() const {
  std::lock_guard lock(mu_);
  return last_power_event_;
}

int ResidentArea::ResumeCount() const {
  std::lock_guard lock(mu_);
  return resume_count_;
}

void ResidentArea::Close() {
  std::shared_ptr<desktop::Tray> tray;
  std::shared_ptr<desktop::PowerMonitor> power;
  std::function<void()> rel;
  {
    std::lock_guard lock(mu_);
    // A second call, including the destructor's after an explicit Close, does nothing.
    if (closed_) return;
    closed_ = true;
    tray = std::move(tray_);
    power = std::move(power_);
    rel = std::exchange(keep_running_rel_, nullptr);
  }
  // The awake release runs first; the resets drop only this object's references, so a copy still
  // held by RefreshTrayMenu or RequestKeepAwake lives until that call returns.
  if (rel) rel();
  tray.reset();
  power.reset();
}

}  // namespace kolu::app
