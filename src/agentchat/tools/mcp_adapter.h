#pragma once
// The tool runner's face of an MCP client: the server's tools and calls, over
// a client of the agentchat_mcp package (local or remote). The client is not
// owned; the connection outlives the adapter.

#include <chrono>
#include <memory>

#include "agentchat/tools/mcp_tools.h"

namespace kolu::agentchat::mcp {
class MCPClient;
class MCPHTTPClient;
}  // namespace kolu::agentchat::mcp

namespace kolu::agentchat {

inline constexpr std::chrono::seconds kMCPListLimit{5};
inline constexpr std::chrono::minutes kMCPCallLimit{2};

class MCPClientTools : public MCPToolClient {
 public:
  explicit MCPClientTools(mcp::MCPClient* stdio) : stdio_(stdio) {}
  explicit MCPClientTools(mcp::MCPHTTPClient* http) : http_(http) {}

  Result<std::vector<MCPTool>> ListTools(std::stop_token stop) override;
  Result<std::string> CallTool(std::stop_token stop, const std::string& name, const nlohmann::json& arguments) override;

 private:
  mcp::MCPClient* stdio_ = nullptr;
  mcp::MCPHTTPClient* http_ = nullptr;
};

}  // namespace kolu::agentchat
