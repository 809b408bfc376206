#pragma once
// The program's life beside its window: the tray icon and its menu, the
// rule that hides the window on close while background work runs, the
// keep-running holds (a counted set of named reasons; while any is held
// the machine is kept from sleeping), and the power hooks that save the
// session before the machine sleeps and re-check connections after it wakes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/core/services.h"
#include "base/error.h"

namespace kolu::desktop {
class Tray;
class PowerMonitor;
}  // namespace kolu::desktop

namespace kolu::app {

class ResidentArea {
 public:
  struct Deps {
    Services& core;
    // Agent turns running now.
    std::function<size_t()> running_turns;
    // Writes the session snapshot on the calling thread.
    std::function<void()> save_session;
    // UI thread: shows, raises and focuses the main window.
    std::function<void()> bring_to_front;
    // UI thread: shows the window if it is hidden (nothing when it is shown).
    std::function<void()> show_if_hidden;
    // UI thread: the orderly shutdown, then the window's close.
    std::function<void()> quit;
    // After the machine wakes, off the UI thread.
    std::function<void()> recheck_connections;
    // Empty: the user's session bus and the system bus.
    std::string session_bus;
    std::string system_bus;
  };
  explicit ResidentArea(Deps deps);
  ~ResidentArea();
  ResidentArea(const ResidentArea&) = delete;
  ResidentArea& operator=(const ResidentArea&) = delete;

  // --- keep-running holds (any thread) ---
  void AcquireKeepRunning(std::string_view reason);
  void ReleaseKeepRunning(std::string_view reason);
  int KeepRunningDepth() const;

  // --- tray and hide-on-close ---
  // Once the window exists; nothing when headless or already installed.
  Status InstallResidentTray();
  // A tray host has taken the icon.
  bool TrayShown() const;
  void RefreshTrayMenu();
  int ActiveTaskCount() const;
  bool BackgroundWorkActive() const;
  // The window's close hides it instead (the tray brings it back).
  bool ShouldHideToTray() const;
  // The user chose Quit in the tray: the close that follows passes.
  bool QuitRequested() const;
  void QuitFromTray();

  // --- power ---
  // Follows the machine's sleep and wake; nothing when headless or installed.
  void InstallPowerHooks();
  void OnPowerSuspend();
  void OnPowerResume();
  std::string LastPowerEvent() const;
  int ResumeCount() const;

  // Releases the holds, removes the tray, stops following power events. Once.
  void Close();

 private:
  std::function<void()> RequestKeepAwake();

  Deps deps_;
  mutable std::mutex mu_;
  std::map<std::string, int, std::less<>> keep_reasons_;  // (mu_)
  int keep_running_n_ = 0;                                // (mu_)
  std::function<void()> keep_running_rel_;                // (mu_)
  bool tray_quit_ = false;                                // (mu_)
  bool allow_close_ = false;                              // (mu_)
  std::string last_power_event_;                          // (mu_)
  int resume_count_ = 0;                                  // (mu_)
  bool closed_ = false;                                   // (mu_)
  // Made and dropped on the UI thread; the handlers reach them under mu_.
  std::shared_ptr<desktop::Tray> tray_;           // (mu_)
  std::shared_ptr<desktop::PowerMonitor> power_;  // (mu_)
};

}  // namespace kolu::app
