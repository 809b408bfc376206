#include "terminal/session.h"

#include <cmath>
#include <fmt/format.h>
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

constexpr size_t kProbeTailBytes = 32768;
constexpr size_t kScreenTailBytes = 4000;
constexpr auto kProbeInterval = 500ms;
constexpr auto kHealthInterval = 250ms;
constexpr auto kExitCallbackWait = 2s;
constexpr float kFallbackFontSize = 13;

float UsableFontSize(float size) {
  float s = sanitizeFontSize(size);
  return s == 0 ? kFallbackFontSize : s;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The light and dark themes a theme setting puts in the widget's two slots.
std::pair<TerminalTheme, TerminalTheme> ThemeSlots(bool dark, const std::string& name) {
  auto [light, dark_theme] = resolveThemePair(name);
  std::string trimmed = base::ToLowerASCII(base::TrimSpace(name));
  if (!trimmed.empty() && trimmed != "auto") {
    const TerminalTheme& one = dark ? dark_theme : light;
    return {one, one};
  }
  return {light, dark_theme};
}

}  // namespace

float sanitizeFontSize(float size) {
  if (!std::isfinite(size) || size <= 0) return 0;
  return std::clamp(size, 8.0f, 36.0f);
}

uint64_t hashString(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void RegisterTexts() {
  static std::once_flag once;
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
         {"Restoring terminal\u2026", "正在恢复终端\u2026", "正在恢復終端機\u2026", "ターミナルを復元しています\u2026"}},
        {"terminal.recoveryFailed",
         {"Could not restore this terminal. Restart it to continue.", "无法恢复此终端。请重新启动以继续。",
          "無法恢復此終端機。請重新啟動以繼續。", "このターミナルを復元できませんでした。再起動して続行してください。"}},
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
        {"terminal.ctx.clear", {"Clear Scrollback", "清除回滚缓冲区", "清除捲動緩衝區", "スクロールバックを消去"}},
        {"terminal.ctx.splitRight", {"Split Right", "向右拆分", "向右分割", "右に分割"}},
        {"terminal.ctx.splitDown", {"Split Down", "向下拆分", "向下分割", "下に分割"}},
        {"terminal.ctx.sendAgent", {"Send to Agent", "发送给智能体", "傳送給代理", "エージェントに送信"}},
        {"terminal.ctx.close", {"Close Terminal", "关闭终端", "關閉終端機", "ターミナルを閉じる"}},
    });
  });
}

std::shared_ptr<Session> Session::Create(SessionConfig config) {
  RegisterTexts();
  return std::shared_ptr<Session>(new Session(std::move(config)));
}

Session::Session(SessionConfig c)
    : ID(c.ID), WorkspaceID(c.WorkspaceID), PaneID(c.PaneID), ProfileID(c.ProfileID) {
  WorkingDir_ = c.WorkingDir;
  bus_ = c.bus;
  fontSize_ = c.fontSize;
  defaultFontSize_ = c.fontSize;
  themeDark_ = c.themeDark;
  themeName_ = c.themeName;
  notifyBell_ = c.notifyBell;
  hooks_ = std::move(c.hooks);
  params_ = std::move(c.params);
  notifyLimit_ = c.notifyLimit;
  notifyTokens_ = notifyLimit_.burst;
  cols_ = c.cols;
  rows_ = c.rows;
}

Session::~Session() {
  (void)Close();
  std::lock_guard lock(tasks_mu_);
  for (auto& t : tasks_) {
    // The last owner may be one of our own tasks; it cannot join itself.
    if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
  }
  tasks_.clear();  // joins the others
}

void Session::launch(std::function<void()> task) {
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

WidgetSettings Session::buildLocked(uint64_t gen) {
  WidgetSettings w;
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
  w.font_size = UsableFontSize(fontSize_);
  std::tie(w.light_theme, w.dark_theme) = ThemeSlots(themeDark_, themeName_);
  if (lastValidCols_ > 0 && lastValidRows_ > 0) {
    w.cols = static_cast<int>(lastValidCols_);
    w.rows = static_cast<int>(lastValidRows_);
  } else {
    w.cols = cols_;
    w.rows = rows_;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  auto& cb = w.callbacks;
  cb.on_output = hooks_.OnOutput;
  cb.on_title = [weak, gen](const std::string& t) {
    if (auto s = weak.lock()) s->onTitle(t, gen);
  };
  cb.on_exit = [weak, gen](int code) {
    if (auto s = weak.lock()) s->noteExit(code, gen);
  };
  cb.on_bell = [weak, gen] {
    if (auto s = weak.lock()) s->handleBell(gen);
  };
  cb.on_notify = [weak, gen](const std::string& t, const std::string& b) {
    if (auto s = weak.lock()) s->noteNotify(t, b, gen);
  };
  cb.on_copy = [weak, gen](const std::string& text) {
    if (auto s = weak.lock()) s->noteCopy(gen, text);
  };
  cb.on_search = [weak, gen](const std::string&, int64_t total, int64_t selected, bool) {
    if (auto s = weak.lock()) s->noteSearch(gen, total, selected);
  };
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
    return s && s->onFilesDropped(paths);
  };
  cb.on_zoom = [weak](int steps, bool reset) {
    auto s = weak.lock();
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

Status Session::start() {
  uint64_t gen = ++epoch_;
  WidgetSettings settings;
  {
    std::unique_lock lock(mu_);
    settings = buildLocked(gen);
    settings.replay = std::exchange(params_.replay, {});  // a restart starts clean
  }
  auto created = Widget::Create(std::move(settings));
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<Widget> widget(std::move(*created));
  {
    std::unique_lock lock(mu_);
    if (!closed_ && epoch_.load() == gen) {
      // Exited_ stays as the exit callback left it: a program that ended
      // before the widget got here has already been reported.
      Term_ = widget;
      return {};
    }
  }
  (void)widget->Close();
  return Fail("terminal: session closed during start");
}

Status Session::Restart() { return restart(true); }

Status Session::restart(bool reset_health) {
  std::shared_ptr<Widget> old;
  {
    std::unique_lock lock(mu_);
    if (closed_) return Fail("terminal: session closed");
    if (params_.conn) return Fail("terminal: remote session cannot restart without a new connection");
    old = std::move(Term_);
    ++epoch_;
    Exited_ = false;
    ExitCode_ = 0;
    ShellBusy_ = false;
    if (reset_health) {
      health_.Reset();
      RenderHealthy_ = true;
      HealthBanner_.clear();
    }
  }
  if (old) (void)old->Close();
  return start();
}

Status Session::Close() {
  BeginClose();
  return FinishClose(std::chrono::steady_clock::now() + pty::kHangupGrace);
}

void Session::BeginClose() {
  std::shared_ptr<Widget> old;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    ++epoch_;
    old = std::move(Term_);
    closing_ = old;
    occlusion_.Reset();
  }
  exit_cv_.notify_all();
  if (old) old->Hangup();
}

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
    if (Exited_) return ExitCode_;
    w = Term_;
  }
  if (!w) return Fail("terminal: no session");
  if (!w->WaitDone(stop)) return Fail("terminal: wait canceled", std::string(base::kCanceled));
  // The exit callback may run a little after the done signal.
  std::shared_lock lock(mu_);
  bool got = exit_cv_.wait_for(lock, stop, kExitCallbackWait, [&] { return Exited_ || closed_; });
  if (Exited_) return ExitCode_;
  if (stop.stop_requested()) return Fail("terminal: wait canceled", std::string(base::kCanceled));
  (void)got;
  return Fail("terminal: exit callback timed out", std::string(base::kTimeout));
}

// ---------------------------------------------------------------- input/output

Status Session::WriteInput(std::string_view bytes) {
  std::shared_ptr<Widget> w;
  bool exited;
  {
    std::shared_lock lock(mu_);
    w = Term_;
    exited = Exited_;
  }
  if (!w) return Fail("terminal: no session");
  if (exited) return Fail("terminal: process exited");
  if (bytes.empty()) return {};
  return w->QueueInput(bytes);
}

void Session::Paste(std::string_view text) {
  if (text.empty()) return;
  std::shared_ptr<Widget> w;
  {
    std::shared_lock lock(mu_);
    if (Exited_) return;
    w = Term_;
  }
  if (w) w->Paste(text);
}

void Session::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (auto w = Term()) w->WriteDisplay(bytes, /*replay=*/true);
}

std::shared_ptr<Widget> Session::Term() const {
  std::shared_lock lock(mu_);
  return Term_;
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
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string Session::SelectedText() const {
  auto w = Term();
  auto [text, ok] = probeSelectionText(w.get());
  if (ok) return text;
  std::shared_lock lock(mu_);
  return selectionOverride_;
}

void Session::SetSelectionOverride(std::string text) {
  std::unique_lock lock(mu_);
  selectionOverride_ = std::move(text);
}

std::string Session::TextForAgent() const {
  std::string sel(base::TrimSpace(SelectedText()));
  if (!sel.empty()) return sel;
  return screenTail();
}

std::string Session::screenTail() const {
  std::string screen = ReadScreenText();
  if (screen.empty()) {
    std::shared_lock lock(mu_);
    screen = cachedScreen_;
  }
  if (screen.size() <= kScreenTailBytes) return screen;
  return tailBytes(screen, kScreenTailBytes);
}

void Session::Clear() {
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    cachedScreen_.clear();
    w = Term_;
  }
  if (!w) return;
  w->ClearScreen();
  w->WriteDisplay("\x1b[3J", true);
}

void Session::ClearScrollback() {
  if (auto w = Term()) w->WriteDisplay("\x1b[3J", true);
}

void Session::Resize(int64_t cols, int64_t rows) {
  if (cols <= 0 || rows <= 0 || cols > Emulator::kMaxCols || rows > Emulator::kMaxRows) return;
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    lastValidCols_ = cols;
    lastValidRows_ = rows;
    w = Term_;
  }
  if (w) w->Resize(static_cast<int>(cols), static_cast<int>(rows));
}

void Session::ResizeIfValid(int64_t cols, int64_t rows) { Resize(cols, rows); }

std::pair<int64_t, int64_t> Session::LastValidSize() const {
  std::shared_lock lock(mu_);
  return {lastValidCols_, lastValidRows_};
}

void Session::SetFontSize(float size) {
  float s = sanitizeFontSize(size);
  if (s == 0) return;
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    fontSize_ = s;
    w = Term_;
  }
  if (w) w->SetFont(std::string(kTerminalFontFamily), s);
}

float Session::FontSize() const {
  std::shared_lock lock(mu_);
  return UsableFontSize(fontSize_);
}

float Session::ApplyZoom(int steps, bool reset) {
  float size;
  std::shared_ptr<Widget> w;
  std::function<void(float)> on_zoom;
  {
    std::unique_lock lock(mu_);
    float current = UsableFontSize(fontSize_);
    float def = UsableFontSize(defaultFontSize_);
    size = std::clamp(reset ? def : current + static_cast<float>(steps), 8.0f, 36.0f);
    fontSize_ = size;
    w = Term_;
    on_zoom = hooks_.OnZoom;
  }
  if (w) w->SetFont(std::string(kTerminalFontFamily), size);
  if (on_zoom) on_zoom(size);
  return size;
}

void Session::SetTheme(bool dark, std::string name) {
  auto [light, dark_theme] = ThemeSlots(dark, name);
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    themeDark_ = dark;
    themeName_ = std::move(name);
    w = Term_;
  }
  if (w) w->SetThemes(light, dark_theme);
}

// ---------------------------------------------------------------- activity

Activity Session::activityLocked() const {
  Activity a;
  a.SurfaceID = ID;
  a.WorkspaceID = WorkspaceID;
  a.PaneID = PaneID;
  a.ProfileID = ProfileID;
  a.Title = Title_;
  a.WorkingDir = WorkingDir_;
  a.Exited = Exited_;
  a.ExitCode = ExitCode_;
  a.CLITool = CLITool_.empty() ? "shell" : CLITool_;
  a.ShellBusy = ShellBusy_;
  a.Status = status_.empty() ? "idle" : status_;
  if (attentionBell_) {
    a.Attention = "bell";
  } else if (ShellBusy_ || status_ == "running") {
    a.Attention = "running";
  }
  a.At = LastOutputAt_;
  return a;
}

void Session::publish(const Activity& a) const {
  if (bus_) bus_->Publish(eventbus::kTerminalActivity, a);
}

void Session::publishNotification(const model::Notification& n) const {
  if (bus_) bus_->Publish(eventbus::kNotificationAdded, n);
}

bool Session::allowNotificationLocked(Clock::time_point now) {
  // A token bucket: a program printing bells in a loop raises a few
  // notifications, not one per bell.
  if (notifyLimit_.interval.count() > 0 && notifyRefill_ != Clock::time_point{}) {
    double gained = std::chrono::duration<double>(now - notifyRefill_) /
                    std::chrono::duration<double>(notifyLimit_.interval);
    notifyTokens_ = std::min<double>(notifyLimit_.burst, notifyTokens_ + std::max(0.0, gained));
  }
  notifyRefill_ = now;
  if (notifyTokens_ < 1) return false;
  notifyTokens_ -= 1;
  return true;
}

Activity Session::Snapshot() const {
  std::shared_lock lock(mu_);
  return activityLocked();
}

void Session::Refresh() {
  std::shared_ptr<Widget> w;
  uint64_t gen;
  {
    std::unique_lock lock(mu_);
    gen = epoch_.load();
    auto now = Clock::now();
    bool hidden = occlusion_.HasState() && !occlusion_.Visible();
    if (!Term_ || Exited_ || closed_ || hidden || (lastProbe_ && now - *lastProbe_ < kProbeInterval)) return;
    lastProbe_ = now;
    w = Term_;
  }
  std::string title = w->Title();
  std::string dir = w->WorkingDir();
  std::string screen = w->ScreenText();
  {
    std::unique_lock lock(mu_);
    if (closed_ || epoch_.load() != gen) return;
    cachedScreen_ = screen;
  }
  observe(title, dir, screen, gen);
}

void Session::RefreshNow(std::string_view) {
  {
    std::unique_lock lock(mu_);
    lastProbe_.reset();
  }
  Refresh();
}

void Session::onTitle(const std::string& title, uint64_t gen) {
  if (!current(gen)) return;
  std::shared_ptr<Widget> w = Term();
  std::string dir;
  if (w && current(gen)) dir = w->WorkingDir();
  observe(title, dir, "", gen);
}

void Session::observe(const std::string& title, const std::string& dir, const std::string& screen, uint64_t gen) {
  if (!current(gen)) return;
  std::string tail = screen.size() > kProbeTailBytes ? tailBytes(screen, kProbeTailBytes) : screen;
  ProbeResult probe = Probe(title, tail, "");
  uint64_t sum = hashString(screen);
  Activity a;
  {
    std::unique_lock lock(mu_);
    if (closed_ || Exited_ || epoch_.load() != gen) return;
    std::string folder = dir.empty() ? WorkingDir_ : dir;
    bool same = (title == Title_ || TitleLocked_) && folder == WorkingDir_ && probe.kind == CLITool_ &&
                probe.busy == ShellBusy_ && probe.status == status_ && sum == screenSum_;
    if (same) return;
    if (!(TitleLocked_ && !Title_.empty())) Title_ = title;
    WorkingDir_ = folder;
    CLITool_ = probe.kind;
    ShellBusy_ = probe.busy;
    status_ = probe.status;
    screenSum_ = sum;
    LastOutputAt_ = base::Now();
    a = activityLocked();
  }
  publish(a);
}

void Session::handleBell(uint64_t gen) {
  if (!current(gen)) return;
  bool newly_marked, notify = false;
  model::Notification n;
  Activity a;
  {
    std::unique_lock lock(mu_);
    if (closed_ || epoch_.load() != gen) return;
    newly_marked = !attentionBell_;
    attentionBell_ = true;
    // Bells that raise no notification take nothing from the notification
    // budget a program's OSC 9/777 requests share.
    bool allowed = notifyBell_ && allowNotificationLocked(Clock::now());
    if (!newly_marked && !allowed) return;  // a flood of bells: nothing new to tell
    LastOutputAt_ = base::Now();
    a = activityLocked();
    if (notifyBell_ && allowed) {
      notify = true;
      n.ID = fmt::format("bell-{}", UnixNanos());
      n.WorkspaceID = WorkspaceID;
      n.SurfaceID = ID;
      std::string bell = i18n::T("terminal.bell");
      std::string t(base::TrimSpace(Title_));
      n.Title = t.empty() ? bell : t;
      n.Body = bell;
      n.Severity = "info";
      n.CreatedAt = base::Now();
    }
  }
  publish(a);
  if (notify) publishNotification(n);
}

void Session::noteNotify(const std::string& raw_title, const std::string& raw_body, uint64_t gen) {
  if (!current(gen)) return;
  std::string title(base::TrimSpace(raw_title));
  std::string body(base::TrimSpace(raw_body));
  if (title.empty()) title = body;
  if (title.empty()) title = i18n::T("terminal.notify");
  model::Notification n;
  Activity a;
  bool allowed;
  {
    std::unique_lock lock(mu_);
    if (closed_ || epoch_.load() != gen) return;
    bool newly_marked = !attentionBell_;
    attentionBell_ = true;
    allowed = allowNotificationLocked(Clock::now());
    if (!allowed && !newly_marked) return;
    n.ID = fmt::format("osc-{}", UnixNanos());
    n.WorkspaceID = WorkspaceID;
    n.SurfaceID = ID;
    n.Title = title;
    n.Body = body;
    n.Severity = "info";
    n.CreatedAt = base::Now();
    LastOutputAt_ = base::Now();
    a = activityLocked();
  }
  if (allowed) publishNotification(n);
  publish(a);
}

void Session::noteExit(int code, uint64_t gen) {
  if (!current(gen)) return;
  Activity a;
  {
    std::unique_lock lock(mu_);
    if (closed_ || epoch_.load() != gen) return;
    Exited_ = true;
    ExitCode_ = code;
    ShellBusy_ = false;
    status_ = "idle";
    LastOutputAt_ = base::Now();
    a = activityLocked();
  }
  exit_cv_.notify_all();
  publish(a);
}

void Session::ClearAttention() {
  Activity a;
  {
    std::unique_lock lock(mu_);
    if (!attentionBell_) return;
    attentionBell_ = false;
    a = activityLocked();
  }
  publish(a);
}

void Session::SetTitleLocked(std::string title) {
  Activity a;
  {
    std::unique_lock lock(mu_);
    Title_ = std::move(title);
    TitleLocked_ = true;
    a = activityLocked();
  }
  publish(a);
}

void Session::SetBellNotify(bool on) {
  std::unique_lock lock(mu_);
  notifyBell_ = on;
}

std::string Session::CurrentDir() const {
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
    FindOpen_ = !FindOpen_;
    open = FindOpen_;
    if (open) {
      ++findEpoch_;
      findFocus_ = true;
      refocusView_ = false;
    } else {
      findFocus_ = false;
      refocusView_ = true;
    }
    query = FindQuery_;
    w = Term_;
  }
  if (!w) return;
  if (open && !query.empty()) w->StartSearch(query);
  if (!open) w->EndSearch();
}

void Session::CloseFind() {
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    FindOpen_ = false;
    findFocus_ = false;
    refocusView_ = true;
    w = Term_;
  }
  if (w) w->EndSearch();
}

void Session::searchMove(bool forward) {
  auto w = Term();
  if (!w) return;
  if (forward) {
    w->SearchNext();
  } else {
    w->SearchPrevious();
  }
}

void Session::SearchNext() { searchMove(true); }
void Session::SearchPrevious() { searchMove(false); }

void Session::ApplyFindQuery() {
  std::shared_ptr<Widget> w;
  std::string query;
  bool open;
  {
    std::shared_lock lock(mu_);
    w = Term_;
    query = FindQuery_;
    open = FindOpen_;
  }
  if (!w || !open) return;
  if (!query.empty()) {
    w->StartSearch(query);
  } else {
    w->EndSearch();
  }
}

void Session::prepareFindDraft() {
  std::unique_lock lock(mu_);
  if (findEpoch_ != findSeen_) {
    findDraft_ = FindQuery_;
    findSeen_ = findEpoch_;
  }
}

void Session::publishFindDraft() {
  {
    std::unique_lock lock(mu_);
    FindQuery_ = findDraft_;
  }
  ApplyFindQuery();
}

void Session::SetFindDraft(std::string text) {
  std::unique_lock lock(mu_);
  findDraft_ = std::move(text);
}

std::string Session::FindDraft() const {
  std::shared_lock lock(mu_);
  return findDraft_;
}

std::string Session::FindQuery() const {
  std::shared_lock lock(mu_);
  return FindQuery_;
}

bool Session::FindOpen() const {
  std::shared_lock lock(mu_);
  return FindOpen_;
}

bool Session::findFocusPending() const {
  std::shared_lock lock(mu_);
  return findFocus_;
}

bool Session::takeFindFocus() {
  std::unique_lock lock(mu_);
  return std::exchange(findFocus_, false);
}

bool Session::takeRefocus() {
  std::unique_lock lock(mu_);
  return std::exchange(refocusView_, false);
}

void Session::RequestFocus() {
  std::unique_lock lock(mu_);
  requestFocus_ = true;
}

bool Session::takeRequestFocus() {
  std::unique_lock lock(mu_);
  return std::exchange(requestFocus_, false);
}

void Session::noteSearch(uint64_t gen, int64_t total, int64_t selected) {
  if (!current(gen)) return;
  std::unique_lock lock(mu_);
  if (closed_ || epoch_.load() != gen) return;
  FindMatchCount_ = total;
  FindMatchIndex_ = selected;
}

void Session::noteCopy(uint64_t gen, const std::string& text) {
  if (!current(gen)) return;
  std::function<void(const std::string&)> write;
  {
    std::shared_lock lock(mu_);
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
  viewportKnown_ = true;
  viewportAtBottom_ = at_bottom;
}

bool Session::scrolledUp() const {
  auto w = Term();
  auto [at_bottom, known] = probeAtBottom(w.get());
  if (known) return !at_bottom;
  std::shared_lock lock(mu_);
  return viewportKnown_ && !viewportAtBottom_;
}

void Session::scrollToBottom() {
  std::shared_ptr<Widget> w;
  {
    std::unique_lock lock(mu_);
    viewportAtBottom_ = true;
    viewportKnown_ = true;
    w = Term_;
  }
  if (w) w->ScrollToBottom();
}

bool Session::ToggleCopyMode() {
  std::unique_lock lock(mu_);
  CopyMode_.Active = !CopyMode_.Active;
  if (!CopyMode_.Active) CopyMode_.Reset();
  return CopyMode_.Active;
}

bool Session::CopyModeActive() const {
  std::shared_lock lock(mu_);
  return CopyMode_.Active;
}

std::pair<bool, std::string> Session::HandleCopyModeKey(std::string_view key, bool shift, bool ctrl) {
  std::string selection = SelectedText();
  bool selecting = !selection.empty();
  CopyModeAction action;
  uint64_t gen;
  {
    std::unique_lock lock(mu_);
    if (!CopyMode_.Active) return {false, ""};
    auto [a, handled] = CopyMode_.ResolveKey(key, shift, ctrl, selecting);
    if (!handled) return {false, ""};
    action = a;
    gen = epoch_.load();
  }
  auto leave = [&] {
    std::unique_lock lock(mu_);
    CopyMode_.Active = false;
    CopyMode_.Reset();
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
    std::string text = selecting ? selection : ReadScreenText();
    noteCopy(gen, text);
    leave();
    return {true, text};
  }
  return {true, ""};
}

std::pair<bool, bool> Session::applyOcclusion(
    const std::function<std::pair<bool, bool>(SurfaceOcclusionTracker&)>& step) {
  bool reappeared;
  std::pair<bool, bool> result;
  {
    std::unique_lock lock(mu_);
    bool was_hidden = occlusion_.HasState() && !occlusion_.Visible();
    result = step(occlusion_);
    reappeared = was_hidden && result.first;
    if (reappeared) {
      lastProbe_.reset();
      lastHealthApply_.reset();
    }
  }
  if (reappeared) RefreshNow("window.unoccluded");
  return result;
}

std::pair<bool, bool> Session::ApplyOcclusion(bool layout, bool w1, bool w2, bool w3) {
  return applyOcclusion([&](SurfaceOcclusionTracker& t) { return t.Update(layout, w1, w2, w3); });
}

std::pair<bool, bool> Session::SetLayoutVisible(bool visible) {
  return applyOcclusion([&](SurfaceOcclusionTracker& t) { return t.SetLayoutVisible(visible); });
}

std::pair<bool, bool> Session::SetWindowOcclusion(bool w1, bool w2, bool w3) {
  return applyOcclusion([&](SurfaceOcclusionTracker& t) { return t.SetWindowOcclusion(w1, w2, w3); });
}

bool Session::Occluded() const {
  std::shared_lock lock(mu_);
  return occlusion_.HasState() && !occlusion_.Visible();
}

HealthDecision Session::ObserveHealth(Clock::time_point now, const HealthSample& sample) {
  HealthTexts texts{i18n::T("terminal.recovering"), i18n::T("terminal.recoveryFailed")};
  std::unique_lock lock(mu_);
  HealthDecision d = health_.Step(now, sample, texts);
  if (d.Waiting) return d;
  if (d.Healthy) {
    RenderHealthy_ = true;
    HealthBanner_.clear();
  } else if (d.ShowBanner || d.Restart) {
    RenderHealthy_ = false;
    HealthBanner_ = d.Banner;
  } else if (d.Reattach) {
    RenderHealthy_ = false;
  }
  return d;
}

HealthDecision Session::ApplyHealthThrottled(Clock::time_point now, const HealthSample& sample) {
  {
    std::unique_lock lock(mu_);
    if (lastHealthApply_ && now - *lastHealthApply_ < kHealthInterval && now >= *lastHealthApply_) {
      HealthDecision d;
      d.Waiting = true;
      return d;
    }
    lastHealthApply_ = now;
  }
  return ApplyHealth(now, sample);
}

HealthDecision Session::ApplyHealth(Clock::time_point now, const HealthSample& sample) {
  HealthDecision d = ObserveHealth(now, sample);
  if (!d.Restart) return d;
  if (remoteConn()) {
    d.Restart = false;
    return d;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  launch([weak] {
    if (auto s = weak.lock()) (void)s->restart(false);
  });
  return d;
}

bool Session::remoteConn() const {
  std::shared_lock lock(mu_);
  return params_.conn != nullptr;
}

PaneSnapshot Session::paneSnap() const {
  std::shared_lock lock(mu_);
  PaneSnapshot p;
  p.SurfaceID = ID;
  p.FindOpen = FindOpen_;
  p.CopyModeActive = CopyMode_.Active;
  p.Exited = Exited_;
  p.ExitCode = ExitCode_;
  p.RenderHealthy = RenderHealthy_;
  p.HealthBanner = HealthBanner_;
  p.Term = Term_;
  p.FindMatchIndex = FindMatchIndex_;
  p.FindMatchCount = FindMatchCount_;
  return p;
}

HealthSample Session::portalSample(float width, float height) const {
  std::shared_lock lock(mu_);
  HealthSample s;
  s.ShouldBeVisible = width >= 2 && height >= 2;
  s.InWindow = true;
  s.HasSuperview = true;
  s.IsHidden = !s.ShouldBeVisible;
  s.HasLiveSurface = Term_ != nullptr;
  s.HasPresentedFrame = Exited_ || Term_ != nullptr;
  s.BoundsWidth = width;
  s.BoundsHeight = height;
  return s;
}

bool Session::onFilesDropped(const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  std::shared_ptr<Widget> w;
  {
    std::shared_lock lock(mu_);
    w = Term_;
  }
  std::string quoted = ShellQuotePaths(paths, ProfileID);
  if (quoted.empty() || !w) return false;
  w->Paste(quoted + " ");
  return true;
}

ImageTransferPlan Session::HandleDroppedFiles(const std::vector<std::string>& paths, bool remote,
                                              std::function<void(const std::vector<std::string>&)> upload) {
  if (paths.empty()) return {"reject", "", {}, ""};
  ImageTransferPlan plan = BuildImageTransferPlan(paths, remote ? "remote" : "local", 0);
  if (plan.Kind == "insert_text") {
    Paste(plan.InsertText);
  } else if (plan.Kind == "upload_files") {
    auto op = std::make_shared<ImageTransferOperation>();
    if (upload) {
      launch([op, upload = std::move(upload), files = plan.Files] {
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
