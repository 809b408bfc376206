#pragma once
// The start-up log: a small file that exists before anything else of the
// program, holding the start line of every run and the fatal start-up reports.
// Each entry opens, appends and closes the file, so no handle stays open.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::app {

inline constexpr size_t kStartupLogLimit = 524'288;  // trimmed to half at start when larger
inline constexpr const char* kFatalEnglishTitle = "kolu failed to start";

// LOCALAPPDATA/kolu/logs when set, else the user cache folder ($XDG_CACHE_HOME,
// else ~/.cache) plus kolu/logs; empty when neither is known.
std::string StartupLogDir();

// When the file exceeds limit bytes and holds more than limit/2, keeps only its
// last limit/2 bytes (an exact byte cut). Any error leaves the file alone.
void TrimStartupLogIfLarge(const std::string& path, size_t limit);

// "[2026-12-15T19:02:03+01:00] message\n" with the local time.
std::string FormatStartupEntry(std::string_view message);

class StartupLog {
 public:
  // Shows the fatal message box; returns when it was dismissed. english_body
  // is the same report for boxes that cannot draw every language.
  using Dialog =
      std::function<void(const std::string& title, const std::string& body, const std::string& english_body)>;

  // The log of this process (its path is process-wide state).
  static StartupLog& Process();

  StartupLog();
  explicit StartupLog(Dialog dialog);

  // Creates the folder, trims the file, writes the start line; returns the
  // log path, or "" when there is no log folder.
  std::string Install(const std::string& dir);
  std::string Install() { return Install(StartupLogDir()); }

  void SetDialog(Dialog dialog);
  void Log(std::string_view message);
  std::string Path() const;

  // Writes "FATAL [phase]: error\nstack" and then shows the message box.
  void ReportFatal(std::string_view phase, const Error& error);
  void ReportFatal(std::string_view phase, std::string_view error_text);

 private:
  mutable std::mutex mu_;
  std::string path_;
  Dialog dialog_;
};

}  // namespace kolu::app
