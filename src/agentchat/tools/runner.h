#pragma once
// The tool runner of one agent turn: every tool call passes the repeated-
// failure check, admission (with the approval gate), the workspace hooks,
// dispatch, failure classification and the output limit, and answers one
// JSON text. Nothing is thrown to the caller.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/tools/arg_repair.h"
#include "agentchat/tools/mcp_tools.h"
#include "agentchat/tools/security.h"
#include "base/error.h"

namespace kolu::agentchat {

class ApprovalGate;
class HooksRunner;

struct ToolSchema {
  std::string Name;
  std::string Description;
  std::string Parameters;  // JSON Schema text
};

using OpenFileFunc = std::function<Status(const std::string& abs_path)>;
using MCPCallFunc =
    std::function<Result<std::string>(std::stop_token, const std::string& tool, const nlohmann::json& args)>;

class Runner {
 public:
  // Set before the first call; read without the lock.
  std::unique_ptr<SecurityLayer> Security;
  std::string Origin = "user";
  DynamicGrant Grant;
  OpenFileFunc OpenFile;
  std::string ConversationID;
  bool ConfirmDangerous = false;
  std::shared_ptr<ApprovalGate> Approvals;

  ~Runner();

  std::string ExecuteWithID(std::stop_token stop, std::string_view tool_id, std::string_view name,
                            std::string_view args);
  std::string Execute(std::stop_token stop, std::string_view name, std::string_view args) {
    return ExecuteWithID(std::move(stop), "", name, args);
  }

  std::string root() const;
  std::string mode() const;
  std::shared_ptr<HooksRunner> hooks() const;
  void SetRoot(std::string root);
  void SetMode(std::string mode);
  void SetHooks(std::shared_ptr<HooksRunner> hooks);

  void BindMCP(const std::string& server, const std::vector<MCPTool>& tools, MCPCallFunc call);
  void BindMCPClient(const std::string& server, std::shared_ptr<MCPToolClient> client,
                     const std::vector<MCPTool>& tools);

  std::vector<ToolSchema> ToolSchemas() const { return ToolSchemasForMode(mode()); }
  std::vector<ToolSchema> ToolSchemasForMode(std::string_view mode) const;

  // How often a fingerprint has failed (for tests and the loop guard).
  int FailureCount(std::string_view fingerprint) const;

 private:
  friend std::unique_ptr<Runner> NewRunner(std::string root, std::string mode);
  Runner() = default;

  bool ConfirmTool(std::string_view name, const PendingCall& call);
  std::string Dispatch(std::stop_token stop, const PendingCall& call, std::string_view name,
                       std::string_view args);
  std::string LookupAllowance(const std::string& tool) const;
  std::string CallMCP(std::stop_token stop, std::string_view full, const nlohmann::json& args);

  // The reading tools (read_tools.cpp).
  std::string ReadFileArgs(const nlohmann::json& args) const;
  std::string ListDir(const std::string& path) const;
  std::string SearchFiles(const std::string& pattern) const;
  std::string GrepArgs(std::stop_token stop, const std::string& pattern, const std::string& path,
                       const std::string& glob, bool case_insensitive) const;
  std::string Glob(const std::string& pattern) const;
  std::string SemanticSearch(const nlohmann::json& args) const;
  std::string OpenFileTool(const std::string& path) const;

  struct MCPBinding {
    MCPCallFunc call;
    std::vector<ToolSchema> tools;
  };

  mutable std::mutex mu_;
  std::string root_;
  std::string mode_;
  std::shared_ptr<HooksRunner> hooks_;
  std::map<std::string, MCPBinding> mcp_;
  FailureCounts failures_;
};

std::unique_ptr<Runner> NewRunner(std::string root, std::string mode);

// False for tools whose subsystem is not part of this build; they are not
// offered, and a call answers "unavailable".
bool IsToolAvailable(std::string_view name);

}  // namespace kolu::agentchat
