#pragma once
// The program's integrations with the Linux desktop, for the current user
// only and only inside the user's own folders:
//   "cli_path"   the install folder on the login shell's PATH (userpath.h);
//   "url_scheme" a desktop entry handling kolu:// links, made the default
//                handler of x-scheme-handler/kolu;
//   "file_assoc" the ".kolu" workspace type (shared-mime-info XML), opened by
//                kolu, and kolu in the "Open with" list of code files through
//                mimeapps.list "Added Associations" behind each type's current
//                default, so no default program changes;
//   "autostart"  an XDG autostart entry that starts kolu at logon.
// Each is undone by UndoAction. "context_menu" and "webview2" have no
// counterpart here and answer kNotApplicable.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::syssetup {

inline constexpr std::string_view kActionCliPath = "cli_path";
inline constexpr std::string_view kActionContextMenu = "context_menu";
inline constexpr std::string_view kActionUrlScheme = "url_scheme";
inline constexpr std::string_view kActionFileAssoc = "file_assoc";
inline constexpr std::string_view kActionWebView = "webview2";
inline constexpr std::string_view kActionAutostart = "autostart";

// Error code of an action that does not exist on this system.
inline constexpr std::string_view kNotApplicable = "not_applicable";

// File names written below the user's folders.
inline constexpr std::string_view kAppDesktopFile = "kolu.desktop";
inline constexpr std::string_view kUrlDesktopFile = "kolu-url-handler.desktop";
inline constexpr std::string_view kWorkspaceMimeType = "application/x-kolu-workspace";
inline constexpr std::string_view kUrlMimeType = "x-scheme-handler/kolu";

// The user's folders the integrations live in.
struct UserDirs {
  std::string home;
  std::string data_home;    // $XDG_DATA_HOME, else ~/.local/share
  std::string config_home;  // $XDG_CONFIG_HOME, else ~/.config

  std::string Applications() const { return data_home + "/applications"; }
  std::string MimeRoot() const { return data_home + "/mime"; }
  std::string MimePackage() const { return data_home + "/mime/packages/kolu-workspace.xml"; }
  std::string Autostart() const { return config_home + "/autostart/kolu.desktop"; }
  std::string MimeAppsList() const { return config_home + "/mimeapps.list"; }
  // What the file association found before it wrote, so that undo leaves things as they were.
  std::string AssociationRecord() const { return data_home + "/kolu/file-associations.json"; }
};

// From HOME and the XDG variables; relative values count as unset.
Result<UserDirs> CurrentUserDirs();

// Runs a desktop tool (argv, no shell) and answers its standard output; an
// absent tool answers "". Tests give their own to see what was asked.
using ToolRunner = std::function<std::string(const std::vector<std::string>& argv)>;

struct IntegrationEnv {
  UserDirs dirs;
  // Empty: ToolRunner that runs xdg-mime, update-desktop-database and
  // update-mime-database where they are installed.
  ToolRunner run_tool;
};

// The environment of the current user; fails without a usable home folder.
Result<IntegrationEnv> CurrentIntegrationEnv();

// This program's executable.
Result<std::string> OwnExecutable();

// The executable path an action uses: trimmed, absolute, no control
// characters; empty means this program's own executable.
Result<std::string> ResolveExecutable(std::string_view exe);

// Installs (or for "autostart" toggles) one integration.
// "syssetup: invalid executable path %q", "syssetup: unknown action %q".
Status ApplyAction(std::string_view id, std::string_view exe, const IntegrationEnv& env);
// Removes what ApplyAction installed; nothing there is success.
Status UndoAction(std::string_view id, std::string_view exe, const IntegrationEnv& env);

// Whether each integration is installed for exe.
bool HasUrlScheme(const UserDirs& dirs);
bool HasFileAssociation(const UserDirs& dirs);
bool HasAutostart(const UserDirs& dirs);
bool IsDirInUserPath(std::string_view dir, const std::string& process_path);

// A desktop entry's Exec value: exe quoted when it needs it, then args
// (field codes such as "%u" pass as they are).
std::string DesktopExec(std::string_view exe, std::string_view args);
// The "Open with" types of the application entry, the workspace type first.
const std::vector<std::string>& OpenWithMimeTypes();

// mimeapps.list text without any default naming one of kolu's entries.
std::string RemoveOwnDefaults(std::string_view mimeapps);

// Desktop entries per MIME type, in order.
using Associations = std::vector<std::pair<std::string, std::vector<std::string>>>;
// mimeapps.list text with ids appended to each type's "Added Associations"
// line (ids already there are kept where they are; the group is made when missing).
std::string AddAssociations(std::string_view mimeapps, const Associations& add);
// mimeapps.list text with exactly these ids gone from "Added Associations";
// emptied lines go, and the group's header too when drop_empty_group.
std::string RemoveAssociations(std::string_view mimeapps, const Associations& remove, bool drop_empty_group);
// The desktop entry of `gio mime` output's first line ("" when none).
std::string GioDefault(std::string_view gio_mime_output);

}  // namespace kolu::syssetup
