#pragma once
// What both transports share: the handshake body and tool-list paging.

#include <functional>

#include <nlohmann/json.hpp>

#include "agentchat/mcp/mcp.h"

namespace kolu::agentchat::mcp::internal {

nlohmann::json InitializeParams();
Result<nlohmann::json> ArgumentsObject(const std::string& arguments);
// post(params) returns one page's raw result text.
Result<std::vector<MCPTool>> ListToolPages(const std::function<Result<std::string>(const nlohmann::json&)>& post);
// The server's name from an initialize result; nullopt when it does not decode.
std::optional<std::string> ServerName(const std::string& raw_result);

}  // namespace kolu::agentchat::mcp::internal
