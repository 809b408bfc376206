// The permissions page's rows and this desktop's answers to them: the
// pseudo-terminal, the browser runtime, start at logon, the network,
// notifications on the session bus, the configuration folder, the capture
// devices and the display. Rows that name a permission Linux does not have
// say so instead of guessing.
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/look_path.h"
#include "datadir/datadir.h"
#include "i18n/i18n.h"
#include "platform/desktop/bus_service.h"
#include "syssetup/integrations.h"
#include "ui/settings/state.h"
#include "ui/settings/view.h"

namespace kolu::ui::settings {
namespace {

std::string PtyStatus() {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "denied";
  ::close(fd);
  return "granted";
}

std::string BrowserStatus() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (base::LookPath(name)) return "granted";
  }
  return "notDetermined";
}

// "granted" once kolu starts at logon; until then "notDetermined", whose action installs it.
std::string StartupStatus() {
  if (auto dirs = syssetup::CurrentUserDirs(); dirs && syssetup::HasAutostart(*dirs)) return "granted";
  auto config = datadir::UserConfigDir();
  if (!config) return "denied";
  const std::string autostart = *config + "/autostart";
  // The folder, or where it would be made.
  const std::string& where = ::access(autostart.c_str(), F_OK) == 0 ? autostart : *config;
  return ::access(where.c_str(), W_OK) == 0 ? "notDetermined" : "denied";
}

std::string LocalNetworkStatus() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "denied";
  bool up = false;
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0 || (i->ifa_flags & IFF_UP) == 0) continue;
    if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) up = true;
  }
  ::freeifaddrs(list);
  return up ? "granted" : "denied";
}

std::string NotificationStatus() {
  return desktop::SessionServiceReachable("org.freedesktop.Notifications") ? "granted" : "notDetermined";
}

std::string FilesStatus() {
  auto config = datadir::UserConfigDir();
  if (!config) return "denied";
  std::error_code ec;
  std::filesystem::create_directories(*config, ec);
  return !ec && ::access(config->c_str(), W_OK) == 0 ? "granted" : "denied";
}

// Device nodes in a folder whose names pass `match`: "granted" when one can be
// opened for reading and writing, "denied" when none of those found can,
// "notDetermined" when there is none.
template <class Match>
std::string DeviceStatus(const char* folder, Match match) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return "notDetermined";
  bool found = false, usable = false;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!match(name)) continue;
    found = true;
    const std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), R_OK | W_OK) == 0) usable = true;
  }
  ::closedir(dir);
  return usable ? "granted" : found ? "denied" : "notDetermined";
}

std::string MicrophoneStatus() {
  // ALSA capture devices are pcmC<card>D<device>c.
  return DeviceStatus("/dev/snd", [](const std::string& n) { return n.starts_with("pcmC") && n.ends_with("c"); });
}

std::string CameraStatus() {
  return DeviceStatus("/dev", [](const std::string& n) { return n.starts_with("video"); });
}

std::string ScreenStatus() {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    std::string d = display;
    // ":N" or ":N.S" is the local socket; a host name goes over the network.
    if (d.front() != ':') return "granted";
    const std::string number = d.substr(1, d.find('.') == std::string::npos ? std::string::npos : d.find('.') - 1);
    return ::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) == 0 ? "granted" : "denied";
  }
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Under Wayland alone the desktop portal asks each time.
  return wayland != nullptr && *wayland != '\0' ? "manual" : "denied";
}

}  // namespace

std::vector<PermissionItem> DefaultPermissions() {
  return {
      {"accessibility", "Accessibility", "Global shortcuts and cursor context", "core", "granted"},
      {"screenRecording", "Screen Recording", "Capture the workbench for Mobile preview", "core", "granted"},
      {"notifications", "Notifications", "Renewal reminders and agent completion", "core", "notDetermined"},
      {"filesAndFolders", "Files and Folders", "Open workspaces outside the sandbox", "core", "denied"},
      {"fullDiskAccess", "Full Disk Access", "Read protected project folders", "optional", "manual"},
      {"automation", "Automation", "Drive allowed companion apps", "optional", "notDetermined"},
      {"inputMonitoring", "Input Monitoring", "See keyboard state for chord hints", "optional", "notDetermined"},
      {"microphone", "Microphone", "Voice input in Agent Chat", "optional", "notDetermined"},
      {"speechRecognition", "Speech Recognition", "On-device dictation", "optional", "notDetermined"},
      {"camera", "Camera", "Mobile pairing preview", "optional", "denied"},
      {"localNetwork", "Local Network", "LAN Direct kolu Mobile", "optional", "notDetermined"},
  };
}

std::vector<PermissionItem> ProbeOSPermissions() {
  return {
      {"pty", "Pseudo-terminal", "Linux pseudo-terminal for the terminal", "core", PtyStatus()},
      {"chromium", "Chromium", "Embedded browser runtime", "core", BrowserStatus()},
      {"startup", "Start at logon", "Permission to add an autostart entry", "optional", StartupStatus()},
      {"localNetwork", "Local Network", "LAN Direct kolu Mobile", "optional", LocalNetworkStatus()},
      {"notifications", "Notifications", "Renewal reminders and agent completion", "core", NotificationStatus()},
      {"filesAndFolders", "Files and Folders", "Open workspaces outside the sandbox", "core", FilesStatus()},
      {"microphone", "Microphone", "Voice input in Agent Chat", "optional", MicrophoneStatus()},
      {"camera", "Camera", "Mobile pairing preview", "optional", CameraStatus()},
      {"screenRecording", "Screen Recording", "Capture the workbench for Mobile preview", "optional", ScreenStatus()},
      // Linux asks for none of these: programs of the user have them.
      {"accessibility", "Accessibility", "Global shortcuts and cursor context", "optional", "unsupported"},
      {"fullDiskAccess", "Full Disk Access", "Read protected project folders", "optional", "unsupported"},
      {"inputMonitoring", "Input Monitoring", "See keyboard state for chord hints", "optional", "unsupported"},
  };
}

std::pair<std::string, std::string> LocalizedPerm(const PermissionItem& item) {
  RegisterTexts();
  auto text = [](const std::string& key, const std::string& fallback) {
    std::string t = i18n::T(key);
    return t.empty() || t == key ? fallback : t;
  };
  return {text("settings.perm." + item.ID + ".title", item.Title),
          text("settings.perm." + item.ID + ".detail", item.Detail)};
}

std::pair<std::string, std::string> PermissionAction(const PermissionItem& item) {
  RegisterTexts();
  const std::string title = LocalizedPerm(item).first;
  if (item.Status == "granted" || item.Status == "unsupported") {
    return {i18n::Tf("settings.perm.details", title), "inspect"};
  }
  if (item.Status == "needsRelaunch") return {i18n::Tf("settings.perm.relaunchAct", title), "relaunch"};
  if (item.Status == "notDetermined") return {i18n::Tf("settings.perm.grant", title), "grant"};
  return {i18n::Tf("settings.perm.open", title), "openSettings"};
}

}  // namespace kolu::ui::settings
