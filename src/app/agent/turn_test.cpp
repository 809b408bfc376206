// Turns of a headless App against the scripted model server: the send
// road's choices, cancelling, and the answers to a tool's approval request.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "agentchat/providers/openai.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/questions.h"
#include "agentchat/tools/trust.h"
#include "app/agent/agent_area.h"
#include "app/agent/state.h"
#include "app/app.h"
#include "app/settings/settings_area.h"
#include "app/testing/start_app.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "fakemodel/fake_server.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "ui/agentchat/state.h"
#include "ui/shell/state.h"
#include "workspace/id.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ModelReply = fakemodel::Reply;

// Polls a condition until it holds or the deadline passes.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds deadline = 20s) {
  // Checks the condition every 5 ms and returns false once the deadline passes, so ASSERT_TRUE
  // reports a timeout instead of hanging.
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

ModelReply Text(const std::string& text) {
  // A streamed reply made of one text chunk followed by the "[DONE]" terminator.
  return ModelReply::Stream().Data(fakemodel::OpenAITextChunk(text)).Data("[DONE]");
}

ModelReply ToolCall(const std::string& id, const std::string& tool, const nlohmann::json& args) {
  // A streamed reply that holds a single tool call at index 0, with its arguments encoded as a
  // JSON string.
  return ModelReply::Stream().Data(fakemodel::OpenAIToolChunk(0, id, tool, args.dump())).Data("[DONE]");
}

ModelReply WriteCall(const std::string& path) {
  // The call id is "call-" plus the path, so each scripted write has its own id.
  nlohmann::json args = {{"path", path}, {"content", "written by the agent"}};
  return ModelReply::Stream()
      .Data(fakemodel::OpenAIToolChunk(0, "call-" + path, "write_file", args.dump()))
      .Data("[DONE]");
}

// Each test gets its own temporary folder, model server and App; Start must run before any helper
// that uses app_ or tab_.
class AgentTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME and the XDG folders point into the temporary folder, so the App reads no real user
    // configuration, and home-level files such as skills can be placed there.
    setenv("HOME", dir_.Join("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir_.Join("home/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", dir_.Join("home/.cache").c_str(), 1);
    setenv("XDG_DATA_HOME", dir_.Join("home/.local/share").c_str(), 1);
    fs::create_directories(dir_.Join("proj"));
    fs::create_directories(dir_.Join("data"));
    // Anything the script does not name is answered plainly.
    server_.SetResponder([](const fakemodel::RecordedRequest&) { return Text("ok"); });
  }
  void TearDown() override {
    // Stalled replies are released before closing, so no scripted request is left waiting while
    // the App shuts down.
    server_.ReleaseStalls();
    if (app_) app_->Close();
    app_.reset();
  }

  void Start(bool confirm_dangerous = true) {
    // The settings file is written before the App starts. Only the confirmation toggle varies
    // between tests, and the other two agent features are turned off.
    std::ofstream(dir_.Join("data/settings.json")) << nlohmann::json{
        {"agent",
         {{"confirmDangerousTool", confirm_dangerous},
          {"autoVerifyEnabled", false},
          {"preKeepLintEnabled", false}}}}.dump();
    auto client = std::make_shared<agentchat::providers::OpenAIClient>();
    // Requests go to the scripted server's /v1 path.
    client->BaseURL = server_.BaseURL() + "/v1";
    client->APIKey = "k";
    client->ProviderName = "custom";
    client->MaxRetries = -1;
    Options o;
    o.DataDir = dir_.Join("data");
    o.Headless = true;
    o.DisableSDK = true;
    // The project folder under the temporary folder is the workspace that file paths in the tool
    // calls are resolved against.
    o.InitialWorkspace = dir_.Join("proj");
    o.AgentProvider = client;
    auto app = testing::StartApp(std::move(o));
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    // The active agent tab; Send, TurnEnds, Conv and LastAssistant all work on this tab.
    tab_ = app_->AgentWire().ActiveAgentTab();
    ASSERT_FALSE(tab_.empty());
  }

  // Sends through the same entry point as a user prompt, in "agent" mode with no attachments.
  void Send(const std::string& text) { app_->AgentWire().HandleAgentSend(text, "agent", false, {}); }
  // True once this tab has no running turn, false if it is still running after 20 s.
  bool TurnEnds() {
    return WaitUntil([&] { return !app_->AgentWire().AgentTurnRunning(tab_); });
  }
  agentchat::Conversation Conv() {
    // Returns a copy of the stored conversation, or an empty one after recording a failure when
    // the tab has none.
    auto c = app_->AgentStore()->Get(tab_);
    EXPECT_TRUE(c);
    return c ? *c : agentchat::Conversation{};
  }
  std::string LastAssistant() {
    // Walks backwards to the newest assistant message and returns it as "state: content", for
    // example "complete: second answer".
    auto c = Conv();
    for (auto m = c.Messages.rbegin(); m != c.Messages.rend(); ++m)
      if (m->Role == "assistant") return m->State + ": " + m->Content;
    return {};
  }

  testutil::TempDir dir_{"kolu-agent-turn"};
  fakemodel::Server server_;
  std::unique_ptr<App> app_;
  std::string tab_;
};

TEST_F(AgentTurnTest, SendSteersQueuesOrStartsAndCancelStopsTheTurn) {
  Start();
  // Sends "partial" and then stalls, which keeps the turn running until the stall is released or
  // the turn is cancelled.
  server_.Enqueue(ModelReply::Stream().Data(fakemodel::OpenAITextChunk("partial")).Stall());
  Send("  stream for a while ");
  ASSERT_TRUE(server_.WaitStalled(20s));
  ASSERT_TRUE(app_->AgentWire().AgentTurnRunning(tab_));
  // Waits until the partial text is stored, so the interrupted message is known to have content to
  // keep.
  ASSERT_TRUE(WaitUntil([&] {
    auto c = Conv();
    return !c.Messages.empty() && c.Messages.back().Content.find("partial") != std::string::npos;
  }));

  // "!" and guidance while streaming steers the running turn.
  Send("!  keep it short ");
  auto inbox = app_->AgentWire().SteerInboxFor(tab_);
  // The leading "!" and the surrounding spaces are removed, and the guidance goes to the steer
  // inbox instead of the queue.
  EXPECT_EQ(inbox->Drain(), std::vector<std::string>{"keep it short"});
  // A bare "!" and plain text are queued behind the turn; a slash command is handled instead.
  app_->AgentWire().handleSlash = [](const std::string& text, const std::string&) { return text == "/handled"; };
  Send("! ");
  Send("/handled");
  Send("follow up");
  auto conv = Conv();
  // The queue holds the bare "!" and "follow up", in that order; "/handled" never reaches it, and
  // the first turn is still in flight.
  ASSERT_EQ(conv.Queue.size(), 2u);
  EXPECT_EQ(conv.Queue[0].Text, "!");
  EXPECT_EQ(conv.Queue[1].Text, "follow up");
  EXPECT_TRUE(conv.InFlight);

  app_->AgentWire().CancelAgentTurn();
  ASSERT_TRUE(TurnEnds());
  conv = Conv();
  EXPECT_FALSE(conv.InFlight);
  ASSERT_FALSE(conv.Messages.empty());
  // Cancelling marks the last message interrupted but keeps the partial text it already received.
  EXPECT_EQ(conv.Messages.back().State, "interrupted");
  EXPECT_NE(conv.Messages.back().Content.find("partial"), std::string::npos);

  // The conversation stays usable: the next prompt runs a turn (and then the queue).
  server_.Enqueue(Text("fresh answer"));
  Send("again");
  ASSERT_TRUE(TurnEnds());
  conv = Conv();
  bool answered = false;
  // Looks for the answer anywhere in the conversation, since queued prompts can add messages after
  // it.
  for (const auto& m : conv.Messages) answered |= m.Role == "assistant" && m.Content == "fresh answer";
  EXPECT_TRUE(answered);
  EXPECT_TRUE(conv.Queue.empty());
}

TEST_F(AgentTurnTest, ProviderFailureEndsTheTurnAndTheNextOneRuns) {
  Start();
  // A 401 reply with an error body makes the turn end in failure instead of leaving it running.
  server_.Enqueue(ModelReply::Body(401, R"({"error":{"message":"bad key"}})"));
  Send("first");
  ASSERT_TRUE(TurnEnds());
  // rfind with position 0 checks only the prefix, so the state is "failed" whatever error text
  // follows.
  EXPECT_EQ(LastAssistant().rfind("failed: ", 0), 0u) << LastAssistant();
  server_.Enqueue(Text("second answer"));
  Send("second");
  ASSERT_TRUE(TurnEnds());
  EXPECT_EQ(LastAssistant(), "complete: second answer");
}

// Each way of naming a pending approval, with each answer.
TEST_F(AgentTurnTest, ApprovalAnswersLetTheWriteRunOrRefuseIt) {
  struct Case {
    const char* name;
    // An empty key means the request is named by its own id.
    std::string key;  // "" : the newest ("__last__")
    std::string scope;
    bool written;
  };
  // "once" and an empty scope both let the write run, and "deny" refuses it.
  const Case cases[] = {
      {"newest, once", "", "once", true},
      {"tool name, deny", "write_file", "deny", false},
      {"newest, empty scope", "", "", true},
  };
  Start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes a different file, so a file left by an earlier case cannot satisfy a later
    // check.
    const std::string file = "out" + std::to_string(++n) + ".txt";
    server_.Enqueue(WriteCall(file));
    // The model's reply after the tool result, which lets the turn finish.
    server_.Enqueue(Text("Done."));
    Send("write " + file);
    ASSERT_TRUE(WaitUntil([&] { return app_->AgentWire().HasPendingApprovals(); }));
    const std::string request = app_->AgentWire().LastPendingApproval();
    ASSERT_FALSE(request.empty());
    // The approval is named either by the request id or by the tool name "write_file".
    EXPECT_TRUE(app_->AgentWire().ResolveApprovalScoped(c.key.empty() ? request : c.key, c.scope));
    // Answered: gone from the table under every name; a second answer finds nothing.
    EXPECT_FALSE(app_->AgentWire().HasPendingApprovals());
    EXPECT_FALSE(app_->AgentWire().ResolveApproval(request, true));
    ASSERT_TRUE(TurnEnds());
    EXPECT_EQ(fs::exists(dir_.Join("proj/" + file)), c.written);
  }
}

// What the repository supplies counts only once the user trusts the
// workspace: its allow list stops asking, its hook runs; the one notice of
// an untrusted workspace offers the trust.
TEST_F(AgentTurnTest, RepositoryAllowListsAndHooksApplyOnlyInATrustedWorkspace) {
  // The text the read_file call must return while no hook blocks it.
  std::ofstream(dir_.Join("proj/notes.txt")) << "hello";
  fs::create_directories(dir_.Join("proj/.kolu"));
  // The allow list covers "echo allowed", and the preToolUse hook matches read_file and exits with
  // status 2 after writing a message.
  std::ofstream(dir_.Join("proj/.kolu/permissions.json")) << R"({"terminalAllowlist":["echo allowed"]})";
  std::ofstream(dir_.Join("proj/.kolu/hooks.json"))
      << R"({"preToolUse":[{"command":"echo no reads >&2; exit 2","matcher":"read_file"}]})";
  Start();
  // The n-th call (from 1) of a tool in the conversation.
  auto tool = [&](const std::string& name, int n) {
    // Scans every message's tool events in order and counts n down, returning an empty ToolEvent
    // when the n-th call does not exist.
    for (const auto& m : Conv().Messages)
      for (const auto& e : m.ToolEvents)
        if (e.Name == name && --n == 0) return e;
    return agentchat::ToolEvent{};
  };
  // Scripts two turns: a run_command call and its closing text, then a read_file call and its
  // closing text, with ids tagged by round.
  auto run_both = [&](int round) {
    server_.Enqueue(ToolCall("c" + std::to_string(round), "run_command", {{"command", "echo allowed"}}));
    server_.Enqueue(Text("Ran it."));
    server_.Enqueue(ToolCall("r" + std::to_string(round), "read_file", {{"path", "notes.txt"}}));
    server_.Enqueue(Text("Read it."));
  };

  run_both(1);
  Send("run and read");
  // Untrusted: the allow list does not count, so the command is asked about.
  ASSERT_TRUE(WaitUntil([&] { return app_->AgentWire().HasPendingApprovals(); }));
  // The command is approved once, so only this turn's call is allowed.
  ASSERT_TRUE(app_->AgentWire().ResolveApproval(app_->AgentWire().LastPendingApproval(), true));
  ASSERT_TRUE(TurnEnds());
  Send("and read");
  ASSERT_TRUE(TurnEnds());
  EXPECT_NE(tool("read_file", 1).Output.find("hello"), std::string::npos)
      << tool("read_file", 1).Output;  // no hook ran

  std::function<void()> trust;
  // The trust offer is the toast whose body is the canonical project path and that has an action;
  // calling that action trusts the workspace.
  for (const auto& t : ui::shell::VisibleToasts(*app_->Shell(), ui::shell::WallClock::now()))
    if (t.Body == fs::canonical(dir_.Join("proj")).string() && t.OnAction) trust = t.OnAction;
  ASSERT_TRUE(trust);
  trust();
  EXPECT_TRUE(app_->Trust()->IsTrusted(dir_.Join("proj")));

  run_both(2);
  Send("run and read again");
  ASSERT_TRUE(TurnEnds());  // no question: the allow list counts now
  EXPECT_NE(tool("run_command", 2).Output.find("allowed"), std::string::npos) << tool("run_command", 2).Output;
  Send("and read again");
  ASSERT_TRUE(TurnEnds());
  // Once the workspace is trusted, the hook stops the read, and its output carries "hook_blocked"
  // instead of the file text.
  EXPECT_NE(tool("read_file", 2).Output.find("hook_blocked"), std::string::npos) << tool("read_file", 2).Output;
}

TEST_F(AgentTurnTest, ToolScopeAllowsTheTabsLaterTurnsWithoutAsking) {
  Start();
  server_.Enqueue(WriteCall("a.txt"));
  server_.Enqueue(Text("Done."));
  Send("write a");
  ASSERT_TRUE(WaitUntil([&] { return app_->AgentWire().HasPendingApprovals(); }));
  // The "tool" scope approves write_file for this tab's later turns, so the second write runs with
  // no pending request.
  ASSERT_TRUE(app_->AgentWire().ResolveApprovalScoped("write_file", "tool"));
  ASSERT_TRUE(TurnEnds());
  server_.Enqueue(WriteCall("b.txt"));
  server_.Enqueue(Text("Done."));
  Send("write b");
  ASSERT_TRUE(TurnEnds());
  // b.txt exists even though nothing was approved for it.
  EXPECT_TRUE(fs::exists(dir_.Join("proj/b.txt")));
  EXPECT_FALSE(app_->AgentWire().HasPendingApprovals());
}

TEST_F(AgentTurnTest, CancelledTurnsApprovalExpires) {
  Start();
  // Only the tool call is scripted; the turn waits on its approval until it is cancelled.
  server_.Enqueue(WriteCall("never.txt"));
  Send("write never");
  ASSERT_TRUE(WaitUntil([&] { return app_->AgentWire().HasPendingApprovals(); }));
  const std::string request = app_->AgentWire().LastPendingApproval();
  // Cancels while the approval is still pending.
  app_->AgentWire().CancelAgentTurn();
  // Gone at once: nothing can answer the cancelled turn's request any more.
  EXPECT_FALSE(app_->AgentWire().HasPendingApprovals());
  EXPECT_TRUE(app_->AgentWire().LastPendingApproval().empty());
  ASSERT_TRUE(TurnEnds());
  // The write never ran, because its approval was withdrawn rather than answered.
  EXPECT_FALSE(fs::exists(dir_.Join("proj/never.txt")));
  EXPECT_EQ(Conv().Messages.back().State, "interrupted");
}

TEST_F(AgentTurnTest, QuestionAnswerReachesTheWaitingAsk) {
  Start();
  // The question gate for this tab. The pending callback may run on another thread, so the
  // question id is stored under the mutex.
  auto gate = app_->AgentWire().QuestionGateFor(tab_);
  std::mutex mu;
  std::string asked;
  gate->SetOnPending([&](const agentchat::UserQuestionRequest& q) {
    std::lock_guard lock(mu);
    asked = q.ID;
  });
  std::optional<Result<std::string>> answer;
  // Ask blocks the worker thread until it gets an answer, with "a" and "b" as its choices.
  std::jthread t([&] { answer = gate->Ask({}, "which?", {"a", "b"}); });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !asked.empty();
  }));
  // An id that belongs to no pending question is refused.
  EXPECT_FALSE(app_->AgentWire().ResolveQuestion("other", "a"));
  // The answer is trimmed, so " b " reaches the waiting Ask as "b".
  EXPECT_TRUE(app_->AgentWire().ResolveQuestion(asked, " b "));
  // Joins the thread before reading answer, which is written on that thread.
  t.join();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "b");
  // A question that has already been answered cannot be answered again.
  EXPECT_FALSE(app_->AgentWire().ResolveQuestion(asked, "b"));
}

// A prompt queued behind a running turn runs as its own answer on the same
// runner: each answer's write is filed under that answer, so the pane shows
// every diff under the answer that made it.
TEST_F(AgentTurnTest, EachAnswersFileChangesAreFiledUnderIt) {
  // Confirmation is off, so both writes run without asking.
  Start(/*confirm_dangerous=*/false);
  server_.Enqueue(WriteCall("a.txt"));
  // The first turn's closing text stalls, which keeps the turn running while the second prompt is
  // sent.
  server_.Enqueue(ModelReply::Stream().Data(fakemodel::OpenAITextChunk("Wrote a.")).Stall().Data("[DONE]"));
  server_.Enqueue(WriteCall("b.txt"));
  server_.Enqueue(Text("Wrote b."));
  Send("write a");
  ASSERT_TRUE(server_.WaitStalled(20s));
  Send("write b");  // queued behind the running turn
  // The second prompt waits in the queue behind the stalled turn.
  ASSERT_EQ(Conv().Queue.size(), 1u);
  server_.ReleaseStalls();
  // The queued prompt starts its own turn after the first one ends, so the test waits for both the
  // idle state and the second file.
  ASSERT_TRUE(
      WaitUntil([&] { return !app_->AgentWire().AgentTurnRunning(tab_) && fs::exists(dir_.Join("proj/b.txt")); }));
  ASSERT_TRUE(TurnEnds());

  std::vector<std::string> answers;
  for (const auto& m : Conv().Messages)
    if (m.Role == "assistant") answers.push_back(m.ID);
  ASSERT_EQ(answers.size(), 2u);
  std::map<std::string, std::vector<std::string>> filed;  // message ID -> file names
  {
    // msgChanges maps a tab to its message ids and their file changes; it is read under state.mu.
    auto& state = app_->AgentWire().ParityState();
    std::lock_guard lock(state.mu);
    for (const auto& [message, changes] : state.msgChanges[tab_])
      for (const auto& c : changes) filed[message].push_back(fs::path(c.Path).filename().string());
  }
  // Each answer lists only the file its own tool call wrote.
  EXPECT_EQ(filed, (std::map<std::string, std::vector<std::string>>{{answers[0], {"a.txt"}}, {answers[1], {"b.txt"}}}));
}

// A prompt queued with an image while a turn streams reaches the model with
// the image when its turn comes.
TEST_F(AgentTurnTest, AQueuedPromptKeepsItsImage) {
  Start();
  // The test compares the data URL against the base64 of exactly these bytes, so the file must be
  // written in binary mode.
  const std::string png = "\x89PNG\r\n\x1a\n-queued-pixels";
  std::ofstream(dir_.Join("proj/shot.png"), std::ios::binary) << png;
  // The first reply stalls, so the prompt with the image is queued instead of sent.
  server_.Enqueue(ModelReply::Stream().Data(fakemodel::OpenAITextChunk("first")).Stall().Data("[DONE]"));
  server_.Enqueue(Text("I see it."));
  Send("first");
  ASSERT_TRUE(server_.WaitStalled(20s));
  ui::agentchat::Attachment shot;
  shot.Name = "shot.png";
  shot.Kind = "image";
  shot.Path = dir_.Join("proj/shot.png");
  // Sent while the turn is stalled, with the image as its only attachment.
  app_->AgentWire().HandleAgentSend("what is in this picture?", "agent", false, {shot});
  auto queued = Conv().Queue;
  ASSERT_EQ(queued.size(), 1u);
  // The queued entry keeps the attachment until its turn comes.
  ASSERT_EQ(queued[0].Attachments.size(), 1u);
  server_.ReleaseStalls();
  ASSERT_TRUE(WaitUntil([&] { return server_.RequestCount() >= 2 && !app_->AgentWire().AgentTurnRunning(tab_); }));
  ASSERT_TRUE(TurnEnds());

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request is the queued prompt's turn; its last message is the user message, with
  // content as a list of parts.
  auto body = nlohmann::json::parse(requests[1].body);
  const auto& user = body["messages"].back();
  ASSERT_EQ(user["role"], "user") << body.dump();
  bool text = false, image = false;
  for (const auto& part : user["content"]) {
    if (part["type"] == "text")
      text |= part["text"].get<std::string>().find("what is in this picture?") != std::string::npos;
    // The image is expected inline, as a PNG data URL that carries the file's bytes in base64.
    if (part["type"] == "image_url") image |= part["image_url"]["url"] == "data:image/png;base64," + base::Base64(png);
  }
  EXPECT_TRUE(text) << user.dump();
  EXPECT_TRUE(image) << user.dump();
}

// What the workbench puts in the request: the home folder's skills, the work
// tree's git status (also for "@git"), and no combo block without a combo.
TEST_F(AgentTurnTest, TheRequestCarriesHomeSkillsAndTheGitStatusOfTheWorkspace) {
  // A skill in the home folder, with front matter that gives its name and description; the system
  // message is expected to list it as "- `deploy`: Ships the build to staging".
  fs::create_directories(dir_.Join("home/.kolu/skills/deploy"));
  std::ofstream(dir_.Join("home/.kolu/skills/deploy/SKILL.md"))
      << "---\nname: deploy\ndescription: Ships the build to staging\n---\nRun make deploy.\n";
  const std::string proj = dir_.Join("proj");
  std::ofstream(proj + "/main.c") << "int main(void) { return 0; }\n";
  const std::string git = "git -C '" + proj + "' -c user.name=t -c user.email=t@example.com ";
  // Commits main.c and then changes it, so the status reads "## trunk" with " M main.c" and the
  // branch is reported as dirty.
  ASSERT_EQ(std::system((git + "init -q -b trunk && " + git + "add main.c && " + git + "commit -q -m one").c_str()), 0);
  std::ofstream(proj + "/main.c", std::ios::app) << "// changed\n";
  // A repository's own fsmonitor program must not run for the context block.
  const std::string monitor = dir_.Join("fsmonitor.sh"), ran = dir_.Join("fsmonitor-ran");
  // The monitor script creates the ran file if it is ever executed; the last assertion checks that
  // the file does not exist.
  std::ofstream(monitor) << "#!/bin/sh\ntouch '" << ran << "'\n";
  fs::permissions(monitor, fs::perms::owner_all);
  ASSERT_EQ(std::system((git + "config core.fsmonitor '" + monitor + "'").c_str()), 0);
  Start();
  server_.Enqueue(Text("main.c has one uncommitted change on trunk."));
  Send("what changed? @git");
  ASSERT_TRUE(TurnEnds());
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  // The system prompt is the first message, and the user's prompt with its context is the last
  // one.
  const std::string system = body["messages"].front()["content"];
  const std::string user = body["messages"].back()["content"];
  EXPECT_NE(system.find("- `deploy`: Ships the build to staging"), std::string::npos) << system;
  EXPECT_NE(user.find("## Git Status\n```\n## trunk\n M main.c"), std::string::npos) << user;
  EXPECT_NE(user.find("- Git branch: trunk (dirty)"), std::string::npos) << user;
  // The @git mention expands in the user message to the same Status and Diff stat text that
  // ResolveDynamicMention gives.
  EXPECT_NE(user.find("@git\nStatus:\n## trunk\n M main.c\n\nDiff stat:\nmain.c | 1 +"), std::string::npos) << user;
  EXPECT_EQ(body.dump().find("[combo symbol map]"), std::string::npos);
  EXPECT_FALSE(fs::exists(ran));
}

// "@terminal" and "@workspace" reach the model as the real terminal's screen
// and the project's top-level listing.
TEST_F(AgentTurnTest, WorkbenchMentionsCarryTheTerminalScreenAndTheWorkspaceListing) {
  const std::string proj = dir_.Join("proj");
  fs::create_directories(proj + "/src");
  std::ofstream(proj + "/Makefile") << "all:\n";
  Start();
  terminal::SpawnRequest req;
  req.SurfaceID = "term-1";
  // Prints out1 to out100 and then sleeps, so the final screen stays in place while the turn runs.
  req.Command = {"/bin/sh", "-c", "i=1; while [ $i -le 100 ]; do echo out$i; i=$((i+1)); done; exec sleep 60"};
  auto session = app_->Terminals().Spawn(req);
  ASSERT_TRUE(session) << session.error().Message();
  // Waits for the last line on the screen, so the mention sees the complete output.
  ASSERT_TRUE(WaitUntil([&] { return (*session)->ReadScreenText().find("out100") != std::string::npos; }));
  server_.Enqueue(Text("seen"));
  Send("what happened in @terminal? see @workspace and @chats");
  ASSERT_TRUE(TurnEnds());
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string user = nlohmann::json::parse(requests[0].body)["messages"].back()["content"];
  EXPECT_NE(user.find("@terminal\nTerminal term-1:\n"), std::string::npos) << user;
  // The end of the screen reaches the model in order, with lines that are not split.
  EXPECT_NE(user.find("out99\nout100"), std::string::npos) << user;
  EXPECT_NE(user.find("@workspace\nRoot: " + proj + "\nEntries: Makefile, src/"), std::string::npos) << user;
  // The chat itself, titled by its prompt.
  EXPECT_NE(user.find("@chats\n- what happened in @terminal? see @workspace and @chats (agent, "), std::string::npos)
      << user;
  (void)app_->Terminals().Close("term-1");
}

// Rules whose globs match the file open in the editor, the ignore file in the
// top-level listing, and the open file's excerpt, as the workbench sends them.
TEST_F(AgentTurnTest, TheRequestCarriesTheRulesOfTheOpenFileAndHidesIgnoredNames) {
  const std::string proj = dir_.Join("proj");
  fs::create_directories(proj + "/.kolu/rules");
  fs::create_directories(proj + "/server");
  fs::create_directories(proj + "/secrets");
  std::ofstream(proj + "/.kolu/rules/go-style.md") << "---\nglobs: **/*.go\n---\nGo files are indented with tabs.\n";
  std::ofstream(proj + "/.kolu/rules/py-style.md") << "---\nglobs: *.py\n---\nPython uses four spaces.\n";
  std::ofstream(proj + "/server/main.go") << "package main\n\nfunc main() {}\n";
  // The ignore file must keep secrets/ and deploy.key out of the top-level listing in the system
  // prompt.
  std::ofstream(proj + "/.koluignore") << "secrets/\n*.key\n";
  std::ofstream(proj + "/secrets/token.txt") << "t0ken\n";
  std::ofstream(proj + "/deploy.key") << "k\n";
  Start();
  auto ws = app_->Workspaces().Selected();
  ASSERT_TRUE(ws);
  const auto panes = workspace::AllPanes(ws->RootSplit.get());
  ASSERT_FALSE(panes.empty());
  // Opens main.go as a file surface in the first pane of the selected workspace, so it becomes the
  // active editor for the turn.
  model::Surface file;
  file.ID = workspace::NewID("surface-");
  file.Kind = std::string(model::kSurfaceFile);
  file.Title = "main.go";
  file.FilePath = proj + "/server/main.go";
  ASSERT_TRUE(app_->Workspaces().AddSurface(ws->ID, panes.front()->ID, file));
  server_.Enqueue(Text("main.go declares package main."));
  Send("what does this file do?");
  ASSERT_TRUE(TurnEnds());
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  const std::string system = body["messages"].front()["content"];
  const std::string user = body["messages"].back()["content"];
  EXPECT_NE(system.find("Go files are indented with tabs."), std::string::npos) << system;
  EXPECT_EQ(system.find("Python uses four spaces."), std::string::npos) << system;
  const size_t at = system.find("- Top-level entries: ");
  ASSERT_NE(at, std::string::npos) << system;
  // Cuts out the one line of top-level entries, so the checks below cannot match text elsewhere in
  // the system prompt.
  const std::string listing = system.substr(at, system.find('\n', at) - at);
  EXPECT_NE(listing.find("server/"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("secrets"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("deploy.key"), std::string::npos) << listing;
  // The active file is named relative to the project root, and its excerpt shows the first line as
  // ">1| package main".
  EXPECT_NE(user.find("## Active Editor\n- File: server/main.go"), std::string::npos) << user;
  EXPECT_NE(user.find(">1| package main"), std::string::npos) << user;
}

// "Confirm dangerous tools" turned on in the Settings window holds for the
// next turn, without a restart.
TEST_F(AgentTurnTest, ConfirmDangerousToolsAppliesToTheNextTurnAtOnce) {
  // Starts with confirmation off, so the first write runs without asking.
  Start(/*confirm_dangerous=*/false);
  server_.Enqueue(WriteCall("free.txt"));
  server_.Enqueue(Text("Wrote free.txt."));
  Send("write free");
  ASSERT_TRUE(TurnEnds());
  EXPECT_TRUE(fs::exists(dir_.Join("proj/free.txt")));

  // Copies the current settings, flips one field, and hands the copy to the Settings window's
  // change callback, as the toggle does.
  config::Settings changed = app_->Settings();
  changed.Agent.ConfirmDangerousTool = true;
  app_->SettingsWindow().Callbacks().OnChange(changed);  // the toggle in the Settings window
  ASSERT_TRUE(app_->Settings().Agent.ConfirmDangerousTool);
  server_.Enqueue(WriteCall("asked.txt"));
  server_.Enqueue(Text("Done."));
  Send("write asked");
  ASSERT_TRUE(WaitUntil([&] { return app_->AgentWire().HasPendingApprovals(); }));
  EXPECT_FALSE(fs::exists(dir_.Join("proj/asked.txt")));
  // The request is denied, so the file is never written.
  ASSERT_TRUE(app_->AgentWire().ResolveApproval(app_->AgentWire().LastPendingApproval(), false));
  ASSERT_TRUE(TurnEnds());
  EXPECT_FALSE(fs::exists(dir_.Join("proj/asked.txt")));
}

// The subagent tool is offered because it can run: its model requests go to
// the turn's own model, and its result comes back to the parent's call.
TEST_F(AgentTurnTest, TheSubagentToolRunsOnTheTurnsModel) {
  Start();
  // Three replies are used in order: the parent's tool call, the subagent's answer to its prompt,
  // and the parent's final text.
  server_.Enqueue(ModelReply::Stream()
                      .Data(fakemodel::OpenAIToolChunk(0, "sub-1", "kolu_spawn_subagent",
                                                       R"({"prompt":"count the files in the project"})"))
                      .Data("[DONE]"));
  server_.Enqueue(Text("The project holds no files yet, so the count is zero."));
  server_.Enqueue(Text("The subagent counted the files: there are none yet."));
  Send("ask a subagent to count the files");
  ASSERT_TRUE(TurnEnds());
  const auto requests = server_.Requests();
  ASSERT_GE(requests.size(), 3u);
  const auto first = nlohmann::json::parse(requests[0].body);
  bool offered = false;
  // The first request must list kolu_spawn_subagent among its offered tools.
  for (const auto& t : first["tools"]) offered |= t["function"]["name"] == "kolu_spawn_subagent";
  EXPECT_TRUE(offered);
  // The second request is the subagent's own turn, and it carries the prompt from the tool call.
  EXPECT_NE(requests[1].body.find("count the files in the project"), std::string::npos);
  const auto conv = Conv();
  ASSERT_FALSE(conv.Messages.back().ToolEvents.empty());
  const auto& call = conv.Messages.back().ToolEvents.front();
  EXPECT_EQ(call.Name, "kolu_spawn_subagent");
  // The call finished normally, and its output does not contain "not_attached".
  EXPECT_EQ(call.Output.find("not_attached"), std::string::npos) << call.Output;
  EXPECT_EQ(call.Status, "complete") << call.Output;
}

TEST_F(AgentTurnTest, TheFirstTurnAfterACrashIsANewRunInTheJournal) {
  Start();
  // What a crashed earlier start leaves: a run of this tab's first turn still going.
  agentchat::TaskJournalEntry crashed;
  // A run for this tab's conversation, with the idempotency key tab_ plus ":1".
  crashed.ConversationID = tab_;
  crashed.Prompt = "before the crash";
  crashed.IdempotencyKey = tab_ + ":1";
  auto seeded = app_->TaskJournal()->BeginRun(crashed);
  ASSERT_TRUE(seeded.Ok());
  const std::string seeded_id = seeded.entry.RunID;
  // Marks the seeded run interrupted, as a later start would after a crash; the call must report
  // at least one run.
  ASSERT_FALSE(app_->TaskJournal()->MarkInterruptedOnBoot(base::kZeroTime).empty());

  server_.Enqueue(Text("after the crash"));
  Send("after the crash");
  ASSERT_TRUE(TurnEnds());
  // The seeded run keeps its prompt and stays interrupted, so the new turn is recorded as a
  // separate run.
  auto old_run = app_->TaskJournal()->Get(seeded_id);
  ASSERT_TRUE(old_run);
  EXPECT_EQ(old_run->Prompt, "before the crash");
  EXPECT_EQ(old_run->State, "interrupted") << "the new turn took over the interrupted run";
}

TEST_F(AgentTurnTest, TurnNumbersPerTab) {
  Start();
  // An empty tab id gives 0, and no sequence counts as current for a tab that has never started
  // one.
  EXPECT_EQ(app_->AgentWire().NextTurnSeq(""), 0u);
  EXPECT_FALSE(app_->AgentWire().IsCurrentTurnSeq("x", 0));
  // Each tab's sequence starts at 1 and advances with each call, and only the latest number is
  // current; tab "y" counts independently of "x".
  EXPECT_EQ(app_->AgentWire().NextTurnSeq("x"), 1u);
  EXPECT_TRUE(app_->AgentWire().IsCurrentTurnSeq("x", 1));
  EXPECT_EQ(app_->AgentWire().NextTurnSeq("x"), 2u);
  EXPECT_FALSE(app_->AgentWire().IsCurrentTurnSeq("x", 1));
  EXPECT_EQ(app_->AgentWire().NextTurnSeq("y"), 1u);
}

}  // namespace
}  // namespace kolu::app
