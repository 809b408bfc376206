/*
 * Keeps a small start-up log file and shows a message box when start-up fails. StartupLogDir picks
 * the folder. Install prepares that folder, stores the path under mu_, trims an oversized file and
 * writes the start line. Log copies the path under the lock and then reopens the file for each
 * entry. ReportFatal writes the error and a stack to the log before it calls the dialog, so the
 * file already holds the report while the box is up. The path and the dialog are the shared state,
 * and mu_ guards both.
 */
#include "app/startup_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/identity.h"
#include "atomicfile/atomicfile.h"
#include "datadir/prepare.h"
#include "perf/gosafe.h"
#include "platform/window/window.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one both give "", so callers treat the two the same.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string StartupLogDir() {
  // A non-empty LOCALAPPDATA always wins and is not checked for being absolute, e.g. "/l" gives
  // "/l/kolu/logs".
  if (std::string local = Env("LOCALAPPDATA"); !local.empty()) return (fs::path(local) / "kolu" / "logs").string();
  std::string cache = Env("XDG_CACHE_HOME");
  // The XDG rules ignore a relative value.
  if (cache.empty() || cache.front() != '/') {
    std::string home = Env("HOME");
    // With no usable cache folder and no HOME, the empty result makes Install return "" and leaves
    // the log off.
    if (home.empty()) return "";
    cache = (fs::path(home) / ".cache").string();
  }
  return (fs::path(cache) / "kolu" / "logs").string();
}

void TrimStartupLogIfLarge(const std::string& path, size_t limit) {
  struct stat st {};
  // A failed stat (such as no file on the first run) or a size at or under the limit leaves the
  // file as it is; exactly 524288 bytes is kept.
  if (::stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) <= limit) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  // With limit 524288, a 614400-byte file keeps its last 262144 bytes; the cut may fall in the
  // middle of a line.
  size_t keep = limit / 2;
  if (data.size() <= keep) return;
  (void)atomicfile::WriteFile(path, std::string_view(data).substr(data.size() - keep), 0600);
}

std::string FormatStartupEntry(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Uses localtime_r rather than localtime because entries can be formatted on several threads at
  // once.
  localtime_r(&now, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string zone;
  // tm_gmtoff is seconds east of UTC: -16200 gives abs 16200, 16200/3600 = 4 and 1800/60 = 30, so
  // "-04:30".
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    zone = "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    long abs = offset < 0 ? -offset : offset;
    zone = fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs % 3600) / 60);
  }
  return fmt::format("[{}{}] {}\n", stamp, zone, message);
}

StartupLog& StartupLog::Process() {
  // A function-local static is built once, thread-safely, on the first call and lives until exit.
  static StartupLog log;
  return log;
}

StartupLog::StartupLog()
    : dialog_([](const std::string& title, const std::string& body, const std::string& english_body) {
        window::ShowErrorBox(
            title, body, {.fallback_title = kFatalEnglishTitle, .fallback_text = english_body, .screenshot_path = {}});
      }) {}

StartupLog::StartupLog(Dialog dialog) : dialog_(std::move(dialog)) {}

void StartupLog::SetDialog(Dialog dialog) {
  std::lock_guard lock(mu_);
  dialog_ = std::move(dialog);
}

std::string StartupLog::Install(const std::string& dir) {
  if (dir.empty()) return "";
  // Owner-only like the data folder: what an earlier run left open is
  // tightened. A failure shows later as a failing append.
  (void)datadir::PrepareDataDir(dir);
  std::string path = (fs::path(dir) / "startup.log").string();
  {
    std::lock_guard lock(mu_);
    path_ = path;
  }
  TrimStartupLogIfLarge(path, kStartupLogLimit);
  // The start line is written after the trim, so the trim can never cut the line of this run.
  Log(fmt::format("kolu starting version={} build={} pid={}", kVersion, CurrentAppBuild(), ::getpid()));
  return path;
}

void StartupLog::Log(std::string_view message) {
  // Copies the path under the lock so the file work below runs without holding mu_.
  std::string path = this->Path();
  if (path.empty()) return;
  // O_APPEND makes each write land at the current end, and O_NOFOLLOW refuses a symlink in place
  // of the log.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);  // a log an earlier version made readable by others
  std::string entry = FormatStartupEntry(message);
  // One write per entry keeps entries from several threads whole.
  (void)!::write(fd, entry.data(), entry.size());
  ::close(fd);
}

std::string StartupLog::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void StartupLog::ReportFatal(std::string_view phase, const Error& error) { ReportFatal(phase, error.Message()); }

void StartupLog::ReportFatal(std::string_view phase, std::string_view error_text) {
  // The entry is written first, so the log already holds it while the dialog blocks.
  Log(fmt::format("FATAL [{}]: {}\n{}", phase, error_text, perf::CaptureStack()));
  Dialog dialog;
  {
    std::lock_guard lock(mu_);
    // The dialog is copied under the lock and called outside it, so a blocking box or a SetDialog
    // call made from it cannot deadlock on mu_.
    dialog = dialog_;
  }
  if (dialog) {
    // The path is empty when Install found no folder; the box still appears, ending in an empty
    // log path.
    std::string log_path = Path();
    dialog("kolu 启动失败", fmt::format("阶段：{}\n错误：{}\n\n诊断日志：{}", phase, error_text, log_path),
           fmt::format("Phase: {}\nError: {}\n\nDiagnostic log: {}", phase, error_text, log_path));
  }
}

}  // namespace kolu::app
