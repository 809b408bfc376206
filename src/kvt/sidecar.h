#pragma once
// Sidecars: private folders for agent tools under a root that belongs to
// kolu, guarded against escapes and against other tools' home folders.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::kvt::sidecar {

struct SidecarInfo {
  std::string Tool, Path;
  bool Exists = false, ObserverMode = false, StateUnderKoluSidecars = false;
};

struct LaunchOptions {
  bool Observer = true, Isolate = true, NumericFlags = false;
  std::vector<std::string> Command;
  std::chrono::nanoseconds LaunchTimeout{0};
};

struct LaunchResult {
  bool OK = false, Prepared = false;
  std::string Tool, Path;
  bool StateUnderKoluSidecars = false;
  std::map<std::string, std::string> Env;
  int ExitCode = 0;
  std::string Note;
};

Result<std::string> SidecarsRoot();
Result<std::string> SanitizeTool(std::string_view name);
// Nothing, or "sidecar path escapes kolu sidecars root" /
// "refusing to write a peer tool home".
Status GuardSidecar(const std::string& root, const std::string& target);
Result<SidecarInfo> Prepare(std::string_view name);
Result<SidecarInfo> StatusOf(std::string_view name);
Result<std::vector<SidecarInfo>> List();
// The result is meaningful also with some errors (a non-zero exit code).
std::pair<LaunchResult, Status> Launch(std::string_view name, const LaunchOptions& opts);
std::map<std::string, std::string> SidecarEnv(std::string_view name, const std::string& folder,
                                              const LaunchOptions& opts);

std::string EncodeInfo(const SidecarInfo& info, int indent);
std::string EncodeLaunch(const LaunchResult& r, int indent);

}  // namespace kolu::kvt::sidecar
