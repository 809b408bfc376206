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
#include <optional>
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
float SanitizeFontSize(float size);
inline constexpr std::string_view kTerminalFontFamily = "Cascadia Mono, Consolas, Microsoft YaHei UI, monospace";
// 64-bit FNV-1a.
uint64_t HashString(std::string_view s);

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Create(SessionConfig config);
  ~Session();

  const std::string ID, WorkspaceID, PaneID, ProfileID;

  // --- start and stop ---
  Status Start();
  Status Restart();
  Status Restart(bool reset_health);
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
  std::string ScreenTail() const;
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
  // The user is looking at it (drawn, holding the keys, in the active window): its bells then
  // raise neither a notification nor a mark.
  void SetAttended(bool attended);
  std::string CurrentDir() const;

  // --- view state ---
  void ToggleFind();
  void CloseFind();
  void SearchNext();
  void SearchPrevious();
  void ApplyFindQuery();
  void PrepareFindDraft();
  void PublishFindDraft();
  void SetFindDraft(std::string text);
  std::string FindDraft() const;
  std::string FindQuery() const;
  bool FindOpen() const;
  bool FindFocusPending() const;
  bool TakeFindFocus();
  bool TakeRefocus();
  void RequestFocus();
  bool TakeRequestFocus();
  void SetViewportAtBottom(bool at_bottom);
  bool ScrolledUp() const;
  void ScrollToBottom();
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
  bool RemoteConn() const;
  PaneSnapshot PaneSnap() const;
  HealthSample PortalSample(float width, float height) const;
  ImageTransferPlan HandleDroppedFiles(const std::vector<std::string>& paths, bool remote,
                                       std::function<void(const std::vector<std::string>&)> upload);

 private:
  explicit Session(SessionConfig config);

  WidgetSettings BuildLocked(uint64_t gen);
  bool Current(uint64_t gen) const { return epoch_.load() == gen; }
  Activity ActivityLocked() const;
  void Publish(const Activity& a) const;
  void PublishNotification(const model::Notification& n) const;
  bool AllowNotificationLocked(Clock::time_point now);
  // screen: the screen's text, or nullptr when this observation did not read it (a title report).
  void Observe(const std::string& title, const std::string& dir, const std::string* screen, uint64_t gen);
  void OnTitle(const std::string& title, uint64_t gen);
  void OnDir(uint64_t gen);
  void HandleBell(uint64_t gen);
  void NoteNotify(const std::string& title, const std::string& body, uint64_t gen);
  void NoteExit(int code, uint64_t gen);
  void NoteCopy(uint64_t gen, const std::string& text);
  void NoteSearch(uint64_t gen, int64_t total, int64_t selected);
  bool OnFilesDropped(const std::vector<std::string>& paths);
  void SearchMove(bool forward);
  std::pair<bool, bool> ApplyOcclusionStep(const std::function<std::pair<bool, bool>(SurfaceOcclusionTracker&)>& step);
  void Launch(std::function<void()> task);

  mutable std::shared_mutex mu_;
  std::condition_variable_any exit_cv_;
  std::string working_dir_;
  std::string title_;
  bool title_locked_ = false;
  bool exited_ = false;
  int64_t exit_code_ = 0;
  base::Time last_output_at_ = base::kZeroTime;
  bool find_open_ = false;
  std::string find_query_;
  std::string find_draft_;
  int64_t find_epoch_ = 0;
  int64_t find_seen_ = 0;
  bool find_focus_ = false;
  bool refocus_view_ = false;
  bool request_focus_ = false;
  bool viewport_at_bottom_ = false;
  bool viewport_known_ = false;
  std::optional<Clock::time_point> last_probe_;
  std::string cached_screen_;
  std::optional<Clock::time_point> last_health_apply_;
  int64_t last_valid_cols_ = 0;
  int64_t last_valid_rows_ = 0;
  SurfaceOcclusionTracker occlusion_;
  std::string cli_tool_ = "shell";
  bool shell_busy_ = false;
  bool render_healthy_ = true;
  std::string health_banner_;
  CopyModeInputState copy_mode_;
  std::shared_ptr<Widget> term_;
  std::shared_ptr<Widget> closing_;  // between BeginClose and FinishClose
  eventbus::Bus* bus_ = nullptr;
  std::atomic<uint64_t> epoch_{0};
  SpawnParams params_;
  float font_size_ = 0;
  float default_font_size_ = 0;
  bool theme_dark_ = true;
  std::string theme_name_;
  std::string status_ = "idle";  // what a probe of a quiet shell finds
  // Unset until the first probe read the screen: that read sets it without counting as output.
  std::optional<uint64_t> screen_sum_;
  bool closed_ = false;
  HealthTracker health_;
  bool notify_bell_ = true;
  bool attended_ = false;
  bool attention_bell_ = false;
  SessionHooks hooks_;
  int64_t find_match_index_ = 0;
  int64_t find_match_count_ = 0;
  std::string selection_override_;
  NotifyLimit notify_limit_;
  double notify_tokens_ = 0;
  Clock::time_point notify_refill_{};
  int cols_ = 80, rows_ = 24;

  std::mutex tasks_mu_;
  std::vector<std::jthread> tasks_;
};

// Registers the terminal's texts in the catalogue (once per process).
void RegisterTexts();

}  // namespace kolu::terminal
