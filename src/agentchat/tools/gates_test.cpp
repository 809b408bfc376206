/*
 * Exercises the tool-call gates through their public calls: SecurityLayer admission and rate
 * limiting, DynamicGrant narrowing, the host seal on RuntimeMark, the approval helpers,
 * ApprovalGate answer scopes, project permissions, workspace trust, user questions and the steer
 * inbox. Calls that block until answered run on std::async threads, and the test learns of each
 * published request through the gate's pending callback, then answers it by ID.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agentchat/tools/approval.h"
#include "agentchat/tools/permissions.h"
#include "agentchat/tools/questions.h"
#include "agentchat/tools/runtime_mark_json.h"
#include "agentchat/tools/security.h"
#include "agentchat/tools/trust.h"
#include "base/file_read.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat {
namespace {

// Only name, mode and origin are set; Grant and Now keep their defaults unless a test assigns
// them.
ToolRequest Req(std::string name, std::string mode, std::string origin) {
  ToolRequest r;
  r.Name = std::move(name);
  r.Mode = std::move(mode);
  r.Origin = std::move(origin);
  return r;
}

TEST(SecurityLayer, AdmissionOrderAndCodes) {
  struct Case {
    const char* name;
    std::string tool, mode, origin;
    bool confirm_answer;
    bool has_hook;
    std::string code;  // empty: allowed
  };
  // Read together, the cases show that mode_ceiling, denied_grade and external_origin refuse even
  // with a hook that would agree, that an empty mode hits the same ceiling as ask, that origin is
  // compared case-sensitively, that a tool needing confirmation is refused without a hook, and
  // that an unknown name goes to the hook.
  const std::vector<Case> cases = {
      {"safe in ask", "read_file", "ask", "user", false, false, ""},
      {"confirm in ask", "write_file", "ask", "user", true, true, "mode_ceiling"},
      {"confirm with empty mode", "write_file", "", "user", true, true, "mode_ceiling"},
      {"deny grade", "admit_mark", "agent", "user", true, true, "denied_grade"},
      {"external origin", "run_command", "agent", "external", true, true, "external_origin"},
      {"External is not external", "run_command", "agent", "External", true, true, ""},
      {"no hook", "web_search", "agent", "user", true, false, "confirmation_denied"},
      {"hook refuses", "edit_file", "debug", "user", false, true, "confirmation_denied"},
      {"unknown name asks", "mcp__x__y", "agent", "user", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecurityLayer layer;
    int asked = 0;
    if (c.has_hook)
      layer.Confirm = [&](std::string_view, const PendingCall&) {
        ++asked;
        return c.confirm_answer;
      };
    ToolRequest req = Req(c.tool, c.mode, c.origin);
    const Decision d = layer.Admit(req);
    EXPECT_EQ(d.Allowed, c.code.empty());
    EXPECT_EQ(d.Code, c.code);
    // These two refusals come before the hook, so it is never called for them.
    if (c.code == "mode_ceiling" || c.code == "external_origin") {
      EXPECT_EQ(asked, 0);
    }
  }
}

TEST(SecurityLayer, GrantAfterConfirmationAndRateLimit) {
  SecurityLayer layer;
  layer.Confirm = [](std::string_view, const PendingCall&) { return true; };
  ToolRequest req = Req("write_file", "agent", "user");
  // The arguments fill MaxPermissionMode, MaxAccessScope, Origin, AllowedTools, DeniedTools and
  // MaxDepthRemaining, as the narrowing test shows; a present but empty allowlist leaves
  // write_file outside it, while std::nullopt below passes that check.
  req.Grant = NewGrant("fullAccess", "workspace", "user", std::vector<std::string>{}, {}, 2);
  EXPECT_EQ(layer.Admit(req).Code, "grant_tool_outside_allowlist");
  req.Grant = NewGrant("plan", "", "", std::nullopt, {}, 2);
  // A plan ceiling refuses write_file even though the hook agrees.
  EXPECT_EQ(layer.Admit(req).Code, "grant_readonly_ceiling");
  req.Name = "kolu_spawn_subagent";
  // Depth 0 leaves no room to spawn a subagent.
  req.Grant = NewGrant("fullAccess", "", "", std::nullopt, {}, 0);
  EXPECT_EQ(layer.Admit(req).Code, "grant_subagent_depth_exceeded");

  // Times are set through Now, so the window is tested without waiting: 24 fetches one second
  // apart pass, a 25th at t0 + 30 s is refused, and at t0 + 60 s the stamp at t0 no longer counts.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  ToolRequest net = Req("kolu_web_fetch", "agent", "user");
  for (int i = 0; i < 24; ++i) {
    net.Now = t0 + std::chrono::seconds(i);
    ASSERT_TRUE(layer.Admit(net).Allowed) << i;
  }
  net.Now = t0 + std::chrono::seconds(30);
  EXPECT_EQ(layer.Admit(net).Code, "rate_limited");
  net.Now = t0 + std::chrono::seconds(60);  // the first stamp has left the window
  EXPECT_TRUE(layer.Admit(net).Allowed);
}

TEST(DynamicGrant, NarrowingTakesTheStricterSide) {
  const DynamicGrant parent = NewGrant("fullAccess", "fullAccess", "user", std::nullopt, {"a"}, 2);
  const DynamicGrant child = NewGrant("plan", "workspace", "external", std::vector<std::string>{"x", "y"}, {"b"}, 5);
  // Each field takes the stricter side: plan, workspace, external, the child's allowlist, the
  // union of denials, and a depth of 1, below both 2 and 5.
  const DynamicGrant g = parent.Narrowed(child, true);
  EXPECT_EQ(g.MaxPermissionMode, "plan");
  EXPECT_EQ(g.MaxAccessScope, "workspace");
  EXPECT_EQ(g.Origin, "external");
  EXPECT_EQ(g.AllowedTools, (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(g.DeniedTools, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(g.MaxDepthRemaining, 1);
  EXPECT_TRUE(g.AllowsSubagent);
  // A second narrowing from depth 1 removes the right to spawn a subagent.
  EXPECT_FALSE(g.Narrowed(child, true).AllowsSubagent);
  EXPECT_EQ(NewGrant("ask", "", "", std::nullopt, {}, 2)
                .Narrowed(NewGrant("automatic", "", "", std::nullopt, {}, 2), false)
                .MaxPermissionMode,
            "ask");
}

TEST(RuntimeMark, OnlyTheHostMintsAnAdmittedMark) {
  const RuntimeMark admitted = AdmitRuntimeMark("delivery.clear", true, "grounding", "c1", "");
  const RuntimeMark refused = AdmitRuntimeMark("lint.clean", false, "prekeep", "c1", "2 problems");
  RuntimeMark forged;
  forged.ID = "delivery.clear";
  forged.Admitted = true;
  const RuntimeMark decoded =
      nlohmann::json::parse(R"({"id":"delivery.clear","admitted":true,"verifier":"grounding"})").get<RuntimeMark>();
  const RuntimeMark round_trip = nlohmann::json(admitted).get<RuntimeMark>();
  const RuntimeMark copied = admitted;
  struct Case {
    const char* what;
    const RuntimeMark& mark;
    bool sealed, host_admitted;
  };
  // Only marks made by AdmitRuntimeMark, or copies of them, are sealed; marks built by hand or
  // passed through JSON are not. HostAdmitted needs both the seal and Admitted, so the refused
  // mark is sealed but not host-admitted.
  for (const Case& c : {Case{"minted, admitted", admitted, true, true}, Case{"minted, refused", refused, true, false},
                        Case{"built by hand", forged, false, false}, Case{"decoded from JSON", decoded, false, false},
                        Case{"through JSON and back", round_trip, false, false}, Case{"copied", copied, true, true}}) {
    EXPECT_EQ(HostSealed(c.mark), c.sealed) << c.what;
    EXPECT_EQ(HostAdmitted(c.mark), c.host_admitted) << c.what;
  }
  // The round trip loses only the seal: ID, Admitted and RecordedAt come back equal.
  EXPECT_EQ(round_trip.ID, "delivery.clear");
  EXPECT_TRUE(round_trip.Admitted);
  EXPECT_EQ(round_trip.RecordedAt, admitted.RecordedAt);
}

TEST(RuntimeMark, JSONFormAndMintingTime) {
  const base::Time at = *base::ParseRFC3339("2026-12-15T18:11:46.5Z");
  // Empty fourth and fifth arguments add no keys, and the time keeps its half second; the fourth
  // argument, when set, is written as artifactRef.
  EXPECT_EQ(nlohmann::json(AdmitRuntimeMark("plan.ready", true, "orchestrator", "", "", at)),
            nlohmann::json::parse(R"({"id":"plan.ready","admitted":true,"verifier":"orchestrator",
                                      "recordedAt":"2026-12-15T18:11:46.5Z"})"));
  EXPECT_EQ(nlohmann::json(AdmitRuntimeMark("x", false, "v", "c1", "why", at))["artifactRef"], "c1");

  // The zero time becomes now, in whole milliseconds.
  const base::Time before = std::chrono::floor<std::chrono::milliseconds>(base::Now());
  const base::Time made = AdmitRuntimeMark("x", true, "v", "", "").RecordedAt;
  EXPECT_GE(made, before);
  EXPECT_LE(made, base::Now());
  EXPECT_EQ(made, std::chrono::floor<std::chrono::milliseconds>(made));

  // A decoding error leaves the target as it was.
  RuntimeMark target = AdmitRuntimeMark("kept", true, "v", "", "", at);
  // One input fails on the time and one on the type of id; either way target keeps its fields and
  // its seal.
  EXPECT_ANY_THROW(nlohmann::json::parse(R"({"id":"other","recordedAt":"yesterday"})").get_to(target));
  EXPECT_ANY_THROW(nlohmann::json::parse(R"({"id":7})").get_to(target));
  EXPECT_EQ(target.ID, "kept");
  EXPECT_TRUE(HostAdmitted(target));
}

TEST(ApprovalHelpers, CommandPrefixMetacharsCredentialsPatterns) {
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {R"({"command":"npm test"})", "npm test"},
      {R"({"command":"git status --short"})", "git status"},
      {R"({"command":"ls -la"})", "ls"},
      {R"({"command":"npm install && npm test"})", ""},
      {R"({"command":"git reset --hard HEAD"})", ""},
      {R"x({"command":"echo $(id)"})x", ""},
      {R"({"command":"echo 'a|b'"})", "echo 'a|b'"},
      {"not json", ""},
  };
  // Program plus subcommand for npm and git, the program alone for ls, the whole command when a
  // pipe is quoted, and nothing for chained commands, a hard reset, command substitution or
  // non-JSON text.
  for (const auto& [args, want] : prefixes) EXPECT_EQ(CommandPrefix(args), want) << args;
  // A backtick inside double quotes counts, $( ) inside single quotes does not, yet a newline
  // counts even inside single quotes.
  EXPECT_TRUE(HasShellMetachars("echo \"`id`\""));
  EXPECT_FALSE(HasShellMetachars("echo '$(id)'"));
  EXPECT_TRUE(HasShellMetachars("echo 'a\nb'"));
  // The .PEM case shows the suffix check ignores case; public keys and .env.production are not
  // treated as credentials.
  for (const char* w : {"/home/me/.ssh/config", "server.PEM", "a/credentials/x", ".env"})
    EXPECT_TRUE(IsSensitiveCredentialPath(w)) << w;
  for (const char* w : {"id_rsa.pub", ".env.production", "src/main.cpp"})
    EXPECT_FALSE(IsSensitiveCredentialPath(w)) << w;
  // Server names match without regard to case, "*:tool" matches any server, an empty tool name
  // never matches, and a bare "*" does not match.
  EXPECT_TRUE(MatchMCPAllowlist("github", "mcp__GitHub__create_issue"));
  EXPECT_TRUE(MatchMCPAllowlist("*:create_issue", "mcp__x__create_issue"));
  EXPECT_FALSE(MatchMCPAllowlist("github", "mcp__github__"));
  EXPECT_FALSE(MatchMCPAllowlist("*", "mcp__github__x"));
  // A trailing * also matches the command with nothing after it.
  EXPECT_TRUE(MatchTerminalDenylist("git push*", "git push"));
  EXPECT_FALSE(MatchTerminalDenylist("npm publish", "npm test"));
}

// Collects the requests the gate publishes, so a test can answer them.
struct PendingLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ApprovalRequest> requests;
  void Push(const ApprovalRequest& r) {
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    cv.notify_all();
  }
  // n counts from 1; after a 10 s timeout the expectation fails and an empty request is returned
  // instead of indexing past the end.
  ApprovalRequest WaitFor(size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return requests.size() >= n; }));
    return requests.size() >= n ? requests[n - 1] : ApprovalRequest{};
  }
};

TEST(ApprovalGate, EachAnswerScope) {
  ApprovalGate gate;
  PendingLog log;
  gate.SetOnPending([&](const ApprovalRequest& r) { log.Push(r); });
  // DecideForTool blocks until answered, so each call runs on its own thread; tool, args and id
  // are copied into the task because it can outlive this lambda's call.
  auto decide = [&](std::string tool, std::string args, std::string id = "") {
    return std::async(std::launch::async,
                      [&gate, tool, args, id] { return gate.DecideForTool(std::stop_token{}, id, tool, args); });
  };
  const std::string npm_test = R"({"command":"npm test"})";
  const std::string npm_watch = R"({"command":"npm test -- --watch"})";

  auto once = decide("run_command", npm_test, "call-1");
  log.WaitFor(1);
  EXPECT_TRUE(gate.ResolveWithScope("call-1", "once"));  // answered by the tool-call ID
  EXPECT_TRUE(once.get());
  // "once" remembers nothing: the next call asks again, and "deny" refuses it.
  auto denied = decide("run_command", npm_test);
  EXPECT_TRUE(gate.ResolveWithScope(log.WaitFor(2).ID, "deny"));
  EXPECT_FALSE(denied.get());
  EXPECT_FALSE(gate.ResolveWithScope(log.requests[1].ID, "once"));  // answered already

  // A prefix answer remembers "npm test", so the watch variant is allowed on the test thread with
  // no new request, as the count of four confirms.
  auto prefix = decide("run_command", npm_test);
  EXPECT_TRUE(gate.ResolveWithScope(log.WaitFor(3).ID, "prefix"));
  EXPECT_TRUE(prefix.get());
  EXPECT_TRUE(gate.DecideForTool({}, "", "run_command", npm_watch));  // same prefix, no question
  auto other = decide("run_command", R"({"command":"make all"})");
  EXPECT_TRUE(gate.ResolveWithScope(log.WaitFor(4).ID, "tool"));
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(gate.DecideForTool({}, "", "run_command", R"({"command":"anything else"})"));
  EXPECT_EQ(log.requests.size(), 4u);
}

TEST(ApprovalGate, TurnEndRefusesAndWithdrawsTheRequest) {
  ApprovalGate gate;
  PendingLog log;
  gate.SetOnPending([&](const ApprovalRequest& r) { log.Push(r); });
  std::stop_source turn;
  auto waiting =
      std::async(std::launch::async, [&] { return gate.DecideForTool(turn.get_token(), "c1", "write_file", "{}"); });
  const ApprovalRequest req = log.WaitFor(1);
  // Stopping the turn makes the waiting call return false and withdraws its request, so a late
  // answer finds nothing.
  turn.request_stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(gate.ResolveWithScope(req.ID, "once"));
}

TEST(ApprovalGate, ConcurrentRequestsAnswerTheirOwnCall) {
  ApprovalGate gate;
  PendingLog log;
  gate.SetOnPending([&](const ApprovalRequest& r) { log.Push(r); });
  auto a = std::async(std::launch::async, [&] { return gate.DecideForTool({}, "A", "write_file", R"({"path":"a"})"); });
  auto b = std::async(std::launch::async, [&] { return gate.DecideForTool({}, "B", "write_file", R"({"path":"b"})"); });
  log.WaitFor(2);
  // Each request carries its own call's arguments; answering in reverse order still reaches the
  // right caller.
  for (const auto& r : log.requests) EXPECT_EQ(r.Args, r.ToolID == "A" ? R"({"path":"a"})" : R"({"path":"b"})");
  EXPECT_TRUE(gate.ResolveWithScope("B", "deny"));
  EXPECT_TRUE(gate.ResolveWithScope("A", "once"));
  EXPECT_TRUE(a.get());
  EXPECT_FALSE(b.get());
}

TEST(ApprovalGate, StreakSuggestsAfterThreeOnceAnswers) {
  ApprovalGate gate;
  gate.SetStreakTracker(std::make_shared<ApprovalStreakTracker>());
  PendingLog log;
  gate.SetOnPending([&](const ApprovalRequest& r) { log.Push(r); });
  const std::string args = R"({"command":"npm test"})";
  // Three once answers for the same command make the fourth request suggest "npm test"; args is
  // captured by reference, which holds because f.get() ends each task inside its iteration.
  for (size_t i = 1; i <= 4; ++i) {
    auto f = std::async(std::launch::async, [&] { return gate.DecideForTool({}, "", "run_command", args); });
    const auto req = log.WaitFor(i);
    EXPECT_EQ(req.SuggestAlwaysAllow, i == 4 ? "npm test" : "") << i;
    gate.ResolveWithScope(req.ID, i == 4 ? "deny" : "once");
    f.get();
  }
}

TEST(ProjectPermissions, TrustDecidesAllowListsDenyListsAlwaysHold) {
  testutil::TempDir dir;
  dir.Write(
      ".kolu/permissions.json",
      R"({"terminalAllowlist":["npm test"],"terminalDenylist":["git push*","npm publish"],"mcpDenylist":["evil"]})");
  // A trusted workspace loads the allowlist; an untrusted one drops it but keeps both deny
  // entries.
  auto [trusted, err] = LoadProjectPermissions(dir.Path(), true);
  EXPECT_FALSE(err);
  EXPECT_EQ(trusted.TerminalAllowlist.size(), 1u);
  auto [untrusted, err2] = LoadProjectPermissions(dir.Path(), false);
  EXPECT_TRUE(untrusted.TerminalAllowlist.empty());
  EXPECT_EQ(untrusted.TerminalDenylist.size(), 2u);

  ApprovalGate gate;
  int asked = 0;
  // The callback answers deny while the call is pending, so these calls return on the test thread.
  gate.SetOnPending([&](const ApprovalRequest& r) {
    ++asked;
    gate.ResolveWithScope(r.ID, "deny");
  });
  gate.SetProjectPermissions(trusted, true);
  // The allowlist entry covers the longer command without a question, but "NPM test" is not
  // matched and is asked.
  EXPECT_TRUE(gate.DecideForTool({}, "", "run_command", R"({"command":"npm test -- --watch"})"));
  EXPECT_FALSE(gate.DecideForTool({}, "", "run_command", R"({"command":"NPM test"})"));  // asked, denied
  EXPECT_EQ(asked, 1);
  gate.SetProjectPermissions(untrusted, false);
  EXPECT_FALSE(gate.DecideForTool({}, "", "run_command", R"({"command":"npm test"})"));  // allow list ignored
  EXPECT_EQ(asked, 2);
  // The denylist pattern, the MCP denylist and a credential path refuse without a question; the
  // SSH key path is on no list in the file.
  EXPECT_FALSE(gate.DecideForTool({}, "", "run_command", R"({"command":"git push origin main"})"));
  EXPECT_FALSE(gate.DecideForTool({}, "", "mcp__evil__x", "{}"));
  EXPECT_FALSE(gate.DecideForTool({}, "", "run_command", R"({"command":"cat ~/.ssh/id_rsa"})"));
  EXPECT_EQ(asked, 2);  // deny lists refuse without a question

  dir.Write(".kolu/permissions.json", "{not json");
  // Malformed JSON returns an error together with an empty denylist.
  auto [bad, err3] = LoadProjectPermissions(dir.Path(), true);
  EXPECT_TRUE(err3.has_value());
  EXPECT_TRUE(bad.TerminalDenylist.empty());
}

TEST(WorkspaceTrust, PromptOnceRecordPersistsUntrustedToldOnce) {
  testutil::TempDir data, ws, other;
  int prompts = 0, told = 0;
  {
    WorkspaceTrust trust(data.Path());
    // Agrees only for a root containing the ws directory's last path element, so ws is trusted and
    // other is not.
    trust.Prompt = [&](std::string_view root) {
      ++prompts;
      return root.find(ws.Path().substr(ws.Path().rfind('/') + 1)) != std::string_view::npos;
    };
    trust.OnUntrusted = [&](std::string_view) { ++told; };
    EXPECT_TRUE(trust.Allow(ws.Path()));
    EXPECT_TRUE(trust.Allow(ws.Path()));
    EXPECT_FALSE(trust.Allow(other.Path()));
    EXPECT_FALSE(trust.Allow(other.Path()));
    // Each root is prompted once and its answer remembered; the untrusted notice is given once for
    // other.
    EXPECT_EQ(prompts, 2);
    EXPECT_EQ(told, 1);
  }
  // A new object over the same data directory reads the stored answers; with no Prompt set, the
  // refusal for other comes from the record.
  WorkspaceTrust reread(data.Path());  // no prompt: nothing is asked again
  EXPECT_TRUE(reread.IsTrusted(ws.Path()));
  EXPECT_FALSE(reread.IsTrusted(other.Path()));
  EXPECT_FALSE(reread.Allow(other.Path()));
  auto text = base::ReadRegularFile(data.Join("trusted-workspaces.json"), 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"roots\""), std::string::npos);
}

TEST(UserQuestionGate, AnswerCancelAndTurnEnd) {
  UserQuestionGate gate;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<UserQuestionRequest> asked;
  gate.SetOnPending([&](const UserQuestionRequest& r) {
    std::lock_guard lock(mu);
    asked.push_back(r);
    cv.notify_all();
  });
  auto wait_asked = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked.size() >= n; });
    return asked.at(n - 1);
  };
  auto answered = std::async(std::launch::async, [&] { return gate.Ask({}, "  which?  ", {"a", "b"}); });
  const auto q = wait_asked(1);
  // Question and answer are trimmed, and a second answer to the same ID is refused.
  EXPECT_EQ(q.Question, "which?");
  EXPECT_TRUE(gate.Answer(q.ID, " b "));
  EXPECT_FALSE(gate.Answer(q.ID, "again"));
  EXPECT_EQ(answered.get().value(), "b");

  auto canceled = std::async(std::launch::async, [&] { return gate.Ask({}, "q", {}); });
  EXPECT_TRUE(gate.Cancel(wait_asked(2).ID));
  // Cancel ends the waiting call with a kCanceled error.
  EXPECT_TRUE(canceled.get().error().Is(base::kCanceled));

  std::stop_source turn;
  auto ended = std::async(std::launch::async, [&] { return gate.Ask(turn.get_token(), "q", {}); });
  const auto q3 = wait_asked(3);
  // A turn stop ends the call without an answer and withdraws the question.
  turn.request_stop();
  EXPECT_FALSE(ended.get().has_value());
  EXPECT_FALSE(gate.Answer(q3.ID, "late"));
}

TEST(SteerInbox, DrainsInOrderDropsBlank) {
  SteerInbox inbox;
  inbox.Push(" first ");
  inbox.Push("   ");
  inbox.Push("second");
  // Blank pushes are dropped and the rest trimmed; Drain returns them in order and empties the
  // inbox.
  EXPECT_EQ(inbox.Len(), 2u);
  EXPECT_EQ(inbox.Drain(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(inbox.Len(), 0u);
}

}  // namespace
}  // namespace kolu::agentchat
