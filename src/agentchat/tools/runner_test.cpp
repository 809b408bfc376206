/*
 * Exercises the tool runner from end to end. Each test builds a Fixture holding a temporary
 * workspace, a runner in agent mode, an approval gate and one bound MCP server, then passes raw
 * argument strings to Execute or ExecuteWithID and checks the JSON text that comes back. Calls
 * that must wait for the user's answer run on their own thread through Async. The gate's pending
 * callback records each request and wakes WaitRequest, and the test answers with ResolveWithScope
 * before it collects the future. Browser and desktop tests swap in recording fakes so the calls
 * that really reached them can be compared in order.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>

#include "agentchat/computer/testing/recording_backend.h"
#include "agentchat/tools/approval.h"
#include "agentchat/tools/hooks.h"
#include "agentchat/tools/permissions.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/trust.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat {
namespace {

using nlohmann::json;

// Shared setup for every test; mu guards both requests and mcp_calls, because the gate callback
// and the MCP handler run on threads started by Async while the test thread reads them.
struct Fixture {
  testutil::TempDir ws{"kolu-runner-ws"};
  std::unique_ptr<Runner> runner;
  // Held as shared_ptr because the runner keeps its own reference through Approvals and the test
  // resolves requests through this one.
  std::shared_ptr<ApprovalGate> gate = std::make_shared<ApprovalGate>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ApprovalRequest> requests;
  std::vector<std::string> mcp_calls;

  Fixture() {
    ws.Write("a.txt", "alpha\n");
    runner = NewRunner(ws.Path(), "agent");
    runner->Approvals = gate;
    // With this on, confirm-grade tools wait on the gate; tests that want those tools to run at
    // once switch it off.
    runner->ConfirmDangerous = true;
    // The callback locks only to append, then notifies after the lock is released so a woken
    // WaitRequest can take the lock straight away.
    gate->SetOnPending([this](const ApprovalRequest& r) {
      {
        std::lock_guard lock(mu);
        requests.push_back(r);
      }
      cv.notify_all();
    });
    // A bound server whose tool echoes its arguments.
    runner->BindMCP("files", {{"read", "read a file", json{{"type", "object"}}}, {"write", "", std::nullopt}},
                    [this](std::stop_token, const std::string& tool, const json& args) -> Result<std::string> {
                      // Answers by tool name: plain gives bare text, broken gives a failure, and
                      // any other name gives an MCP-style content array whose one text item is the
                      // compact dump of args, e.g. {"p":1}; every call is logged as "tool args".
                      std::lock_guard lock(mu);
                      mcp_calls.push_back(tool + " " + args.dump());
                      if (tool == "plain") return std::string("plain text");
                      if (tool == "broken") return Fail("server went away");
                      return json{{"content", json::array({{{"type", "text"}, {"text", args.dump()}}})}}.dump();
                    });
  }
  // Waits up to ten seconds for at least n requests and returns the n-th (1-based); on timeout the
  // expectation fails and an empty request is returned instead of indexing past the end.
  ApprovalRequest WaitRequest(size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return requests.size() >= n; }));
    return requests.size() >= n ? requests[n - 1] : ApprovalRequest{};
  }
  // Runs the call on a new thread so the test thread stays free to answer the gate; id becomes the
  // request's ToolID, which ResolveWithScope uses to pick the call, and the default stop token
  // never fires.
  std::future<json> Async(std::string id, std::string tool, std::string args, std::stop_token stop = {}) {
    return std::async(std::launch::async,
                      [=, this] { return json::parse(runner->ExecuteWithID(stop, id, tool, args)); });
  }
};

TEST(Runner, MalformedArgumentsRepairedOrRefused) {
  Fixture f;
  auto r = json::parse(f.runner->Execute({}, "read_file", "Sure: ```json\n{\"path\": \"a.txt\",}\n```"));
  EXPECT_EQ(r["content"], "1| alpha\n2| ");
  r = json::parse(f.runner->Execute({}, "read_file", "{\"path\": \"a.t"));  // cut off: repaired, then missing
  EXPECT_EQ(r["error"], "path_missing");
  // A JSON value that is not an object is refused with bad_args and a repair hint whose code is
  // generic_error.
  r = json::parse(f.runner->Execute({}, "read_file", "[\"a.txt\"]"));
  EXPECT_EQ(r["error"], "bad_args");
  EXPECT_EQ(r["message"], "arguments must be a JSON object");
  EXPECT_EQ(r["kolu.repair"]["code"], "generic_error");
  f.runner->ConfirmDangerous = false;  // unknown names are graded "confirm"
  EXPECT_EQ(json::parse(f.runner->Execute({}, "nope", "{}"))["error"], "unknown_tool");
  // A browser tool with no bridge attached reports not_attached instead of failing some other way.
  EXPECT_EQ(json::parse(f.runner->Execute({}, "kolu_browser_tabs", "{}"))["error"], "not_attached");
}

// A browser that records what it was asked; the page face only when asked for.
class RecordingBrowser : public BrowserBridge {
 public:
  // Only eval and navigate are recorded; Screenshot and Tabs return fixed values and leave no
  // trace.
  std::vector<std::string> calls;
  Result<std::string> Eval(const std::string& s) override {
    calls.push_back("eval " + s);
    // boom is the one script that fails, which gives the browser_failed path its message.
    if (s == "boom") return Fail("browser: page shows a confirm dialog");
    return std::string("42");
  }
  Status Navigate(const std::string& u) override {
    calls.push_back("navigate " + u);
    return {};
  }
  Result<std::string> Screenshot() override { return std::string("1234"); }
  Result<std::vector<std::string>> Tabs() override { return std::vector<std::string>{"http://127.0.0.1/a", "tab-2"}; }
};
// Adds the DOM interface, which click, fill and snapshot need in addition to the plain bridge.
class RecordingPageBrowser : public RecordingBrowser, public BrowserDOMBridge {
 public:
  Status Click(const std::string& s) override {
    calls.push_back("click " + s);
    return s == "#none" ? Status(Fail("browser: not found")) : Status{};
  }
  Status Fill(const std::string& s, const std::string& v) override {
    calls.push_back("fill " + s + "=" + v);
    return {};
  }
  Result<std::string> SnapshotDOM() override { return std::string("<html></html>"); }
};

// With confirmation off, each browser tool runs at once and its result is wrapped in an ok object.
TEST(Runner, BrowserToolsGoThroughTheBridge) {
  Fixture f;
  f.runner->ConfirmDangerous = false;
  // Checked before the bridge is looked at.
  EXPECT_EQ(json::parse(f.runner->Execute({}, "kolu_browser_click", R"({"selector":"  "})"))["message"],
            "selector required");
  // A bridge without the DOM interface: snapshot is refused with a message and never reaches the
  // bridge.
  auto plain = std::make_shared<RecordingBrowser>();
  f.runner->Browser = plain;
  EXPECT_EQ(json::parse(f.runner->Execute({}, "kolu_browser_snapshot", "{}"))["message"],
            "browser DOM snapshot unavailable");
  // Every case gets the same script argument; tabs and screenshot ignore it, and eval returns the
  // fake's fixed 42.
  const std::vector<std::pair<std::string, json>> cases = {
      {"kolu_browser_tabs", json{{"ok", true}, {"tabs", {"http://127.0.0.1/a", "tab-2"}}}},
      {"kolu_browser_screenshot", json{{"ok", true}, {"image", "1234"}}},
      {"kolu_browser_eval", json{{"ok", true}, {"result", "42"}}},
  };
  for (const auto& [tool, want] : cases)
    EXPECT_EQ(json::parse(f.runner->Execute({}, tool, R"({"script":"6*7"})")), want) << tool;
  auto failed = json::parse(f.runner->Execute({}, "kolu_browser_eval", R"({"script":"boom"})"));
  EXPECT_EQ(failed["error"], "browser_failed");
  EXPECT_EQ(failed["message"], "browser: page shows a confirm dialog");

  auto page = std::make_shared<RecordingPageBrowser>();
  f.runner->Browser = page;
  // The selector reaches the page untrimmed (" #n"), even though the whitespace-only selector
  // above was refused.
  EXPECT_EQ(json::parse(f.runner->Execute({}, "kolu_browser_fill", R"({"selector":" #n","value":"Ada"})")),
            (json{{"ok", true}, {"selector", " #n"}}));
  EXPECT_EQ(json::parse(f.runner->Execute({}, "kolu_browser_click", R"({"selector":"#none"})"))["message"],
            "browser: not found");
  EXPECT_EQ(json::parse(f.runner->Execute({}, "kolu_browser_snapshot", "{}"))["snapshot"], "<html></html>");
  // Only fill and click appear, because SnapshotDOM records nothing.
  EXPECT_EQ(page->calls, (std::vector<std::string>{"fill  #n=Ada", "click #none"}));
}

// Moving the page and running scripts in it wait for the user's word; reading it does not.
TEST(Runner, BrowserActionsArePutToTheGate) {
  Fixture f;
  auto page = std::make_shared<RecordingPageBrowser>();
  f.runner->Browser = page;
  // Tabs is safe-graded, so it answers at once with no request to the gate.
  EXPECT_EQ(json::parse(f.runner->Execute({}, "kolu_browser_tabs", "{}"))["ok"], true);
  auto nav = f.Async("b1", "kolu_browser_navigate", R"({"url":"http://127.0.0.1:9/"})");
  EXPECT_EQ(f.WaitRequest(1).ToolID, "b1");
  // While navigate waits for its answer, nothing has reached the page.
  EXPECT_TRUE(page->calls.empty());
  f.gate->ResolveWithScope("b1", "deny");
  EXPECT_EQ(nav.get()["error"], "confirmation_denied");
  auto eval = f.Async("b2", "kolu_browser_eval", R"({"script":"1"})");
  EXPECT_EQ(f.WaitRequest(2).ToolID, "b2");
  f.gate->ResolveWithScope("b2", "once");
  EXPECT_EQ(eval.get()["result"], "42");
  // The denied navigate never ran; only the approved eval did.
  EXPECT_EQ(page->calls, (std::vector<std::string>{"eval 1"}));
}

// Driving the desktop reaches every program of the user: with dangerous-call
// confirmation switched off it is still put to the gate; looking is not.
TEST(Runner, DesktopInputIsAlwaysPutToTheGate) {
  Fixture f;
  f.runner->ConfirmDangerous = false;
  auto desktop = std::make_shared<computer::testing::RecordingFastBackend>();
  f.runner->Computer = desktop;
  // Listing windows is safe-graded and runs directly; it shows up as "list" in the backend's
  // calls.
  EXPECT_EQ(json::parse(f.runner->Execute({}, "kolu_computer_windows", "{}"))["ok"], true);
  auto click = f.Async("k1", "kolu_computer_click", R"({"x":3,"y":4})");
  EXPECT_EQ(f.WaitRequest(1).ToolID, "k1");
  f.gate->ResolveWithScope("k1", "deny");
  EXPECT_EQ(click.get()["error"], "confirmation_denied");
  auto type = f.Async("k2", "kolu_computer_type", R"({"text":"hi"})");
  f.WaitRequest(2);
  f.gate->ResolveWithScope("k2", "once");
  // "hi" is two runes, so the backend reports two typed.
  EXPECT_EQ(type.get()["typedRunes"], 2);
  EXPECT_EQ(desktop->calls, (std::vector<std::string>{"list", "type hi"}));  // the denied click never ran
  // In ask mode the key call is stopped by the mode ceiling before any request is made, so the
  // request count stays at two.
  f.runner->SetMode("ask");
  EXPECT_EQ(json::parse(f.runner->Execute({}, "kolu_computer_key", R"({"key":"a"})"))["error"], "mode_ceiling");
  EXPECT_EQ(f.requests.size(), 2u);
}

// The second call has extra spaces but the same fingerprint, so the two failures add up and the
// third identical call is refused without running.
TEST(Runner, IdenticalCallRefusedAfterTwoFailures) {
  Fixture f;
  const std::string args = R"({"path":"missing.txt"})";
  auto first = json::parse(f.runner->Execute({}, "read_file", args));
  auto second = json::parse(f.runner->Execute({}, "read_file", R"({ "path" : "missing.txt" })"));
  auto third = json::parse(f.runner->Execute({}, "read_file", args));
  EXPECT_FALSE(first["kolu.repair"]["repeated"].get<bool>());
  EXPECT_TRUE(second["kolu.repair"]["repeated"].get<bool>());
  EXPECT_EQ(third["error"], "duplicate_tool_fingerprint");
  EXPECT_EQ(third["tool"], "read_file");
  EXPECT_TRUE(third["kolu.repair"]["repeated"].get<bool>());
  // The refused third call does not count as a failure, so the count stays at two.
  EXPECT_EQ(f.runner->FailureCount(Fingerprint("read_file", args)), 2);
}

// An MCP tool is confirm-grade, so each call asks the gate. once admits a single call, deny
// refuses, and tool admits this call and later calls of the same tool without asking again.
TEST(Runner, ConfirmCallWaitsForEachAnswer) {
  Fixture f;
  auto once = f.Async("c1", "mcp__files__read", R"({"p":1})");
  EXPECT_EQ(f.WaitRequest(1).ToolID, "c1");
  EXPECT_TRUE(f.gate->ResolveWithScope("c1", "once"));
  EXPECT_EQ(once.get()["content"][0]["text"], R"({"p":1})");

  auto deny = f.Async("c2", "mcp__files__read", R"({"p":2})");
  f.WaitRequest(2);
  f.gate->ResolveWithScope("c2", "deny");
  EXPECT_EQ(deny.get()["error"], "confirmation_denied");

  auto tool = f.Async("c3", "mcp__files__read", R"({"p":3})");
  f.WaitRequest(3);
  f.gate->ResolveWithScope("c3", "tool");
  EXPECT_TRUE(tool.get().contains("content"));
  // A plain synchronous Execute is safe here: the tool-scope answer means it does not block
  // waiting for the gate.
  EXPECT_TRUE(json::parse(f.runner->Execute({}, "mcp__files__read", R"({"p":4})")).contains("content"));
  EXPECT_EQ(f.requests.size(), 3u);  // the fourth call was not asked
  {
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.mcp_calls.size(), 3u);  // the denied call never reached the server
  }
}

// A prefix answer admits this command and later ones that begin with it, so "echo test -- -x" runs
// with no new request.
TEST(Runner, PrefixAnswerAndTurnEndWhileWaiting) {
  Fixture f;
  auto first = f.Async("p1", "run_command", R"({"command":"echo test"})");
  f.WaitRequest(1);
  f.gate->ResolveWithScope("p1", "prefix");
  EXPECT_EQ(first.get()["stdout"], "test\n");  // admitted and run
  EXPECT_EQ(json::parse(f.runner->Execute({}, "run_command", R"({"command":"echo test -- -x"})"))["stdout"],
            "test -- -x\n");
  EXPECT_EQ(f.requests.size(), 1u);

  // Stopping the turn while the gate waits ends the call as confirmation_denied and drops the
  // request, so a later resolve finds nothing and returns false.
  std::stop_source turn;
  auto waiting = f.Async("w1", "run_command", R"({"command":"make"})", turn.get_token());
  f.WaitRequest(2);
  turn.request_stop();
  EXPECT_EQ(waiting.get()["error"], "confirmation_denied");
  EXPECT_FALSE(f.gate->ResolveWithScope("w1", "once"));
}

// Two calls wait at the same time; each request carries its own arguments and each answer reaches
// only its own call.
TEST(Runner, ConcurrentConfirmationsSeeTheirOwnCall) {
  Fixture f;
  auto a = f.Async("A", "mcp__files__write", R"({"n":"a"})");
  auto b = f.Async("B", "mcp__files__write", R"({"n":"b"})");
  f.WaitRequest(2);
  for (const auto& r : f.requests) EXPECT_EQ(r.Args, r.ToolID == "A" ? R"({"n":"a"})" : R"({"n":"b"})");
  f.gate->ResolveWithScope("A", "deny");
  f.gate->ResolveWithScope("B", "once");
  EXPECT_EQ(a.get()["error"], "confirmation_denied");
  EXPECT_EQ(b.get()["content"][0]["text"], R"({"n":"b"})");
}

// Deny patterns from the project permissions file refuse matching calls even with confirmation
// off, and the gate is never asked.
TEST(Runner, DenyListsHoldWithConfirmationOff) {
  Fixture f;
  f.runner->ConfirmDangerous = false;
  f.ws.Write(".kolu/permissions.json", R"({"terminalDenylist":["git push*"],"mcpDenylist":["files:write"]})");
  auto [perms, err] = LoadProjectPermissions(f.ws.Path(), false);
  f.gate->SetProjectPermissions(perms, false);
  // The credentials read matches no pattern in the file, yet it is refused as well.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"run_command", R"({"command":"git push origin main"})"},
      {"run_command", R"({"command":"cat ~/.aws/credentials"})"},
      {"mcp__files__write", "{}"},
  };
  for (const auto& [tool, args] : refused)
    EXPECT_EQ(json::parse(f.runner->Execute({}, tool, args))["error"], "denied_by_policy") << args;
  // git --version matches no deny pattern, so it runs.
  EXPECT_EQ(json::parse(f.runner->Execute({}, "run_command", R"({"command":"git --version"})"))["ok"], true);
  EXPECT_TRUE(f.requests.empty());
  f.runner->Approvals = nullptr;  // no gate: the credential refusal still holds
  EXPECT_EQ(json::parse(f.runner->Execute({}, "run_command", R"({"command":"cat .env"})"))["error"],
            "denied_by_policy");
}

// In ask mode a confirm-grade tool is refused by the ceiling before any request is made.
TEST(Runner, ModeCeilingAndAllowanceLookup) {
  Fixture f;
  f.runner->SetMode("ask");
  auto r = json::parse(f.runner->Execute({}, "mcp__files__read", "{}"));
  EXPECT_EQ(r["error"], "mode_ceiling");
  EXPECT_TRUE(f.requests.empty());
  // The allowance lookup reports a verdict for a tool without running it: write_file is not
  // allowed with an empty code, a deny-graded name gets grant_forbidden_grade, and empty arguments
  // default to read_file.
  r = json::parse(f.runner->Execute({}, "kolu_lookup_allowance", R"({"tool":"write_file"})"));
  EXPECT_FALSE(r["allowed"].get<bool>());
  EXPECT_EQ(r["code"], "");
  r = json::parse(f.runner->Execute({}, "kolu_lookup_allowance", R"({"tool":"admit_mark"})"));
  EXPECT_EQ(r["grade"], "deny");
  EXPECT_EQ(r["code"], "grant_forbidden_grade");
  EXPECT_EQ(json::parse(f.runner->Execute({}, "kolu_lookup_allowance", ""))["tool"], "read_file");
}

// A hook from an untrusted workspace never runs, so the read succeeds and no marker file appears.
// Once the prompt grants trust, the hook runs, exits 2 and blocks the call with its stderr as the
// message.
TEST(Runner, HookBlocksOnlyInATrustedWorkspace) {
  Fixture f;
  testutil::TempDir data;
  f.ws.Write(".kolu/hooks.json",
             R"({"preToolUse":[{"command":"touch ran; echo nope >&2; exit 2","matcher":"read_file"}]})");
  WorkspaceTrust untrusted(data.Path());
  f.runner->SetHooks(LoadWorkspaceHooks(f.ws.Path(), &untrusted));
  EXPECT_TRUE(json::parse(f.runner->Execute({}, "read_file", R"({"path":"a.txt"})"))["ok"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(f.ws.Join("ran")));

  WorkspaceTrust trust(data.Path());
  trust.Prompt = [](std::string_view) { return true; };
  f.runner->SetHooks(LoadWorkspaceHooks(f.ws.Path(), &trust));
  auto r = json::parse(f.runner->Execute({}, "read_file", R"({"path":"a.txt"})"));
  EXPECT_EQ(r["error"], "hook_blocked");
  EXPECT_EQ(r["message"], "nope");
  EXPECT_TRUE(std::filesystem::exists(f.ws.Join("ran")));
}

TEST(Runner, MCPBindingAndSchemas) {
  Fixture f;
  f.runner->ConfirmDangerous = false;
  // A result that is not a content array comes back under result as it stands.
  EXPECT_EQ(json::parse(f.runner->Execute({}, "mcp__files__plain", "{}"))["result"], "plain text");
  EXPECT_EQ(json::parse(f.runner->Execute({}, "mcp__files__broken", "{}"))["error"], "mcp_error");
  // An empty server or tool, a missing tool part, or a server that is not bound all give
  // mcp_unbound.
  for (const char* bad : {"mcp__", "mcp__files", "mcp____read", "mcp__other__read"})
    EXPECT_EQ(json::parse(f.runner->Execute({}, bad, "{}"))["error"], "mcp_unbound") << bad;
  {
    std::lock_guard lock(f.mu);
    f.mcp_calls.clear();
  }
  // The tool part keeps any further double underscores, and an empty argument string reaches the
  // server as {}.
  f.runner->Execute({}, "mcp__files__read__all", "");
  EXPECT_EQ(f.mcp_calls.at(0), "read__all {}");

  auto names = [](const std::vector<ToolSchema>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.Name);
    return out;
  };
  // Agent-mode schemas list bound MCP tools, built-ins and browser tools, even though this fixture
  // attaches no browser.
  const auto agent = names(f.runner->ToolSchemasForMode("agent"));
  EXPECT_NE(std::find(agent.begin(), agent.end(), "mcp__files__write"), agent.end());
  EXPECT_NE(std::find(agent.begin(), agent.end(), "grep"), agent.end());
  EXPECT_NE(std::find(agent.begin(), agent.end(), "kolu_browser_tabs"), agent.end());
  // Ask mode leaves out confirm-grade tools such as the bound MCP read.
  const auto ask = names(f.runner->ToolSchemasForMode("ask"));
  EXPECT_EQ(std::find(ask.begin(), ask.end(), "mcp__files__read"), ask.end());
  for (const auto& s : f.runner->ToolSchemasForMode("agent")) {
    if (s.Name == "mcp__files__write") {
      // write was bound with no schema, so its parameters serialize as null.
      EXPECT_EQ(s.Parameters, "null");
    }
    if (s.Name == "grep") {
      EXPECT_TRUE(s.Parameters.starts_with(R"({"properties":{"case_insensitive")"));
    }
  }
}

}  // namespace
}  // namespace kolu::agentchat
