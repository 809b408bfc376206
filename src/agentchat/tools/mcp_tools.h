#pragma once
// What the tool runner needs of an MCP client: the server's tools and a way
// to call one. The MCP client implements it; the runner never owns the
// connection.

#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat {

struct MCPTool {
  std::string Name;
  std::string Description;
  std::optional<nlohmann::json> InputSchema;  // absent when the server gives none
};

class MCPToolClient {
 public:
  virtual ~MCPToolClient() = default;
  virtual Result<std::vector<MCPTool>> ListTools(std::stop_token stop) = 0;
  // The "tools/call" result as JSON text.
  virtual Result<std::string> CallTool(std::stop_token stop, const std::string& name,
                                       const nlohmann::json& arguments) = 0;
};

// "mcp__server__tool" → server and tool (the tool may hold "__").
bool SplitMCPName(std::string_view full, std::string& server, std::string& tool);

}  // namespace kolu::agentchat
