/*
 * Integration test that runs the everything MCP server under node and skips when that package is
 * not installed. It checks that a server tool is offered by the runner under its mcp__server__tool
 * name with the server's schema, and that calls reach the server and return its result.
 */
#include "agentchat/tools/mcp_adapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agentchat/mcp/mcp.h"
#include "agentchat/tools/runner.h"

namespace kolu::agentchat {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kEverything = fs::path(KOLU_TEST_PEERS_DIR) / "node_modules" / "@modelcontextprotocol" /
                             "server-everything" / "dist" / "index.js";

TEST(MCPClientTools, EverythingServerToolIsOfferedAndCalledThroughTheRunner) {
  if (!fs::exists(kEverything)) GTEST_SKIP() << "npm peer not installed: server-everything";
  auto proc = mcp::StartMCPStdio(mcp::CallContext::WithTimeout(std::chrono::seconds(30)), "node",
                                 {kEverything.string(), "stdio"}, "", {});
  ASSERT_TRUE(proc) << proc.error().Message();
  mcp::MCPClient* client = (*proc)->Client();
  ASSERT_TRUE(client->Initialize(mcp::CallContext::WithTimeout(std::chrono::seconds(30))));
  client->Trusted = true;

  auto adapter = std::make_shared<MCPClientTools>(client);
  auto tools = adapter->ListTools({});
  ASSERT_TRUE(tools) << tools.error().Message();
  auto runner = NewRunner("/tmp", "agent");
  // Binding under "everything" gives the server's echo tool the name "mcp__everything__echo".
  runner->BindMCPClient("everything", adapter, *tools);

  bool offered = false;
  for (const auto& s : runner->ToolSchemas()) {
    if (s.Name != "mcp__everything__echo") continue;
    offered = true;
    // The parameter text has to carry the server's "message" argument.
    EXPECT_NE(s.Parameters.find("message"), std::string::npos);
  }
  EXPECT_TRUE(offered);

  json r = json::parse(runner->ExecuteWithID({}, "call-1", "mcp__everything__echo", R"({"message":"hello kolu"})"));
  ASSERT_TRUE(r.contains("content")) << r.dump();
  // The echo reply is expected in the text of the first content item.
  EXPECT_NE(r["content"][0]["text"].get<std::string>().find("hello kolu"), std::string::npos);

  // A malformed argument text is repaired before it reaches the server.
  json repaired = json::parse(runner->Execute({}, "mcp__everything__echo", R"({"message":"again",})"));
  EXPECT_TRUE(repaired.contains("content")) << repaired.dump();
  (*proc)->Close();
}

}  // namespace
}  // namespace kolu::agentchat
