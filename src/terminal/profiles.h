#pragma once
// The shells a terminal tab can run, the environment every shell gets, and
// the quoting of dropped paths for the shell that receives them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::terminal {

struct ShellProfile {
  std::string ID;
  std::string Name;
  std::vector<std::string> Command;  // program path, then arguments
  bool IsDefault = false;
  std::string Kind;  // "bash", "zsh", "fish", "sh" or "powershell"
  bool operator==(const ShellProfile&) const = default;
};

// Where discovery looks; tests give their own.
struct ProfileSources {
  std::function<std::optional<std::string>(std::string_view)> getenv;  // absent: every variable empty
  std::string etc_shells;                                              // content of /etc/shells
  std::function<bool(const std::string&)> file_exists;                 // absent: nothing exists
};

// The profiles found from the sources: the login shell first ($SHELL), then
// bash, zsh, fish, sh and pwsh as /etc/shells lists them (a listed shell that
// does not exist is skipped). The default is the profile whose ID equals
// KOLU_DEFAULT_SHELL_PROFILE ignoring case, else the first one (the login shell).
std::vector<ShellProfile> DiscoverProfilesFrom(const ProfileSources& sources);

// The machine's profiles, found once per process; callers get copies.
std::vector<ShellProfile> DiscoverProfiles();
// The same discovery, run every time (nothing cached).
std::vector<ShellProfile> DiscoverProfilesFast();

// The shell's environment: the base entries that survive the filter (no
// "=" or empty name, control characters, own names, repeats) followed by
// KOLU_WORKSPACE_ID, KOLU_SURFACE_ID, KOLU_PANE_ID, KOLU_SDK_SOCKET (only when
// not empty), TERM=xterm-256color, COLORTERM=truecolor, KOLU_TERM=ghostty-vt.
std::vector<std::string> BuildEnv(std::string_view workspace_id, std::string_view surface_id, std::string_view pane_id,
                                  std::string_view sdk_socket, const std::vector<std::string>& base);

// "PATH=" + our PATH widened by the program's folder and the per-user tool
// folders that exist; nothing when the result is empty.
std::vector<std::string> PlatformExtraEnv();
// The same over given inputs, for tests.
std::vector<std::string> PlatformExtraEnvFrom(std::string_view path_value, std::string_view program_dir,
                                              std::string_view home,
                                              const std::function<bool(const std::string&)>& is_dir);

// Quotes dropped paths for the profile's shell and joins them with spaces.
// A path holding a control character (such as a newline) is refused: typing
// it would run what follows the newline.
std::string ShellQuotePaths(const std::vector<std::string>& paths, std::string_view profile_id);

// A path is typed only if it holds no ASCII control character.
bool HasASCIIControlChar(std::string_view s);

}  // namespace kolu::terminal
