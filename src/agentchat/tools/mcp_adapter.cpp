/*
 * Presents either a stdio or an HTTP MCP client as an MCPToolClient, bounding each list and call
 * with a time limit tied to the caller's stop token. Each constructor sets only one of the two
 * pointers, and that pointer picks the transport.
 */
#include "agentchat/tools/mcp_adapter.h"

#include <nlohmann/json.hpp>

#include "agentchat/mcp/mcp.h"

namespace kolu::agentchat {

Result<std::vector<MCPTool>> MCPClientTools::ListTools(std::stop_token stop) {
  const auto ctx = mcp::CallContext::WithTimeout(kMCPListLimit, std::move(stop));
  // This error remains only when neither pointer is set.
  Result<std::vector<mcp::MCPTool>> listed = Fail("agentchat: no MCP client");
  if (stdio_) listed = stdio_->ListTools(ctx);
  if (http_) listed = http_->ListTools(ctx);
  if (!listed) return std::unexpected(listed.error());
  std::vector<MCPTool> out;
  for (const auto& t : *listed) {
    MCPTool tool{t.Name, t.Description, std::nullopt};
    // A schema that is missing, unparseable or not an object leaves InputSchema empty, but the
    // tool is still listed.
    if (!t.InputSchema.empty()) {
      auto schema = nlohmann::json::parse(t.InputSchema, nullptr, false);
      if (schema.is_object()) tool.InputSchema = std::move(schema);
    }
    out.push_back(std::move(tool));
  }
  return out;
}

Result<std::string> MCPClientTools::CallTool(std::stop_token stop, const std::string& name,
                                             const nlohmann::json& arguments) {
  const auto ctx = mcp::CallContext::WithTimeout(kMCPCallLimit, std::move(stop));
  // Arguments that are not an object are sent as "{}".
  const std::string args = arguments.is_object() ? arguments.dump() : std::string("{}");
  if (stdio_) return stdio_->CallTool(ctx, name, args);
  if (http_) return http_->CallToolHTTP(ctx, name, args);
  return Fail("agentchat: no MCP client");
}

}  // namespace kolu::agentchat
