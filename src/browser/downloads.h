#pragma once
// Downloads of the built-in browser: saved in the desktop's download folder, and each one, once
// it ends, told to the application with the path it was saved at (or that it failed).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kolu::webview {
class Chromium;
}

namespace kolu::browser {

// The download folder of the user-dirs file under config_home (XDG_DOWNLOAD_DIR, "$HOME/..." or
// an absolute path), else home's "Downloads".
std::string DownloadFolder(const std::string& home, const std::string& config_home);
// The same for this user and environment.
std::string DefaultDownloadFolder();

struct DownloadEnd {
  std::string FileName;
  std::string Path;  // where it was saved; empty when it failed
  bool Saved = false;
};

// Follows the browser's download events; told once per download when it ends. Any thread.
class DownloadWatch {
 public:
  DownloadWatch(std::string folder, std::function<void(const DownloadEnd&)> on_end);
  const std::string& Folder() const { return folder_; }
  void OnEvent(std::string_view method, const nlohmann::json& params);

 private:
  std::string folder_;
  std::function<void(const DownloadEnd&)> on_end_;
  std::mutex mu_;
  std::map<std::string, std::string> names_;  // download ID to its file name, while it runs
};

// Has the browser save downloads in the watch's folder (made when missing) and tell the watch
// about them.
Status EnableDownloads(webview::Chromium& browser, std::shared_ptr<DownloadWatch> watch);

}  // namespace kolu::browser
