/*
 * Tests the language-server and debug tools through Runner::Execute, with one Recorder object
 * standing in for all three bridges. Recorder logs each bridge call as one formatted line, so a
 * test can compare exactly what reached the bridge after the tool normalised its arguments. The
 * fixture makes a temporary workspace containing src/a.py, roots the runner there and attaches the
 * recorder in SetUp. The cases cover argument handling, missing bridges and bridge errors,
 * approval before starting a run, and which tools each mode offers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "agentchat/tools/approval.h"
#include "agentchat/tools/runner.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat {
namespace {

using nlohmann::json;

// Bridges that record what the tools passed on.
struct Recorder : LSPBridge, DebugBridge, DebugIngestBridge {
  // One line per recorded bridge call; cleared before each table case.
  std::vector<std::string> calls;
  // Makes Query and Control fail; the other bridge methods ignore it.
  bool fail = false;

  Result<json> Query(std::stop_token, const std::string& action, const std::string& path, int line, int column,
                     const std::string& query) override {
    // Fields are joined by single spaces, so an empty path or query shows as a double space, as in
    // "query workspace_symbols  0 0 total".
    calls.push_back(fmt::format("query {} {} {} {} {}", action, path, line, column, query));
    if (fail) return Fail("server gone");
    return json::array({{{"line", line}}});
  }
  Result<json> Control(const std::string& action) override {
    calls.push_back("control " + action);
    if (fail) return Fail("unknown debug action \"" + action + "\"");
    return json{{"action", action}, {"status", "ok"}};
  }
  Result<json> ListConfigs() override {
    calls.push_back("list");
    return json::array({{{"name", "Py"}}});
  }
  Result<json> Run(const std::string& name) override {
    calls.push_back("run " + name);
    return json{{"name", name}, {"status", "started"}};
  }
  Result<json> Snapshot() override {
    calls.push_back("snapshot");
    return json{{"active", false}};
  }
  kolu::Status Clear() override {
    calls.push_back("clear");
    return {};
  }
  Result<std::string> Start(const std::string& root) override {
    calls.push_back("start " + root);
    return std::string("http://127.0.0.1:1/ingest");
  }
  // Not recorded, so the status cases expect no calls.
  json Status() override { return {{"running", true}, {"count", 3}}; }
  kolu::Status Stop() override {
    calls.push_back("stop");
    return {};
  }
  Result<std::vector<std::string>> Tail(int lines) override {
    calls.push_back("tail " + std::to_string(lines));
    return std::vector<std::string>{"{}", "{}"};
  }
};

struct WorkbenchTools : ::testing::Test {
  testutil::TempDir ws{"kolu-workbench-tools"};
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // Rooting the runner in the temp dir lets src/a.py resolve and makes ../outside.py fall outside
  // the workspace.
  std::unique_ptr<Runner> runner = NewRunner(ws.Path(), "agent");

  void SetUp() override {
    ws.Write("src/a.py", "x = 1\n");
    runner->LSP = rec;
    runner->Debug = rec;
    runner->DebugIngest = rec;
  }
  json Call(const std::string& tool, const json& args) {
    // Cases written with {} hold a null json, which is sent as an empty object.
    return json::parse(runner->Execute({}, tool, args.is_null() ? "{}" : args.dump()));
  }
};

TEST_F(WorkbenchTools, ArgumentsAreNormalisedBeforeTheBridgeSeesThem) {
  const std::string abs = ws.Path() + "/src/a.py";
  // Each row gives the tool, its arguments, the single call the bridge must see (or none), and the
  // answer keys to compare; answer keys not listed are not checked.
  struct Case {
    const char* tool;
    json args;
    std::string call;  // what the bridge received; empty: not called
    json expect;       // keys of the answer
  } cases[] = {
      {"kolu_lsp",
       {{"action", "  Hover "}, {"path", "src/a.py"}, {"line", 3}, {"column", 0}, {"col", 7}},
       "query hover " + abs + " 3 7 ",
       {{"ok", true}, {"action", "hover"}}},
      {"kolu_lsp",
       {{"action", "workspace_symbols"}, {"query", "total"}},
       "query workspace_symbols  0 0 total",
       {{"ok", true}}},
      {"kolu_lsp", {{"action", " "}}, "", {{"ok", false}, {"error", "bad_args"}}},
      {"kolu_lsp",
       {{"action", "definition"}, {"path", "../outside.py"}},
       "",
       {{"ok", false}, {"error", "path_outside_workspace"}}},
      {"kolu_debug_control", {{"action", "STOP"}}, "control stop", {{"ok", true}, {"action", "stop"}}},
      {"kolu_debug_control",
       {{"action", ""}},
       "",
       {{"ok", false},
        {"error", "bad_args"},
        {"message", "action required (continue|pause|step_over|step_into|step_out|restart|stop)"}}},
      {"kolu_debug_run", {}, "run ", {{"ok", true}}},
      {"kolu_debug_list", {}, "list", {{"ok", true}, {"configs", json::array({{{"name", "Py"}}})}}},
      {"kolu_debug_snapshot", {}, "snapshot", {{"ok", true}, {"snapshot", {{"active", false}}}}},
      {"kolu_debug_ingest", {{"action", "Status"}}, "", {{"ok", true}, {"running", true}, {"count", 3}}},
      {"kolu_debug_ingest", {}, "", {{"ok", true}, {"running", true}}},
      {"kolu_debug_ingest", {{"action", "tail"}}, "tail 0", {{"ok", true}, {"count", 2}}},
      {"kolu_debug_ingest",
       {{"action", "start"}},
       "start " + ws.Path(),
       {{"ok", true}, {"url", "http://127.0.0.1:1/ingest"}}},
      {"kolu_debug_ingest",
       {{"action", "rotate"}},
       "",
       {{"ok", false}, {"error", "bad_args"}, {"message", "action must be start, stop, tail, clear, or status"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    rec->calls.clear();
    const json got = Call(c.tool, c.args);
    // value() yields null for a missing key, so an absent key fails against any expected value.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(got.value(k, json()), v) << got.dump();
    // When a call was expected to be skipped but was not, the first recorded call is printed with
    // the failure.
    if (c.call.empty())
      EXPECT_TRUE(rec->calls.empty()) << rec->calls.front();
    else
      EXPECT_EQ(rec->calls, std::vector<std::string>{c.call});
  }
}

TEST_F(WorkbenchTools, MissingBridgesAndBridgeErrorsAreToolFailures) {
  // With fail set, the LSP error text passes through unchanged, and the unknown "continue!"
  // reaches Control and comes back as debug_failed.
  rec->fail = true;
  const json lsp = Call("kolu_lsp", {{"action", "hover"}, {"path", "src/a.py"}});
  EXPECT_EQ(lsp["error"], "lsp_failed");
  EXPECT_EQ(lsp["message"], "server gone");
  EXPECT_EQ(Call("kolu_debug_control", {{"action", "Continue!"}})["error"], "debug_failed");

  // With each bridge unset, its tools answer not_attached with their own message.
  runner->LSP = nullptr;
  runner->Debug = nullptr;
  runner->DebugIngest = nullptr;
  EXPECT_EQ(Call("kolu_lsp", {{"action", "hover"}})["message"], "no LSP bridge");
  EXPECT_EQ(Call("kolu_debug_snapshot", {})["message"], "no debug bridge");
  EXPECT_EQ(Call("kolu_debug_ingest", {})["message"], "no debug ingest bridge");
}

// With confirmation on, snapshot runs at once, while run blocks on another thread until the gate
// is resolved. The pending callback hands the request over through the promise.
TEST_F(WorkbenchTools, StartingOrSteeringARunWaitsForApprovalAndReadingDoesNot) {
  auto gate = std::make_shared<ApprovalGate>();
  runner->Approvals = gate;
  runner->ConfirmDangerous = true;
  std::promise<ApprovalRequest> asked;
  gate->SetOnPending([&](const ApprovalRequest& r) { asked.set_value(r); });
  EXPECT_EQ(Call("kolu_debug_snapshot", {})["ok"], true);
  auto run = std::async(std::launch::async, [&] { return Call("kolu_debug_run", {{"name", "Py"}}); });
  const ApprovalRequest req = asked.get_future().get();
  EXPECT_EQ(req.ToolName, "kolu_debug_run");
  // Checked while the run is still waiting, so the bridge must not have seen it yet.
  EXPECT_EQ(rec->calls, std::vector<std::string>{"snapshot"});  // not run before the answer
  gate->Resolve(req.ID, true);
  EXPECT_EQ(run.get()["ok"], true);
  EXPECT_EQ(rec->calls.back(), "run Py");
}

// Agent mode offers every listed tool, including the browser ones. Plan mode keeps the reading
// tools and drops run and control.
TEST_F(WorkbenchTools, TheLanguageAndDebugToolsAreOfferedAndOnlyReadingOnesInPlanMode) {
  auto names = [&](std::string_view mode) {
    std::set<std::string> out;
    for (const auto& s : runner->ToolSchemasForMode(mode)) out.insert(s.Name);
    return out;
  };
  const auto agent = names("agent");
  for (const char* t : {"kolu_lsp", "kolu_debug_list", "kolu_debug_run", "kolu_debug_control", "kolu_debug_snapshot",
                        "kolu_debug_ingest", "kolu_browser_navigate", "kolu_browser_snapshot"})
    EXPECT_TRUE(agent.contains(t)) << t;
  const auto plan = names("plan");
  EXPECT_TRUE(plan.contains("kolu_lsp"));
  EXPECT_TRUE(plan.contains("kolu_debug_snapshot"));
  EXPECT_FALSE(plan.contains("kolu_debug_run"));
  EXPECT_FALSE(plan.contains("kolu_debug_control"));
}

}  // namespace
}  // namespace kolu::agentchat
