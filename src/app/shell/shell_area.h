#pragma once
// The shell area: the workbench shell around the other areas. The projection of the managers
// into the shell's State (dirty, else every kProjectionRefresh), the frame's callback record,
// the chrome theme and the native window's look, the layout seeded from and written back to the
// settings, the notification inbox, toasts, the palette's commands and quick files, the folder
// chooser, the sidebar's git status, and the automation dump of the end-to-end tests.
// Formerly the App's SyncShellProjection, SyncChromeTheme, ToggleDarkMode, SeedShellFromSettings,
// RenderShell, PersistShellLayout, ShowDetailView, BuildShellCallbacks, AugmentShellCallbacks,
// ShellCallbacks, OpenNotification, ClearAllNotifications, PushNotification, PendingNotes,
// Toast, ActionToast, RegisterDefaultCommands, CommandAvailable, RunCommand, OpenSettingsAt,
// SyncQuickFiles, OpenFolderDialog, StartSidebarWire, StopSidebarWire, ProjectSidebar,
// WireSidebar, DumpAutomationForTests, SyncPlatformAppearance, BringWindowToFront,
// ProjectionCount, the projection step of View (now ProjectIfDue) and the bus subscription of
// the notifications (now SubscribeNotifications).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
    // The modified mark of the file tabs of a workspace copy about to be shown (UI thread).
    std::function<void(model::SplitNode* root)> sync_tab_marks;
    // The status strip's values other areas own: agents, model, context, MCP servers and
    // diagnostics (UI thread, each projection).
    std::function<void(model::StatusStripSnapshot& status)> fill_status;
    // The explorer's problems tab; the explorer read again (unset: not offered).
    std::function<void()> show_problems;
    std::function<void()> reload_explorer;
    // The file tab whose editor has the keys (""), and one whose editor is to take them.
    std::function<std::string()> editor_with_keys;
    std::function<void(const std::string& surface)> focus_editor;
    // Palette commands whose action belongs to another area (the editor's saves, source
    // control), by command ID; a command whose entry is missing is not offered.
    std::map<std::string, std::function<void()>, std::less<>> area_commands;
  };

  explicit ShellArea(Deps deps);
  // Only once the core's tasks have ended: the folder chooser, the quick files and the
  // sidebar's tasks use the area.
  ~ShellArea();
  ShellArea(const ShellArea&) = delete;
  ShellArea& operator=(const ShellArea&) = delete;

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // --- projection and frame (UI thread) ---
  void SyncShellProjection();
  // View's step: the projection when dirty (always in a headless program), else at least
  // every kProjectionRefresh.
  void ProjectIfDue();
  // View's step: the shell with this frame's callbacks, then the settings window over it.
  void RenderShell(FrameContext* ctx);
  // How often the shell projection ran (tests and diagnostics); any thread.
  uint64_t ProjectionCount() const { return projection_count_.load(); }
  // The layout fields from the settings (at start also the chat's default visibility).
  void SeedShellFromSettings(bool at_start);
  void SyncChromeTheme();
  void ToggleDarkMode();
  // Appearance → native window look (background colour), and the resolved dark flag.
  void SyncPlatformAppearance();
  // Any thread: raises the main window.
  void BringWindowToFront();
  // The callback record of one frame.
  ui::shell::Callbacks ShellCallbacks();
  // After each frame is laid out: the test automation dump when asked, kept until the frame is
  // on screen, so a test that finds a control there also sees it drawn.
  void DumpAutomationForTests(ui::kit::Ui& ui);
  void FramePresentedForTests();

  // --- messages ---
  // A transient message in the shell; any thread.
  void Toast(std::string_view kind, std::string_view title, std::string_view body);
  void ActionToast(std::string_view kind, std::string_view title, std::string_view body, std::string_view action_label,
                   std::chrono::nanoseconds duration, std::function<void()> action);
  // An inbox entry, shown from the next projection; any thread.
  void PushNotification(std::string title, std::string body, std::string workspace_id, std::string surface_id);
  // Sent, not yet in the shell, newest first; any thread.
  std::vector<model::Notification> PendingNotes() const;
  // The bus's notifications into the inbox; returns the unsubscribe.
  std::function<void()> SubscribeNotifications();
  // UI thread.
  void OpenNotification(model::Notification note);
  // Leaves zen mode and shows the agent chat (the status strip's item and Ctrl+Alt+C).
  void WakeAgentChat();
  void ClearAllNotifications();

  // --- commands, settings, files (UI thread) ---
  void RegisterDefaultCommands();
  void RunCommand(const std::string& id);
  void OpenSettingsAt(std::string_view section);
  // Rebuilds the palette's quick files off the UI thread; the newest rebuild wins.
  void SyncQuickFiles();
  // The desktop's folder chooser, off the UI thread.
  void OpenFolderDialog();
  // The desktop's file chooser, off the UI thread; the chosen file goes to open (UI thread).
  void OpenFileDialog(std::function<void(const std::string& path)> open);
  // At shutdown: a chooser still open is closed, so the tasks it holds can end.
  void CloseChoosers() { choosers_stop_.request_stop(); }
  // The file manager shows the path, off the UI thread; a failure is a toast.
  void RevealPathWithToast(const std::string& path);
  // The command palette remembers who had the keys when it opens, and gives them back when it
  // is dismissed without running an entry (an entry's own action decides the focus).
  void CaptureFocusForPalette();
  void RestoreFocusAfterPalette();
  // The side panel shows the view (selection) next to the rail.
  void ShowDetailView(std::string_view selection);

  // --- sidebar: git status, attention, chats and the row commands ---
  void StartSidebarWire();
  void StopSidebarWire();

 private:
  // Newest first, the inbox's cap kept; shown from the next projection.
  void QueueNote(model::Notification note);
  ui::shell::Callbacks BuildShellCallbacks();
  void AugmentShellCallbacks(ui::shell::Callbacks& cb);
  bool CommandAvailable(std::string_view id, const ui::shell::Callbacks& cb) const;
  void PersistShellLayout(ui::kit::Ui& ui);
  void ProjectSidebar(std::vector<model::Workspace>& list, const std::map<std::string, std::string>& attention);
  void WireSidebar(ui::shell::Callbacks& cb);

  Services& core_;
  SettingsArea& settings_;
  TerminalsArea& terminals_;
  StageArea& stage_;
  Hooks hooks_;

  // Guards the fields marked (mu_).
  mutable std::mutex mu_;
  std::vector<model::Notification> pending_notes_;  // (mu_) newest first
  uint64_t quick_files_gen_ = 0;                    // (mu_)

  std::atomic<uint64_t> projection_count_{0};
  std::chrono::steady_clock::time_point last_projection_at_{};
  bool layout_drag_active_ = false;
  std::atomic<bool> folder_dialog_open_{false};
  std::atomic<bool> file_dialog_open_{false};
  std::stop_source choosers_stop_;
  // Who had the keys when the palette opened: a terminal or an editor tab, or only the tab in
  // front (UI thread).
  struct SavedFocus {
    enum class Kind { kNone, kSurface, kTerminal, kEditor } kind = Kind::kNone;
    std::string surface;
  } palette_focus_;

  // sidebar (UI thread, apart from the service's own thread)
  std::unique_ptr<gitstatus::Service> git_status_;
  std::unique_ptr<explorer::Watcher> git_watch_;
  // test automation dump
  std::string automation_dump_;
  size_t automation_hash_ = 0;
  std::optional<std::string> automation_pending_;  // laid out, not yet on screen
  std::string frame_count_file_;                   // KOLU_TEST_FRAMES
  uint64_t frames_drawn_ = 0;
  bool automation_checked_ = false;
  bool automation_first_kept_ = false;
};

}  // namespace kolu::app
