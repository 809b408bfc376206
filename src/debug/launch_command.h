#pragma once
// What a launch configuration starts: a debug adapter and how to reach it,
// the arguments of "launch" and "attach", or a plain command line and its
// environment. Stateless apart from the program search.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "debug/launch_config.h"

namespace kolu::debug {

struct AdapterLauncher {
  // Unset: the search of this process's PATH.
  std::function<Result<std::string>(std::string_view)> LookPath;
};

Result<std::string> Look(const AdapterLauncher& launcher, std::string_view name);
bool Installed(const AdapterLauncher& launcher, std::string_view name);

struct AdapterSpec {
  std::string name;
  std::vector<std::string> args;
};
// Which adapter the configuration asks for, if any.
std::optional<AdapterSpec> AdapterSpecFor(const LaunchConfig& config);
struct AdapterProgram {
  std::string path;
  std::vector<std::string> args;
};
// The adapter found on this machine, or none (the configuration then runs plainly).
std::optional<AdapterProgram> AdapterCommand(const AdapterLauncher& launcher, const LaunchConfig& config);

bool IsDebugAdapter(std::string_view text);
bool UsesStdioDAP(const LaunchConfig& config);
// The address an adapter announces on a line of its output, or empty.
std::string DAPListenAddr(std::string_view line);

nlohmann::json LaunchArgs(const LaunchConfig& config);
nlohmann::json AttachArgs(const LaunchConfig& config, std::string_view workspace_root);

struct Command {
  std::string program;
  std::vector<std::string> args;
};
std::optional<Command> CommandFromConfig(const LaunchConfig& config);
std::optional<Command> JSDebugTerminalCommand(const LaunchConfig& config);
bool SafeCommandFields(const LaunchConfig& config);
bool IsBrowserDebugTarget(const LaunchConfig& config);
bool ValidDebugURL(std::string_view url);
// None: the child inherits this program's (cleaned) environment.
std::optional<std::vector<std::string>> ManagedEnv(std::string_view root, std::string_view active_file,
                                                   const LaunchConfig& config);

}  // namespace kolu::debug
