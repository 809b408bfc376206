/*
 * Runs RuntimeMCP against the server-everything npm package over stdio and streamable HTTP,
 * skipping those tests when the package is not installed. The fixture gives each test its own
 * temporary root, a ProcessGroupRegistry and a RuntimeMCP bound to that registry. Turn stands for
 * one agent turn: a new runner with the servers bound to it. The tests cover process reuse across
 * turns, restarts after a configuration change or a dead process, configurations that are left
 * out, trust by workspace root, and what the signature covers.
 */
#include "app/agent/mcp.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentchat/acp/piped_child.h"
#include "agentchat/tools/runner.h"
#include "base/testing/free_port.h"
#include "base/testing/temp_dir.h"
#include "procutil/child_env.h"
#include "procutil/lineage.h"

namespace kolu::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// KOLU_TEST_PEERS_DIR is a compile-time path to where the npm test peers are installed.
fs::path EverythingServer() {
  return fs::path(KOLU_TEST_PEERS_DIR) / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" /
         "index.js";
}

// GTEST_SKIP returns from the enclosing function, so this must be used directly in a test body.
#define REQUIRE_EVERYTHING_SERVER() \
  if (!fs::exists(EverythingServer())) GTEST_SKIP() << "npm peer not installed: server-everything"

MCPServerConfig Everything(std::string name = "everything") {
  MCPServerConfig s;
  s.Name = std::move(name);
  s.Command = "node";
  s.Args = {EverythingServer().string(), "stdio"};
  s.Enabled = true;
  return s;
}

// Bound tools appear in the runner's schemas as "mcp__<server name>__<tool>".
bool Offers(const agentchat::Runner& runner, const std::string& tool) {
  auto schemas = runner.ToolSchemas();
  return std::any_of(schemas.begin(), schemas.end(), [&](const auto& s) { return s.Name == tool; });
}

// Polls /proc every 10 ms for up to 10 s; a missing entry or a zombie both count as ended.
bool Gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = procutil::ReadProcStat(pid);
    if (!st || st->state == 'Z') return true;  // ended; its reaper may come later
    std::this_thread::sleep_for(10ms);         // /proc offers no event to wait on
  }
  return false;
}

struct RuntimeMCPTest : ::testing::Test {
  testutil::TempDir root{"kolu-mcp-root"};
  std::shared_ptr<procutil::ProcessGroupRegistry> groups = std::make_shared<procutil::ProcessGroupRegistry>();
  RuntimeMCP mcp{groups};

  std::unique_ptr<agentchat::Runner> Turn(const std::vector<MCPServerConfig>& servers, const std::string& at) {
    auto runner = agentchat::NewRunner(at, "agent");
    // A default stop token is never requested, so Bind always runs through every server.
    mcp.Bind({}, *runner, at, servers);
    return runner;
  }
  std::unique_ptr<agentchat::Runner> Turn(const std::vector<MCPServerConfig>& servers) {
    return Turn(servers, root.Path());
  }
};

TEST_F(RuntimeMCPTest, ALocalServerIsStartedOnceAndServesLaterTurns) {
  REQUIRE_EVERYTHING_SERVER();
  auto first = Turn({Everything()});
  ASSERT_TRUE(Offers(*first, "mcp__everything__echo"));
  const auto pid = mcp.ServerPid("everything");
  ASSERT_TRUE(pid);
  // The started pid must be filed in the registry passed to RuntimeMCP.
  EXPECT_TRUE(groups->Contains(*pid)) << "the agent drives the server: it counts as an agent tool process";

  auto second = Turn({Everything()});
  EXPECT_EQ(mcp.ServerPid("everything"), pid) << "the second turn reuses the process";
  json echoed = json::parse(second->Execute({}, "mcp__everything__echo", R"({"message":"hello kolu"})"));
  EXPECT_NE(echoed.dump().find("hello kolu"), std::string::npos) << echoed.dump();
  // The first turn's runner still works after the second bound the same server.
  json again = json::parse(first->Execute({}, "mcp__everything__echo", R"({"message":"still here"})"));
  // The first runner's client still holds the process, so a second Bind of the same server does
  // not break it.
  EXPECT_NE(again.dump().find("still here"), std::string::npos) << again.dump();

  mcp.Close();
  EXPECT_TRUE(Gone(*pid)) << "closed at shutdown";
  // Close drops the entries, which frees their registrations, so the registry ends up empty.
  EXPECT_EQ(groups->size(), 0u);
}

TEST_F(RuntimeMCPTest, AChangedConfigurationOrAnEndedProcessStartsItAnew) {
  REQUIRE_EVERYTHING_SERVER();
  (void)Turn({Everything()});
  const auto first = mcp.ServerPid("everything");
  ASSERT_TRUE(first);

  MCPServerConfig changed = Everything();
  // An environment change alters the signature, so the cached process is closed and replaced.
  changed.Env["KOLU_MCP_SETTING"] = "other";
  (void)Turn({changed});
  const auto second = mcp.ServerPid("everything");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(Gone(*first)) << "the old process is closed";

  // SIGKILL ends the process outside RuntimeMCP, so the next Bind finds it not running and starts
  // a third one.
  ASSERT_EQ(::kill(*second, SIGKILL), 0);
  ASSERT_TRUE(Gone(*second));
  auto runner = Turn({changed});
  const auto third = mcp.ServerPid("everything");
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *second);
  EXPECT_TRUE(Offers(*runner, "mcp__everything__echo"));
}

TEST_F(RuntimeMCPTest, ServersThatMayNotOrCannotRunAreLeftOut) {
  MCPServerConfig disabled = Everything("off");
  disabled.Enabled = false;
  MCPServerConfig blank_name = Everything("  ");
  MCPServerConfig http_without_url = Everything("web");
  http_without_url.Transport = "http";  // has a command, must not be started as a process
  MCPServerConfig missing = Everything("missing");
  // Starting this command fails, so nothing is cached under "missing".
  missing.Command = "kolu-no-such-mcp-server";
  MCPServerConfig no_command = Everything("none");
  no_command.Command = " ";
  auto runner = Turn({disabled, blank_name, http_without_url, missing, no_command});
  // None of these configurations may leave a cached process, and none of their tools may be
  // offered.
  for (const char* name : {"off", "  ", "web", "missing", "none"}) EXPECT_FALSE(mcp.ServerPid(name)) << name;
  for (const auto& s : runner->ToolSchemas()) EXPECT_FALSE(s.Name.starts_with("mcp__")) << s.Name;
}

TEST_F(RuntimeMCPTest, WithoutAWorkspaceTheToolsAreRefusedAndAnotherWorkspaceGetsItsOwnStart) {
  REQUIRE_EVERYTHING_SERVER();
  // An empty root binds the tools untrusted: they are listed, but a call answers with "not
  // trusted".
  auto untrusted = Turn({Everything()}, "");
  ASSERT_TRUE(Offers(*untrusted, "mcp__everything__echo"));
  json refused = json::parse(untrusted->Execute({}, "mcp__everything__echo", R"({"message":"x"})"));
  EXPECT_NE(refused.dump().find("not trusted"), std::string::npos) << refused.dump();
  const auto pid = mcp.ServerPid("everything");

  auto trusted = Turn({Everything()});
  // The cached entry's root is "" and differs from this root, so a new process is started.
  EXPECT_NE(mcp.ServerPid("everything"), pid) << "a start without a workspace must not serve one";
  json echoed = json::parse(trusted->Execute({}, "mcp__everything__echo", R"({"message":"trusted"})"));
  EXPECT_NE(echoed.dump().find("trusted"), std::string::npos) << echoed.dump();
  EXPECT_EQ(echoed.dump().find("not trusted"), std::string::npos) << echoed.dump();
}

TEST(MCPServerSignature, CoversWhatAStartUsesButNotTheName) {
  MCPServerConfig a = Everything("a");
  MCPServerConfig b = a;
  b.Name = "b";
  b.Enabled = false;
  EXPECT_EQ(MCPServerSignature(a), MCPServerSignature(b));
  MCPServerConfig token = a;
  token.BearerToken = "t";
  MCPServerConfig header = a;
  header.Headers["X"] = "1";
  MCPServerConfig args = a;
  args.Args.push_back("--more");
  for (const auto* other : {&token, &header, &args}) EXPECT_NE(MCPServerSignature(*other), MCPServerSignature(a));
  // ordered_json keeps insertion order, so the signature always begins with Transport, then
  // Command, then Args.
  EXPECT_EQ(MCPServerSignature(a).rfind(R"({"Transport":"","Command":"node","Args":[)", 0), 0u)
      << MCPServerSignature(a);
}

// The same server over streamable HTTP on a free loopback port.
TEST_F(RuntimeMCPTest, AnHTTPServerIsBoundWithoutAProcess) {
  REQUIRE_EVERYTHING_SERVER();
  const int port = testutil::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  std::mutex mu;
  std::condition_variable cv;
  std::string err;
  agentchat::acp::PipedChildOptions opts;
  opts.command = "node";
  opts.args = {EverythingServer().string(), "streamableHttp"};
  // server-everything listens on the PORT given in its environment.
  opts.env = procutil::ChildEnvironment({{"PORT", std::to_string(port)}});
  opts.on_stderr = [&](std::string_view chunk) {
    std::lock_guard lk(mu);
    err += chunk;
    cv.notify_all();
  };
  auto server = agentchat::acp::PipedChild::Start(opts);
  ASSERT_TRUE(server) << server.error().Message();
  {
    std::unique_lock lk(mu);
    // Waits up to 30 s for "listening" on stderr before binding, so ListTools does not race the
    // server's start.
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return err.find("listening") != std::string::npos; })) << err;
  }
  MCPServerConfig web;
  web.Name = "web";
  // Surrounding spaces and upper case are accepted: the transport is trimmed and lowercased before
  // it is compared with "http".
  web.Transport = " HTTP ";
  web.URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  web.Enabled = true;
  auto runner = Turn({web});
  ASSERT_TRUE(Offers(*runner, "mcp__web__echo"));
  json echoed = json::parse(runner->Execute({}, "mcp__web__echo", R"({"message":"over http"})"));
  EXPECT_NE(echoed.dump().find("over http"), std::string::npos) << echoed.dump();
  EXPECT_FALSE(mcp.ServerPid("web")) << "no process is started for an HTTP server";
}

}  // namespace
}  // namespace kolu::app
