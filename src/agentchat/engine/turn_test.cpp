// Whole turns against the scripted model server (real HTTP and SSE), a real
// conversation store in a temporary folder, the real tool runner and approval
// gate, and (for the last case) a real ACP agent program.

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentchat/acp/acp_provider.h"
#include "agentchat/context/errors.h"
#include "agentchat/engine/orchestrator.h"
#include "agentchat/providers/openai.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/approval.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/trust.h"
#include "base/testing/temp_dir.h"
#include "fakemodel/fake_server.h"
#include "i18n/i18n.h"
#include "netutil/http.h"
#include "netutil/neterr.h"

namespace kolu::agentchat::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fakemodel::Reply;
using Json = nlohmann::json;

constexpr auto kDeadline = 20s;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every snapshot handed out, in the order OnUpdate saw them.
class Recorder {
 public:
  void Add(const TurnSnapshot& s) {
    {
      std::lock_guard lock(mu_);
      all_.push_back(s);
    }
    cv_.notify_all();
    if (on_snapshot) on_snapshot(s);
  }
  std::vector<TurnSnapshot> All() {
    std::lock_guard lock(mu_);
    return all_;
  }
  bool WaitFor(const std::function<bool(const TurnSnapshot&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] {
      for (const auto& s : all_)
        if (pred(s)) return true;
      return false;
    });
  }
  std::function<void(const TurnSnapshot&)> on_snapshot;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TurnSnapshot> all_;
};

Reply Answer(const std::vector<std::string>& pieces) {
  Reply r = Reply::Stream();
  for (const auto& p : pieces) r.Data(fakemodel::OpenAITextChunk(p));
  r.Data(fakemodel::OpenAIUsageChunk(12, 7, 19));
  r.Data("[DONE]");
  return r;
}

struct Call {
  std::string id, name, args;
};
Reply ToolCalls(const std::vector<Call>& calls, const std::string& preface = "") {
  Reply r = Reply::Stream();
  if (!preface.empty()) r.Data(fakemodel::OpenAITextChunk(preface));
  for (size_t i = 0; i < calls.size(); ++i)
    r.Data(fakemodel::OpenAIToolChunk(static_cast<int>(i), calls[i].id, calls[i].name, calls[i].args));
  r.Data("[DONE]");
  return r;
}

TurnRequest Req(std::string prompt, std::string model = "", std::string mode = "agent") {
  TurnRequest r;
  r.Prompt = std::move(prompt);
  r.Model = std::move(model);
  r.Mode = std::move(mode);
  return r;
}

std::shared_ptr<const providers::Transports> LocalTransports() {
  auto t = std::make_shared<providers::Transports>();
  t->stream = std::make_shared<netutil::HttpClient>(netutil::ClientOptions{});
  t->direct = std::make_shared<netutil::HttpClient>(netutil::ClientOptions{});
  t->windows_proxy = t->direct;
  return t;
}

// Checks every snapshot stream must satisfy: versions only grow (each new
// orchestrator starts again at 1), streaming
// snapshots never carry the transcript.
void ExpectWellFormedStream(const std::vector<TurnSnapshot>& snaps) {
  ASSERT_FALSE(snaps.empty());
  for (size_t i = 1; i < snaps.size(); ++i) {
    if (snaps[i].Version == 1) continue;  // a new orchestrator
    EXPECT_GT(snaps[i].Version, snaps[i - 1].Version) << i;
  }
  for (const auto& s : snaps) {
    if (!s.StreamingOnly) continue;
    EXPECT_TRUE(s.Messages.empty());
    EXPECT_TRUE(s.ExecutionLogs.empty());
  }
}

const TurnSnapshot* LastFull(const std::vector<TurnSnapshot>& snaps) {
  for (auto it = snaps.rbegin(); it != snaps.rend(); ++it)
    if (!it->StreamingOnly) return &*it;
  return nullptr;
}

std::vector<std::string> Roles(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.Role + ":" + m.State);
  return out;
}

class TurnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context::RegisterAgentTexts(); }
  void SetUp() override {
    auto store = Store::OpenStore(data_.Path());
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    auto conv = store_->Create("ws", "agent");
    ASSERT_TRUE(conv);
    conv_ = conv->ID;
    client_ = std::make_shared<providers::OpenAIClient>();
    client_->BaseURL = server_.BaseURL() + "/v1/";
    client_->ProviderName = "custom";
    client_->APIKey = "sk-test";
    client_->Transport = LocalTransports();
    client_->Sleep = [this](std::stop_token, std::chrono::nanoseconds d) -> Status {
      waits_.push_back(d);
      return {};
    };
    runner_ = std::shared_ptr<Runner>(NewRunner(ws_.Path(), "agent"));
    runner_->Approvals = std::make_shared<ApprovalGate>();
    runner_->ConfirmDangerous = true;
    BindWorkspaceTools();
  }

  // Test-only tools bound like an MCP server's: a read that can wait for
  // partners (to show a batch really runs side by side) and a write that
  // checkpoints the file through the store before changing it.
  void BindWorkspaceTools() {
    const Json schema = {{"type", "object"}};
    runner_->BindMCP("ws",
                     {{"read_slow", "reads a file, meeting others", schema}, {"write_file", "writes a file", schema}},
                     [this](std::stop_token, const std::string& tool, const Json& args) -> Result<std::string> {
                       const std::string path = args.value("path", "");
                       if (tool == "read_slow") return ReadSlow(path, args.value("meet", 1));
                       return WriteFile(path, args.value("content", ""));
                     });
  }

  Result<std::string> ReadSlow(const std::string& path, int meet) {
    std::unique_lock lock(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    const bool met = cv_.wait_for(lock, 5s, [&] { return max_inside_ >= meet; });
    std::string out = Json{{"ok", true}, {"content", ReadText(ws_.Join(path))}, {"met", met}}.dump();
    --inside_;
    return out;
  }

  Result<std::string> WriteFile(const std::string& path, const std::string& content) {
    {
      std::lock_guard lock(mu_);
      writes_seen_inside_.push_back(inside_);
    }
    auto cp = store_->CreateCheckpoint(conv_, ws_.Path(), {path});
    if (!cp) return Fail(cp.error());
    const std::string before = ReadText(ws_.Join(path));
    ws_.Write(path, content);
    {
      std::lock_guard lock(mu_);
      checkpoints_.push_back(cp->ID);
      changes_.push_back({ws_.Join(path), before, content});
    }
    return Json{{"ok", true}, {"path", path}, {"bytes", content.size()}}.dump();
  }

  std::unique_ptr<Orchestrator> Make() {
    auto o = std::make_unique<Orchestrator>();
    o->Store = store_.get();
    o->Provider = client_;
    o->Runner = runner_;
    o->Workspace = ws_.Path();
    o->PreKeepLintEnabled = false;
    o->OnUpdate = [this](const TurnSnapshot& s) { rec_.Add(s); };
    o->FileChanges = [this] {
      std::lock_guard lock(mu_);
      return changes_;
    };
    o->SnapshotCache = std::make_shared<StatechartSnapshotCache>();
    return o;
  }

  Conversation Conv() {
    auto c = store_->Get(conv_);
    EXPECT_TRUE(c);
    return c ? *c : Conversation{};
  }

  std::vector<Json> RequestBodies() {
    std::vector<Json> out;
    for (const auto& r : server_.Requests()) out.push_back(Json::parse(r.body));
    return out;
  }

  testutil::TempDir data_{"kolu-engine-data"};
  testutil::TempDir ws_{"kolu-engine-ws"};
  std::unique_ptr<Store> store_;
  std::string conv_;
  fakemodel::Server server_;
  std::shared_ptr<providers::OpenAIClient> client_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::shared_ptr<Runner> runner_;
  Recorder rec_;

  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, max_inside_ = 0;
  std::vector<int> writes_seen_inside_;
  std::vector<std::string> checkpoints_;
  std::vector<FileChange> changes_;
};

TEST_F(TurnTest, PlainAnswerStreamsIntoTheStoreAndEndsDone) {
  server_.Enqueue(Answer({"Paris is ", "the capital ", "of France."}));
  auto o = Make();
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("capital of France?")));

  const Conversation c = Conv();
  EXPECT_FALSE(c.InFlight);
  ASSERT_EQ(Roles(c.Messages), (std::vector<std::string>{"user:complete", "assistant:complete"}));
  EXPECT_EQ(c.Messages[0].Content, "capital of France?");
  EXPECT_EQ(c.Messages[1].Content, "Paris is the capital of France.");

  auto snaps = rec_.All();
  ExpectWellFormedStream(snaps);
  bool streamed = false;
  for (const auto& s : snaps) streamed |= s.StreamingOnly && s.StreamingText.starts_with("Paris");
  EXPECT_TRUE(streamed);
  const TurnSnapshot* last = LastFull(snaps);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->Done);
  for (const auto& st : last->Stages) EXPECT_EQ(st.Status, "verified") << st.ID;
  EXPECT_EQ(last->Delivery.Status, "complete");
  EXPECT_EQ(last->Usage.TotalTokens, 19);
  ASSERT_TRUE(last->Chart);
  EXPECT_EQ(last->Chart->History,
            (std::vector<Stage>{"intake", "context", "plan", "execute", "verify", "review", "done"}));
  EXPECT_EQ(last->Chart->Marks.size(), 5u);

  // The model got the system prompt, the user's words and the offered tools.
  auto bodies = RequestBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["messages"].front()["role"], "system");
  EXPECT_NE(bodies[0]["messages"].back()["content"].get<std::string>().find("capital of France?"), std::string::npos);
  EXPECT_FALSE(bodies[0]["tools"].empty());
  EXPECT_EQ(bodies[0]["max_tokens"], kDefaultMaxTokens);
  // The agent is offered its lint tool for the turn, and only for the turn.
  bool lint_offered = false;
  for (const auto& t : bodies[0]["tools"]) lint_offered |= t.dump().find("kolu_lint_changes") != std::string::npos;
  EXPECT_TRUE(lint_offered);
  EXPECT_FALSE(runner_->LintChanges);
}

TEST_F(TurnTest, ReadAndWriteNeedingApprovalApprovedOnceThenDeniedAndRolledBack) {
  ws_.Write("notes.txt", "old text");
  // The application's part: answer each approval as the test scripted it.
  std::vector<bool> answers = {true, false};
  std::vector<std::string> asked_rows;
  rec_.on_snapshot = [&](const TurnSnapshot& s) {
    if (!s.PendingApproval || answers.empty()) return;
    for (const auto& e : s.ToolEvents)
      if (e.Status == "awaiting") asked_rows.push_back(e.ID);
    const bool yes = answers.front();
    answers.erase(answers.begin());
    runner_->Approvals->Resolve(s.PendingApproval->ID, yes);
  };

  server_.Enqueue(ToolCalls({{"c1", "read_file", R"({"path":"notes.txt"})"},
                             {"c2", "mcp__ws__write_file", R"({"path":"notes.txt","content":"new text"})"}}));
  server_.Enqueue(Answer({"I read notes.txt and replaced its text with the new version as you asked."}));
  auto first = Make();
  first->PreKeepLintEnabled = false;
  ASSERT_TRUE(first->RunTurn({}, conv_, Req("rewrite notes.txt")));
  EXPECT_EQ(ReadText(ws_.Join("notes.txt")), "new text");

  Conversation c = Conv();
  ASSERT_EQ(c.Messages.size(), 2u);
  const auto& rows = c.Messages[1].ToolEvents;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "read_file");
  EXPECT_EQ(rows[0].Status, "complete");
  EXPECT_NE(rows[0].Output.find("old text"), std::string::npos);
  EXPECT_EQ(rows[1].Name, "mcp__ws__write_file");
  EXPECT_EQ(rows[1].Status, "complete");
  ASSERT_EQ(asked_rows.size(), 1u);
  EXPECT_EQ(asked_rows[0], rows[1].ID);  // the row shown as awaiting is the write
  EXPECT_EQ(first->Evidence().FileMutations, 1);
  // Files changed; both gates are off, so the change counts as verified.
  EXPECT_EQ(first->Delivery().Status, "complete");

  // The second model call saw both results, each answering its call.
  auto bodies = RequestBodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::vector<std::string> tool_ids;
  for (const auto& m : bodies[1]["messages"])
    if (m["role"] == "tool") tool_ids.push_back(m["tool_call_id"]);
  EXPECT_EQ(tool_ids, (std::vector<std::string>{"c1", "c2"}));

  // Second turn: the same write is refused.
  server_.Enqueue(ToolCalls({{"c3", "mcp__ws__write_file", R"({"path":"notes.txt","content":"third"})"}}));
  server_.Enqueue(Answer({"The write was refused by you, so notes.txt keeps the text from before."}));
  auto second = Make();
  ASSERT_TRUE(second->RunTurn({}, conv_, Req("write it again")));
  EXPECT_EQ(ReadText(ws_.Join("notes.txt")), "new text");
  c = Conv();
  ASSERT_EQ(c.Messages.size(), 4u);
  ASSERT_EQ(c.Messages[3].ToolEvents.size(), 1u);
  EXPECT_EQ(c.Messages[3].ToolEvents[0].Status, "failed");
  EXPECT_NE(c.Messages[3].ToolEvents[0].Output.find("confirmation_denied"), std::string::npos);
  EXPECT_EQ(second->Evidence().FileMutations, 0);
  ExpectWellFormedStream(rec_.All());
  EXPECT_TRUE(answers.empty());

  // Rolling the checkpoint back restores the file as it was before the turn.
  ASSERT_EQ(checkpoints_.size(), 1u);
  ASSERT_TRUE(store_->Rollback(checkpoints_[0]));
  EXPECT_EQ(ReadText(ws_.Join("notes.txt")), "old text");
}

// A read-only command runs in the side-by-side batch; when the gate still
// holds it, its row waits as "awaiting" so the pane shows the card on it.
TEST_F(TurnTest, AGatedCommandOfTheReadOnlyBatchWaitsOnItsOwnRow) {
  std::string asked_row;
  bool asked = false;
  rec_.on_snapshot = [&](const TurnSnapshot& s) {
    if (!s.PendingApproval || asked) return;
    asked = true;
    for (const auto& m : s.Messages)
      for (const auto& e : m.ToolEvents)
        if (e.Status == "awaiting") asked_row = e.ID;
    runner_->Approvals->Resolve(s.PendingApproval->ID, false);
  };
  server_.Enqueue(ToolCalls({{"c1", "run_command", R"({"command":"ls"})"}}));
  server_.Enqueue(Answer({"The listing was refused by you, so nothing ran in the folder."}));
  auto o = Make();
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("list the folder")));
  ASSERT_TRUE(asked);
  const Conversation c = Conv();
  ASSERT_GE(c.Messages.size(), 2u);
  ASSERT_EQ(c.Messages[1].ToolEvents.size(), 1u);
  EXPECT_EQ(asked_row, c.Messages[1].ToolEvents[0].ID) << "the command's row never showed as awaiting";
}

// Guidance given while no turn runs is not lost: it reaches the next turn's request once.
TEST_F(TurnTest, SteeringGivenWhileIdleGoesWithTheNextPromptOnce) {
  auto inbox = std::make_shared<SteerInbox>();
  inbox->Push("use tabs, not spaces");
  server_.Enqueue(Answer({"Noted: tabs it is for the whole file from now on."}));
  server_.Enqueue(Answer({"A second answer that is long enough to stand on its own."}));
  auto o = Make();
  o->Steer = inbox;
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("format the file")));
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("and now?")));
  auto bodies = RequestBodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto last_user = [](const Json& body) {
    for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it)
      if ((*it)["role"] == "user") return it->dump();
    return std::string();
  };
  EXPECT_NE(last_user(bodies[0]).find("[Operator steering]: use tabs, not spaces"), std::string::npos)
      << last_user(bodies[0]);
  EXPECT_EQ(last_user(bodies[1]).find("use tabs"), std::string::npos);
  EXPECT_EQ(inbox->Len(), 0u);
}

// The built-in agent's plan tool fills the plan the snapshots carry to the drawer.
TEST_F(TurnTest, ThePlanToolsChecklistReachesTheSnapshots) {
  server_.Enqueue(ToolCalls({{"p1", "kolu_update_plan",
                              R"({"steps":[{"id":"1","title":"Read the code","status":"completed"},)"
                              R"({"id":"2","title":"Write the fix","status":"pending"}]})"}}));
  server_.Enqueue(Answer({"The plan has two steps: read the code, then write the fix."}));
  auto o = Make();
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("plan the fix", "", "plan")));
  const TurnSnapshot* last = LastFull(rec_.All());
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->PlanSteps.size(), 2u);
  EXPECT_EQ(last->PlanSteps[0].Title, "Read the code");
  EXPECT_EQ(last->PlanSteps[1].Status, "pending");
}

TEST_F(TurnTest, ReadOnlyCallsRunSideBySideAndWritesAlone) {
  ws_.Write("a.txt", "A");
  ws_.Write("b.txt", "B");
  runner_->ConfirmDangerous = false;  // no questions in this one
  server_.Enqueue(ToolCalls({{"r1", "mcp__ws__read_slow", R"({"path":"a.txt","meet":2})"},
                             {"r2", "mcp__ws__read_slow", R"({"path":"b.txt","meet":2})"},
                             {"w1", "mcp__ws__write_file", R"({"path":"c.txt","content":"C"})"},
                             {"r3", "mcp__ws__read_slow", R"({"path":"c.txt","meet":1})"}}));
  server_.Enqueue(Answer({"Read a and b together, wrote c, then read c back; all three files look right."}));
  auto o = Make();
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("go")));

  const auto rows = Conv().Messages.at(1).ToolEvents;
  ASSERT_EQ(rows.size(), 4u);
  for (int i : {0, 1}) EXPECT_NE(rows[i].Output.find(R"("met":true)"), std::string::npos) << rows[i].Output;
  EXPECT_NE(rows[3].Output.find(R"("content":"C")"), std::string::npos);  // ran after the write
  EXPECT_EQ(writes_seen_inside_, std::vector<int>{0});                    // nothing ran beside the write
  EXPECT_EQ(max_inside_, 2);
}

TEST_F(TurnTest, RepeatedFailingCallIsStoppedByTheLoopGuard) {
  // The model never stops asking for the same missing file.
  server_.SetDefault(ToolCalls({{"", "read_file", R"({"path":"missing.txt"})"}}));
  auto o = Make();
  EXPECT_FALSE(o->RunTurn({}, conv_, Req("read missing.txt")));
  const size_t calls = server_.RequestCount();
  EXPECT_GE(calls, 3u);
  EXPECT_LT(calls, static_cast<size_t>(kDefaultMaxIterations));
  const auto logs = o->Logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](auto& l) { return l.starts_with("loop guard abort: "); }));
  // The stop is said, not left as an empty "complete" answer.
  const Conversation c = Conv();
  EXPECT_FALSE(c.InFlight);
  EXPECT_EQ(c.Messages.back().State, "failed");
  EXPECT_EQ(c.Messages.back().Content, i18n::T("agentchat.error.loopGuard"));
  EXPECT_EQ(c.Messages.back().ToolEvents.size(), calls);
  for (const auto& e : c.Messages.back().ToolEvents) EXPECT_EQ(e.Status, "failed");
  // Calls without an ID got one from their iteration and position.
  auto bodies = RequestBodies();
  EXPECT_EQ(bodies[1]["messages"].back()["tool_call_id"], "call_0_0");
}

TEST_F(TurnTest, StreamCancelledMidwayLeavesTheConversationReadyForTheNextPrompt) {
  server_.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("Half an ans")).Stall());
  auto o = Make();
  Status result;
  std::stop_source stop;
  std::jthread turn([&] { result = o->RunTurn(stop.get_token(), conv_, Req("long one")); });
  ASSERT_TRUE(server_.WaitStalled(kDeadline));
  ASSERT_TRUE(rec_.WaitFor([](const TurnSnapshot& s) { return s.StreamingOnly && !s.StreamingText.empty(); }));
  stop.request_stop();
  turn.join();
  server_.ReleaseStalls();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::kCanceled));

  Conversation c = Conv();
  EXPECT_FALSE(c.InFlight);
  ASSERT_EQ(c.Messages.size(), 2u);
  EXPECT_EQ(c.Messages[1].State, "interrupted");
  EXPECT_EQ(c.Messages[1].Content, "Half an ans");

  server_.Enqueue(Answer({"Here is the whole answer this time, written out in one piece."}));
  auto next = Make();
  ASSERT_TRUE(next->RunTurn({}, conv_, Req("try again")));
  c = Conv();
  ASSERT_EQ(c.Messages.size(), 4u);
  EXPECT_EQ(c.Messages[3].State, "complete");
  ExpectWellFormedStream(rec_.All());
}

TEST_F(TurnTest, StopWhileAnApprovalIsPendingEndsTheTurnInterrupted) {
  server_.Enqueue(ToolCalls({{"w", "mcp__ws__write_file", R"({"path":"x.txt","content":"x"})"}}));
  auto o = Make();
  std::stop_source stop;
  Status result;
  std::jthread turn([&] { result = o->RunTurn(stop.get_token(), conv_, Req("write x.txt")); });
  ASSERT_TRUE(rec_.WaitFor([](const TurnSnapshot& s) { return s.PendingApproval.has_value(); }));
  for (const TurnSnapshot& s : rec_.All()) {
    if (s.PendingApproval) {
      EXPECT_EQ(s.Liveness, "awaiting") << "the live status says it waits for the user";
    }
  }
  stop.request_stop();  // nobody answers; the user presses stop
  turn.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::kCanceled));
  EXPECT_FALSE(fs::exists(ws_.Join("x.txt")));
  const Conversation c = Conv();
  EXPECT_FALSE(c.InFlight);
  EXPECT_EQ(c.Messages.back().State, "interrupted");
  ASSERT_EQ(c.Messages.back().ToolEvents.size(), 1u);
  EXPECT_NE(c.Messages.back().ToolEvents[0].Status, "awaiting");
  EXPECT_EQ(server_.RequestCount(), 1u);  // the model was not asked again
}

TEST_F(TurnTest, ModelFailureRetriedByTheClientThenHardFailureFailsOnlyThatTurn) {
  server_.Enqueue(Reply::Body(503, R"({"error":{"message":"overloaded"}})"));
  server_.Enqueue(Answer({"Answer after one retry, complete and correct for the question."}));
  auto o = Make();
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("q1")));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(waits_.size(), 1u);
  EXPECT_EQ(Conv().Messages.back().State, "complete");

  // No retries left: the turn fails with the user-facing text...
  client_->MaxRetries = -1;
  server_.Enqueue(Reply::Body(500, R"({"error":{"message":"boom"}})"));
  auto failing = Make();
  Status st = failing->RunTurn({}, conv_, Req("q2"));
  ASSERT_FALSE(st);
  Conversation c = Conv();
  EXPECT_FALSE(c.InFlight);
  EXPECT_EQ(c.Messages.back().State, "failed");
  EXPECT_FALSE(c.Messages.back().Content.empty());
  const auto all_snaps = rec_.All();
  const TurnSnapshot* last = LastFull(all_snaps);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->Done);
  EXPECT_EQ(last->Chart->Current, "failed");
  EXPECT_EQ(last->Stages[4].Status, "failed");  // history intake..execute, failed

  // ...and the next prompt runs as usual.
  server_.Enqueue(Answer({"Fine again: the service answered this prompt without trouble."}));
  auto again = Make();
  ASSERT_TRUE(again->RunTurn({}, conv_, Req("q3")));
  EXPECT_EQ(Conv().Messages.back().State, "complete");
}

// A stand-in for go vet: reports one finding the first time it runs, none after.
std::string FakeGoVet(const testutil::TempDir& dir) {
  const std::string script = dir.Write("bin/go",
                                       "#!/bin/sh\n"
                                       "echo \"$@\" >> \"$(dirname \"$0\")/runs\"\n"
                                       "if [ ! -e \"$(dirname \"$0\")/fixed\" ]; then\n"
                                       "  touch \"$(dirname \"$0\")/fixed\"\n"
                                       "  echo '# example.com/m' >&2\n"
                                       "  echo './main.go:3:7: unreachable code' >&2\n"
                                       "  exit 1\n"
                                       "fi\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST_F(TurnTest, LintFindingsOfChangedFilesGoBackToTheModelInATrustedWorkspace) {
  testutil::TempDir tools{"kolu-engine-bin"};
  const std::string go = FakeGoVet(tools);
  ws_.Write("go.mod", "module example.com/m\n");
  ws_.Write("main.go", "package main\n");
  WorkspaceTrust trust(data_.Path());
  ASSERT_TRUE(trust.Trust(ws_.Path()));
  runner_->ConfirmDangerous = false;

  server_.Enqueue(ToolCalls({{"w1", "mcp__ws__write_file", R"({"path":"main.go","content":"package main\n"})"}}));
  server_.Enqueue(Answer({"Done."}));
  server_.Enqueue(ToolCalls({{"w2", "mcp__ws__write_file", R"({"path":"main.go","content":"package main\n//x\n"})"}}));
  server_.Enqueue(Answer({"Fixed the unreachable code."}));
  auto o = Make();
  o->PreKeepLintEnabled = true;
  o->Trust = &trust;
  o->Look = [&](std::string_view name) -> Result<std::string> {
    if (name == "go") return go;
    return Fail("not found");
  };
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("edit main.go")));

  auto bodies = RequestBodies();
  ASSERT_EQ(bodies.size(), 4u);
  const std::string feedback = bodies[2]["messages"].back()["content"];
  EXPECT_EQ(feedback,
            "[Auto-Lint Feedback — fix these diagnostics before finishing]\n"
            "- ./main.go:3:7 [go vet]: unreachable code");
  const LintReport lint = o->Lint();
  EXPECT_EQ(lint.Ran, std::vector<LintTool>{"go vet"});
  EXPECT_TRUE(lint.Findings.empty());
  EXPECT_EQ(o->Delivery().Status, "complete");  // verified by the clean lint run
  EXPECT_EQ(ReadText(tools.Join("bin/runs")), "vet ./...\nvet ./...\n");
  // Each model call after tools ran starts its own paragraph.
  EXPECT_EQ(Conv().Messages.back().Content, "Done.\n\nFixed the unreachable code.");
}

TEST_F(TurnTest, LintersNeverRunInAnUntrustedWorkspaceButTheGuardStillReportsBack) {
  testutil::TempDir tools{"kolu-engine-bin"};
  const std::string go = FakeGoVet(tools);
  ws_.Write("go.mod", "module example.com/m\n");
  runner_->ConfirmDangerous = false;
  const std::string bad =
      Json{{"path", "internal/ui/c.go"}, {"content", "package c\nfunc f() { ui.Hex(\"#fff\") }\n"}}.dump();
  const std::string good = Json{{"path", "internal/ui/c.go"}, {"content", "package c\n"}}.dump();
  server_.Enqueue(ToolCalls({{"w1", "mcp__ws__write_file", bad}}));
  server_.Enqueue(Answer({"Wrote it."}));
  server_.Enqueue(ToolCalls({{"w2", "mcp__ws__write_file", good}}));
  server_.Enqueue(Answer({"Now it uses no literal colour."}));
  WorkspaceTrust trust(data_.Path());  // nothing trusted, nobody to ask
  auto o = Make();
  o->PreKeepLintEnabled = true;
  o->Trust = &trust;
  o->Look = [&](std::string_view) -> Result<std::string> { return go; };
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("add a panel")));
  EXPECT_FALSE(fs::exists(tools.Join("bin/runs")));  // the repository's linter never ran
  auto bodies = RequestBodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2]["messages"].back()["content"],
            "[Auto-Lint Feedback — fix these diagnostics before finishing]\n"
            "- internal/ui/c.go:2:12 [ui.no-hardcoded-hex]: avoid hardcoded ui.Hex(\"#fff\") in internal/ui; use "
            "internal/theme tokens");
  // Nothing ran that could verify the change.
  EXPECT_EQ(o->Delivery().Reason, "missing_verify_evidence");
}

TEST_F(TurnTest, WorkspaceHooksApplyOnlyInATrustedWorkspace) {
  ws_.Write("notes.txt", "hello");
  ws_.Write(".kolu/hooks.json",
            R"({"preToolUse":[{"command":"echo reads are off >&2; exit 2","matcher":"read_file"}]})");
  for (const bool trusted : {false, true}) {
    testutil::TempDir trust_dir;
    WorkspaceTrust trust(trust_dir.Path());
    if (trusted) {
      ASSERT_TRUE(trust.Trust(ws_.Path()));
    }
    runner_ = std::shared_ptr<Runner>(NewRunner(ws_.Path(), "agent"));
    server_.Enqueue(ToolCalls({{"r", "read_file", R"({"path":"notes.txt"})"}}));
    server_.Enqueue(Answer({"Here is what notes.txt holds, or why it could not be read."}));
    auto o = Make();
    o->Trust = &trust;
    ASSERT_TRUE(o->RunTurn({}, conv_, Req("show notes.txt")));
    const auto row = Conv().Messages.back().ToolEvents.at(0);
    EXPECT_EQ(row.Status, trusted ? "failed" : "complete") << trusted;
    EXPECT_EQ(row.Output.find("hook_blocked") != std::string::npos, trusted) << row.Output;
  }
}

TEST_F(TurnTest, AutoVerifyRunsTheChangedPackagesTestsAndAFailureWithholdsDelivery) {
  ws_.Write("go.mod", "module example.com/m\n");
  runner_->ConfirmDangerous = false;
  struct Case {
    std::string verify_output;
    std::string status, delivery;
  };
  const std::vector<Case> cases = {
      {R"({"ok":false,"error":"exit_status","exit_code":1,"output":"FAIL"})", "failed", "missing_verify_evidence"},
      {R"({"ok":true,"exit_code":0,"output":"ok example.com/m/pkg"})", "complete", ""},
  };
  for (const auto& c : cases) {
    server_.Enqueue(ToolCalls({{"w", "mcp__ws__write_file", R"({"path":"pkg/a.go","content":"package pkg\n"})"}}));
    server_.Enqueue(Answer({"Wrote pkg/a.go."}));
    std::vector<std::string> commands;
    auto o = Make();
    o->AutoVerifyEnabled = true;
    o->RunCommand = [&](std::stop_token, std::string_view cmd) {
      commands.emplace_back(cmd);
      return c.verify_output;
    };
    ASSERT_TRUE(o->RunTurn({}, conv_, Req("add pkg/a.go")));
    EXPECT_EQ(commands, std::vector<std::string>{"go test -count=1 ./pkg"});
    const auto rows = Conv().Messages.back().ToolEvents;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].Name, "run_command");
    EXPECT_EQ(rows[1].Args, R"({"command":"go test -count=1 ./pkg"})");
    EXPECT_EQ(rows[1].Status, c.status);
    EXPECT_EQ(o->Evidence().VerifyCommands, 1);
    EXPECT_EQ(o->Delivery().Reason, c.delivery);
  }
}

TEST_F(TurnTest, EditsWhoseArgumentsStreamArePreviewedBeforeTheyRun) {
  ws_.Write("src.txt", "alpha\nbeta\ngamma\n");
  runner_->ConfirmDangerous = false;
  server_.Enqueue(Reply::Stream()
                      .Data(fakemodel::OpenAIToolChunk(0, "e1", "edit_file", R"({"path":"src.txt",)"))
                      .Data(fakemodel::OpenAIToolChunk(0, "", "", R"("old_string":"beta","new_string":"BETA"})"))
                      .Data("[DONE]"));
  server_.Enqueue(Answer({"src.txt now says BETA where it said beta."}));
  auto o = Make();
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("shout beta")));
  const TurnSnapshot* preview = nullptr;
  auto snaps = rec_.All();
  for (const auto& s : snaps)
    if (!s.SpeculativeDrafts.empty()) preview = &s;
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->SpeculativeDrafts[0].Path, "src.txt");
  EXPECT_NE(preview->SpeculativeDrafts[0].UnifiedDiff.find("-beta\n+BETA\n"), std::string::npos);
  EXPECT_TRUE(preview->ToolEvents.empty());  // shown before the call ran
  EXPECT_TRUE(LastFull(snaps)->SpeculativeDrafts.empty());
  // The preview came first; then the edit ran.
  EXPECT_EQ(ReadText(ws_.Join("src.txt")), "alpha\nBETA\ngamma\n");
}

// An edit whose arguments arrive slowly is previewed again as they grow, not only once.
TEST_F(TurnTest, AStreamingEditsPreviewIsRebuiltAsItsArgumentsGrow) {
  ws_.Write("src.txt", "alpha\nbeta\ngamma\n");
  runner_->ConfirmDangerous = false;
  server_.Enqueue(Reply::Stream()
                      .Data(fakemodel::OpenAIToolChunk(0, "e1", "edit_file",
                                                       R"({"path":"src.txt","old_string":"beta","new_string":"B)"))
                      .Pause(400ms)
                      .Data(fakemodel::OpenAIToolChunk(0, "", "", "ET"))
                      .Pause(400ms)
                      .Data(fakemodel::OpenAIToolChunk(0, "", "", R"(A"})"))
                      .Data("[DONE]"));
  server_.Enqueue(Answer({"src.txt now says BETA where it said beta."}));
  ASSERT_TRUE(Make()->RunTurn({}, conv_, Req("shout beta")));
  std::vector<std::string> shown;
  for (const auto& s : rec_.All())
    for (const auto& d : s.SpeculativeDrafts)
      if (shown.empty() || shown.back() != d.UnifiedDiff) shown.push_back(d.UnifiedDiff);
  ASSERT_GE(shown.size(), 2u) << "the first preview stayed for the whole edit";
  EXPECT_NE(shown.front().find("+B\n"), std::string::npos) << shown.front();
  EXPECT_NE(shown.back().find("+BET"), std::string::npos) << shown.back();
}

TEST_F(TurnTest, ComboHopsAndTheSymbolMapReachTheRequestAndTheSnapshots) {
  ws_.Write("server/router.go", "package server\n\nfunc Route() {}\ntype Table struct{}\n");
  server_.Enqueue(Answer({"The router lives in server/router.go and exposes Route and Table."}));
  auto o = Make();
  context::ComboRouterConfig combo;
  combo.MainModel = "main-m";
  o->ComboRouter = combo;
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("where is the router?", "main-m")));
  const std::string last_user = RequestBodies().at(0)["messages"].back()["content"];
  EXPECT_NE(last_user.find("[combo symbol map]\n## server/router.go\nfunc Route() {}"), std::string::npos) << last_user;
  const auto all_snaps = rec_.All();
  const TurnSnapshot* last = LastFull(all_snaps);
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->ComboHops.size(), 4u);
  EXPECT_EQ(last->ComboHops[0].Status, "done");
  EXPECT_EQ(last->ComboHops[0].Detail, "grounded symbol map");
  EXPECT_EQ(last->ComboHops[2].Status, "running");
  EXPECT_EQ(last->ComboHops[2].Detail, "main model turn");
  EXPECT_EQ(last->ComboHops[3].Status, "pending");
}

TEST_F(TurnTest, QueuedPromptsRunAfterTheTurnAndSlashCommandsAreHandedBack) {
  // The first answer stalls half-way; meanwhile the user sends two more prompts.
  server_.Enqueue(Reply::Stream()
                      .Data(fakemodel::OpenAITextChunk("First answer, written out "))
                      .Stall()
                      .Data(fakemodel::OpenAITextChunk("at some length for the check."))
                      .Data("[DONE]"));
  server_.Enqueue(Answer({"Second answer, also long enough to count as an answer."}));
  std::vector<std::string> slashes;
  auto o = Make();
  o->OnQueuedSlash = [&](std::string_view cmd) {
    slashes.emplace_back(cmd);
    return true;
  };
  Status result;
  std::jthread turn([&] { result = o->RunTurn({}, conv_, Req("first question", "m1")); });
  ASSERT_TRUE(server_.WaitStalled(kDeadline));
  EXPECT_EQ(*store_->Submit(conv_, "/compact"), "enqueued");
  EXPECT_EQ(*store_->Submit(conv_, "and the second question"), "enqueued");
  server_.ReleaseStalls();
  turn.join();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(slashes, std::vector<std::string>{"/compact"});

  const Conversation c = Conv();
  ASSERT_EQ(c.Messages.size(), 4u);
  EXPECT_EQ(c.Messages[2].Content, "and the second question");
  EXPECT_EQ(c.Messages[3].Content, "Second answer, also long enough to count as an answer.");
  EXPECT_TRUE(c.Queue.empty());
  auto bodies = RequestBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["model"], "m1");  // the follow-up keeps the request's settings
  // The follow-up's history carries the first exchange.
  EXPECT_NE(bodies[1].dump().find("First answer"), std::string::npos);
  ExpectWellFormedStream(rec_.All());
}

TEST_F(TurnTest, TurnsLeftInFlightByACrashAreInterruptedOnOpenAndTheNextPromptRuns) {
  ASSERT_TRUE(store_->BeginTurn(conv_, "lost prompt"));
  ASSERT_TRUE(store_->Close());
  store_.reset();
  auto reopened = Store::OpenStore(data_.Path());
  ASSERT_TRUE(reopened);
  store_ = std::move(*reopened);
  Conversation c = Conv();
  EXPECT_FALSE(c.InFlight);
  ASSERT_EQ(c.Messages.size(), 2u);
  EXPECT_EQ(c.Messages[1].State, "interrupted");

  server_.Enqueue(Answer({"Picked up where we left off with a complete answer."}));
  auto o = Make();
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("retry")));
  EXPECT_EQ(Conv().Messages.back().State, "complete");
}

TEST_F(TurnTest, MissingStoreOrProviderFailsBeforeAnythingIsWritten) {
  Orchestrator bare;
  EXPECT_EQ(bare.RunTurn({}, conv_, Req("x", "", "")).error().Message(), kErrStoreRequired);
  bare.Store = store_.get();
  EXPECT_EQ(bare.RunTurn({}, conv_, Req("x", "", "")).error().Message(), kErrProviderRequired);
  bare.Provider = client_;
  EXPECT_EQ(bare.RunTurn({}, conv_, Req("  ", "", "")).error().Message(), kErrEmptyPrompt);
  EXPECT_TRUE(Conv().Messages.empty());
}

// ------------------------------------------------------------------ what the model receives

std::string SystemPromptOf(const Json& body) { return body["messages"].front()["content"].get<std::string>(); }
std::string LastUserOf(const Json& body) {
  std::string out;
  for (const auto& m : body["messages"])
    if (m["role"] == "user") out = m["content"].get<std::string>();
  return out;
}

TEST_F(TurnTest, RulesMatchTheirGlobsTheIgnoreFileHidesNamesAndTheRunnersSkillsAreOffered) {
  ws_.Write(".kolu/rules/go-style.md", "---\nglobs: **/*.go\n---\nGo files are indented with tabs.\n");
  ws_.Write(".kolu/rules/py-style.md", "---\nglobs: *.py\n---\nPython uses four spaces.\n");
  ws_.Write(".kolu/rules/always.md", "---\nalwaysApply: true\n---\nAnswer briefly.\n");
  ws_.Write("server/main.go", "package main\n");
  ws_.Write("README.md", "hello\n");
  ws_.Write(".koluignore", "secrets/\n*.key\n");
  ws_.Write("secrets/token.txt", "t0ken\n");
  ws_.Write("deploy.key", "k\n");
  // The application hands the runner the skills of the workspace and the home folder.
  runner_->Skills = {{"release-notes", "Writes the release notes", "body", "/home/u/.kolu/skills/release-notes"}};
  server_.Enqueue(Answer({"main.go declares package main and nothing else yet, as far as I can see."}));
  auto o = Make();
  context::ComboRouterConfig no_combo;  // what the application passes when no combo model is chosen
  o->ComboRouter = no_combo;
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("what is in @server/main.go ?")));

  const Json body = RequestBodies().at(0);
  const std::string system = SystemPromptOf(body);
  EXPECT_NE(system.find("Go files are indented with tabs."), std::string::npos) << system;
  EXPECT_NE(system.find("Answer briefly."), std::string::npos);
  EXPECT_EQ(system.find("Python uses four spaces."), std::string::npos);
  EXPECT_NE(system.find("- `release-notes`: Writes the release notes"), std::string::npos);
  const size_t at = system.find("- Top-level entries: ");
  ASSERT_NE(at, std::string::npos) << system;
  const std::string listing = system.substr(at, system.find('\n', at) - at);
  EXPECT_NE(listing.find("README.md"), std::string::npos) << listing;
  EXPECT_NE(listing.find("server/"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("secrets"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("deploy.key"), std::string::npos) << listing;
  EXPECT_EQ(body.dump().find("[combo symbol map]"), std::string::npos);
}

TEST_F(TurnTest, TheContextBlockCarriesTheActiveFileGitStatusOperatorViewAndDynamicMentions) {
  server_.Enqueue(Answer({"You are on main with one modified file, handler.go, open in the editor."}));
  auto o = Make();
  o->ActiveFile = ws_.Join("handler.go");
  o->ActiveExcerpt = "func Handle() {}";
  o->GitSummary = "## main\n M handler.go";
  o->Operator.Terminals = 2;
  o->Operator.GitBranch = "main";
  o->Operator.GitDirty = true;
  std::vector<std::string> asked;
  o->ResolveDynamicMention = [&](std::string_view kind) {
    asked.emplace_back(kind);
    return kind == "git" ? std::string("## main\n M handler.go") : std::string();
  };
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("what changed? @git")));
  const std::string user = LastUserOf(RequestBodies().at(0));
  EXPECT_NE(user.find("## Active Editor\n- File: handler.go\n```\nfunc Handle() {}"), std::string::npos) << user;
  EXPECT_NE(user.find("## Git Status\n```\n## main\n M handler.go"), std::string::npos) << user;
  EXPECT_NE(user.find("- Panes: 2 terminal(s)"), std::string::npos) << user;
  EXPECT_NE(user.find("- Git branch: main (dirty)"), std::string::npos) << user;
  EXPECT_NE(user.find("@git\n## main\n M handler.go"), std::string::npos) << user;
  EXPECT_EQ(asked, std::vector<std::string>{"git"});
}

TEST_F(TurnTest, ARecoveredPseudoToolCallRunsAndLeavesNoCallTextInTheAnswer) {
  ws_.Write("notes.txt", "the launch is on friday\n");
  server_.Enqueue(Answer(
      {"Let me look.\n<tool_call>{\"name\":\"read_file\",\"arguments\":{\"path\":\"notes.txt\"}}", "</tool_call>"}));
  server_.Enqueue(Answer({"The notes say the launch is on Friday, so plan the release for that day."}));
  auto o = Make();
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("when is the launch?")));
  const Conversation c = Conv();
  ASSERT_EQ(c.Messages.size(), 2u);
  EXPECT_EQ(c.Messages[1].State, "complete");
  EXPECT_EQ(c.Messages[1].Content,
            "Let me look.\n\nThe notes say the launch is on Friday, so plan the release for that day.");
  ASSERT_EQ(c.Messages[1].ToolEvents.size(), 1u);
  EXPECT_EQ(c.Messages[1].ToolEvents[0].Name, "read_file");
  // The second request carries the call as a call, not as text.
  const Json second = RequestBodies().at(1);
  EXPECT_EQ(second.dump().find("<tool_call>"), std::string::npos);
}

// ------------------------------------------------------------------ streams cut short

TEST_F(TurnTest, AStreamCutShortKeepsItsTextAndEndsInterruptedWithANetworkError) {
  client_->MaxRetries = -1;
  const std::string partial = "The first half of the answer";
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"connection closed without [DONE]", Reply::Stream().Data(fakemodel::OpenAITextChunk(partial))},
      {"connection cut inside an event",
       Reply::Stream().Data(fakemodel::OpenAITextChunk(partial)).Send("data: {\"choices\":[{\"del").Cut()},
      {"malformed event", Reply::Stream().Data(fakemodel::OpenAITextChunk(partial)).Data("{not json").Data("[DONE]")},
  };
  for (const auto& c : cases) {
    server_.Enqueue(c.reply);
    auto o = Make();
    Status st = o->RunTurn({}, conv_, Req("explain"));
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(netutil::kEOF)) << c.name << ": " << st.error().Message();
    EXPECT_EQ(context::FormatUserFacingError(st.error()), i18n::T("agentchat.error.network")) << c.name;
    const Conversation conv = Conv();
    EXPECT_FALSE(conv.InFlight) << c.name;
    EXPECT_EQ(conv.Messages.back().State, "interrupted") << c.name;
    EXPECT_EQ(conv.Messages.back().Content, partial) << c.name;
  }
  // Cut before any text: nothing to keep, the failure says what happened.
  server_.Enqueue(Reply::Stream().Send("data: {\"cho").Cut());
  auto o = Make();
  ASSERT_FALSE(o->RunTurn({}, conv_, Req("again")));
  EXPECT_EQ(Conv().Messages.back().State, "failed");
  EXPECT_EQ(Conv().Messages.back().Content, i18n::T("agentchat.error.network"));
}

TEST_F(TurnTest, AServerThatStallsMidStreamEndsTheTurnAfterTheIdleTimeout) {
  client_->MaxRetries = -1;
  client_->StreamIdleTimeout = 300ms;
  server_.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("Started to answer")).Stall());
  auto o = Make();
  Status st = o->RunTurn({}, conv_, Req("explain"));
  server_.ReleaseStalls();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("stream idle timeout"), std::string::npos) << st.error().Message();
  const Conversation c = Conv();
  EXPECT_FALSE(c.InFlight);
  EXPECT_EQ(c.Messages.back().State, "interrupted");
  EXPECT_EQ(c.Messages.back().Content, "Started to answer");
}

TEST_F(TurnTest, SnapshotsOfARunningTurnCarryItsLiveStatusForThePill) {
  runner_->ConfirmDangerous = false;
  ws_.Write("a.txt", "A");
  server_.Enqueue(ToolCalls({{"r1", "mcp__ws__read_slow", R"({"path":"a.txt","meet":1})"}}));
  server_.Enqueue(Reply::Stream()
                      .Data(fakemodel::OpenAITextChunk("Reading done, "))
                      .Stall()
                      .Data(fakemodel::OpenAITextChunk("a.txt holds A."))
                      .Data("[DONE]"));
  auto o = Make();
  std::jthread turn([&] { (void)o->RunTurn({}, conv_, Req("read a")); });
  ASSERT_TRUE(server_.WaitStalled(kDeadline));
  ASSERT_TRUE(rec_.WaitFor([](const TurnSnapshot& s) { return s.StreamingOnly && s.TTFBMs > 0; }));
  server_.ReleaseStalls();
  turn.join();
  bool saw_tool = false, saw_running = false;
  for (const TurnSnapshot& s : rec_.All()) {
    if (s.Done) continue;
    if (s.Liveness == "running" && !s.Phase.empty()) saw_running = true;
    if (std::ranges::find(s.ActiveTools, "mcp__ws__read_slow") != s.ActiveTools.end()) saw_tool = true;
  }
  EXPECT_TRUE(saw_running);
  EXPECT_TRUE(saw_tool) << "the running read shows in the pill";
  // Once the tool finished, it is no longer listed.
  const TurnSnapshot last = rec_.All().back();
  EXPECT_TRUE(last.ActiveTools.empty());
}

// ------------------------------------------------------------------ answers after tools

TEST_F(TurnTest, AShortOrEmptyAnswerAfterAReadToolIsAskedForOnceAndNeverStoredTwice) {
  ws_.Write("notes.txt", "ok\n");
  // A short answer after the tool is an answer: it is kept, not asked for again.
  server_.Enqueue(ToolCalls({{"r0", "read_file", R"({"path":"notes.txt"})"}}));
  server_.Enqueue(Answer({"It says ok."}));
  ASSERT_TRUE(Make()->RunTurn({}, conv_, Req("what does notes.txt say?")));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(Conv().Messages.back().Content, "It says ok.");

  // Text before the tool and none after it: asked once more; the model answers "Done.".
  server_.Enqueue(ToolCalls({{"r1", "read_file", R"({"path":"notes.txt"})"}}, "Reading notes.txt."));
  server_.Enqueue(Answer({}));
  server_.Enqueue(Answer({"Done."}));
  auto o = Make();
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("check notes.txt")));
  EXPECT_EQ(server_.RequestCount(), 5u);
  EXPECT_EQ(Conv().Messages.back().State, "complete");
  EXPECT_NE(Conv().Messages.back().Content.find("Done."), std::string::npos);
  // The repeat request says what is missing.
  EXPECT_NE(LastUserOf(RequestBodies().at(4)).find("gave no final answer"), std::string::npos);

  // Nothing at all after the tool: one more request, then a failure that says so.
  server_.Enqueue(ToolCalls({{"r2", "read_file", R"({"path":"notes.txt"})"}}));
  server_.Enqueue(Answer({}));
  server_.Enqueue(Answer({}));
  auto empty = Make();
  EXPECT_FALSE(empty->RunTurn({}, conv_, Req("check it again")));
  EXPECT_EQ(server_.RequestCount(), 8u);
  EXPECT_EQ(Conv().Messages.back().State, "failed");
  EXPECT_EQ(Conv().Messages.back().Content, i18n::T("agentchat.error.emptyAnswer"));
}

TEST_F(TurnTest, APromptQueuedBehindAFailedTurnRunsRightAfterIt) {
  client_->MaxRetries = -1;
  server_.Enqueue(Reply::Stream().Stall().Cut());
  server_.Enqueue(Answer({"Second answer, to the queued prompt, written out in full."}));
  auto o = Make();
  Status result;
  std::jthread turn([&] { result = o->RunTurn({}, conv_, Req("first question")); });
  ASSERT_TRUE(server_.WaitStalled(kDeadline));
  EXPECT_EQ(*store_->Submit(conv_, "queued question"), "enqueued");
  server_.ReleaseStalls();
  turn.join();
  EXPECT_TRUE(result) << result.error().Message();  // the last turn's outcome
  const Conversation c = Conv();
  ASSERT_EQ(Roles(c.Messages),
            (std::vector<std::string>{"user:complete", "assistant:failed", "user:complete", "assistant:complete"}));
  EXPECT_EQ(c.Messages[2].Content, "queued question");
  EXPECT_TRUE(c.Queue.empty());
}

// ------------------------------------------------------------------ ACP

const fs::path kPeers = KOLU_TEST_PEERS_DIR;

TEST_F(TurnTest, TurnStreamedThroughAnACPAgentRunsThroughTheSameEngine) {
  if (!fs::exists(kPeers / "node_modules" / "@agentclientprotocol" / "sdk")) GTEST_SKIP() << "npm peers missing";
  auto proc = acp::ACPProcess::StartACP(acp::CallContext::WithTimeout(10s), "node",
                                        {(kPeers / "acp_agent.mjs").string()}, kPeers.string());
  ASSERT_TRUE(proc) << proc.error().Message();
  auto provider = std::make_shared<acp::ACPProvider>();
  provider->Process = std::shared_ptr<acp::ACPProcess>(std::move(*proc));
  provider->Cwd = ws_.Path();
  provider->IdleTimeout = 20s;

  auto o = Make();
  o->Provider = provider;
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("hi there")));

  const Conversation c = Conv();
  ASSERT_EQ(c.Messages.size(), 2u);
  EXPECT_EQ(c.Messages[1].State, "complete");
  EXPECT_NE(c.Messages[1].Content.find("you said: "), std::string::npos);
  EXPECT_EQ(c.Messages[1].Reasoning, "thinking it over");
  // The agent ran its tool itself: the row is recorded, the runner never called.
  ASSERT_FALSE(c.Messages[1].ToolEvents.empty());
  EXPECT_EQ(c.Messages[1].ToolEvents[0].Status, "complete");
  const auto all_snaps = rec_.All();
  const TurnSnapshot* last = LastFull(all_snaps);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->Done);
  EXPECT_FALSE(last->PlanSteps.empty());
  ExpectWellFormedStream(rec_.All());
}

// The application's bridge from the ACP provider to the turn's approval gate.
class GateAdapter : public acp::ApprovalGate {
 public:
  explicit GateAdapter(std::shared_ptr<agentchat::ApprovalGate> gate) : gate_(std::move(gate)) {}
  Result<acp::ApprovalDecision> DecideForToolWithOrigin(std::stop_token stop, const std::string& tool_id,
                                                        const std::string& tool_name, const std::string& args,
                                                        const std::string& origin, bool explicit_prompt) override {
    return gate_->DecideForToolWithOrigin(stop, tool_id, tool_name, args, origin, explicit_prompt)
               ? acp::ApprovalDecision::kAllowOnce
               : acp::ApprovalDecision::kDeny;
  }

 private:
  std::shared_ptr<agentchat::ApprovalGate> gate_;
};

// An ACP agent's permission request waits on a tool row of the streaming
// answer (where the pane draws its approval card), is answered there, and the
// call's result lands on that same row.
TEST_F(TurnTest, AnACPAgentsPermissionRequestWaitsOnItsToolRow) {
  if (!fs::exists(kPeers / "node_modules" / "@agentclientprotocol" / "sdk")) GTEST_SKIP() << "npm peers missing";
  auto proc = acp::ACPProcess::StartACP(acp::CallContext::WithTimeout(10s), "node",
                                        {(kPeers / "acp_agent.mjs").string()}, kPeers.string());
  ASSERT_TRUE(proc) << proc.error().Message();
  auto provider = std::make_shared<acp::ACPProvider>();
  provider->Process = std::shared_ptr<acp::ACPProcess>(std::move(*proc));
  provider->Cwd = ws_.Path();
  provider->IdleTimeout = 20s;
  provider->Approvals = std::make_shared<GateAdapter>(runner_->Approvals);

  std::string asked_row, awaiting_row;
  rec_.on_snapshot = [&](const TurnSnapshot& s) {
    if (!s.PendingApproval || !asked_row.empty()) return;
    asked_row = s.PendingApproval->ToolID;
    auto c = store_->Get(conv_);
    if (c && !c->Messages.empty())
      for (const auto& t : c->Messages.back().ToolEvents)
        if (t.Status == "awaiting") awaiting_row = t.ID;
    runner_->Approvals->Resolve(s.PendingApproval->ID, true);
  };
  auto o = Make();
  o->Provider = provider;
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("hi there")));

  EXPECT_FALSE(asked_row.empty());
  EXPECT_EQ(awaiting_row, asked_row);
  const Conversation c = Conv();
  ASSERT_EQ(c.Messages.size(), 2u);
  EXPECT_NE(c.Messages[1].Content.find("[selected:yes-once]"), std::string::npos) << c.Messages[1].Content;
  ASSERT_EQ(c.Messages[1].ToolEvents.size(), 1u);  // the asked row, not a second one
  EXPECT_EQ(c.Messages[1].ToolEvents[0].ID, asked_row);
  EXPECT_EQ(c.Messages[1].ToolEvents[0].Status, "complete");
}

}  // namespace
}  // namespace kolu::agentchat::engine

namespace kolu::agentchat::engine {
namespace {

// Secrets a tool read never reach the model: not in the request after the
// call, nor when the history is sent again in a later turn.
TEST_F(TurnTest, SecretsInToolOutputsAreRedactedInEveryRequest) {
  const std::string openai = "sk-proj-Zx81kQm2Lr5Tn9Vw3Yb7";
  const std::string github = "ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";
  ws_.Write(".env", "OPENAI_API_KEY=" + openai + "\nAPP_MODE=dev\napi_key=hunter2-value\n");
  ws_.Write("notes.txt", "token for ci: " + github + "\n");
  server_.Enqueue(ToolCalls({{"r1", "read_file", R"({"path":".env"})"}, {"r2", "grep", R"({"pattern":"token"})"}}));
  server_.Enqueue(Answer({"The file sets the mode to dev and holds a key I will not repeat."}));
  server_.Enqueue(Answer({"Still nothing secret to say about that file, as before."}));
  auto o = Make();
  ASSERT_TRUE(o->RunTurn({}, conv_, Req("what is in .env?")));
  auto o2 = Make();
  ASSERT_TRUE(o2->RunTurn({}, conv_, Req("and again?")));

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string& body = requests[i].body;
    EXPECT_EQ(body.find(openai), std::string::npos) << i;
    EXPECT_EQ(body.find(github), std::string::npos) << i;
    EXPECT_EQ(body.find("hunter2-value"), std::string::npos) << i;
  }
  // The outputs still went out, with what is not secret intact.
  EXPECT_NE(requests[1].body.find("APP_MODE=dev"), std::string::npos);
  EXPECT_NE(requests[2].body.find("APP_MODE=dev"), std::string::npos);
  EXPECT_NE(requests[2].body.find("[redacted]"), std::string::npos);
}

}  // namespace
}  // namespace kolu::agentchat::engine
