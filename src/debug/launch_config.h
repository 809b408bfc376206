#pragma once
// Launch configurations: the record, its lenient JSON reader, comment and
// trailing-comma stripping, ${...} variables, stable identifiers and the
// loader of a workspace's two launch files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::debug {

inline constexpr std::string_view kSourceKolu = "kolu_launch_json";
inline constexpr std::string_view kSourceVSCode = "vscode_launch_json";
inline constexpr std::string_view kSourceDetected = "auto_detected";
inline constexpr size_t kLaunchFileLimit = 2 * 1024 * 1024;

using EnvMap = std::map<std::string, std::string>;

struct LaunchConfig {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Request;
  std::string Mode;
  std::string Program;
  std::optional<std::vector<std::string>> Args;
  std::string Cwd;
  EnvMap Env;
  std::string RuntimeExecutable;
  std::optional<std::vector<std::string>> RuntimeArgs;
  int64_t Port = 0;
  int64_t ProcessID = 0;
  std::string URL;
  std::string PreLaunchTask;
  std::string Console;
  std::string Source;

  bool operator==(const LaunchConfig&) const = default;
};

// Reads one configuration from the bytes of a JSON object; odd values count as
// absent, never as a failure. Fails only when the bytes are no JSON object.
Result<LaunchConfig> ParseLaunchConfig(std::string_view json);
// The record as a launch file holds it: keys in field order, empty ones left out.
std::string LaunchConfigJSON(const LaunchConfig& config, int indent = 0);

std::string StripJSONC(std::string_view text);

// env absent: ${env:NAME} reads the process environment.
std::string ExpandVariables(std::string_view value, std::string_view root, std::string_view active_file,
                            const EnvMap* env);
LaunchConfig ExpandConfig(const LaunchConfig& config, std::string_view root, std::string_view active_file,
                          const EnvMap* env);

// A list and an error may come back together.
struct LoadedConfigs {
  std::vector<LaunchConfig> configs;
  std::optional<Error> error;
};
LoadedConfigs LoadWorkspaceLaunchConfigs(std::string_view root, std::string_view active_file, const EnvMap* env);

// Shared with detection.
std::string StableID(std::string_view source, std::string_view type, std::string_view name);
Result<std::string> StandardizeDir(std::string_view path);
std::string ResolveFile(std::string_view dir, std::string_view file);
Result<std::string> ReadBoundedFile(std::string_view path, int64_t limit);
// "~", "~/x" → the home folder; none when no home can be found.
std::optional<std::string> ExpandHome(std::string_view path);

}  // namespace kolu::debug
