#pragma once
// One terminal in one terminal surface: a local shell on a pseudo-terminal or
// a remote shell over a byte stream, on top of the terminal widget. The
// session binds the widget's callbacks to one start generation, so a closed
// or replaced widget can never change it; it publishes what it observes
// ("terminal.activity", "notification.added") and keeps the state the
// terminal view needs between frames.
//
// Locking: mu_ guards the fields; the widget and the event bus are called
// only after mu_ is released, so callbacks and subscribers may call back in.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "terminal/copy_mode.h"
#include "terminal/health.h"
#include "terminal/images.h"
#include "terminal/widget.h"

namespace kolu::eventbus {
class Bus;
}
namespace kolu::model {
struct Notification;
}

namespace kolu::terminal {

struct Activity {
  std::string SurfaceID;
  std::string WorkspaceID;
  std::string PaneID;
  std::string ProfileID;
  std::string Title;
  std::string WorkingDir;
  bool Exited = false;
  int64_t ExitCode = 0;
  std::string CLITool;
  bool ShellBusy = false;
  std::string Status;
  std::string Attention;  // "bell", "running" or empty
  base::Time At = base::kZeroTime;
  bool operator==(const Activity&) const = default;
};

struct PaneSnapshot {
  std::string SurfaceID;
  bool FindOpen = false;
  bool CopyModeActive = false;
  bool Exited = false;
  int64_t ExitCode = 0;
  bool RenderHealthy = false;
  std::string HealthBanner;
  std::shared_ptr<Widget> Term;
  int64_t FindMatchIndex = 0;
  int64_t FindMatchCount = 0;
};

struct SpawnParams {
  std::vector<std::string> command;
  std::string dir;
  std::vector<std::string> env;
  std::shared_ptr<ByteStream> conn;
  bool resizeByConn = false;
  // Saved output of an earlier run, drawn once before the first start's
  // program writes anything, so it sits above the new prompt.
  std::string replay;
};

// How the session reaches things outside the terminal; every member may be absent.
struct SessionHooks {
  std::function<void(const std::string& link)> OnOpenLink;
  std::function<void(float size)> OnZoom;
  // New output reached the screen (called without any lock; keep it cheap).
  std::function<void()> OnOutput;
  // The system clipboard.
  std::function<void(const std::string& text)> WriteClipboard;
};

// Limits on notifications a program can raise: a burst, then one per interval.
struct NotifyLimit {
  int burst = 3;
  std::chrono::milliseconds interval{2000};
};

struct SessionConfig {
  std::string ID, WorkspaceID, PaneID, ProfileID, WorkingDir;
  eventbus::Bus* bus = nullptr;
  float fontSize = 0;
  bool themeDark = true;
  std::string themeName;
  bool notifyBell = true;
  SessionHooks hooks;
  SpawnParams params;
  NotifyLimit notifyLimit;
  int cols = 80, rows = 24;
};

// Sanitised font size: 0 for unusable input, else clamped to 8..36.
float sanitizeFontSize(float size);
inline constexpr std::string_view kTerminalFontFamily = "Cascadia Mono, Consolas, Microsoft YaHei UI, monospace";
// 64-bit FNV-1a.
uint64_t hashString(std::string_view s);

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Create(SessionConfig config);
  ~Session();

  const std::string ID, WorkspaceID, PaneID, ProfileID;

  // --- start and stop ---
  Status start();
  Status Restart();
  Status restart(bool reset_health);
  Status Close();
  // Close in two steps, for closing many sessions at once: BeginClose marks
  // the session closed and hangs up its shell without waiting; FinishClose
  // waits for the shell until the shared deadline (then kills it) and
  // releases the terminal.
  void BeginClose();
  Status FinishClose(std::chrono::steady_clock::time_point hangup_deadline);
  // The exit code once the process has ended; -1 and an error when stopped first.
  Result<int64_t> WaitExit(std::stop_token stop);

  // --- input and output ---
  Status WriteInput(std::string_view bytes);
  void Paste(std::string_view text);
  // Replays saved output into the display. It is never acted on: no
  // callbacks fire and no replies reach the new shell.
  void Feed(std::string_view bytes);
  std::string ReadScreenText() const;
  std::string History() const;
  std::string SelectedText() const;
  void SetSelectionOverride(std::string text);
  std::string TextForAgent() const;
  std::string screenTail() const;
  void Clear();
  void ClearScrollback();
  // Sizes of 0 or less, or above the emulator's limits, are ignored.
  void Resize(int64_t cols, int64_t rows);
  void ResizeIfValid(int64_t cols, int64_t rows);
  std::pair<int64_t, int64_t> LastValidSize() const;
  void SetFontSize(float size);
  float FontSize() const;
  float ApplyZoom(int steps, bool reset);
  void SetTheme(bool dark, std::string name);
  std::shared_ptr<Widget> Term() const;

  // --- activity ---
  Activity Snapshot() const;
  void Refresh();
  void RefreshNow(std::string_view reason);
  void ClearAttention();
  void SetTitleLocked(std::string title);
  void SetBellNotify(bool on);
  std::string CurrentDir() const;

  // --- view state ---
  void ToggleFind();
  void CloseFind();
  void SearchNext();
  void SearchPrevious();
  void ApplyFindQuery();
  void prepareFindDraft();
  void publishFindDraft();
  void SetFindDraft(std::string text);
  std::string FindDraft() const;
  std::string FindQuery() const;
  bool FindOpen() const;
  bool findFocusPending() const;
  bool takeFindFocus();
  bool takeRefocus();
  void RequestFocus();
  bool takeRequestFocus();
  void SetViewportAtBottom(bool at_bottom);
  bool scrolledUp() const;
  void scrollToBottom();
  bool ToggleCopyMode();
  bool CopyModeActive() const;
  std::pair<bool, std::string> HandleCopyModeKey(std::string_view key, bool shift, bool ctrl);
  std::pair<bool, bool> ApplyOcclusion(bool layout_visible, bool w1, bool w2, bool w3);
  std::pair<bool, bool> SetLayoutVisible(bool visible);
  std::pair<bool, bool> SetWindowOcclusion(bool w1, bool w2, bool w3);
  bool Occluded() const;
  HealthDecision ObserveHealth(Clock::time_point now, const HealthSample& sample);
  HealthDecision ApplyHealthThrottled(Clock::time_point now, const HealthSample& sample);
  HealthDecision ApplyHealth(Clock::time_point now, const HealthSample& sample);
  bool remoteConn() const;
  PaneSnapshot paneSnap() const;
  HealthSample portalSample(float width, float height) const;
  ImageTransferPlan HandleDroppedFiles(const std::vector<std::string>& paths, bool remote,
                                       std::function<void(const std::vector<std::string>&)> upload);

 private:
  explicit Session(SessionConfig config);

  WidgetSettings buildLocked(uint64_t gen);
  bool current(uint64_t gen) const { return epoch_.load() == gen; }
  Activity activityLocked() const;
  void publish(const Activity& a) const;
  void publishNotification(const model::Notification& n) const;
  bool allowNotificationLocked(Clock::time_point now);
  void observe(const std::string& title, const std::string& dir, const std::string& screen, uint64_t gen);
  void onTitle(const std::string& title, uint64_t gen);
  void handleBell(uint64_t gen);
  void noteNotify(const std::string& title, const std::string& body, uint64_t gen);
  void noteExit(int code, uint64_t gen);
  void noteCopy(uint64_t gen, const std::string& text);
  void noteSearch(uint64_t gen, int64_t total, int64_t selected);
  bool onFilesDropped(const std::vector<std::string>& paths);
  void searchMove(bool forward);
  std::pair<bool, bool> applyOcclusion(const std::function<std::pair<bool, bool>(SurfaceOcclusionTracker&)>& step);
  void launch(std::function<void()> task);

  mutable std::shared_mutex mu_;
  std::condition_variable_any exit_cv_;
  std::string WorkingDir_;
  std::string Title_;
  bool TitleLocked_ = false;
  bool Exited_ = false;
  int64_t ExitCode_ = 0;
  base::Time LastOutputAt_ = base::kZeroTime;
  bool FindOpen_ = false;
  std::string FindQuery_;
  std::string findDraft_;
  int64_t findEpoch_ = 0;
  int64_t findSeen_ = 0;
  bool findFocus_ = false;
  bool refocusView_ = false;
  bool requestFocus_ = false;
  bool viewportAtBottom_ = false;
  bool viewportKnown_ = false;
  std::optional<Clock::time_point> lastProbe_;
  std::string cachedScreen_;
  std::optional<Clock::time_point> lastHealthApply_;
  int64_t lastValidCols_ = 0;
  int64_t lastValidRows_ = 0;
  SurfaceOcclusionTracker occlusion_;
  std::string CLITool_ = "shell";
  bool ShellBusy_ = false;
  bool RenderHealthy_ = true;
  std::string HealthBanner_;
  CopyModeInputState CopyMode_;
  std::shared_ptr<Widget> Term_;
  std::shared_ptr<Widget> closing_;  // between BeginClose and FinishClose
  eventbus::Bus* bus_ = nullptr;
  std::atomic<uint64_t> epoch_{0};
  SpawnParams params_;
  float fontSize_ = 0;
  float defaultFontSize_ = 0;
  bool themeDark_ = true;
  std::string themeName_;
  std::string status_;
  uint64_t screenSum_ = 0;
  bool closed_ = false;
  HealthTracker health_;
  bool notifyBell_ = true;
  bool attentionBell_ = false;
  SessionHooks hooks_;
  int64_t FindMatchIndex_ = 0;
  int64_t FindMatchCount_ = 0;
  std::string selectionOverride_;
  NotifyLimit notifyLimit_;
  double notifyTokens_ = 0;
  Clock::time_point notifyRefill_{};
  int cols_ = 80, rows_ = 24;

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

// Registers the terminal's texts in the catalogue (once per process).
void RegisterTexts();

}  // namespace kolu::terminal
