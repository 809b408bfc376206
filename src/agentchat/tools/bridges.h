#pragma once
// The faces of the workbench that tools reach through the runner. The
// application implements them; a runner without one answers "not_attached".

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat {

class TerminalBridge {
 public:
  virtual ~TerminalBridge() = default;
  // An empty ID names the terminal the user is most likely looking at.
  virtual Result<std::string> Read(const std::string& id) = 0;
  virtual Status Send(const std::string& id, const std::string& text) = 0;
};

// Optional second faces of a TerminalBridge.
class TerminalLister {
 public:
  virtual ~TerminalLister() = default;
  virtual Result<std::vector<std::string>> List() = 0;
};
class TerminalKeySender {
 public:
  virtual ~TerminalKeySender() = default;
  virtual Status SendKey(const std::string& id, const std::string& key) = 0;
};

// Runs git with the arguments (without the program name) in the current repository.
using GitFunc = std::function<Result<std::string>(std::stop_token, const std::vector<std::string>& args)>;

class LSPBridge {
 public:
  virtual ~LSPBridge() = default;
  // Line and column are 1-based; 0 means none was given.
  virtual Result<nlohmann::json> Query(std::stop_token stop, const std::string& action, const std::string& path,
                                       int line, int column, const std::string& query) = 0;
};
class LSPFileNotifier {
 public:
  virtual ~LSPFileNotifier() = default;
  virtual void NotifyFileChanged(std::stop_token stop, const std::string& path) = 0;
};

// Run and debug as the debug tools reach it: records are JSON objects.
class DebugBridge {
 public:
  virtual ~DebugBridge() = default;
  // The control record {"action", "status"}; an unknown action is an error.
  virtual Result<nlohmann::json> Control(const std::string& action) = 0;
  // One record per launch configuration, in the manager's order.
  virtual Result<nlohmann::json> ListConfigs() = 0;
  // An empty name runs the selected configuration.
  virtual Result<nlohmann::json> Run(const std::string& name) = 0;
  virtual Result<nlohmann::json> Snapshot() = 0;
};

// The loopback log collector the debug-ingest tool drives.
class DebugIngestBridge {
 public:
  virtual ~DebugIngestBridge() = default;
  virtual kolu::Status Clear() = 0;
  // The collector's URL.
  virtual Result<std::string> Start(const std::string& workspace_root) = 0;
  virtual nlohmann::json Status() = 0;
  virtual kolu::Status Stop() = 0;
  // 0: the collector's default.
  virtual Result<std::vector<std::string>> Tail(int lines) = 0;
};

using AskUserFunc = std::function<Result<std::string>(std::stop_token, const std::string& question,
                                                      const std::vector<std::string>& options)>;

struct CreatedWorktree {
  std::string Dir;
  std::string Branch;
};
using WorktreeCreateFunc = std::function<Result<CreatedWorktree>(std::stop_token, const std::string& name)>;
using WorktreeRemoveFunc = std::function<Status(std::stop_token, const std::string& dir)>;

}  // namespace kolu::agentchat
