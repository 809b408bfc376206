/*
 * Finds the download folder from the XDG user-dirs file and reports each browser download once,
 * when it ends. EnableDownloads creates the folder, asks the browser through its DevTools Browser
 * domain to save there and send events, and then subscribes the watch. DownloadWatch keeps a file
 * name for each download ID from its begin event until a completed or canceled progress event
 * removes it. The callback then gets the name, whether the file was saved, and its path.
 */
#include "browser/downloads.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/text.h"
#include "platform/webview/chromium.h"

namespace kolu::browser {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Only the first 64 KiB of user-dirs.dirs are read.
constexpr size_t kUserDirsLimit = 64 * 1024;
// Downloads followed at once; a page that starts more has the oldest forgotten (never told).
constexpr size_t kMaxRunning = 256;

std::string Str(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Only the first XDG_DOWNLOAD_DIR line counts: a malformed value there gives the fallback at once,
// and later lines are not searched. With home "/h", the value "$HOME/dl" in quotes gives "/h/dl",
// while "dl" in quotes or an unquoted value gives "/h/Downloads".
std::string DownloadFolder(const std::string& home, const std::string& config_home) {
  const std::string fallback = (fs::path(home) / "Downloads").string();
  auto text = base::ReadRegularPrefix((fs::path(config_home) / "user-dirs.dirs").string(), kUserDirsLimit);
  if (!text) return fallback;
  for (std::string_view line : base::SplitLines(text->bytes)) {
    line = base::TrimSpace(line);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view v = line.substr(kKey.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return fallback;
    v = v.substr(1, v.size() - 2);
    // Only a leading $HOME/ is expanded, against the given home; any other variable makes the
    // value relative and falls through to the fallback.
    if (v.starts_with("$HOME/")) return (fs::path(home) / v.substr(6)).string();
    if (v == "$HOME") return fallback;  // the desktop's "no download folder": keep home uncluttered
    if (v.starts_with("/")) return std::string(v);
    return fallback;
  }
  return fallback;
}

std::string DefaultDownloadFolder() {
  std::string home;
  // HOME wins when it is set and not empty, else the passwd entry. If both fail, home stays empty
  // and the result is the relative path "Downloads".
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != 0) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  std::string config;
  // XDG_CONFIG_HOME is used only when it is absolute; otherwise home's .config is used.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && *c == '/') {
    config = c;
  } else {
    config = (fs::path(home) / ".config").string();
  }
  return DownloadFolder(home, config);
}

DownloadWatch::DownloadWatch(std::string folder, std::function<void(const DownloadEnd&)> on_end)
    : folder_(std::move(folder)), on_end_(std::move(on_end)) {}

// May be called on any thread. names_ is read and changed only under mu_, and on_end_ runs after
// the lock is released.
void DownloadWatch::OnEvent(std::string_view method, const json& params) {
  if (!params.is_object()) return;
  const std::string id = Str(params, "guid");
  if (id.empty()) return;
  if (method == "Browser.downloadWillBegin") {
    // filename() drops every directory part, so "../../report.pdf" becomes "report.pdf"; an empty
    // name is stored as "download".
    std::string name = fs::path(Str(params, "suggestedFilename")).filename().string();
    std::lock_guard lk(mu_);
    // At the cap a new ID evicts the entry whose ID sorts first in the map. A repeated begin for a
    // known ID only replaces its name.
    if (names_.size() >= kMaxRunning && !names_.contains(id)) names_.erase(names_.begin());
    names_[id] = name.empty() ? std::string("download") : name;
    return;
  }
  if (method != "Browser.downloadProgress") return;
  const std::string state = Str(params, "state");
  if (state != "completed" && state != "canceled") return;
  DownloadEnd end;
  {
    std::lock_guard lk(mu_);
    auto it = names_.find(id);
    // A second end event, or one for an ID never begun, finds no entry, so each download is
    // reported at most once.
    if (it == names_.end()) return;  // told once
    end.FileName = it->second;
    names_.erase(it);
  }
  end.Saved = state == "completed";
  if (end.Saved) {
    // The browser names the file it wrote (a taken name gets a number); older ones do not.
    end.Path = Str(params, "filePath");
    // Falls back to the watch folder joined with the remembered file name.
    if (end.Path.empty()) end.Path = (fs::path(folder_) / end.FileName).string();
  }
  if (on_end_) on_end_(end);
}

Status EnableDownloads(webview::Chromium& browser, std::shared_ptr<DownloadWatch> watch) {
  std::error_code ec;
  // The error_code overload keeps a creation failure from throwing; the browser call below still
  // runs.
  fs::create_directories(watch->Folder(), ec);
  auto r = browser.Call("Browser.setDownloadBehavior",
                        {{"behavior", "allow"}, {"downloadPath", watch->Folder()}, {"eventsEnabled", true}}, "",
                        std::chrono::seconds(5));
  if (!r) return std::unexpected(r.error());
  // The lambda holds its own shared_ptr to the watch, so the watch lives for as long as the
  // browser keeps this subscriber.
  browser.Subscribe("",
                    [watch](std::string_view method, const json& params, uint64_t) { watch->OnEvent(method, params); });
  return {};
}

}  // namespace kolu::browser
