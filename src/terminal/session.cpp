/*
 * Runs one terminal pane. Session owns the widget that hosts the emulator and its program, and
 * keeps the pane's activity, find, copy-mode, focus, occlusion and health state under one shared
 * mutex. Each widget gets a generation from epoch_; its callbacks carry that number and hold a
 * weak pointer. They are dropped once Restart, Close or a newer Start has moved the epoch. Methods
 * copy the widget pointer under the lock and call into it after releasing it. Refresh and the
 * title, folder, bell, notify and exit callbacks publish an Activity snapshot on the event bus
 * only when something changed.
 */
#include "terminal/session.h"

#include <fmt/format.h>
#include <cmath>
#include <mutex>

#include "base/text.h"
#include "eventbus/eventbus.h"
#include "i18n/i18n.h"
#include "model/model.h"
#include "platform/pty/pty.h"
#include "terminal/probe.h"
#include "terminal/profiles.h"

namespace kolu::terminal {

using namespace std::chrono_literals;

namespace {

// The probe sees at most the last 32768 bytes of the screen text.
constexpr size_t kProbeTailBytes = 32768;
// Text handed to the agent is capped at its last 4000 bytes.
constexpr size_t kScreenTailBytes = 4000;
// Refresh reads the widget at most once per 500 ms.
constexpr auto kProbeInterval = 500ms;
// ApplyHealthThrottled runs the health machine at most once per 250 ms.
constexpr auto kHealthInterval = 250ms;
// WaitExit's grace for the exit callback after the widget reports done.
constexpr auto kExitCallbackWait = 2s;
constexpr float kFallbackFontSize = 13;

// A configured size that SanitizeFontSize rejects becomes 13.
float UsableFontSize(float size) {
  float s = SanitizeFontSize(size);
  return s == 0 ? kFallbackFontSize : s;
}

// Wall-clock nanoseconds, used only to make notification IDs distinct.
int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The light and dark themes a theme setting puts in the widget's two slots.
std::pair<TerminalTheme, TerminalTheme> ThemeSlots(bool dark, const std::string& name) {
  // A named theme other than auto (trimmed, any case) fills both slots with the variant for the
  // current mode, so the mode switch changes nothing. An empty name or auto keeps the resolved
  // light and dark pair.
  auto [light, dark_theme] = ResolveThemePair(name);
  std::string trimmed = base::ToLowerASCII(base::TrimSpace(name));
  if (!trimmed.empty() && trimmed != "auto") {
    const TerminalTheme& one = dark ? dark_theme : light;
    return {one, one};
  }
  return {light, dark_theme};
}

}  // namespace

float SanitizeFontSize(float size) {
  // NaN, infinity, zero and negative sizes give 0; others are clamped, so 50 becomes 36 and 4
  // becomes 8.
  if (!std::isfinite(size) || size <= 0) return 0;
  return std::clamp(size, 8.0f, 36.0f);
}

uint64_t HashString(std::string_view s) {
  // A 64-bit xor-then-multiply hash over each byte. Equal text gives equal sums, so Observe uses
  // it to see whether the screen changed without keeping the old text.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void RegisterTexts() {
  static std::once_flag once;
  // call_once registers the texts once for all sessions. Each entry lists its texts in the same
  // language order.
  std::call_once(once, [] {
    i18n::Register({
        {"terminal.find.placeholder", {"Find", "查找", "尋找", "検索"}},
        {"terminal.find.next", {"Next", "下一个", "下一個", "次へ"}},
        {"terminal.find.prev", {"Previous", "上一个", "上一個", "前へ"}},
        {"terminal.find.close", {"Close", "关闭", "關閉", "閉じる"}},
        {"terminal.find.count", {"%d / %d", "%d / %d", "%d / %d", "%d / %d"}},
        {"terminal.restart", {"Restart Terminal", "重新启动终端", "重新啟動終端機", "ターミナルを再起動"}},
        {"terminal.exited",
         {"Process exited (%d)", "进程已退出 (%d)", "處理程序已結束 (%d)", "プロセスが終了しました (%d)"}},
        {"terminal.unhealthy",
         {"This terminal pane is blank", "此终端窗格为空白", "此終端機窗格是空白的", "このターミナルペインは空白です"}},
        {"terminal.recovering",
         {"Restoring terminal\u2026", "正在恢复终端\u2026", "正在恢復終端機\u2026",
          "ターミナルを復元しています\u2026"}},
        {"terminal.recoveryFailed",
         {"Could not restore this terminal. Restart it to continue.", "无法恢复此终端。请重新启动以继续。",
          "無法恢復此終端機。請重新啟動以繼續。",
          "このターミナルを復元できませんでした。再起動して続行してください。"}},
        {"terminal.bell", {"Terminal bell", "终端响铃", "終端機響鈴", "ターミナルのベル"}},
        {"terminal.notify", {"Terminal", "终端", "終端機", "ターミナル"}},
        {"terminal.scrollBottom", {"\u2193 Bottom", "\u2193 底部", "\u2193 底部", "\u2193 最下部"}},
        {"terminal.tool.splitRight", {"Split Right", "向右拆分", "向右分割", "右に分割"}},
        {"terminal.tool.splitDown", {"Split Down", "向下拆分", "向下分割", "下に分割"}},
        {"terminal.tool.close", {"Close", "关闭", "關閉", "閉じる"}},
        {"terminal.tool.sendAgent", {"Send to Agent", "发送给智能体", "傳送給代理", "エージェントに送信"}},
    });
    i18n::Register({
        {"terminal.ctx.copy", {"Copy", "复制", "複製", "コピー"}},
        {"terminal.ctx.paste", {"Paste", "粘贴", "貼上", "貼り付け"}},
        {"terminal.ctx.copyMode", {"Copy Mode (vim)", "复制模式 (vim)", "複製模式 (vim)", "コピーモード (vim)"}},
        {"terminal.ctx.sendToAgent",
         {"Send Selection to Agent", "将所选内容发送给智能体", "將選取範圍傳送給智慧體",
          "選択範囲をエージェントに送信"}},
        {"terminal.ctx.clear", {"Clear Scrollback", "清除回滚缓冲区", "清除捲動緩衝區", "スクロールバックを消去"}},
        {"terminal.ctx.splitRight", {"Split Right", "向右拆分", "向右分割", "右に分割"}},
        {"terminal.ctx.splitDown", {"Split Down", "向下拆分", "向下分割", "下に分割"}},
        {"terminal.ctx.sendAgent", {"Send to Agent", "发送给智能体", "傳送給代理", "エージェントに送信"}},
        {"terminal.ctx.close", {"Close Terminal", "关闭终端", "關閉終端機", "ターミナルを閉じる"}},
    });
  });
}

// Sessions must be owned by a shared_ptr, because the callbacks and ApplyHealth use
// weak_from_this.
std::shared_ptr<Session> Session::Create(SessionConfig config) {
  RegisterTexts();
  return std::shared_ptr<Session>(new Session(std::move(config)));
}

Session::Session(SessionConfig c) : ID(c.ID), WorkspaceID(c.WorkspaceID), PaneID(c.PaneID), ProfileID(c.ProfileID) {
  working_dir_ = c.WorkingDir;
  bus_ = c.bus;
  font_size_ = c.fontSize;
  default_font_size_ = c.fontSize;
  theme_dark_ = c.themeDark;
  theme_name_ = c.themeName;
  notify_bell_ = c.notifyBell;
  hooks_ = std::move(c.hooks);
  params_ = std::move(c.params);
  notify_limit_ = c.notifyLimit;
  // The notification bucket starts full.
  notify_tokens_ = notify_limit_.burst;
  cols_ = c.cols;
  rows_ = c.rows;
}

// Close first, so the widget is hung up and every callback's generation is stale before tasks are
// joined.
Session::~Session() {
  (void)Close();
  std::lock_guard lock(tasks_mu_);
  for (auto& t : tasks_) {
    // The last owner may be one of our own tasks; it cannot join itself.
    if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
  }
  tasks_.clear();  // joins the others
}

// Each task runs on its own jthread, held until the session is destroyed. Exceptions are caught so
// a failing task ends its thread quietly.
void Session::Launch(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](std::jthread& t) { return !t.joinable(); });
  tasks_.emplace_back([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A crashed background task is swallowed and still counts as finished.
    }
  });
}

// ---------------------------------------------------------------- start/stop

WidgetSettings Session::BuildLocked(uint64_t gen) {
  // Called with mu_ held; gen is stamped into every callback so later widgets' state is not
  // touched.
  WidgetSettings w;
  // A remote connection replaces the local command; shell integration applies only to local
  // programs.
  if (params_.conn) {
    w.conn = params_.conn;
    w.resize_by_conn = params_.resizeByConn;
  } else {
    w.command = params_.command;
    w.dir = params_.dir;
    w.env = params_.env;
    w.shell_integration = true;
  }
  w.font_family = std::string(kTerminalFontFamily);
  w.font_size = UsableFontSize(font_size_);
  std::tie(w.light_theme, w.dark_theme) = ThemeSlots(theme_dark_, theme_name_);
  // The last size from Resize wins over the configured one, so a restart opens at the pane's
  // current size.
  if (last_valid_cols_ > 0 && last_valid_rows_ > 0) {
    w.cols = static_cast<int>(last_valid_cols_);
    w.rows = static_cast<int>(last_valid_rows_);
  } else {
    w.cols = cols_;
    w.rows = rows_;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  auto& cb = w.callbacks;
  // Output goes straight to the hook, with no generation check.
  cb.on_output = hooks_.OnOutput;
  cb.on_title = [weak, gen](const std::string& t) {
    if (auto s = weak.lock()) s->OnTitle(t, gen);
  };
  cb.on_dir = [weak, gen] {
    if (auto s = weak.lock()) s->OnDir(gen);
  };
  cb.on_exit = [weak, gen](int code) {
    if (auto s = weak.lock()) s->NoteExit(code, gen);
  };
  cb.on_bell = [weak, gen] {
    if (auto s = weak.lock()) s->HandleBell(gen);
  };
  cb.on_notify = [weak, gen](const std::string& t, const std::string& b) {
    if (auto s = weak.lock()) s->NoteNotify(t, b, gen);
  };
  cb.on_copy = [weak, gen](const std::string& text) {
    if (auto s = weak.lock()) s->NoteCopy(gen, text);
  };
  cb.on_search = [weak, gen](const std::string&, int64_t total, int64_t selected, bool) {
    if (auto s = weak.lock()) s->NoteSearch(gen, total, selected);
  };
  // The hook is copied under a shared lock and called outside it; false tells the widget nothing
  // handled the link.
  cb.on_open_link = [weak](const std::string& link) {
    auto s = weak.lock();
    if (!s) return false;
    std::function<void(const std::string&)> open;
    {
      std::shared_lock lock(s->mu_);
      open = s->hooks_.OnOpenLink;
    }
    if (!open) return false;
    open(link);
    return true;
  };
  cb.on_files_dropped = [weak](const std::vector<std::string>& paths) {
    auto s = weak.lock();
    return s && s->OnFilesDropped(paths);
  };
  cb.on_zoom = [weak](int steps, bool reset) {
    auto s = weak.lock();
    // ApplyZoom clamps to at least 8, so this reports handled whenever the session is still alive.
    return s && s->ApplyZoom(steps, reset) > 0;
  };
  cb.on_key = [weak](int mods, const std::string& key) {
    // Ctrl+Shift+F toggles the find bar (mods: bit 0 shift, bit 1 ctrl).
    auto s = weak.lock();
    if (s && (mods & 3) == 3 && (key == "f" || key == "F")) {
      s->ToggleFind();
      return true;
    }
    return false;
  };
  return w;
}

Status Session::Start() {
  // The new generation is taken before the settings are built, so callbacks from the old widget
  // are already stale.
  uint64_t gen = ++epoch_;
  WidgetSettings settings;
  {
    std::unique_lock lock(mu_);
    settings = BuildLocked(gen);
    // Replay bytes are consumed once.
    settings.replay = std::exchange(params_.replay, {});  // a restart starts clean
  }
  auto created = Widget::Create(std::move(settings));
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<Widget> widget(std::move(*created));
  {
    std::unique_lock lock(mu_);
    // If Close, Restart or another Start moved the epoch while the widget was being created, this
    // widget is closed and Start fails.
    if (!closed_ && epoch_.load() == gen) {
      // exited_ stays as the exit callback left it: a program that ended
      // before the widget got here has already been reported.
      term_ = widget;
      return {};
    }
  }
  (void)widget->Close();
  return Fail("terminal: session closed during start");
}

Status Session::Restart() { return Restart(true); }

// Clears exit and busy state under the lock and bumps the epoch before closing the old widget, so
// its late callbacks are ignored.
Status Session::Restart(bool reset_health) {
  std::shared_ptr<Widget> old;
  {
    std::unique_lock lock(mu_);
    if (closed_) return Fail("terminal: session closed");
    // A remote session needs a new connection and is refused.
    if (params_.conn) return Fail("terminal: remote session cannot restart without a new connection");
    old = std::move(term_);
    ++epoch_;
    exited_ = false;
    exit_code_ = 0;
    shell_busy_ = false;
    // The health-triggered restart passes false, so the health machine keeps its state across the
    // recovery.
    if (reset_health) {
      health_.Reset();
      render_healthy_ = true;
      health_banner_.clear();
    }
  }
  if (old) (void)old->Close();
  return Start();
}

// Both phases in one call, with the hang-up grace measured from now.
Status Session::Close() {
  BeginClose();
  return FinishClose(std::chrono::steady_clock::now() + pty::kHangupGrace);
}

// Runs once; later calls return at once. closing_ keeps the widget for FinishClose, and the notify
// wakes any WaitExit.
void Session::BeginClose() {
  std::shared_ptr<Widget> old;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    ++epoch_;
    old = std::move(term_);
    closing_ = old;
    occlusion_.Reset();
  }
  exit_cv_.notify_all();
  // Hangup runs outside the lock because it calls into the widget.
  if (old) old->Hangup();
}

// Takes closing_, so only the first caller closes the widget; later callers get success.
Status Session::FinishClose(std::chrono::steady_clock::time_point hangup_deadline) {
  std::shared_ptr<Widget> old;
  {
    std::unique_lock lock(mu_);
    old = std::move(closing_);
  }
  if (old) return old->Close(hangup_deadline);
  return {};
}

Result<int64_t> Session::WaitExit(std::stop_token stop) {
  std::shared_ptr<Widget> w;
  {
    std::shared_lock lock(mu_);
    // An exit already reported returns its code without touching the widget.
    if (exited_) return exit_code_;
    w = term_;
  }
  if (!w) return Fail("terminal: no session");
  // WaitDone returning false is taken as a stop request.
  if (!w->WaitDone(stop)) return Fail("terminal: wait canceled", std::string(base::kCanceled));
  // The exit callback may run a little after the done signal.
  std::shared_lock lock(mu_);
  // Wakes on exit or close. A close without an exit code, or a 2 s wait with no callback, ends as
  // a timeout error.
  bool got = exit_cv_.wait_for(lock, stop, kExitCallbackWait, [&] { return exited_ || closed_; });
  if (exited_) return exit_code_;
  if (stop.stop_requested()) return Fail("terminal: wait canceled", std::string(base::kCanceled));
  (void)got;
  return Fail("terminal: exit callback timed out", std::string(base::kTimeout));
}

// ---------------------------------------------------------------- input/output

Status Session::WriteInput(std::string_view bytes) {
  // Fails with no widget or after exit even for empty input; only then is empty input a no-op.
  std::shared_ptr<Widget> w;
  bool exited;
  {
    std::shared_lock lock(mu_);
    w = term_;
    exited = exited_;
  }
  if (!w) return Fail("terminal: no session");
  if (exited) return Fail("terminal: process exited");
  if (bytes.empty()) return {};
  return w->QueueInput(bytes);
}

// Dropped silently when there is no widget or the program exited.
void Session::Paste(std::string_view text) {
  if (text.empty()) return;
  std::shared_ptr<Widget> w;
  {
    std::shared_lock lock(mu_);
    if (exited_) return;
    w = term_;
  }
  if (w) w->Paste(text);
}

// replay true writes to the display side, not to the program.
void Session::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (auto w = Term()) w->WriteDisplay(bytes, /*replay=*/true);
}

std::shared_ptr<Widget> Session::Term() const {
  std::shared_lock lock(mu_);
  return term_;
}

std::string Session::ReadScreenText() const {
  auto w = Term();
  return w ? w->ScreenText() : std::string();
}

std::string Session::History() const {
  auto w = Term();
  if (!w) return {};
  // The widget's buffer: the saved lines and the screen below them, with
  // CR LF line ends so that feeding the text back reproduces the lines.
  std::string scrollback = w->ScrollbackText();
  std::string screen = w->ScreenText();
  std::string text = scrollback.empty() ? screen : screen.empty() ? scrollback : scrollback + "\n" + screen;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // Each LF becomes CR LF: "a\nb" becomes "a\r\nb".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The probe's selection wins whenever it reports ok, even when empty; the override is used only
// when it does not.
std::string Session::SelectedText() const {
  auto w = Term();
  auto [text, ok] = ProbeSelectionText(w.get());
  if (ok) return text;
  std::shared_lock lock(mu_);
  return selection_override_;
}

void Session::SetSelectionOverride(std::string text) {
  std::unique_lock lock(mu_);
  selection_override_ = std::move(text);
}

// Whitespace-only selections fall through to the screen tail.
std::string Session::TextForAgent() const {
  std::string sel(base::TrimSpace(SelectedText()));
  if (!sel.empty()) return sel;
  return ScreenTail();
}

std::string Session::ScreenTail() const {
  std::string screen = ReadScreenText();
  // With no widget or an empty read, the copy cached by the last Refresh is used.
  if (screen.empty()) {
    std::shared_lock lock(mu_);
    screen = cached_screen_;
  }
  if (screen.size() <= kScreenTailBytes) return screen;
  return TailBytes(screen, kScreenTailBytes);
}

// The cache is emptied too, so ScreenTail does not return text that was just cleared.
void Session::Clear() {
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    cached_screen_.clear();
    w = term_;
  }
  if (!w) return;
  w->ClearScreen();
  // Fed through the display path, like ClearScrollback.
  w->WriteDisplay("\x1b[3J", true);
}

void Session::ClearScrollback() {
  if (auto w = Term()) w->WriteDisplay("\x1b[3J", true);
}

void Session::Resize(int64_t cols, int64_t rows) {
  // Sizes out of range are ignored, not clamped. A valid size is recorded even with no widget, so
  // Start uses it.
  if (cols <= 0 || rows <= 0 || cols > Emulator::kMaxCols || rows > Emulator::kMaxRows) return;
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    last_valid_cols_ = cols;
    last_valid_rows_ = rows;
    w = term_;
  }
  if (w) w->Resize(static_cast<int>(cols), static_cast<int>(rows));
}

void Session::ResizeIfValid(int64_t cols, int64_t rows) { Resize(cols, rows); }

std::pair<int64_t, int64_t> Session::LastValidSize() const {
  std::shared_lock lock(mu_);
  return {last_valid_cols_, last_valid_rows_};
}

void Session::SetFontSize(float size) {
  float s = SanitizeFontSize(size);
  if (s == 0) return;
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    font_size_ = s;
    w = term_;
  }
  if (w) w->SetFont(std::string(kTerminalFontFamily), s);
}

float Session::FontSize() const {
  std::shared_lock lock(mu_);
  return UsableFontSize(font_size_);
}

// steps add whole points to the current size, or reset goes back to the configured default: 13
// with 3 steps gives 16, and 35 with 5 gives 36.
float Session::ApplyZoom(int steps, bool reset) {
  float size;
  std::shared_ptr<Widget> w;
  std::function<void(float)> on_zoom;
  {
    std::unique_lock lock(mu_);
    float current = UsableFontSize(font_size_);
    float def = UsableFontSize(default_font_size_);
    size = std::clamp(reset ? def : current + static_cast<float>(steps), 8.0f, 36.0f);
    font_size_ = size;
    w = term_;
    on_zoom = hooks_.OnZoom;
  }
  if (w) w->SetFont(std::string(kTerminalFontFamily), size);
  // The hook runs outside the lock with the size that was applied.
  if (on_zoom) on_zoom(size);
  return size;
}

void Session::SetTheme(bool dark, std::string name) {
  // Slots are resolved before the lock; the name is stored so a restart builds the same themes.
  auto [light, dark_theme] = ThemeSlots(dark, name);
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    theme_dark_ = dark;
    theme_name_ = std::move(name);
    w = term_;
  }
  if (w) w->SetThemes(light, dark_theme);
}

// ---------------------------------------------------------------- activity

Activity Session::ActivityLocked() const {
  Activity a;
  a.SurfaceID = ID;
  a.WorkspaceID = WorkspaceID;
  a.PaneID = PaneID;
  a.ProfileID = ProfileID;
  a.Title = title_;
  a.WorkingDir = working_dir_;
  a.Exited = exited_;
  a.ExitCode = exit_code_;
  a.CLITool = cli_tool_.empty() ? "shell" : cli_tool_;
  a.ShellBusy = shell_busy_;
  a.Status = status_.empty() ? "idle" : status_;
  // A bell outranks running; with neither, Attention stays empty.
  if (attention_bell_) {
    a.Attention = "bell";
  } else if (shell_busy_ || status_ == "running") {
    a.Attention = "running";
  }
  a.At = last_output_at_;
  return a;
}

void Session::Publish(const Activity& a) const {
  if (bus_) bus_->Publish(eventbus::kTerminalActivity, a);
}

void Session::PublishNotification(const model::Notification& n) const {
  if (bus_) bus_->Publish(eventbus::kNotificationAdded, n);
}

// Caller holds mu_. Tokens refill at one per interval since the last call, capped at burst. The
// first call adds none because no refill time is set yet. With burst 3 and interval 10 s, three
// notifications pass at once, a fourth 5 s later is refused, and one after 10 s passes.
bool Session::AllowNotificationLocked(Clock::time_point now) {
  // A token bucket: a program printing bells in a loop raises a few
  // notifications, not one per bell.
  if (notify_limit_.interval.count() > 0 && notify_refill_ != Clock::time_point{}) {
    double gained =
        std::chrono::duration<double>(now - notify_refill_) / std::chrono::duration<double>(notify_limit_.interval);
    notify_tokens_ = std::min<double>(notify_limit_.burst, notify_tokens_ + std::max(0.0, gained));
  }
  notify_refill_ = now;
  if (notify_tokens_ < 1) return false;
  notify_tokens_ -= 1;
  return true;
}

Activity Session::Snapshot() const {
  std::shared_lock lock(mu_);
  return ActivityLocked();
}

void Session::Refresh() {
  std::shared_ptr<Widget> w;
  uint64_t gen;
  {
    std::unique_lock lock(mu_);
    gen = epoch_.load();
    auto now = Clock::now();
    bool hidden = occlusion_.HasState() && !occlusion_.Visible();
    // Nothing is read with no widget, after exit or close, while occluded, or within 500 ms of the
    // last read.
    if (!term_ || exited_ || closed_ || hidden || (last_probe_ && now - *last_probe_ < kProbeInterval)) return;
    last_probe_ = now;
    w = term_;
  }
  std::string title = w->Title();
  std::string dir = w->WorkingDir();
  std::string screen = w->ScreenText();
  {
    std::unique_lock lock(mu_);
    // The widget was read outside the lock, so results from a widget that was replaced in the
    // meantime are discarded.
    if (closed_ || epoch_.load() != gen) return;
    cached_screen_ = screen;
  }
  Observe(title, dir, &screen, gen);
}

// Clears the throttle so the next Refresh reads at once; the reason is not used.
void Session::RefreshNow(std::string_view) {
  {
    std::unique_lock lock(mu_);
    last_probe_.reset();
  }
  Refresh();
}

void Session::OnTitle(const std::string& title, uint64_t gen) {
  if (!Current(gen)) return;
  std::shared_ptr<Widget> w = Term();
  std::string dir;
  if (w && Current(gen)) dir = w->WorkingDir();
  // No screen is passed, so the hash comparison is skipped for title changes.
  Observe(title, dir, nullptr, gen);
}

// Told at once rather than at the next refresh: a quit right after a cd keeps the folder.
void Session::OnDir(uint64_t gen) {
  if (!Current(gen)) return;
  std::shared_ptr<Widget> w = Term();
  if (!w) return;
  std::string title;
  {
    std::unique_lock lock(mu_);
    title = title_;
  }
  Observe(title, w->WorkingDir(), nullptr, gen);
}

// The probe runs before the lock. The result is published only when the title, folder, tool, busy
// flag, status or screen hash differs from what was stored.
void Session::Observe(const std::string& title, const std::string& dir, const std::string* screen, uint64_t gen) {
  if (!Current(gen)) return;
  std::string tail;
  if (screen) tail = screen->size() > kProbeTailBytes ? TailBytes(*screen, kProbeTailBytes) : *screen;
  ProbeResult probe = Probe(title, tail, "");
  std::optional<uint64_t> sum;
  if (screen) sum = HashString(*screen);
  Activity a;
  {
    std::unique_lock lock(mu_);
    if (closed_ || epoch_.load() != gen) return;
    // The first read of the screen is the baseline, not output.
    if (sum && !screen_sum_) screen_sum_ = sum;
    std::string folder = dir.empty() ? working_dir_ : dir;
    // A locked title never counts as a change.
    bool same = (title == title_ || title_locked_) && folder == working_dir_ && probe.kind == cli_tool_ &&
                probe.busy == shell_busy_ && probe.status == status_ && (!sum || sum == screen_sum_);
    if (same) return;
    // A locked non-empty title is kept; an empty locked title still takes observed ones.
    if (!(title_locked_ && !title_.empty())) title_ = title;
    working_dir_ = folder;
    cli_tool_ = probe.kind;
    shell_busy_ = probe.busy;
    status_ = probe.status;
    if (sum) screen_sum_ = sum;
    last_output_at_ = base::Now();
    a = ActivityLocked();
  }
  Publish(a);
}

void Session::HandleBell(uint64_t gen) {
  if (!Current(gen)) return;
  bool newly_marked, notify = false;
  model::Notification n;
  Activity a;
  {
    std::unique_lock lock(mu_);
    if (closed_ || epoch_.load() != gen) return;
    // While the pane is attended, bells are ignored entirely, so no attention mark appears.
    if (attended_) return;
    newly_marked = !attention_bell_;
    attention_bell_ = true;
    // Bells that raise no notification take nothing from the notification
    // budget a program's OSC 9/777 requests share.
    bool allowed = notify_bell_ && AllowNotificationLocked(Clock::now());
    // Publishing happens only for a bell that sets a new mark or is allowed to notify.
    if (!newly_marked && !allowed) return;  // a flood of bells: nothing new to tell
    last_output_at_ = base::Now();
    a = ActivityLocked();
    if (notify_bell_ && allowed) {
      notify = true;
      n.ID = fmt::format("bell-{}", UnixNanos());
      n.WorkspaceID = WorkspaceID;
      n.SurfaceID = ID;
      std::string bell = i18n::T("terminal.bell");
      std::string t(base::TrimSpace(title_));
      // The notification uses the trimmed pane title, or the bell text when there is none.
      n.Title = t.empty() ? bell : t;
      n.Body = bell;
      n.Severity = "info";
      n.CreatedAt = base::Now();
    }
  }
  Publish(a);
  if (notify) PublishNotification(n);
}

void Session::NoteNotify(const std::string& raw_title, const std::string& raw_body, uint64_t gen) {
  if (!Current(gen)) return;
  std::string title(base::TrimSpace(raw_title));
  std::string body(base::TrimSpace(raw_body));
  // An empty title falls back to the body, then to the localized label.
  if (title.empty()) title = body;
  if (title.empty()) title = i18n::T("terminal.notify");
  model::Notification n;
  Activity a;
  bool allowed;
  {
    std::unique_lock lock(mu_);
    if (closed_ || epoch_.load() != gen) return;
    bool newly_marked = !attention_bell_;
    attention_bell_ = true;
    allowed = AllowNotificationLocked(Clock::now());
    // Unlike bells, this ignores attended_ and notify_bell_. A refused notification still
    // publishes the activity when it newly sets the mark.
    if (!allowed && !newly_marked) return;
    n.ID = fmt::format("osc-{}", UnixNanos());
    n.WorkspaceID = WorkspaceID;
    n.SurfaceID = ID;
    n.Title = title;
    n.Body = body;
    n.Severity = "info";
    n.CreatedAt = base::Now();
    last_output_at_ = base::Now();
    a = ActivityLocked();
  }
  if (allowed) PublishNotification(n);
  Publish(a);
}

void Session::NoteExit(int code, uint64_t gen) {
  if (!Current(gen)) return;
  Activity a;
  {
    std::unique_lock lock(mu_);
    if (closed_ || epoch_.load() != gen) return;
    // exit_cv_ is notified after the lock is released so WaitExit returns the code set here.
    exited_ = true;
    exit_code_ = code;
    shell_busy_ = false;
    status_ = "idle";
    last_output_at_ = base::Now();
    a = ActivityLocked();
  }
  exit_cv_.notify_all();
  Publish(a);
}

void Session::ClearAttention() {
  Activity a;
  {
    std::unique_lock lock(mu_);
    // Publishes only when a mark was actually cleared.
    if (!attention_bell_) return;
    attention_bell_ = false;
    a = ActivityLocked();
  }
  Publish(a);
}

void Session::SetTitleLocked(std::string title) {
  Activity a;
  {
    std::unique_lock lock(mu_);
    // Sets title_locked_, so later Observe calls leave this title in place.
    title_ = std::move(title);
    title_locked_ = true;
    a = ActivityLocked();
  }
  Publish(a);
}

void Session::SetBellNotify(bool on) {
  std::unique_lock lock(mu_);
  notify_bell_ = on;
}

void Session::SetAttended(bool attended) {
  std::unique_lock lock(mu_);
  attended_ = attended;
}

std::string Session::CurrentDir() const {
  // The widget's live folder is preferred; otherwise the last folder that Observe stored.
  if (auto w = Term()) {
    std::string d(base::TrimSpace(w->WorkingDir()));
    if (!d.empty()) return d;
  }
  return Snapshot().WorkingDir;
}

// ---------------------------------------------------------------- view state

void Session::ToggleFind() {
  std::shared_ptr<Widget> w;
  bool open;
  std::string query;
  {
    std::unique_lock lock(mu_);
    find_open_ = !find_open_;
    open = find_open_;
    if (open) {
      // A new find epoch makes PrepareFindDraft reload the draft from the committed query.
      ++find_epoch_;
      find_focus_ = true;
      refocus_view_ = false;
    } else {
      find_focus_ = false;
      refocus_view_ = true;
    }
    query = find_query_;
    w = term_;
  }
  if (!w) return;
  // Reopening reruns the last query; closing always ends the search.
  if (open && !query.empty()) w->StartSearch(query);
  if (!open) w->EndSearch();
}

void Session::CloseFind() {
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    find_open_ = false;
    find_focus_ = false;
    refocus_view_ = true;
    w = term_;
  }
  if (w) w->EndSearch();
}

void Session::SearchMove(bool forward) {
  auto w = Term();
  if (!w) return;
  if (forward) {
    w->SearchNext();
  } else {
    w->SearchPrevious();
  }
}

void Session::SearchNext() { SearchMove(true); }
void Session::SearchPrevious() { SearchMove(false); }

void Session::ApplyFindQuery() {
  std::shared_ptr<Widget> w;
  std::string query;
  bool open;
  {
    std::shared_lock lock(mu_);
    w = term_;
    query = find_query_;
    open = find_open_;
  }
  // A closed find bar applies nothing; an empty query ends the search.
  if (!w || !open) return;
  if (!query.empty()) {
    w->StartSearch(query);
  } else {
    w->EndSearch();
  }
}

void Session::PrepareFindDraft() {
  std::unique_lock lock(mu_);
  // Copies the query into the draft once per opening, so edits typed since then are not
  // overwritten on later calls.
  if (find_epoch_ != find_seen_) {
    find_draft_ = find_query_;
    find_seen_ = find_epoch_;
  }
}

void Session::PublishFindDraft() {
  {
    std::unique_lock lock(mu_);
    // Commits the draft, then runs it through ApplyFindQuery.
    find_query_ = find_draft_;
  }
  ApplyFindQuery();
}

void Session::SetFindDraft(std::string text) {
  std::unique_lock lock(mu_);
  find_draft_ = std::move(text);
}

std::string Session::FindDraft() const {
  std::shared_lock lock(mu_);
  return find_draft_;
}

std::string Session::FindQuery() const {
  std::shared_lock lock(mu_);
  return find_query_;
}

bool Session::FindOpen() const {
  std::shared_lock lock(mu_);
  return find_open_;
}

bool Session::FindFocusPending() const {
  std::shared_lock lock(mu_);
  return find_focus_;
}

bool Session::TakeFindFocus() {
  std::unique_lock lock(mu_);
  // One-shot flags: reading one clears it, so one request is acted on once.
  return std::exchange(find_focus_, false);
}

bool Session::TakeRefocus() {
  std::unique_lock lock(mu_);
  return std::exchange(refocus_view_, false);
}

void Session::RequestFocus() {
  std::unique_lock lock(mu_);
  request_focus_ = true;
}

bool Session::TakeRequestFocus() {
  std::unique_lock lock(mu_);
  return std::exchange(request_focus_, false);
}

void Session::NoteSearch(uint64_t gen, int64_t total, int64_t selected) {
  if (!Current(gen)) return;
  std::unique_lock lock(mu_);
  // Counts from an old widget are ignored; PaneSnap reports the stored ones.
  if (closed_ || epoch_.load() != gen) return;
  find_match_count_ = total;
  find_match_index_ = selected;
}

void Session::NoteCopy(uint64_t gen, const std::string& text) {
  if (!Current(gen)) return;
  std::function<void(const std::string&)> write;
  {
    std::shared_lock lock(mu_);
    // The hook is copied under the lock and called outside it.
    if (closed_ || epoch_.load() != gen) return;
    write = hooks_.WriteClipboard;
  }
  if (text.empty() || !write) return;
  try {
    write(text);
  } catch (...) {
    // A failing clipboard never takes the terminal down.
  }
}

void Session::SetViewportAtBottom(bool at_bottom) {
  std::unique_lock lock(mu_);
  viewport_known_ = true;
  viewport_at_bottom_ = at_bottom;
}

bool Session::ScrolledUp() const {
  auto w = Term();
  // The probe wins when it knows; otherwise an unreported viewport counts as not scrolled up.
  auto [at_bottom, known] = ProbeAtBottom(w.get());
  if (known) return !at_bottom;
  std::shared_lock lock(mu_);
  return viewport_known_ && !viewport_at_bottom_;
}

void Session::ScrollToBottom() {
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    viewport_at_bottom_ = true;
    viewport_known_ = true;
    w = term_;
  }
  if (w) w->ScrollToBottom();
}

bool Session::ToggleCopyMode() {
  std::unique_lock lock(mu_);
  copy_mode_.Active = !copy_mode_.Active;
  // Leaving copy mode resets its state.
  if (!copy_mode_.Active) copy_mode_.Reset();
  return copy_mode_.Active;
}

bool Session::CopyModeActive() const {
  std::shared_lock lock(mu_);
  return copy_mode_.Active;
}

std::pair<bool, std::string> Session::HandleCopyModeKey(std::string_view key, bool shift, bool ctrl) {
  // Read before mu_ is taken, because SelectedText locks mu_ itself.
  std::string selection = SelectedText();
  bool selecting = !selection.empty();
  CopyModeAction action;
  uint64_t gen;
  {
    std::unique_lock lock(mu_);
    if (!copy_mode_.Active) return {false, ""};
    // The key is resolved with whether a selection exists.
    auto [a, handled] = copy_mode_.ResolveKey(key, shift, ctrl, selecting);
    if (!handled) return {false, ""};
    action = a;
    gen = epoch_.load();
  }
  auto leave = [&] {
    std::unique_lock lock(mu_);
    copy_mode_.Active = false;
    copy_mode_.Reset();
  };
  const std::string& k = action.Kind;
  if (k == "exit") {
    leave();
  } else if (k == "start_search") {
    ToggleFind();
  } else if (k == "search_next") {
    SearchNext();
  } else if (k == "search_previous") {
    SearchPrevious();
  } else if (k == "scroll_to_bottom") {
    if (auto w = Term()) w->ScrollToBottom();
  } else if (k == "copy_and_exit" || k == "copy_line_and_exit") {
    // Without a selection the whole screen text is copied. The copy uses the generation taken
    // above, so it is dropped if the widget was replaced in between; the text is still returned.
    std::string text = selecting ? selection : ReadScreenText();
    NoteCopy(gen, text);
    leave();
    return {true, text};
  }
  return {true, ""};
}

std::pair<bool, bool> Session::ApplyOcclusionStep(
    const std::function<std::pair<bool, bool>(SurfaceOcclusionTracker&)>& step) {
  bool reappeared;
  std::pair<bool, bool> result;
  {
    std::unique_lock lock(mu_);
    // reappeared needs a known hidden state before the step and a visible result after it.
    bool was_hidden = occlusion_.HasState() && !occlusion_.Visible();
    result = step(occlusion_);
    reappeared = was_hidden && result.first;
    if (reappeared) {
      last_probe_.reset();
      // Both throttles are cleared so the pane is read and checked at once.
      last_health_apply_.reset();
    }
  }
  // Called after the lock is released, since Refresh takes mu_.
  if (reappeared) RefreshNow("window.unoccluded");
  return result;
}

std::pair<bool, bool> Session::ApplyOcclusion(bool layout, bool w1, bool w2, bool w3) {
  return ApplyOcclusionStep([&](SurfaceOcclusionTracker& t) { return t.Update(layout, w1, w2, w3); });
}

std::pair<bool, bool> Session::SetLayoutVisible(bool visible) {
  return ApplyOcclusionStep([&](SurfaceOcclusionTracker& t) { return t.SetLayoutVisible(visible); });
}

std::pair<bool, bool> Session::SetWindowOcclusion(bool w1, bool w2, bool w3) {
  return ApplyOcclusionStep([&](SurfaceOcclusionTracker& t) { return t.SetWindowOcclusion(w1, w2, w3); });
}

bool Session::Occluded() const {
  std::shared_lock lock(mu_);
  return occlusion_.HasState() && !occlusion_.Visible();
}

HealthDecision Session::ObserveHealth(Clock::time_point now, const HealthSample& sample) {
  // Texts are looked up before the lock. A Waiting decision leaves the health fields as they were.
  HealthTexts texts{i18n::T("terminal.recovering"), i18n::T("terminal.recoveryFailed")};
  std::unique_lock lock(mu_);
  HealthDecision d = health_.Step(now, sample, texts);
  if (d.Waiting) return d;
  if (d.Healthy) {
    render_healthy_ = true;
    health_banner_.clear();
  } else if (d.ShowBanner || d.Restart) {
    render_healthy_ = false;
    health_banner_ = d.Banner;
  } else if (d.Reattach) {
    render_healthy_ = false;
  }
  return d;
}

HealthDecision Session::ApplyHealthThrottled(Clock::time_point now, const HealthSample& sample) {
  {
    std::unique_lock lock(mu_);
    // A call within 250 ms of the last one returns Waiting; a time earlier than the last one, such
    // as after a clock step, passes.
    if (last_health_apply_ && now - *last_health_apply_ < kHealthInterval && now >= *last_health_apply_) {
      HealthDecision d;
      d.Waiting = true;
      return d;
    }
    last_health_apply_ = now;
  }
  return ApplyHealth(now, sample);
}

HealthDecision Session::ApplyHealth(Clock::time_point now, const HealthSample& sample) {
  HealthDecision d = ObserveHealth(now, sample);
  if (!d.Restart) return d;
  // A remote session cannot restart, so the restart in the decision is cleared.
  if (RemoteConn()) {
    d.Restart = false;
    return d;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  // The restart runs on a background thread with reset_health false; a session already gone is
  // skipped.
  Launch([weak] {
    if (auto s = weak.lock()) (void)s->Restart(false);
  });
  return d;
}

bool Session::RemoteConn() const {
  std::shared_lock lock(mu_);
  return params_.conn != nullptr;
}

PaneSnapshot Session::PaneSnap() const {
  std::shared_lock lock(mu_);
  PaneSnapshot p;
  p.SurfaceID = ID;
  p.FindOpen = find_open_;
  p.CopyModeActive = copy_mode_.Active;
  p.Exited = exited_;
  p.ExitCode = exit_code_;
  p.RenderHealthy = render_healthy_;
  p.HealthBanner = health_banner_;
  p.Term = term_;
  p.FindMatchIndex = find_match_index_;
  p.FindMatchCount = find_match_count_;
  return p;
}

HealthSample Session::PortalSample(float width, float height) const {
  std::shared_lock lock(mu_);
  HealthSample s;
  // Visibility is judged only by a size of at least 2 by 2; a presented frame is assumed once a
  // widget exists or the program exited.
  s.ShouldBeVisible = width >= 2 && height >= 2;
  s.InWindow = true;
  s.HasSuperview = true;
  s.IsHidden = !s.ShouldBeVisible;
  s.HasLiveSurface = term_ != nullptr;
  s.HasPresentedFrame = exited_ || term_ != nullptr;
  s.BoundsWidth = width;
  s.BoundsHeight = height;
  return s;
}

bool Session::OnFilesDropped(const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  std::shared_ptr<Widget> w;
  {
    std::shared_lock lock(mu_);
    w = term_;
  }
  // Paths are quoted for the pane's profile and pasted with a trailing space, so typing can
  // continue after them.
  std::string quoted = ShellQuotePaths(paths, ProfileID);
  if (quoted.empty() || !w) return false;
  w->Paste(quoted + " ");
  return true;
}

ImageTransferPlan Session::HandleDroppedFiles(const std::vector<std::string>& paths, bool remote,
                                              std::function<void(const std::vector<std::string>&)> upload) {
  if (paths.empty()) return {"reject", "", {}, ""};
  ImageTransferPlan plan = BuildImageTransferPlan(paths, remote ? "remote" : "local", 0);
  // Text plans are pasted and upload plans run in the background unless cancelled first; any other
  // plan kind is only returned.
  if (plan.Kind == "insert_text") {
    Paste(plan.InsertText);
  } else if (plan.Kind == "upload_files") {
    auto op = std::make_shared<ImageTransferOperation>();
    if (upload) {
      Launch([op, upload = std::move(upload), files = plan.Files] {
        if (!op->IsCancelled()) upload(files);
        op->Finish();
      });
    } else {
      op->Finish();
    }
  }
  return plan;
}

}  // namespace kolu::terminal
