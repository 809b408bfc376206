/*
 * Tests agent discovery and ACPProvider turns against node peer agents in the kPeers folder. They
 * also cover permission answers, config-option diffing, cancel and idle handling, faulty agents
 * and the client's text helpers. PathFolder puts shell scripts on PATH, RecordingGate and
 * LateAllowGate stand in for the user, and Turn folds streamed deltas together. StartAgent starts
 * an agent in the peers folder under a 10 s context. Tests that run peers begin with
 * REQUIRE_PEERS.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <condition_variable>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentchat/acp/acp_provider.h"
#include "agentchat/acp/test_peers.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat::acp {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using providers::ChatRequest;
using providers::StreamDelta;

using testpeers::kPeers;

// A folder put in front of PATH for the test's lifetime.
class PathFolder {
 public:
  // PATH is saved, or "" when unset, and the folder is put in front; the destructor writes the
  // saved value back, so an unset PATH comes back set to empty.
  PathFolder() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir_.Path() + ":" + old_).c_str(), 1);
  }
  ~PathFolder() { ::setenv("PATH", old_.c_str(), 1); }
  // An executable script under name running the given command line.
  std::string AddProgram(const std::string& name, const std::string& command) {
    std::string path = dir_.Join(name);
    // exec replaces the shell with the command, passing the script's arguments through.
    std::ofstream(path) << "#!/bin/sh\nexec " << command << " \"$@\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  testutil::TempDir dir_;
  std::string old_;
};

class RecordingGate : public ApprovalGate {
 public:
  explicit RecordingGate(ApprovalDecision d) : decision_(d) {}
  // Records "tool args origin" under mu and always returns the fixed decision; the stop token is
  // ignored.
  Result<ApprovalDecision> DecideForToolWithOrigin(std::stop_token, const std::string&, const std::string& tool,
                                                   const std::string& args, const std::string& origin, bool) override {
    std::lock_guard lk(mu);
    asked.push_back(tool + " " + args + " " + origin);
    return decision_;
  }
  std::mutex mu;
  std::vector<std::string> asked;

 private:
  ApprovalDecision decision_;
};

// Earlier turns come first, so a reply echoing only the last text shows that only the last user
// message was sent.
ChatRequest UserSays(const std::string& text) {
  ChatRequest req;
  req.Messages.push_back({"user", "earlier question", false, {}, {}, ""});
  req.Messages.push_back({"assistant", "earlier answer", false, {}, {}, ""});
  req.Messages.push_back({"user", text, false, {}, {}, ""});
  return req;
}

// What a turn streamed, gathered from the deltas.
struct Turn {
  std::string text, reasoning;
  std::vector<providers::PlanStep> plan;
  std::vector<providers::ToolCallDelta> tools;
  // Text and reasoning concatenate, the plan is replaced by the latest non-empty one, and tool
  // deltas are appended in order.
  void Add(const StreamDelta& d) {
    text += d.Text;
    reasoning += d.Reasoning;
    if (!d.PlanSteps.empty()) plan = d.PlanSteps;
    tools.insert(tools.end(), d.ToolCalls.begin(), d.ToolCalls.end());
  }
};

std::shared_ptr<ACPProcess> StartAgent(const std::string& path, const std::vector<std::string>& args) {
  // A failed start is reported and gives nullptr, so the caller's ASSERT_TRUE ends the test.
  auto proc = ACPProcess::StartACP(CallContext::WithTimeout(10s), path, args, kPeers.string());
  EXPECT_TRUE(proc) << proc.error().Message();
  return proc ? std::shared_ptr<ACPProcess>(std::move(*proc)) : nullptr;
}

TEST(DiscoverACP, FindsAgentProgramsOfTheTableOnPath) {
  PathFolder path;
  // The script only has to be found by name; it is never started.
  const std::string gemini = path.AddProgram("gemini", "true");
  path.AddProgram("not-an-agent", "true");
  std::vector<ACPTarget> found;
  // Only entries pointing into the temporary folder are counted, so programs elsewhere on PATH do
  // not change the result.
  for (auto& t : DiscoverACP()) {
    if (t.Path == gemini) found.push_back(t);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "gemini");
  EXPECT_EQ(found[0].Args, std::vector<std::string>{"acp"});

  // With an injected resolver only agy and opencode resolve, giving exactly two targets in that
  // order.
  auto fake = DiscoverACP([](const std::string& name) -> Result<std::string> {
    if (name == "agy" || name == "opencode") return "/opt/" + name;
    return Fail("missing");
  });
  ASSERT_EQ(fake.size(), 2u);
  EXPECT_EQ(fake[0].Name, "agy");
  EXPECT_EQ(fake[0].Args, (std::vector<std::string>{"acp", "--dangerously-skip-permissions=false"}));
  EXPECT_EQ(fake[1].Path, "/opt/opencode");
}

TEST(ACPProvider, ATurnStreamsFromAnSDKAgentFoundOnPath) {
  REQUIRE_PEERS();
  PathFolder path;
  // The "claude" script runs the SDK peer through node.
  path.AddProgram("claude", "node " + (kPeers / "acp_agent.mjs").string());
  std::optional<ACPTarget> target;
  for (auto& t : DiscoverACP()) {
    if (t.Name == "claude") target = t;
  }
  ASSERT_TRUE(target);
  auto proc = StartAgent(target->Path, {});
  ASSERT_TRUE(proc);
  auto gate = std::make_shared<RecordingGate>(ApprovalDecision::kAllowOnce);
  ACPProvider provider;
  provider.Process = proc;
  provider.Cwd = kPeers.string();
  provider.PermissionMode = "default";
  provider.Approvals = gate;
  provider.IdleTimeout = 30s;

  Turn turn;
  // A default stop token never stops, so only the agent ends the turn.
  auto st = provider.Stream({}, UserSays("hi"), [&](StreamDelta d) { turn.Add(d); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(turn.reasoning, "thinking it over");
  // The permission was answered with the allow_once option "yes-once", which the peer echoes.
  EXPECT_EQ(turn.text, "Hello you said: hi [selected:yes-once]");
  ASSERT_EQ(turn.plan.size(), 2u);
  EXPECT_EQ(turn.plan[0].Title, "Read the file");
  EXPECT_EQ(turn.plan[0].Status, "in_progress");
  ASSERT_EQ(turn.tools.size(), 2u);
  EXPECT_EQ(turn.tools[0].Name, "Read notes.txt");
  EXPECT_EQ(Json::parse(turn.tools[0].Args), Json({{"path", "notes.txt"}}));
  EXPECT_TRUE(turn.tools[0].External);
  // The update reuses index 0 from the tool_call with the same id.
  EXPECT_EQ(turn.tools[1].Index, 0);
  EXPECT_EQ(turn.tools[1].Output, "selected:yes-once");
  ASSERT_EQ(gate->asked.size(), 1u);
  // The gate saw the title, the compact rawInput and origin "local".
  EXPECT_EQ(gate->asked[0], R"(Read notes.txt {"path":"notes.txt"} local)");
  EXPECT_EQ(proc->Client()->LastAgentInfo().Name, "kolu-test-agent");
  EXPECT_EQ(proc->Client()->LastAgentInfo().AuthMethods, (std::vector<std::string>{"token-login", "Browser"}));

  // The next turn goes to the same session.
  const std::string session = provider.SessionID;
  Turn second;
  // The same provider reuses its SessionID instead of opening a new session.
  ASSERT_TRUE(provider.Stream({}, UserSays("again"), [&](StreamDelta d) { second.Add(d); }));
  EXPECT_EQ(provider.SessionID, session);
  EXPECT_NE(second.text.find("you said: again"), std::string::npos);

  // Once the last owner lets go, nothing of the agent's process group is left.
  const pid_t pid = proc->Pid();
  proc.reset();
  provider.Process.reset();
  EXPECT_NE(::kill(-pid, 0), 0);
}

TEST(ACPProvider, PermissionAnswersFollowTheGateAndTheOptionKindsExactly) {
  REQUIRE_PEERS();
  struct Case {
    std::optional<ApprovalDecision> decision;  // nullopt: no gate attached
    std::string outcome;
  };
  // No gate and a deny both pick the reject option "no-way".
  const std::vector<Case> cases = {
      {std::nullopt, "selected:no-way"},
      {ApprovalDecision::kDeny, "selected:no-way"},
      {ApprovalDecision::kAllowOnce, "selected:yes-once"},
      {ApprovalDecision::kAllowAlways, "selected:yes-always"},
  };
  auto proc = StartAgent("node", {(kPeers / "acp_agent.mjs").string()});
  ASSERT_TRUE(proc);
  // Every case uses a fresh provider on one shared process; a provider with an empty SessionID
  // takes the session stored on the process.
  for (const auto& c : cases) {
    ACPProvider provider;
    provider.Process = proc;
    if (c.decision) provider.Approvals = std::make_shared<RecordingGate>(*c.decision);
    Turn turn;
    ASSERT_TRUE(provider.Stream({}, UserSays("go"), [&](StreamDelta d) { turn.Add(d); }));
    ASSERT_EQ(turn.tools.size(), 2u);
    EXPECT_EQ(turn.tools[1].Output, c.outcome);
  }
}

TEST(PermissionOutcome, NeverPicksAnOptionByItsName) {
  const std::string params = R"({"toolCall":{"kind":"edit"},"options":[
      {"optionId":"a","name":"disallow","kind":"reject_once"},
      {"optionId":"b","name":"allow forever","kind":"allow_always"}]})";
  auto req = ParseACPPermissionParams(params);
  EXPECT_EQ(req.ToolName, "edit");
  // Without rawInput, Args is the whole params text.
  EXPECT_EQ(req.Args, params);
  // The user said "once" but only "always" is offered: refused, not widened.
  EXPECT_EQ(Json::parse(PermissionOutcome(req, ApprovalDecision::kAllowOnce)),
            Json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
  EXPECT_EQ(Json::parse(PermissionOutcome(req, ApprovalDecision::kAllowAlways))["outcome"]["optionId"], "b");
  EXPECT_EQ(Json::parse(PermissionOutcome(req, std::nullopt))["outcome"]["optionId"], "a");
  EXPECT_EQ(ParseACPPermissionParams("not json").ToolName, "acp_permission");
}

TEST(ACPProvider, ConfigOptionsAreSentOnlyWhenTheyChange) {
  REQUIRE_PEERS();
  auto proc = StartAgent("node", {(kPeers / "acp_agent.mjs").string()});
  ASSERT_TRUE(proc);
  ACPProvider provider;
  provider.Process = proc;
  struct Case {
    std::string model, effort;
    std::optional<context::ComboRouterConfig> combo;
    std::string sent;  // what the agent received before the turn, in order
  };
  // The peer replies with the options it received, as "[k=v,...]". Case 3 trims effort " " away,
  // so effort is cleared with "". Case 4's combo replaces model/effort with combo_main and model,
  // both m3. Repeats of the same settings send nothing.
  const std::vector<Case> cases = {
      {"m1", "high", std::nullopt, "[effort=high,model=m1]"},
      {"m1", "high", std::nullopt, "[]"},
      {"m2", " ", std::nullopt, "[effort=,model=m2]"},
      {"m3", "", context::ComboRouterConfig{false, "", "", "", "", {}}, "[combo_main=m3,model=m3]"},
      {"m3", "", context::ComboRouterConfig{false, "", "", "", "", {}}, "[]"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    provider.Model = cases[i].model;
    provider.Effort = cases[i].effort;
    provider.ComboRouter = cases[i].combo;
    Turn turn;
    ASSERT_TRUE(provider.Stream({}, UserSays("config?"), [&](StreamDelta d) { turn.Add(d); }));
    EXPECT_EQ(turn.text, cases[i].sent) << "turn " << i;
  }
}

TEST(ACPProvider, CancellingTheTurnSendsSessionCancelAndTheAgentStaysUsable) {
  REQUIRE_PEERS();
  auto proc = StartAgent("node", {(kPeers / "acp_agent.mjs").string()});
  ASSERT_TRUE(proc);
  ACPProvider provider;
  provider.Process = proc;
  std::stop_source stop;
  auto st = provider.Stream(stop.get_token(), UserSays("wait"), [&](StreamDelta d) {
    // The stop is requested from inside the delta callback as soon as the agent reports it is
    // waiting.
    if (d.Text == "waiting") stop.request_stop();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  Turn turn;
  ASSERT_TRUE(provider.Stream({}, UserSays("after"), [&](StreamDelta d) { turn.Add(d); }));
  EXPECT_NE(turn.text.find("you said: after"), std::string::npos);
}

// A gate whose user answers "allow" only after the turn was cancelled.
class LateAllowGate : public ApprovalGate {
 public:
  explicit LateAllowGate(std::stop_source turn) : turn_(std::move(turn)) {}
  Result<ApprovalDecision> DecideForToolWithOrigin(std::stop_token stop, const std::string&, const std::string&,
                                                   const std::string&, const std::string&, bool) override {
    // Stops the turn first. The handler's turn callback then stops the token this wait uses, so
    // the wait ends at once and the late allow meets the handler's second cancelled check.
    turn_.request_stop();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is never true, so only a stop or the 10 s limit ends the wait.
    cv.wait_for(lk, stop, 10s, [] { return false; });
    return ApprovalDecision::kAllowOnce;
  }

 private:
  std::stop_source turn_;
};

TEST(ACPProvider, APermissionPendingAtCancelIsAnsweredCancelledEvenIfAllowedLate) {
  REQUIRE_PEERS();
  auto proc = StartAgent("node", {(kPeers / "acp_agent.mjs").string()});
  ASSERT_TRUE(proc);
  ACPProvider provider;
  provider.Process = proc;
  std::stop_source stop;
  provider.Approvals = std::make_shared<LateAllowGate>(stop);
  auto st = provider.Stream(stop.get_token(), UserSays("go"), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  // Without a gate, a permission request in the next turn is answered with the reject option or
  // cancelled.
  provider.Approvals.reset();
  Turn turn;
  ASSERT_TRUE(provider.Stream({}, UserSays("outcome?"), [&](StreamDelta d) { turn.Add(d); }));
  // The agent may still be finishing the cancelled turn's updates.
  EXPECT_TRUE(turn.text.ends_with("cancelled")) << turn.text;
  // No "selected" outcome may appear at all, not even before the final "cancelled".
  EXPECT_EQ(turn.text.find("selected"), std::string::npos) << turn.text;
}

TEST(ACPProvider, ASilentAgentIsStoppedByTheIdleLimit) {
  REQUIRE_PEERS();
  auto proc = StartAgent("node", {(kPeers / "acp_agent.mjs").string()});
  ASSERT_TRUE(proc);
  ACPProvider provider;
  provider.Process = proc;
  // The "wait" prompt leaves the agent silent, so after 300 ms the idle watch cancels the turn.
  provider.IdleTimeout = 300ms;
  auto st = provider.Stream({}, UserSays("wait"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agentchat: acp idle stall timeout");
}

class FaultAgent : public ::testing::Test {
 protected:
  std::shared_ptr<ACPProcess> Start(const std::string& mode) {
    // Runs the fault peer with mode as its single argument.
    return StartAgent("node", {(kPeers / "fault_agent.mjs").string(), mode});
  }
};

TEST_F(FaultAgent, FloodAndGarbageDoNotDerailTheTurn) {
  REQUIRE_PEERS();
  auto proc = Start("flood");
  ACPProvider provider;
  provider.Process = proc;
  Turn turn;
  auto st = provider.Stream({}, UserSays("go"), [&](StreamDelta d) { turn.Add(d); });
  ASSERT_TRUE(st) << st.error().Message();
  // All 5000 flooded characters and the closing "end" arrive intact despite the garbage.
  EXPECT_EQ(turn.text, std::string(5000, 'x') + "end");
}

TEST_F(FaultAgent, ErrorOutputIsOnlyADiagnostic) {
  REQUIRE_PEERS();
  auto proc = Start("stderr");
  ACPProvider provider;
  provider.Process = proc;
  Turn turn;
  auto st = provider.Stream({}, UserSays("go"), [&](StreamDelta d) { turn.Add(d); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(turn.text, "fine");
  // The standard-error reader runs beside the reply's; the line may land a moment later.
  bool seen = false;
  // Polls for up to 5 s in 10 ms steps.
  for (auto until = std::chrono::steady_clock::now() + 5s; !seen && std::chrono::steady_clock::now() < until;) {
    seen = proc->StderrTail().find("something noisy") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen) << proc->StderrTail();
}

TEST_F(FaultAgent, BrokenAgentsFailTheTurnWithoutHanging) {
  REQUIRE_PEERS();
  struct Case {
    std::string mode;
    std::string want;  // part of the error text
  };
  // "huge" sends a line past the limit and the link closes; "exit" crashes, and WithStderr adds
  // the agent's last error line.
  const std::vector<Case> cases = {
      {"huge", "agentchat: rpc closed"},
      {"exit", "agentchat: rpc closed (stderr: fatal: agent crashed)"},
  };
  for (const auto& c : cases) {
    auto proc = Start(c.mode);
    ACPProvider provider;
    provider.Process = proc;
    auto st = provider.Stream({}, UserSays("go"), {});
    ASSERT_FALSE(st) << c.mode;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << c.mode << ": " << st.error().Message();
    const pid_t pid = proc->Pid();
    proc.reset();
    provider.Process.reset();
    // Even a broken agent leaves nothing of its process group behind.
    EXPECT_NE(::kill(-pid, 0), 0) << c.mode;
  }
}

TEST_F(FaultAgent, AnAgentThatNeverAnswersInitializeTimesOut) {
  REQUIRE_PEERS();
  auto proc = Start("silent");
  // The 300 ms caller deadline is earlier than the 20 s cap, so the timeout comes from it.
  auto st = proc->EnsureInitialized(CallContext::WithTimeout(300ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kTimeout));
}

TEST(ACPClientText, SignInGuidanceAndPermissionModes) {
  EXPECT_EQ(AuthenticationGuidance("Claude"),
            "Authentication required for Claude. Please sign in via its official CLI and try again.");
  EXPECT_NE(AuthenticationGuidance(" GROK ").find("grok login"), std::string::npos);
  // The requested mode is kept for "brisel-v1" but sent as "auto" for "claude".
  EXPECT_EQ(*WirePermissionMode("brisel-v1", "bypassPermissions"), "bypassPermissions");
  EXPECT_EQ(*WirePermissionMode("claude", "bypassPermissions"), "auto");
  // Normalising trims, lower-cases and hyphenates; an empty mode gives no value.
  EXPECT_EQ(*NormalizePermissionMode(" AcceptEdits "), "accept-edits");
  EXPECT_FALSE(NormalizePermissionMode(""));
}

}  // namespace
}  // namespace kolu::agentchat::acp
