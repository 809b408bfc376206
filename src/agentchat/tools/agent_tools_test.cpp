#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agentchat/providers/openai.h"
#include "agentchat/tools/questions.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/test_files.h"
#include "agentchat/tools/trust.h"
#include "agentchat/tools/worktree.h"
#include "base/testing/temp_dir.h"
#include "fakemodel/fake_server.h"
#include "netutil/http.h"

namespace kolu::agentchat {
namespace {

using fakemodel::Reply;
using nlohmann::json;
namespace fs = std::filesystem;

using testing::Sh;

using testing::Slurp;

// A repository with one commit, a data folder and its trust record.
struct Repo {
  testutil::TempDir dir{"kolu-agent-repo"};
  testutil::TempDir data{"kolu-agent-data"};
  WorkspaceTrust trust{data.Path()};
  explicit Repo(const std::string& setup_file = "") {
    dir.Write("README", "hello\n");
    if (!setup_file.empty()) dir.Write(".kolu/worktrees.json", setup_file);
    EXPECT_EQ(Sh("cd " + dir.Path() +
                 " && git init -q -b main && git -c user.email=a@b -c user.name=t add -A && "
                 "git -c user.email=a@b -c user.name=t commit -qm init"),
              0);
  }
};

std::shared_ptr<providers::OpenAIClient> ModelAt(const fakemodel::Server& server) {
  auto c = std::make_shared<providers::OpenAIClient>();
  c->BaseURL = server.BaseURL() + "/v1/";
  c->ProviderName = "custom";
  c->APIKey = "sk-test";
  auto t = std::make_shared<providers::Transports>();
  t->stream = std::make_shared<netutil::HttpClient>(netutil::ClientOptions{});
  t->direct = t->stream;
  t->windows_proxy = t->stream;
  c->Transport = t;
  c->MaxRetries = -1;
  return c;
}

TEST(Subagent, RunsInItsOwnWorktreeWithANarrowedGrant) {
  Repo repo(R"({"setup": ["echo prepared > prepared.txt"]})");
  ASSERT_TRUE(repo.trust.Trust(repo.dir.Path()));
  fakemodel::Server server;
  // First answer: two calls without IDs; second answer: the findings.
  server.Enqueue(Reply::Stream()
                     .Data(fakemodel::OpenAIToolChunk(0, "", "write_file", R"({"path":"note.txt","content":"x"})"))
                     .Data(fakemodel::OpenAIToolChunk(1, "", "run_command", R"({"command":"pwd; cat prepared.txt"})"))
                     .Data("[DONE]"));
  server.Enqueue(Reply::Stream()
                     .Data(fakemodel::OpenAITextChunk("<thinking>hidden</thinking> all "))
                     .Data(fakemodel::OpenAITextChunk("checked "))
                     .Data("[DONE]"));

  auto parent = NewRunner(repo.dir.Path(), "agent");
  parent->SubagentProvider = ModelAt(server);
  parent->SubagentModel = "test-model";
  parent->WorktreeCreate = MakeWorktreeCreate(repo.dir.Path(), repo.data.Path(), &repo.trust);
  json r = json::parse(parent->Execute({}, "kolu_spawn_subagent",
                                       json({{"role", "VERIFY"}, {"prompt", " check it "}, {"isolate", true}}).dump()));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["role"], "Verify");
  EXPECT_EQ(r["iterations"], 2);
  EXPECT_EQ(r["toolCount"], 2);
  EXPECT_EQ(r["readOnly"], false);
  EXPECT_EQ(r["summary"], "all checked");
  const std::string wt = r["worktreePath"];
  EXPECT_EQ(fs::path(wt).parent_path(), fs::path(WorktreeArea(repo.data.Path())));
  EXPECT_TRUE(r["worktreeBranch"].get<std::string>().starts_with("kolu/sub-"));
  EXPECT_EQ(Slurp(wt + "/prepared.txt"), "prepared\n");  // the setup ran in the worktree
  EXPECT_EQ(Sh("git -C " + repo.dir.Path() + " worktree list | grep -q " + wt), 0);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  json first = json::parse(reqs[0].body), second = json::parse(reqs[1].body);
  EXPECT_EQ(first["model"], "test-model");
  EXPECT_EQ(first["max_tokens"], 2048);
  std::set<std::string> offered;
  for (const auto& t : first["tools"]) offered.insert(t["function"]["name"].get<std::string>());
  EXPECT_TRUE(offered.contains("run_command"));
  EXPECT_FALSE(offered.contains("write_file"));  // outside the Verify grant
  EXPECT_FALSE(offered.contains("kolu_spawn_subagent"));
  EXPECT_NE(first["messages"][0]["content"].get<std::string>().find("## Subagent Role: Verify"), std::string::npos);
  EXPECT_EQ(first["messages"][1]["content"], "check it");

  // The tool results the model saw: the write refused by the grant, the command run in the worktree.
  const auto& msgs = second["messages"];
  ASSERT_GE(msgs.size(), 5u);
  EXPECT_EQ(msgs[2]["tool_calls"][0]["id"], "sub_0_0");
  EXPECT_EQ(msgs[2]["tool_calls"][1]["id"], "sub_0_1");
  EXPECT_EQ(msgs[3]["tool_call_id"], "sub_0_0");
  EXPECT_EQ(json::parse(msgs[3]["content"].get<std::string>())["error"], "grant_tool_outside_allowlist");
  json ran = json::parse(msgs[4]["content"].get<std::string>());
  EXPECT_EQ(ran["stdout"], wt + "\nprepared\n");
  EXPECT_FALSE(fs::exists(wt + "/note.txt"));
  EXPECT_FALSE(fs::exists(repo.dir.Join("note.txt")));
}

// What a subagent's tools read reaches its model only through the secret
// redaction, as the parent turn's outputs do.
TEST(Subagent, SecretsInItsToolOutputsNeverReachTheModel) {
  testutil::TempDir ws{"kolu-agent-secrets"};
  const std::string github = "ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";
  const std::string openai = "sk-proj-Zx81kQm2Lr5Tn9Vw3Yb7";
  ws.Write("notes.txt", "token for ci: " + github + "\nkey " + openai + "\nplain line\n");
  fakemodel::Server server;
  server.Enqueue(Reply::Stream()
                     .Data(fakemodel::OpenAIToolChunk(0, "c1", "run_command", R"({"command":"cat notes.txt"})"))
                     .Data("[DONE]"));
  server.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("read it")).Data("[DONE]"));
  auto parent = NewRunner(ws.Path(), "agent");
  parent->SubagentProvider = ModelAt(server);
  parent->SubagentModel = "test-model";
  json r = json::parse(
      parent->Execute({}, "kolu_spawn_subagent", json({{"role", "Verify"}, {"prompt", "read notes"}}).dump()));
  ASSERT_TRUE(r["ok"]) << r.dump();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body.find(github), std::string::npos);
  EXPECT_EQ(reqs[1].body.find(openai), std::string::npos);
  EXPECT_NE(reqs[1].body.find("plain line"), std::string::npos);
  EXPECT_NE(reqs[1].body.find("[redacted]"), std::string::npos);
}

TEST(Subagent, RefusalsBeforeAnyModelRequest) {
  auto runner = NewRunner("/tmp", "plan");
  auto spawn = [&](const json& args) { return json::parse(runner->Execute({}, "kolu_spawn_subagent", args.dump())); };
  EXPECT_EQ(spawn({{"prompt", "  "}})["message"], "prompt required");
  EXPECT_EQ(spawn({{"prompt", "x"}, {"role", "boss"}})["message"], "role must be Explore, Plan, Verify, or General");
  EXPECT_EQ(spawn({{"prompt", "x"}, {"role", "general"}})["message"], "General subagent requires Agent or Debug mode");
  EXPECT_EQ(spawn({{"prompt", "x"}})["error"], "not_attached");
  // Two levels down no further delegation is left.
  runner->Grant = runner->Grant.Narrowed(runner->Grant, true).Narrowed(runner->Grant, true);
  EXPECT_EQ(spawn({{"prompt", "y"}})["error"], "grant_subagent_depth_exceeded");
}

TEST(PlanTool, ReplacesTheWholeList) {
  auto runner = NewRunner("/tmp", "agent");
  auto plan = [&](const json& args) { return json::parse(runner->Execute({}, "kolu_update_plan", args.dump())); };
  json r = plan({{"steps", {{{"ID", "1"}, {"Title", "read"}, {"status", "done"}, {"extra", 4}}, {{"id", "2"}}}}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["steps"], 2);
  auto steps = runner->CopyPlan();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Title, "read");
  EXPECT_EQ(steps[0].Status, "done");
  EXPECT_EQ(plan({{"steps", nullptr}})["steps"], 0);
  EXPECT_TRUE(runner->CopyPlan().empty());
  EXPECT_EQ(plan({{"steps", "one"}})["error"], "bad_args");
  EXPECT_EQ(plan({{"steps", {{{"title", 5}}}}})["error"], "bad_args");
  EXPECT_EQ(plan({{"other", 1}})["message"], "steps required");
}

TEST(AskUserTool, WaitsForTheAnswerThroughTheQuestionGate) {
  auto runner = NewRunner("/tmp", "agent");
  EXPECT_EQ(json::parse(runner->Execute({}, "kolu_ask_user", R"({"question":"?"})"))["error"], "not_attached");
  auto gate = std::make_shared<UserQuestionGate>();
  std::promise<UserQuestionRequest> asked;
  gate->SetOnPending([&](const UserQuestionRequest& q) { asked.set_value(q); });
  runner->AskUser = [gate](std::stop_token stop, const std::string& q, const std::vector<std::string>& options) {
    return gate->Ask(stop, q, options);
  };
  auto answer = std::async(std::launch::async, [&] {
    return json::parse(runner->Execute({}, "kolu_ask_user", R"({"question":"Which one?","options":["a","b"]})"));
  });
  UserQuestionRequest q = asked.get_future().get();
  EXPECT_EQ(q.Question, "Which one?");
  EXPECT_EQ(q.Options, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(gate->Answer(q.ID, "b"));
  EXPECT_EQ(answer.get()["answer"], "b");
}

TEST(SkillTool, FindsTheSkillWhateverTheCase) {
  auto runner = NewRunner("/tmp", "agent");
  runner->Skills = {{"Deploy", "ship it", "Run the deploy script.", "/skills/deploy"}};
  json r = json::parse(runner->Execute({}, "kolu_invoke_skill", R"({"name":"deploy","query":"staging"})"));
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["name"], "Deploy");
  EXPECT_EQ(r["prompt"], context::InvokePrompt(runner->Skills[0], "staging"));
  EXPECT_EQ(json::parse(runner->Execute({}, "kolu_invoke_skill", R"({"name":"nope"})"))["message"], "skill not loaded");
}

TEST(WorktreeSetup, ValidationOfTheFirstWord) {
  for (const char* ok : {"npm ci", "setup.bat", "scripts/setup.sh --fast", "/usr/bin/env true", "'npm' ci"})
    EXPECT_TRUE(ValidSetupCommand(ok)) << ok;
  for (const char* bad : {"", "   ", "../setup.sh", "..\\tools\\prep.cmd", "/opt/../x", "'' x"})
    EXPECT_FALSE(ValidSetupCommand(bad)) << bad;
}

TEST(WorktreeSetup, StatusesAndCommandSelection) {
  testutil::TempDir root{"kolu-setup-root"}, wt{"kolu-setup-wt"};
  auto run = [&](bool trusted) { return RunWorktreeSetup({}, root.Path(), wt.Path(), "kolu/b", trusted); };
  EXPECT_EQ(run(true).Status, "no_config");

  // Only the trusted project reads the second candidate.
  root.Write(".cursor/worktrees.json", R"({"setup": "echo from-cursor"})");
  EXPECT_EQ(run(false).Status, "no_config");
  WorktreeSetupResult r = run(true);
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_EQ(r.Output, "from-cursor");

  root.Write(".kolu/worktrees.json",
             "\xEF\xBB\xBF{\"setup\": [\"echo one; echo $KOLU_WORKTREE_BRANCH\", 42, \"  \", "
             "\"sh -c 'echo two >&2; exit 1'\", \"touch third\"]}");
  EXPECT_EQ(run(false).Status, "skipped_untrusted");
  EXPECT_EQ(run(false).ConfigPath, root.Join(".kolu/worktrees.json"));
  r = run(true);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.CommandsRun, 2);
  EXPECT_EQ(r.FailedCommand, "sh -c 'echo two >&2; exit 1'");
  EXPECT_EQ(r.Output, "one\nkolu/b\ntwo");
  EXPECT_FALSE(fs::exists(wt.Join("third")));

  root.Write(".kolu/worktrees.json", R"({"setup": ["pwd", "../bootstrap.sh", "true"]})");
  r = run(true);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.CommandsRun, 1);
  EXPECT_EQ(r.Output, "");

  // The first member present decides, even with no command in it.
  root.Write(".kolu/worktrees.json", R"({"setup-worktree": [], "setup": "false"})");
  r = run(true);
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_EQ(r.CommandsRun, 0);

  for (const char* v : {" 1 ", "true"}) {
    ::setenv("KOLU_SKIP_WORKTREE_SETUP", v, 1);
    EXPECT_EQ(run(true).Status, std::string(v) == " 1 " ? "skipped" : "succeeded") << v;
  }
  ::unsetenv("KOLU_SKIP_WORKTREE_SETUP");
}

TEST(AgentWorktree, FailedSetupFailsTheCreationAndLeavesTheWorktree) {
  Repo repo(R"({"setup": "echo broken; exit 3"})");
  ASSERT_TRUE(repo.trust.Trust(repo.dir.Path()));
  const std::string area = WorktreeArea(repo.data.Path());
  auto made = CreateAgentWorktree({}, repo.dir.Path(), area, "sub-1", &repo.trust);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "worktree setup failed: echo broken; exit 3: broken");
  EXPECT_TRUE(fs::exists(area + "/sub-1/README"));

  // Untrusted: the repository's commands never run, the worktree is made.
  Repo other(R"({"setup": "touch ran"})");
  auto plain = CreateAgentWorktree({}, other.dir.Path(), WorktreeArea(other.data.Path()), "sub-2", &other.trust);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Branch, "kolu/sub-2");
  EXPECT_TRUE(fs::exists(plain->Dir + "/README"));
  EXPECT_FALSE(fs::exists(plain->Dir + "/ran"));
  EXPECT_FALSE(CreateAgentWorktree({}, other.dir.Path(), WorktreeArea(other.data.Path()), "-bad", &other.trust));
}

}  // namespace
}  // namespace kolu::agentchat

namespace kolu::agentchat {
namespace {

TEST(LintTool, LintsTheChangedFilesAndMarksThem) {
  testutil::TempDir ws{"kolu-lint-ws"};
  auto runner = NewRunner(ws.Path(), "agent");
  EXPECT_EQ(json::parse(runner->Execute({}, "kolu_lint_changes", "{}"))["error"], "unavailable");
  std::vector<std::string> asked;
  runner->LintChanges = [&](std::stop_token, const std::string& root, const std::vector<std::string>& paths) {
    EXPECT_EQ(root, ws.Path());
    asked = paths;
    return paths.empty() ? LintReport{} : LintReport{{{"vet", "a.go", 3, 1, "unused", "x unused"}}, {"vet"}, {}};
  };
  json none = json::parse(runner->Execute({}, "kolu_lint_changes", "{}"));
  EXPECT_TRUE(none["findings"].is_null() && none["ran"].is_null() && none["skips"].is_null()) << none.dump();
  ASSERT_TRUE(json::parse(runner->Execute({}, "write_file", R"({"path":"a.go","content":"package a\n"})"))["ok"]);
  json r = json::parse(runner->Execute({}, "kolu_lint_changes", "{}"));
  EXPECT_EQ(asked, std::vector<std::string>{ws.Join("a.go")});
  EXPECT_EQ(r["findings"][0]["Message"], "x unused");
  EXPECT_EQ(r["ran"], json::array({"vet"}));
  EXPECT_EQ(runner->FileChanges()[0].Lint, "error");
}

}  // namespace
}  // namespace kolu::agentchat
