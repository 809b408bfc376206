#pragma once
// The shell area: the workbench shell around the other areas. The projection of the managers
// into the shell's State (dirty, else every kProjectionRefresh), the frame's callback record,
// the chrome theme and the native window's look, the layout seeded from and written back to the
// settings, the notification inbox, toasts, the palette's commands and quick files, the folder
// chooser, the sidebar's git status, and the automation dump of the end-to-end tests.
// Formerly the App's syncShellProjection, syncChromeTheme, toggleDarkMode, seedShellFromSettings,
// renderShell, persistShellLayout, showDetailView, buildShellCallbacks, augmentShellCallbacks,
// shellCallbacks, openNotification, clearAllNotifications, pushNotification, PendingNotes,
// toast, actionToast, registerDefaultCommands, commandAvailable, runCommand, openSettingsAt,
// syncQuickFiles, openFolderDialog, startSidebarWire, stopSidebarWire, projectSidebar,
// wireSidebar, dumpAutomationForTests, syncPlatformAppearance, bringWindowToFront,
// ProjectionCount, the projection step of View (now ProjectIfDue) and the bus subscription of
// the notifications (now SubscribeNotifications).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/services.h"
#include "model/model.h"
#include "ui/shell/callbacks.h"

namespace kolu::gitstatus {
class Service;
}
namespace kolu::explorer {
class Watcher;
}
namespace kolu::ui::kit {
class Ui;
}

namespace kolu::app {

class SettingsArea;
class TerminalsArea;
class StageArea;
struct QuickFile;

// Without a change the shell is projected again this often.
inline constexpr auto kProjectionRefresh = std::chrono::milliseconds(250);
// The inbox keeps the newest notifications only: a program printing bells
// must not grow it without bound.
inline constexpr size_t kMaxPendingNotes = 200;

class ShellArea {
 public:
  struct Deps {
    Services& core;
    // The settings window: opened from the palette and drawn over the frame.
    SettingsArea& settings;
    // The per-frame focus flags, and the terminal holding the keys.
    TerminalsArea& terminals;
    // A notification's terminal takes the keys.
    StageArea& stage;
  };
  // Set by the App once every area exists, before the first command table is built; an unset
  // one is skipped.
  struct Hooks {
    // The frame's record gets the stage's, the explorer's and the chat pane's callbacks, in
    // that order (UI thread).
    std::function<void(ui::shell::Callbacks& cb)> wire_areas;
    // The palette's files were rebuilt: the chat's "@" suggestions, named relative to the
    // root (UI thread).
    std::function<void(const std::vector<QuickFile>& files)> quick_files_changed;
    // The inbox was cleared: the control API forgets the notes it handed out (UI thread).
    std::function<void()> notes_cleared;
  };

  explicit ShellArea(Deps deps);
  // Only once the core's tasks have ended: the folder chooser, the quick files and the
  // sidebar's tasks use the area.
  ~ShellArea();
  ShellArea(const ShellArea&) = delete;
  ShellArea& operator=(const ShellArea&) = delete;

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // --- projection and frame (UI thread) ---
  void syncShellProjection();
  // View's step: the projection when dirty (always in a headless program), else at least
  // every kProjectionRefresh.
  void ProjectIfDue();
  // View's step: the shell with this frame's callbacks, then the settings window over it.
  void renderShell(FrameContext* ctx);
  // How often the shell projection ran (tests and diagnostics); any thread.
  uint64_t ProjectionCount() const { return projectionCount_.load(); }
  // The layout fields from the settings (at start also the chat's default visibility).
  void seedShellFromSettings(bool at_start);
  void syncChromeTheme();
  void toggleDarkMode();
  // Appearance → native window look (background colour), and the resolved dark flag.
  void syncPlatformAppearance();
  // Any thread: raises the main window.
  void bringWindowToFront();
  // The callback record of one frame.
  ui::shell::Callbacks shellCallbacks();
  // After each frame is laid out: the test automation dump when asked.
  void dumpAutomationForTests(ui::kit::Ui& ui);

  // --- messages ---
  // A transient message in the shell; any thread.
  void toast(std::string_view kind, std::string_view title, std::string_view body);
  void actionToast(std::string_view kind, std::string_view title, std::string_view body,
                   std::string_view action_label, std::chrono::nanoseconds duration, std::function<void()> action);
  // An inbox entry, shown from the next projection; any thread.
  void pushNotification(std::string title, std::string body, std::string workspace_id, std::string surface_id);
  // Sent, not yet in the shell, newest first; any thread.
  std::vector<model::Notification> PendingNotes() const;
  // The bus's notifications into the inbox; returns the unsubscribe.
  std::function<void()> SubscribeNotifications();
  // UI thread.
  void openNotification(model::Notification note);
  void clearAllNotifications();

  // --- commands, settings, files (UI thread) ---
  void registerDefaultCommands();
  void runCommand(const std::string& id);
  void openSettingsAt(std::string_view section);
  // Rebuilds the palette's quick files off the UI thread; the newest rebuild wins.
  void syncQuickFiles();
  // The desktop's folder chooser, off the UI thread.
  void openFolderDialog();

  // --- sidebar: git status, attention, chats and the row commands ---
  void startSidebarWire();
  void stopSidebarWire();

 private:
  ui::shell::Callbacks buildShellCallbacks();
  void augmentShellCallbacks(ui::shell::Callbacks& cb);
  bool commandAvailable(std::string_view id, const ui::shell::Callbacks& cb) const;
  void persistShellLayout(ui::kit::Ui& ui);
  void showDetailView(std::string_view selection);
  void projectSidebar(std::vector<model::Workspace>& list, const std::map<std::string, std::string>& attention);
  void wireSidebar(ui::shell::Callbacks& cb);

  Services& core_;
  SettingsArea& settings_;
  TerminalsArea& terminals_;
  StageArea& stage_;
  Hooks hooks_;

  // Guards the fields marked (mu_).
  mutable std::mutex mu_;
  std::vector<model::Notification> pendingNotes_;  // (mu_) newest first
  uint64_t quickFilesGen_ = 0;                     // (mu_)

  std::atomic<uint64_t> projectionCount_{0};
  std::chrono::steady_clock::time_point lastProjectionAt_{};
  bool layoutDragActive_ = false;
  std::atomic<bool> folderDialogOpen_{false};

  // sidebar (UI thread, apart from the service's own thread)
  std::unique_ptr<gitstatus::Service> GitStatus_;
  std::unique_ptr<explorer::Watcher> gitWatch_;
  // test automation dump
  std::string automationDump_;
  size_t automationHash_ = 0;
  std::string frameCountFile_;  // KOLU_TEST_FRAMES
  uint64_t framesDrawn_ = 0;
  bool automationChecked_ = false;
};

}  // namespace kolu::app
