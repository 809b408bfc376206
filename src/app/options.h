#pragma once
// How the desktop program (or a test) starts the App.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat::providers {
class StreamProvider;
}

namespace kolu::app {

struct Options {
  std::string DataDir;           // empty: config::AppDataDir()
  bool Headless = false;         // no window, no background loop, no memory monitor
  std::string InitialWorkspace;  // folder opened as a workspace after the restore
  std::string SDKSocketPath;     // control-API endpoint
  bool DisableSDK = false;
  std::vector<std::string> OpenPaths;  // paths and links from the command line
  std::string MembershipOrigin;
  // Where the App logs what goes wrong after start (failed session saves);
  // empty: the process's start-up log.
  std::function<void(std::string_view)> Log;
  // A provider used for every agent turn when set (tests, embedders).
  std::shared_ptr<agentchat::providers::StreamProvider> AgentProvider;
};

}  // namespace kolu::app
