/*
 * Tests both transports against the reference MCP servers installed as npm peers under
 * KOLU_TEST_PEERS_DIR, skipping those tests when a package is absent. The stdio tests cover the
 * handshake, tool listing, the Trusted gate, environment filtering, a server killed mid-call, and
 * Close ending a process that ignores its input. The HTTP tests start the everything server on a
 * free loopback port and wait for it to report it is listening. Table tests pin the behaviour of
 * ParseSSEEvents and ExpandAllowedEnv.
 */
#include "agentchat/mcp/mcp.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentchat/acp/piped_child.h"
#include "base/testing/free_port.h"
#include "base/testing/temp_dir.h"
#include "procutil/child_env.h"

namespace kolu::agentchat::mcp {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Killed members of a group stay visible to kill() as zombies until whoever
// inherited them reaps them, so the group is given a moment to empty.
bool GroupEmptiesWithin(pid_t pgid, std::chrono::milliseconds limit) {
  // kill with signal 0 and a negative pid only probes whether any process of the group still
  // exists. Polling every 10 ms gives up with false at the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::kill(-pgid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

const fs::path kPeers = KOLU_TEST_PEERS_DIR;

fs::path PeerScript(const std::string& package) {
  return kPeers / "node_modules" / "@modelcontextprotocol" / package / "dist" / "index.js";
}

#define REQUIRE_PEER(pkg) \
  if (!fs::exists(PeerScript(pkg))) GTEST_SKIP() << "npm peer not installed: " << pkg

// Each call gets its own timeout context, 30 s unless stated.
CallContext Within(std::chrono::seconds s = 30s) { return CallContext::WithTimeout(s); }

// The text of the first content block of a tool result.
std::string ResultText(const std::string& raw) {
  // Throws if raw is not JSON or lacks a text block, which fails the test.
  auto doc = Json::parse(raw);
  return doc["content"][0]["text"].get<std::string>();
}

bool HasTool(const std::vector<MCPTool>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.Name == name) return true;
  }
  return false;
}

TEST(MCPStdio, HandshakeListAndCallAgainstTheEverythingServer) {
  REQUIRE_PEER("server-everything");
  ::setenv("KOLU_TEST_OPENAI_API_KEY", "sk-must-not-leak", 1);
  // KOLU_MCP_SETTING reaches the child through extra_env. The API-key-shaped variable set just
  // above is there to check that the child does not inherit it.
  auto proc = StartMCPStdio(Within(), "node", {PeerScript("server-everything").string(), "stdio"}, "",
                            {{"KOLU_MCP_SETTING", "from-config"}});
  ASSERT_TRUE(proc) << proc.error().Message();
  MCPClient* client = (*proc)->Client();

  auto name = client->Initialize(Within());
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_FALSE(name->empty());

  auto tools = client->ListTools(Within());
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_TRUE(HasTool(*tools, "echo"));
  for (const auto& t : *tools) {
    if (t.Name == "echo") {
      EXPECT_NE(t.InputSchema.find("message"), std::string::npos);
    }
  }

  // The call is refused before Trusted is set, even with valid arguments.
  auto refused = client->CallTool(Within(), "echo", R"({"message":"hi"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "agentchat: workspace is not trusted");

  client->Trusted = true;
  auto echoed = client->CallTool(Within(), "echo", R"({"message":"hello kolu"})");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_NE(ResultText(*echoed).find("hello kolu"), std::string::npos);

  // The server sees its configured variables but not the program's API keys.
  auto env = client->CallTool(Within(), "get-env", "");
  ASSERT_TRUE(env) << env.error().Message();
  auto vars = Json::parse(ResultText(*env));
  EXPECT_EQ(vars.value("KOLU_MCP_SETTING", ""), "from-config");
  EXPECT_FALSE(vars.contains("KOLU_TEST_OPENAI_API_KEY"));
  ::unsetenv("KOLU_TEST_OPENAI_API_KEY");

  // An unknown tool is the server's error, returned either way without breaking the link.
  auto unknown = client->CallTool(Within(), "no-such-tool", "");
  if (unknown) {
    EXPECT_TRUE(Json::parse(*unknown).value("isError", false));
  } else {
    EXPECT_TRUE(acp::RPCErrorCode(unknown.error()).has_value());
  }
  EXPECT_TRUE(client->CallTool(Within(), "echo", R"({"message":"still up"})"));
  // A JSON array is not an argument object, so this call fails before any request is sent.
  auto bad_args = client->CallTool(Within(), "echo", "[1]");
  EXPECT_FALSE(bad_args);
}

TEST(MCPStdio, AServerThatDiesMidCallFailsTheCallAndCloseLeavesNothing) {
  REQUIRE_PEER("server-everything");
  auto proc = StartMCPStdio(Within(), "node", {PeerScript("server-everything").string(), "stdio"}, "", {});
  ASSERT_TRUE(proc) << proc.error().Message();
  MCPClient* client = (*proc)->Client();
  ASSERT_TRUE(client->Initialize(Within()));
  client->Trusted = true;
  // The call runs on another thread so the server can be killed while the call waits on the long
  // operation.
  auto call = std::async(std::launch::async, [&] {
    return client->CallTool(Within(60s), "trigger-long-running-operation", R"({"duration":60,"steps":60})");
  });
  // 300 ms without an answer shows the call is in flight.
  ASSERT_EQ(call.wait_for(300ms), std::future_status::timeout);
  const pid_t pid = (*proc)->Pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto r = call.get();
  ASSERT_FALSE(r);
  // Killing the server ends its output, which the RPC reports as a closed link.
  EXPECT_EQ(r.error().Message(), "agentchat: rpc closed");
  (*proc)->Close();
  EXPECT_FALSE((*proc)->Alive());
  proc->reset();
  // The server's pid serves as the group id when checking that nothing of the group is left.
  EXPECT_TRUE(GroupEmptiesWithin(pid, 5s));  // no process of its group is left
}

TEST(MCPStdio, CloseKillsAServerThatIgnoresItsInputEnding) {
  // The shell ignores SIGTERM and never reads its input, so closing its input cannot end it. Close
  // finishing in under 2 s shows the kill ended it without waiting out the full limit.
  auto proc = StartMCPStdio(Within(), "sh", {"-c", "trap '' TERM; while :; do sleep 1; done"}, "", {});
  ASSERT_TRUE(proc) << proc.error().Message();
  const pid_t pid = (*proc)->Pid();
  const auto start = std::chrono::steady_clock::now();
  (*proc)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE((*proc)->Alive());
  proc->reset();
  EXPECT_TRUE(GroupEmptiesWithin(pid, 5s));
}

TEST(MCPStdio, BlankCommandStartsNothing) {
  auto proc = StartMCPStdio(Within(), "   ", {}, "", {});
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().Message(), "procutil: executable path required");
}

TEST(MCPStdio, FilesystemServerStaysInsideItsRoot) {
  REQUIRE_PEER("server-filesystem");
  testutil::TempDir root;
  { std::ofstream(root.Join("note.txt")) << "inside"; }
  // The root directory is passed both as the server's argument and as its working directory.
  auto proc = StartMCPStdio(Within(), "node", {PeerScript("server-filesystem").string(), root.Path()}, root.Path(), {});
  ASSERT_TRUE(proc) << proc.error().Message();
  MCPClient* client = (*proc)->Client();
  ASSERT_TRUE(client->Initialize(Within()));
  auto tools = client->ListTools(Within());
  ASSERT_TRUE(tools);
  ASSERT_TRUE(HasTool(*tools, "list_directory"));
  client->Trusted = true;
  auto listing = client->CallTool(Within(), "list_directory", Json{{"path", root.Path()}}.dump());
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_NE(ResultText(*listing).find("note.txt"), std::string::npos);
  auto outside = client->CallTool(Within(), "list_directory", R"({"path":"/etc"})");
  // The server may answer a path outside its root with an error result or with a failed call; a
  // failed call passes too.
  if (outside) {
    EXPECT_TRUE(Json::parse(*outside).value("isError", false));
  }
}

// The everything server on streamable HTTP, on a free loopback port.
class EverythingHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("server-everything");
    port_ = testutil::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    acp::PipedChildOptions opts;
    opts.command = "node";
    opts.args = {PeerScript("server-everything").string(), "streamableHttp"};
    // The server takes its port from PORT in the child's environment.
    opts.env = procutil::ChildEnvironment({{"PORT", std::to_string(port_)}});
    // Standard error is collected so SetUp can wait until the server reports it is listening.
    opts.on_stderr = [this](std::string_view chunk) {
      std::lock_guard lk(mu_);
      err_ += chunk;
      cv_.notify_all();
    };
    auto child = acp::PipedChild::Start(opts);
    ASSERT_TRUE(child) << child.error().Message();
    server_ = std::move(*child);
    std::unique_lock lk(mu_);
    // Waits up to 30 s for the word "listening" and prints the collected error output on timeout.
    ASSERT_TRUE(cv_.wait_for(lk, 30s, [&] { return err_.find("listening") != std::string::npos; })) << err_;
  }

  std::string URL(const std::string& path = "/mcp") { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  std::unique_ptr<acp::PipedChild> server_;
};

TEST_F(EverythingHTTP, HandshakeKeepsTheSessionAndCallsTools) {
  MCPHTTPClient client;
  // The trailing slashes check that BuildPost trims the URL.
  client.BaseURL = URL("/mcp//");
  auto name = client.Initialize(Within());
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_FALSE(name->empty());
  // The session id comes from the header of the initialize reply.
  EXPECT_FALSE(client.SessionID().empty());

  auto tools = client.ListTools(Within());
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_TRUE(HasTool(*tools, "echo"));

  // Not yet trusted, so the call fails before any request is sent.
  EXPECT_FALSE(client.CallToolHTTP(Within(), "echo", R"({"message":"x"})"));
  client.Trusted = true;
  auto echoed = client.CallToolHTTP(Within(), "echo", R"({"message":"over http"})");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_NE(ResultText(*echoed).find("over http"), std::string::npos);
}

TEST_F(EverythingHTTP, WrongEndpointFailsWithTheStatusText) {
  MCPHTTPClient client;
  client.BaseURL = URL("/nothing-here");
  auto r = client.Initialize(Within());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "agentchat: mcp http 404 Not Found");
}

TEST(MCPHTTP, UnreachableServerIsATransportError) {
  MCPHTTPClient client;
  // Port 1 on loopback is expected to refuse connections, so Initialize fails in the transport
  // within the 5 s context.
  client.BaseURL = "http://127.0.0.1:1/mcp";
  EXPECT_FALSE(client.Initialize(Within(5s)));
}

TEST(ParseSSEEvents, EventsAndDataLines) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // The cases are a named event, CRLF lines whose two data lines join with a newline, a block of
  // only ignored fields that yields no event, and a last event with no closing blank line.
  const std::vector<Case> cases = {
      {"event: message\ndata: {\"a\":1}\n\n", {{"message", "{\"a\":1}"}}},
      {"data: one\r\ndata: two\r\n\r\n", {{"", "one\ntwo"}}},
      {": comment\nid: 4\nretry: 10\n\n", {}},
      {"data: first\n\ndata: second", {{"", "first"}, {"", "second"}}},
  };
  for (const auto& c : cases) {
    auto events = ParseSSEEvents(c.body);
    ASSERT_TRUE(events) << c.body;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : *events) got.emplace_back(e.Event, e.Data);
    EXPECT_EQ(got, c.want) << c.body;
  }
  // A 3 MiB data line exceeds the 2 MiB line limit.
  EXPECT_FALSE(ParseSSEEvents("data: " + std::string(3u << 20, 'x')));
}

TEST(ExpandAllowedEnv, OnlyTheServersOwnVariablesExpand) {
  ::setenv("KOLU_MCP_TOKEN", "tok", 1);
  ::setenv("KOLU_OTHER_SECRET", "secret", 1);
  const std::set<std::string> allowed = {"KOLU_MCP_TOKEN"};
  struct Case {
    std::string in, want;
  };
  // Allowed names expand in both forms and other names expand to nothing. A '$' that starts no
  // name, or a brace that is never closed, stays literal.
  const std::vector<Case> cases = {
      {"${KOLU_MCP_TOKEN}", "tok"}, {"Bearer $KOLU_MCP_TOKEN!", "Bearer tok!"}, {"${KOLU_OTHER_SECRET}", ""},
      {"$KOLU_OTHER_SECRET", ""},   {"cost $5 and $", "cost $5 and $"},         {"${unclosed", "${unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandAllowedEnv(c.in, allowed), c.want) << c.in;
  ::unsetenv("KOLU_MCP_TOKEN");
  ::unsetenv("KOLU_OTHER_SECRET");
}

}  // namespace
}  // namespace kolu::agentchat::mcp
