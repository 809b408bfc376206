/*
 * Starts a real control server whose "chat.approve" handler applies RefuseAgentToolCaller. The
 * real command-line client is then run two ways: as an agent tool command through a runner that
 * shares the fixture's process-group registry, and as an unrelated child process. The exit code
 * and stderr show which callers were refused.
 */
#include "app/agent/peer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agentchat/tools/runner.h"
#include "base/testing/temp_dir.h"
#include "procutil/run.h"
#include "sdk/server/server.h"

namespace kolu::app {
namespace {

using nlohmann::json;

// A control server whose approval method applies the agent-caller check,
// and the real command-line client to call it from other processes.
struct ApproveFromOutside : ::testing::Test {
  testutil::TempDir dir{"kolu-peer"};
  std::shared_ptr<procutil::ProcessGroupRegistry> groups = std::make_shared<procutil::ProcessGroupRegistry>();
  std::unique_ptr<sdk::server::Server> server;

  void SetUp() override {
    // The runtime directory is created before the server starts, because the server and the client
    // locate their endpoint through XDG_RUNTIME_DIR.
    std::filesystem::create_directories(dir.Join("run"));
    ::setenv("XDG_RUNTIME_DIR", dir.Join("run").c_str(), 1);
    ::setenv("KOLU_DATA_DIR", dir.Join("data").c_str(), 1);  // where a TCP caller finds the token
    sdk::server::ServerOptions o;
    o.DataDir = dir.Join("data");
    // The handler copies the shared registry pointer, so it sees the groups the runner adds while
    // a tool command runs.
    o.ExtraHandlers["chat.approve"] = [g = groups](const sdk::wire::CallContext& ctx,
                                                   std::string_view) -> sdk::server::HandlerFunc::result_type {
      if (auto refused = RefuseAgentToolCaller(ctx, *g)) return std::unexpected(*refused);
      return json{{"ok", true}};
    };
    auto s = sdk::server::ListenPlatform(o);
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    ASSERT_FALSE(server->PipeName().empty());
  }

  std::string Kvt(const std::string& socket) const {
    // KOLU_KVT_PATH is the client binary's path, set at build time.
    return std::string(KOLU_KVT_PATH) + " --socket " + socket + " chat approve";
  }
};

TEST_F(ApproveFromOutside, AnAgentToolCommandIsRefusedHoweverItStartsTheClient) {
  auto runner = agentchat::NewRunner(dir.Path(), "agent");
  // Sharing the registry is what lets the server trace a tool's processes back to the agent.
  runner->ProcessGroups = groups;
  const std::string kvt = Kvt(server->EndpointPath());
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"direct", kvt},
      {"nested_shell", "sh -c '" + kvt + "'"},
      {"own_session", "setsid -w " + kvt},
  };
  for (const auto& c : cases) {
    json r = json::parse(runner->Execute({}, "run_command", json{{"command", c.command}}.dump()));
    EXPECT_EQ(r["exitCode"], 1) << c.name << ": " << r.dump();
    EXPECT_NE(r["stderr"].get<std::string>().find(kAgentCallerRefused), std::string::npos)
        << c.name << ": " << r.dump();
  }
  // Once the commands have finished, none of their groups remain registered.
  EXPECT_EQ(groups->size(), 0u);
}

TEST_F(ApproveFromOutside, AnUnrelatedProcessMayAnswerButNotOverTCP) {
  procutil::Options opts;
  opts.Path = "/bin/sh";
  opts.Args = {"-c", Kvt(server->EndpointPath())};
  // A process started outside the runner belongs to no registered group, so its approval goes
  // through.
  procutil::Outcome out = procutil::Run({}, opts);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.ExitCode, 0) << out.result.Stderr;
  EXPECT_NE(out.result.Stdout.find("\"ok\": true"), std::string::npos) << out.result.Stdout;

  // The same client reaching the server through SocketPath is refused as an unknown caller and
  // exits with 1.
  opts.Args = {"-c", Kvt(server->SocketPath())};
  out = procutil::Run({}, opts);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.ExitCode, 1);
  EXPECT_NE(out.result.Stderr.find(kUnknownCallerRefused), std::string::npos) << out.result.Stderr;
}

TEST(CallerDescendsFromAgentTool, AGoneCallerCannotShowItIsNot) {
  procutil::ProcessGroupRegistry groups;
  EXPECT_FALSE(CallerDescendsFromAgentTool(::getpid(), groups));
  // The test's own process traces as outside, while pid 0 cannot be traced and so counts as
  // descending.
  EXPECT_TRUE(CallerDescendsFromAgentTool(0, groups));
}

}  // namespace
}  // namespace kolu::app
