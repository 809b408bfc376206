// The engine's pure parts: the statechart and its snapshot cache, display
// stages, the pacer, model messages and answer checks, the lint gate's
// planning and parsers, memory tails, the Markdown record and the mailbox.

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agentchat/context/live_bus.h"
#include "agentchat/engine/evidence.h"
#include "agentchat/engine/hot_path.h"
#include "agentchat/engine/memory.h"
#include "agentchat/engine/mentions.h"
#include "agentchat/engine/messages.h"
#include "agentchat/engine/prekeep.h"
#include "agentchat/engine/preview.h"
#include "agentchat/engine/profiles.h"
#include "agentchat/engine/record.h"
#include "agentchat/engine/review.h"
#include "agentchat/engine/snapshot.h"
#include "agentchat/engine/statechart.h"
#include "agentchat/engine/static_guard.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat::engine {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// ------------------------------------------------------------------ statechart

TEST(Statechart, MovesOnlyOneStepForwardAndStopsAtFinalStages) {
  struct Case {
    std::vector<std::string> path;  // moves from a new chart
    std::string error;              // of the last move; empty: all succeed
  };
  const std::vector<Case> cases = {
      {{"plan"}, "agentchat: cannot move intake -> plan"},
      {{"context", "plan", "plan"}, "agentchat: cannot move plan -> plan"},
      {{"context", "intake"}, "agentchat: cannot move context -> intake"},
      {{"context", "plan", "execute", "verify", "review", "done"}, ""},
      {{"context", "failed", "done"}, "agentchat: statechart already failed"},
      {{"context", "plan", "execute", "verify", "review", "done", "failed"}, "agentchat: statechart already done"},
  };
  for (const auto& c : cases) {
    Statechart s = NewStatechart("c1");
    Status last;
    std::vector<Stage> before;
    for (const auto& to : c.path) {
      before = s.History;
      last = s.Advance(to);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(last) << c.path.back();
    } else {
      ASSERT_FALSE(last) << c.error;
      EXPECT_EQ(last.error().Message(), c.error);
      EXPECT_EQ(s.History, before);  // a refused move changes nothing
    }
  }
  Statechart blank;
  EXPECT_FALSE(blank.Advance("intake"));
  EXPECT_TRUE(blank.Advance("failed"));
}

TEST(Statechart, AcceptsOnlyHostMintedMarks) {
  Statechart s = NewStatechart("c1");
  RuntimeMark forged;
  forged.ID = "intent.confirmed";
  forged.Admitted = true;
  EXPECT_EQ(s.AttachMark(forged).error().Message(), "agentchat: runtime mark is host-only");
  EXPECT_TRUE(s.AttachMark(AdmitRuntimeMark("intent.confirmed", true, "orchestrator", "c1", "prompt accepted")));
  // A host mark that refuses its stage is still the host's, and is kept.
  EXPECT_TRUE(s.AttachMark(AdmitRuntimeMark("lint.clean", false, "prekeep", "c1", "")));
  ASSERT_EQ(s.Marks.size(), 2u);
  EXPECT_TRUE(HostAdmitted(s.Marks[0]));
  EXPECT_FALSE(HostAdmitted(s.Marks[1]));
}

StatechartSnapshotFingerprint Fp(int64_t messages) {
  StatechartSnapshotFingerprint fp;
  fp.MessageCount = messages;
  return fp;
}

ToolEvent Row(std::string id, std::string name, std::string output, std::string status) {
  ToolEvent e;
  e.ID = std::move(id);
  e.Name = std::move(name);
  e.Args = "{}";
  e.Output = std::move(output);
  e.Status = std::move(status);
  return e;
}

TurnSnapshot Snap(uint64_t version, bool streaming = false, std::string text = "") {
  TurnSnapshot s;
  s.Version = version;
  s.StreamingOnly = streaming;
  s.StreamingText = std::move(text);
  return s;
}

TEST(SnapshotCache, ReusesStrictlyBeforeExpiryAndSweepsPastSixtyFour) {
  Steady::time_point now{};
  StatechartSnapshotCache cache([&] { return now; });
  int builds = 0;
  auto build = [&] {
    ++builds;
    return std::optional<std::any>(builds);
  };
  StatechartSnapshotFingerprint fp;
  fp.ConversationID = "c";
  EXPECT_EQ(std::any_cast<int>(*cache.Snapshot(fp, build)), 1);
  now += 4999ms;
  EXPECT_EQ(std::any_cast<int>(*cache.Snapshot(fp, build)), 1);
  now += 1ms;  // at the expiry instant: rebuilt
  EXPECT_EQ(std::any_cast<int>(*cache.Snapshot(fp, build)), 2);
  EXPECT_FALSE(cache.Snapshot(Fp(-1), [] { return std::optional<std::any>(); }));

  // 64 entries that expire, then fresh ones: the 65th store sweeps the dead.
  StatechartSnapshotCache sweep([&] { return now; });
  for (int i = 0; i < 64; ++i) sweep.Snapshot(Fp(i), build);
  now += 10s;
  EXPECT_EQ(sweep.Size(), 64u);
  sweep.Snapshot(Fp(100), build);
  EXPECT_EQ(sweep.Size(), 1u);
}

TEST(StagesFrom, ShowsProgressAndTheFailedStage) {
  auto statuses = [](const Statechart* c) {
    std::vector<std::string> out;
    for (const auto& s : StagesFrom(c)) out.push_back(s.Status);
    return out;
  };
  EXPECT_EQ(statuses(nullptr), std::vector<std::string>(6, "pending"));
  Statechart s = NewStatechart("c");
  ASSERT_TRUE(s.Advance("context"));
  EXPECT_EQ(statuses(&s), (std::vector<std::string>{"verified", "active", "pending", "pending", "pending", "pending"}));
  for (const char* st : {"plan", "execute", "verify", "review", "done"}) ASSERT_TRUE(s.Advance(st));
  EXPECT_EQ(statuses(&s), std::vector<std::string>(6, "verified"));
  Statechart f = NewStatechart("c");
  for (const char* st : {"context", "plan", "execute", "failed"}) ASSERT_TRUE(f.Advance(st));
  EXPECT_EQ(statuses(&f), (std::vector<std::string>{"pending", "pending", "pending", "pending", "failed", "pending"}));
}

// ------------------------------------------------------------------ pacer

TEST(StreamingFramePacer, IntervalGrowsWithTheText) {
  struct Case {
    bool active;
    size_t size;
    std::chrono::milliseconds interval;
  };
  const std::vector<Case> cases = {{true, 100, 32ms},   {true, 16383, 32ms}, {true, 16384, 50ms},
                                   {true, 65535, 50ms}, {true, 65536, 85ms}, {false, 10, 150ms}};
  for (const auto& c : cases) {
    StreamingFramePacer p{c.active};
    const Steady::time_point t0 = Steady::now();
    EXPECT_TRUE(p.ShouldEmit(t0, c.size));
    EXPECT_FALSE(p.ShouldEmit(t0 + c.interval - 1ms, c.size)) << c.size;
    EXPECT_TRUE(p.ShouldEmit(t0 + c.interval, c.size)) << c.size;
    EXPECT_TRUE(p.ShouldEmit(t0, c.size)) << "a clock that went back allows a frame";
  }
}

// ------------------------------------------------------------------ hot-path cache

std::vector<std::string> Kinds(const std::vector<DiffOp>& ops) {
  std::vector<std::string> out;
  for (const auto& o : ops) out.push_back(o.Kind + ":" + o.Line);
  return out;
}

TEST(DiffLCS, LineDiffWithDeletionsFirstAndAFallbackForHugeInputs) {
  EXPECT_EQ(Kinds(DiffLCSOps("a\nb", "a\nb")), (std::vector<std::string>{"equal:a", "equal:b"}));
  EXPECT_EQ(Kinds(DiffLCSOps("", "a")), (std::vector<std::string>{"delete:", "insert:a"}));
  EXPECT_EQ(Kinds(DiffLCSOps("a\nb\nc", "a\nx\nc")),
            (std::vector<std::string>{"equal:a", "delete:b", "insert:x", "equal:c"}));
  // 2,047 lines a side (2,048 x 2,048 cells) still use the table; one more takes the fallback,
  // which keeps only the common prefix and suffix.
  auto lines = [](int n, const std::string& tag) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "\n" : "") + tag + std::to_string(i % 2);
    return s;
  };
  const auto table = DiffLCSOps(lines(2046, "a") + "\nZ", "Y\n" + lines(2046, "a"));
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](auto& o) { return o.Kind == "equal"; }), 2046);
  const auto fallback = DiffLCSOps(lines(2047, "a") + "\nZ", "Y\n" + lines(2047, "a"));
  EXPECT_EQ(std::count_if(fallback.begin(), fallback.end(), [](auto& o) { return o.Kind == "equal"; }), 0);
}

TEST(UIHotPathCache, BoundsEvictsTrimsAndAgesFileAnswers) {
  Steady::time_point now = Steady::now();
  UIHotPathCache cache([&] { return now; });
  EXPECT_EQ(cache.TouchedFiles({"b", "a", "b", ""}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cache.CardClass("edit"), "tool-card-edit");
  EXPECT_EQ(cache.ToolArgs(R"({"path":"x")").at("path"), "x");
  EXPECT_TRUE(cache.ToolArgs("not json").empty());
  for (int i = 0; i < 4097; ++i) {
    now += 1ms;
    cache.CardClass("k" + std::to_string(i));
  }
  EXPECT_EQ(cache.Size("cardClass"), 4096u);
  EXPECT_EQ(cache.CardClass("k4096"), "tool-card-k4096");

  bool exists = false;
  auto probe = [&](std::string_view) { return exists; };
  EXPECT_FALSE(cache.FileExists("/f", probe));
  exists = true;
  now += 3s;
  EXPECT_FALSE(cache.FileExists("/f", probe));  // still the cached answer
  now += 1ms;
  EXPECT_TRUE(cache.FileExists("/f", probe));
  EXPECT_EQ(cache.ResolvePath("/r", "p", nullptr), "p");

  for (int i = 0; i < 7; ++i) cache.TouchedFiles({"t" + std::to_string(i)});
  ASSERT_EQ(cache.Size("touched"), 8u);
  cache.Trim(false);
  EXPECT_EQ(cache.Size("touched"), 2u);
  EXPECT_EQ(cache.Size("fileExists"), 1u);  // 4 or fewer: left alone
  cache.Trim(true);
  EXPECT_EQ(cache.Size("cardClass"), 0u);
}

// ------------------------------------------------------------------ messages

Message Msg(std::string role, std::string content, std::string state = "complete", std::vector<ToolEvent> tools = {}) {
  Message m;
  m.ID = role + content;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.State = std::move(state);
  m.ToolEvents = std::move(tools);
  return m;
}

TEST(ModelMessages, MergesUserRunsSkipsPlaceholderAndAnswersEveryToolCall) {
  Conversation c;
  ToolEvent lost = Row("", "read_file", "  ", "interrupted");
  ToolEvent done = Row("t2", "grep", "hits", "complete");
  c.Messages = {Msg("user", "first"), Msg("user", "queued after failure"),
                Msg("assistant", "<thinking>hmm</thinking>looking", "complete", {lost, done}), Msg("user", "next"),
                Msg("assistant", "", "running")};
  const auto out = ModelMessages(c);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].Content, "first\n\nqueued after failure");
  EXPECT_EQ(out[1].Content, "looking");
  ASSERT_EQ(out[1].ToolCalls.size(), 2u);
  EXPECT_EQ(out[1].ToolCalls[0].ID, "call_read_file");
  EXPECT_EQ(out[2].ToolCallID, "call_read_file");
  EXPECT_EQ(out[2].Content, kInterruptedToolOutput);
  EXPECT_EQ(out[3].Content, "hits");
  EXPECT_EQ(out[4].Content, "next");
}

TEST(AssembleTurnMessages, PlacesSystemImagesAndTailsOnlyWhenTheyApply) {
  std::vector<ChatMessage> history = {{"user", "q", false, {}, {}, ""}};
  TurnMessageInput in;
  in.SystemPrompt = "   ";
  in.EpistemicTail = "facts";
  in.RecallTail = "playbooks";
  ContentPart image;
  image.Type = "image";
  image.URL = "data:x";
  in.Images = {image};
  auto first_no_tools = AssembleTurnMessages(in, history);
  ASSERT_EQ(first_no_tools.size(), 1u);
  EXPECT_EQ(first_no_tools[0].Content, "q");
  EXPECT_EQ(first_no_tools[0].Parts.size(), 1u);
  in.SystemPrompt = " sys ";
  in.ToolsEnabled = true;
  auto with_tools = AssembleTurnMessages(in, history);
  ASSERT_EQ(with_tools.size(), 2u);
  EXPECT_EQ(with_tools[0].Content, "sys");
  EXPECT_TRUE(with_tools[0].Cache);
  EXPECT_EQ(with_tools[1].Content, "q\n\nfacts\n\nplaybooks");
  // No user message: the images have nowhere to go, the tail becomes one.
  auto no_user = AssembleTurnMessages(in, {});
  ASSERT_EQ(no_user.size(), 2u);
  EXPECT_TRUE(no_user[1].Parts.empty());
  EXPECT_EQ(no_user[1].Role, "user");
}

TEST(FormatLintSelfHealPrompt, ShowsTwelveAndCountsTheRest) {
  std::vector<LintFinding> findings;
  for (int i = 1; i <= 15; ++i) findings.push_back({"ruff", "a.py", i, 2, "F401", "unused"});
  const std::string text = FormatLintSelfHealPrompt(findings);
  EXPECT_TRUE(text.starts_with("[Auto-Lint Feedback — fix these diagnostics before finishing]\n- a.py:1:2 [ruff]"));
  EXPECT_NE(text.find("- a.py:12:2"), std::string::npos);
  EXPECT_EQ(text.find("- a.py:13:2"), std::string::npos);
  EXPECT_TRUE(text.ends_with("... (3 more findings)"));
}

TEST(HasMeaningfulPostToolAnswer, RejectsPreamblesAndThinAnswers) {
  const std::string s39 = "This answer has exactly thirty nine run";
  ASSERT_EQ(s39.size(), 39u);
  struct Case {
    std::string text;
    bool meaningful;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"<thinking>only thoughts</thinking>", false},
      {"Now let me look at the remaining files and then explain everything.", false},
      {"ok", true},  // short is no reason to ask again
      {s39, true},
      {"short\nbut two lines", true},
      {"```\ncode\n```", true},
      {"这是一个很长的回答，让我回答你的问题，内容非常详细，足够长足够长足够长足够长足够长足够长。", false},
      {"答案：四十个字符以上的中文回答一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasMeaningfulPostToolAnswer(c.text), c.meaningful) << c.text;
  EXPECT_FALSE(ShouldTriggerPostToolRecovery(true, 1, "ok"));
  EXPECT_FALSE(ShouldTriggerPostToolRecovery(true, 0, "ok"));
  EXPECT_TRUE(ShouldTriggerPostToolRecovery(true, 0, "  "));
  EXPECT_FALSE(ShouldTriggerPostToolRecovery(false, 0, "ok"));
}

// ------------------------------------------------------------------ lint gate

TEST(PlanLinters, FollowsFileTypesAndProjectConfiguration) {
  testutil::TempDir ws;
  auto found = [](std::string_view name) -> Result<std::string> { return "/bin/" + std::string(name); };
  auto none = [](std::string_view) -> Result<std::string> { return Fail("not found"); };

  EXPECT_TRUE(PlanLinters(ws.Path(), {"README.md"}, found).plans.empty());
  auto go_unconfigured = PlanLinters(ws.Path(), {"main.go"}, found);
  EXPECT_TRUE(go_unconfigured.plans.empty());
  EXPECT_TRUE(go_unconfigured.skips.empty());

  ws.Write("tsconfig.json", "{}");
  ws.Write(".eslintrc.json", "{}");
  auto ts = PlanLinters(ws.Path(), {"src/App.TSX", "notes.md"}, found);
  ASSERT_EQ(ts.plans.size(), 2u);
  EXPECT_EQ(ts.plans[0], (LintPlan{"eslint", "/bin/eslint", {"-f", "json", "src/App.TSX"}}));
  EXPECT_EQ(ts.plans[1], (LintPlan{"tsc", "/bin/tsc", {"--noEmit", "--pretty", "false"}}));
  EXPECT_TRUE(ts.skips.empty());

  ws.Write("pyproject.toml", "[tool.ruff]\n");
  auto py = PlanLinters(ws.Path(), {ws.Join("pkg/a.py"), "/elsewhere/b.py", "-odd.py"}, found);
  ASSERT_EQ(py.plans.size(), 1u);
  EXPECT_EQ(py.plans[0].Args,
            (std::vector<std::string>{"check", "--output-format", "json", "pkg/a.py", "/elsewhere/b.py", "./-odd.py"}));

  ::unsetenv("GIT_DIR");
  auto missing = PlanLinters(ws.Path(), {"a.js"}, none);
  EXPECT_TRUE(missing.plans.empty());
  EXPECT_EQ(missing.skips, (std::vector<LintSkip>{{"eslint", "not installed"}}));
  EXPECT_EQ(PlanLinters(ws.Path(), {"a.js"}, nullptr).skips.size(), 1u);
}

TEST(ParseLintOutput, ReadsEachLintersFormat) {
  EXPECT_EQ(ParseLintOutput("go vet", "# example.com/m\nC:\\src\\a.go:3:7: bad thing: really\nnot:a:line\n"),
            (std::vector<LintFinding>{{"go vet", "C:\\src\\a.go", 3, 7, "go vet", "bad thing: really"}}));
  EXPECT_EQ(ParseLintOutput("tsc", "src/a.ts(4,10): error TS2304: Cannot find name 'x'.\nsrc/(odd)/b.ts(1,2): x\n"),
            (std::vector<LintFinding>{{"tsc", "src/a.ts", 4, 10, "tsc", "error TS2304: Cannot find name 'x'."}}));
  const std::string eslint =
      R"([{"filePath":"/w/a.js","messages":[{"ruleId":null,"message":"Parse error","line":1,"column":2,"severity":2},)"
      R"({"ruleId":"no-unused-vars","message":"unused","line":3,"column":4,"severity":1}]}])";
  EXPECT_EQ(ParseLintOutput("eslint", eslint + "\n"),
            (std::vector<LintFinding>{{"eslint", "/w/a.js", 1, 2, "eslint", "Parse error"},
                                      {"eslint", "/w/a.js", 3, 4, "no-unused-vars", "unused"}}));
  EXPECT_TRUE(ParseLintOutput("eslint", eslint + "\nwarning on stderr").empty());
  EXPECT_EQ(ParseLintOutput("ruff", R"([{"filename":"a.py","code":"","message":"m","location":{"row":5,"column":1}}])"),
            (std::vector<LintFinding>{{"ruff", "a.py", 5, 1, "ruff", "m"}}));
}

TEST(RunPreKeep, RunsTheLinterInTheWorkspaceAndSkipsWhatCannotStart) {
  testutil::TempDir ws;
  ws.Write("go.mod", "module m\n");
  const std::string script = ws.Write("bin/go", "#!/bin/sh\npwd\necho 'a.go:1:2: msg' >&2\nexit 3\n");
  ::chmod(script.c_str(), 0755);
  auto report = RunPreKeep({}, ws.Path(), {"a.go"}, [&](std::string_view) -> Result<std::string> { return script; });
  EXPECT_EQ(report.Ran, std::vector<LintTool>{"go vet"});
  EXPECT_EQ(report.Findings, (std::vector<LintFinding>{{"go vet", "a.go", 1, 2, "go vet", "msg"}}));

  auto gone = RunPreKeep({}, ws.Path(), {"a.go"},
                         [&](std::string_view) -> Result<std::string> { return ws.Join("bin/absent"); });
  EXPECT_TRUE(gone.Ran.empty());
  EXPECT_EQ(gone.Skips, (std::vector<LintSkip>{{"go vet", "not installed"}}));

  std::stop_source stopped;
  stopped.request_stop();
  auto cancelled = RunPreKeep(stopped.get_token(), ws.Path(), {"a.go"},
                              [&](std::string_view) -> Result<std::string> { return script; });
  EXPECT_EQ(cancelled.Skips, (std::vector<LintSkip>{{"go vet", "not installed"}}));
}

// ------------------------------------------------------------------ evidence

TEST(BuildIncrementalVerifyCommand, TestsOnlyTheChangedGoPackages) {
  testutil::TempDir ws;
  ws.Write("go.mod", "module m\n");
  EXPECT_EQ(BuildIncrementalVerifyCommand(ws.Path(), {"main.go", ws.Join("internal/a/x_test.go")}),
            "go test -count=1 . ./internal/a");
  EXPECT_EQ(BuildIncrementalVerifyCommand(ws.Path(), {"pkg/B.GO"}), "go test -count=1 ./pkg");
  std::vector<std::string> eight, nine;
  for (int i = 0; i < 9; ++i) (i < 8 ? eight : nine).push_back("p" + std::to_string(i) + "/f.go");
  nine.insert(nine.begin(), eight.begin(), eight.end());
  EXPECT_EQ(BuildIncrementalVerifyCommand(ws.Path(), eight),
            "go test -count=1 ./p0 ./p1 ./p2 ./p3 ./p4 ./p5 ./p6 ./p7");
  EXPECT_EQ(BuildIncrementalVerifyCommand(ws.Path(), nine), "go test -count=1 ./...");
  // Nothing that makes a plain package word: the project's own test command.
  for (const std::vector<std::string>& only :
       std::vector<std::vector<std::string>>{{"/elsewhere/x.go"}, {"go.mod"}, {"odd dir/x.go"}, {"a&b/x.go"}, {}})
    EXPECT_EQ(BuildIncrementalVerifyCommand(ws.Path(), only), "go test ./...");
  testutil::TempDir plain;
  EXPECT_EQ(BuildIncrementalVerifyCommand(plain.Path(), {"x.go"}), "");
  EXPECT_EQ(BuildIncrementalVerifyCommand("  ", {"x.go"}), "");
}

TEST(IsValidComputerUseProof, NeedsOkAndTheToolsOwnProof) {
  struct Case {
    std::string tool, output;
    bool proof;
  };
  const std::vector<Case> cases = {
      {"kolu_ui_act", R"({"ok":true,"outcome":"  WorKed "})", true},
      {"kolu_ui_act", R"({"ok":true,"outcome":"failed"})", false},
      {"kolu_ui_act", R"({"ok":false,"outcome":"worked"})", false},
      {"kolu_ui_act", R"({"outcome":"worked"})", false},
      {"kolu_ui_wait", R"({"ok":true,"matched":true})", true},
      {"kolu_ui_wait", R"({"ok":true,"matched":"true"})", false},
      {"kolu_ui_observe", R"({"ok":true,"stateId":" s1 "})", true},
      {"kolu_ui_observe", R"({"ok":true,"stateId":"  "})", false},
      {"kolu_ui_screenshot", R"({"ok":true,"path":"/tmp/a.png"} {"ok":true})", false},
      {"kolu_ui_screenshot", R"({"ok":true,"path":"/tmp/a.png"}  )", true},
      {"run_command", R"({"ok":true,"path":"x","outcome":"worked"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidComputerUseProof(c.tool, c.output), c.proof) << c.tool << c.output;
  EvidenceFlags f;
  EXPECT_FALSE(HasVerifyEvidence(f));
  f.ComputerUseVerifications = 1;
  EXPECT_TRUE(HasVerifyEvidence(f));
}

// ------------------------------------------------------------------ previews

TEST(SpeculativePreview, AppliesTheStreamedEditInMemoryOnly) {
  testutil::TempDir ws;
  ws.Write("f.txt", "a\nb\nc\nd\ne");
  const std::string args = R"({"path":"f.txt","old_string":"c","new_string":"X"})";
  auto d = BuildSpeculativePreview(" EDIT_FILE ", args, ws.Path());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->UnifiedDiff, "--- a/f.txt\n+++ b/f.txt\n@@ -1,5 +1,5 @@\n a\n b\n-c\n+X\n d\n e\n");
  EXPECT_EQ(d->AddedLines, 1);
  EXPECT_EQ(d->RemovedLines, 1);
  EXPECT_TRUE(d->IsComplete);
  EXPECT_EQ(d->Path, "f.txt");
  // Still streaming: repaired arguments, not complete.
  auto partial = BuildSpeculativePreview("edit_file", R"({"path":"f.txt","old_string":"c","new_string":"X)", ws.Path());
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->IsComplete);

  ws.Write("big.txt", std::string(kMaxPreviewFileBytes + 1, 'a'));
  ws.Write("nul.txt", std::string("a\0b", 3));
  ws.Write("dir/x", "");
  for (const char* bad :
       {R"({"path":"f.txt","new_string":"X"})", R"({"path":"f.txt","old_string":""})",
        R"({"path":"../f.txt","old_string":"a"})", R"({"path":"big.txt","old_string":"a"})",
        R"({"path":"nul.txt","old_string":"a"})", R"({"path":"dir","old_string":"a"})",
        R"({"path":"f.txt","old_string":"zz"})", R"({"path":"f.txt","old_string":"c","new_string":"c"})"})
    EXPECT_FALSE(BuildSpeculativePreview("edit_file", bad, ws.Path())) << bad;
  EXPECT_FALSE(BuildSpeculativePreview("write_file", args, ws.Path()));
  EXPECT_EQ(ApplyPreviewEdit("x y x", "x", "z", false), "z y x");
  EXPECT_EQ(ApplyPreviewEdit("x y x", "x", "z", true), "z y z");
  EXPECT_EQ(ApplyPreviewEdit("a  b", " ", "_", false), "a_ b");
}

TEST(SpeculativeDraftCache, ThrottlesIncompleteArgumentsButNotTheClosingDelta) {
  testutil::TempDir ws;
  ws.Write("f.txt", "one\ntwo\n");
  Steady::time_point now = Steady::now();
  SpeculativeDraftCache cache(250ms, [&] { return now; });
  auto first = cache.Update("c1", "edit_file", R"({"path":"f.txt","old_string":"one","new_string":"1)", ws.Path());
  ASSERT_TRUE(first);
  now += 100ms;
  auto throttled =
      cache.Update("c1", "edit_file", R"({"path":"f.txt","old_string":"one","new_string":"1111)", ws.Path());
  EXPECT_EQ(throttled, first);
  auto closed =
      cache.Update("c1", "edit_file", R"({"path":"f.txt","old_string":"one","new_string":"1111"})", ws.Path());
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->UnifiedDiff, first->UnifiedDiff);
  EXPECT_EQ(cache.Get("c1"), closed);
  cache.Clear("c1");
  EXPECT_FALSE(cache.Get("c1"));
}

// ------------------------------------------------------------------ static guard

TEST(StaticArchGuard, ChecksTheFourRulesOnParsedGo) {
  testutil::TempDir ws;
  const std::string import_app = "package p\n\nimport (\n\t\"fmt\"\n\tapp \"example.com/m/internal/app\"\n)\n";
  struct Case {
    std::string path, source;
    std::vector<std::string> want;  // "line:col rule message"
  };
  const std::vector<Case> cases = {
      {"internal/ui/panel.go",
       import_app,
       {"5:2 arch.import-boundary internal/ui must not import example.com/m/internal/app (pass data & callbacks "
        "instead)"}},
      {"internal/model/x.go",
       "package x\nimport \"example.com/m/internal/ui/w\"\n",
       {"2:8 arch.import-boundary internal/model must not import example.com/m/internal/ui/w (domain models stay "
        "UI-agnostic)"}},
      {"internal/theme/x.go",
       import_app,
       {"5:2 arch.import-boundary internal/theme must not import example.com/m/internal/app (keep design tokens "
        "leaf-only)"}},
      {"internal/editor/x.go", import_app, {}},
      {"internal/ui/c.go",
       "package c\nfunc f() { ui.Hex(\"#fff\"); ui.Hex(name); ui.Hex(\"#000\", 1); g(func() { ui.Hex(`#abc`) }) }\n",
       {"2:12 ui.no-hardcoded-hex avoid hardcoded ui.Hex(\"#fff\") in internal/ui; use internal/theme tokens",
        "2:72 ui.no-hardcoded-hex avoid hardcoded ui.Hex(`#abc`) in internal/ui; use internal/theme tokens"}},
      {"tools/w.go",
       "package w\nfunc f() {\n\tos.WriteFile(\"/home/u/.codex/x\", nil, 0)\n\tos.Remove(\"a/.claude/b/.codex\")\n"
       "\tos.WriteFile(p, nil, 0)\n}\n",
       {"3:2 sec.no-peer-home-write direct write to read-only peer tool home (.codex) is forbidden",
        "4:2 sec.no-peer-home-write direct write to read-only peer tool home (.claude) is forbidden"}},
      {"run_windows.go",
       "package r\nfunc f() { exec.Command(\"a\"); exec.CommandContext(ctx, \"b\") }\n",
       {"2:12 win.hide-window-cmd exec.Command in *_windows.go should set HideWindow: true (or procutil.HideWindow) to "
        "prevent console flash",
        "2:31 win.hide-window-cmd exec.CommandContext in *_windows.go should set HideWindow: true (or "
        "procutil.HideWindow) to prevent console flash"}},
      {"quiet_windows.go", "package r\n// HideWindow is set by the helper\nfunc f() { exec.Command(\"a\") }\n", {}},
      {"internal/ui/x_test.go", import_app, {}},
  };
  for (const auto& c : cases) {
    ws.Write(c.path, c.source);
    std::vector<std::string> got;
    for (const auto& f : RunStaticArchGuard(ws.Path(), {c.path})) {
      EXPECT_EQ(f.File, c.path);
      EXPECT_TRUE(f.Rule.empty());
      got.push_back(std::to_string(f.Line) + ":" + std::to_string(f.Column) + " " + f.Tool + " " + f.Message);
    }
    EXPECT_EQ(got, c.want) << c.path;
  }
}

TEST(StaticArchGuard, ReportsParseErrorsAndChoosesItsFiles) {
  testutil::TempDir ws;
  ws.Write("bad.GO", "package bad\nfunc (\n");
  auto bad = RunStaticArchGuard(ws.Path(), {"bad.GO", " bad.GO ", "missing.go", "README.md"});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].Tool, "kolulint");
  EXPECT_EQ(bad[0].Line, 1);
  EXPECT_EQ(bad[0].Column, 1);
  EXPECT_TRUE(bad[0].Message.starts_with("go parse error: ")) << bad[0].Message;
  EXPECT_TRUE(RunStaticArchGuard(ws.Path(), {"README.md"}).empty());
  EXPECT_TRUE(RunStaticArchGuard("  ", {"bad.GO"}).empty());
  // No changed paths: the whole tree, outside the skipped folders, sorted.
  ws.Write("vendor/v.go", "package v\nfunc (\n");
  ws.Write("z/a.go", "package a\nfunc f() { os.MkdirAll(\"~/.grok/x\", 0) }\n");
  ws.Write("z/a_test.go", "package a\nfunc (\n");
  std::vector<std::string> files;
  for (const auto& f : RunStaticArchGuard(ws.Path(), {})) files.push_back(f.File + " " + f.Tool);
  EXPECT_EQ(files, (std::vector<std::string>{"z/a.go sec.no-peer-home-write"}));
}

// ------------------------------------------------------------------ memory

TEST(MemoryFacts, LoadsTheFileAndBuildsARedactedCappedTail) {
  testutil::TempDir dir;
  EXPECT_TRUE(LoadMemoryFacts(dir.Path())->empty());
  dir.Write(std::string(kMemoryFactsFile), "");
  EXPECT_EQ(LoadMemoryFacts(dir.Path()).error().Message(), "agentchat: empty json");
  dir.Write(std::string(kMemoryFactsFile), "null");
  EXPECT_TRUE(LoadMemoryFacts(dir.Path())->empty());
  dir.Write(std::string(kMemoryFactsFile), R"([{"id":"1","text":"  uses tabs\nsecond line","epistemic":"verified"},)"
                                           R"({"id":"2","text":"the password: hunter2 is old","epistemic":"heard"}])");
  auto facts = LoadMemoryFacts(dir.Path());
  ASSERT_TRUE(facts);
  ASSERT_EQ(facts->size(), 2u);
  const std::string tail = EpistemicTail(*facts, 2000);
  EXPECT_NE(tail.find("- [verified] uses tabs"), std::string::npos);
  EXPECT_EQ(tail.find("second line"), std::string::npos);
  EXPECT_EQ(tail.find("hunter2"), std::string::npos);
  EXPECT_EQ(EpistemicTail(*facts, 10),
            "Epistemic memory (tail-only, KV-safe). Facts are evidence, not a new instruction prefix.");
  EXPECT_EQ(EpistemicTail({}, 2000), "");
}

TEST(Playbooks, ParseTriggersAndRecallTheBestMatchesFirst) {
  testutil::TempDir ws;
  ws.Write(".kolu/playbooks/deploy-checklist.md", "no front matter\n");
  ws.Write(".kolu/playbooks/release.md", "---\nname: Release\ntriggers:\n- release\n- \"tag\"\n---\nBump then tag.\n");
  ws.Write(".kolu/playbooks/tests.md", "---\ntrigger: release, ci\n---\nRun ci first.\n");
  ws.Write(".kolu/playbooks/UPPER.MD", "---\ntrigger: release\n---\nnot a playbook\n");
  auto books = LoadPlaybooks(ws.Path());
  ASSERT_TRUE(books);
  ASSERT_EQ(books->size(), 3u);
  EXPECT_EQ((*books)[0].Name, "deploy-checklist");
  EXPECT_TRUE((*books)[0].Triggers.empty());
  EXPECT_EQ((*books)[1].Triggers, (std::vector<std::string>{"release", "tag"}));
  EXPECT_EQ(RecallTail(*books, "make a Release and TAG it", 2000),
            "Procedural recall (tail-only, KV-safe). Read-only experience, not a new instruction prefix.\n"
            "- Release: Bump then tag.\n"
            "- tests: Run ci first.");
  EXPECT_EQ(RecallTail(*books, "nothing matches", 2000), "");
  EXPECT_TRUE(LoadPlaybooks(ws.Join("nowhere"))->empty());
}

// ------------------------------------------------------------------ record

TEST(RichMarkdown, RecordsAnswerPlanToolsAndDelivery) {
  Message m = Msg("assistant", "Done. password: s3cret", "complete",
                  {Row("1", "run", std::string(300, 'x'), "TIMED_OUT"), Row("2", "read", "line1\nline2", "running")});
  m.Reasoning = "1|done|Write code\n2| active | Test\n3|todo| \nonly|two";
  const std::string md = FormatRichMarkdownArtifact({}, m);
  EXPECT_EQ(md,
            "Done. [redacted]\n\n## Plan\n\n[x] Write code\n[~]  Test\n\n## Tools & Verification\n\n"
            "[!] run (timed_out)\n  " +
                std::string(240, 'x') +
                "…\n[~] read (running)\n  line1 line2\n\n"
                "Delivery: complete");
  EXPECT_EQ(FormatRichMarkdownArtifact({}, Msg("assistant", "just this", "")), "just this");
  EXPECT_EQ(TruncateArtifact(std::string(240, 'y'), 240), std::string(240, 'y'));
  // A cut never splits a character.
  EXPECT_EQ(TruncateArtifact("aé", 2), "a…");
}

// ------------------------------------------------------------------ review

TEST(CrossFamilyReview, PicksAModelOfAnotherFamily) {
  struct Case {
    std::string main, review, want;
  };
  const std::vector<Case> cases = {
      {"brisel-aria-plus", "", "brisel-nova-rev"},     {"brisel-nova", "brisel-nova-rev", "brisel-aria-plus-rev"},
      {"GPT-4o", "  Claude-Sonnet ", "Claude-Sonnet"}, {"gpt-4o", "gpt-5", "brisel-aria-plus-rev"},
      {"local-model", "", "brisel-aria-plus-rev"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnforceCrossFamilyModel(c.main, c.review), c.want) << c.main;
}

TEST(CrossFamilyReview, MergesTheVerdictIntoTheReceiptAndSignalsWarnings) {
  testutil::TempDir ws;
  ws.Write(".brisel/runs/r1/receipt.json", R"({"status":"partial","steps":3,"reviewVerdict":"old"})");
  auto bus = std::make_shared<context::LiveContextBus>(8, 0ns);
  OverlappedReviewer reviewer;
  reviewer.Workspace = ws.Path();
  reviewer.LiveBus = bus;
  reviewer.ReviewFn = [](std::stop_token, const OverlappedReviewRequest& req) -> Result<OverlappedReviewResult> {
    OverlappedReviewResult r;
    r.Verdict = req.DiffSummary;  // scripted through the request
    return r;
  };
  OverlappedReviewRequest req;
  req.RunID = "r1";
  req.MainModel = "gpt-4o";
  req.FilesChanged = {"a.go"};
  req.DiffSummary = "warn";
  OverlappedReviewResult r = reviewer.StartAsync({}, req).get();
  EXPECT_EQ(r.Verdict, "warn");
  EXPECT_EQ(r.ReviewModel, "brisel-aria-plus-rev");
  std::ifstream in(ws.Join(".brisel/runs/r1/receipt.json"));
  const auto receipt = nlohmann::json::parse(in);
  EXPECT_EQ(receipt["status"], "partial");
  EXPECT_EQ(receipt["steps"], 3);
  EXPECT_EQ(receipt["reviewVerdict"], "warn");
  EXPECT_EQ(receipt["filesChanged"], nlohmann::json::array({"a.go"}));
  auto signals = bus->Snapshot(0);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].Message, "cross-family review flagged issues");
  EXPECT_EQ(signals[0].Severity, "warn");

  req.DiffSummary = "";
  EXPECT_EQ(reviewer.StartAsync({}, req).get().Verdict, "pass");
  EXPECT_EQ(bus->Snapshot(0).size(), 1u);
  req.RunID = "../escape";
  EXPECT_FALSE(PersistOverlappedReceipt(ws.Path(), req, r));
  OverlappedReviewer unset;
  EXPECT_EQ(unset.StartAsync({}, req).get().Summary, "overlapped reviewer not configured");
}

TEST(CrossFamilyReview, ANewReviewOfTheSameRunCancelsTheFirstAndTheLimitEndsASlowOne) {
  OverlappedReviewer reviewer;
  reviewer.Timeout = 200ms;
  reviewer.ReviewFn = [](std::stop_token stop, const OverlappedReviewRequest& req) -> Result<OverlappedReviewResult> {
    if (req.DiffSummary == "quick") return OverlappedReviewResult{};
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });  // until cancelled or timed out
    return Fail("context canceled");
  };
  OverlappedReviewRequest req;
  req.RunID = "r";
  req.DiffSummary = "slow";
  auto first = reviewer.StartAsync({}, req);
  req.DiffSummary = "quick";
  auto second = reviewer.StartAsync({}, req);
  const auto a = first.get();
  EXPECT_EQ(a.Verdict, "skipped");
  EXPECT_EQ(a.Summary, "context canceled");
  EXPECT_EQ(second.get().Verdict, "pass");
  req.DiffSummary = "slow";
  req.RunID = "other";
  const auto t0 = Steady::now();
  EXPECT_EQ(reviewer.StartAsync({}, req).get().Verdict, "skipped");
  EXPECT_LT(Steady::now() - t0, 10s);
}

// ------------------------------------------------------------------ profiles

TEST(ResolveProfileRoute, ChecksBusyNameAvailabilityAndPinInThatOrder) {
  ProfileRouteRequest req;
  req.ProfileName = "  AGY ";
  req.RouteProvider = "p";
  req.RouteTarget = "t";
  auto agy = ResolveProfileRoute(req);
  ASSERT_TRUE(agy);
  EXPECT_EQ(agy->ProfileName, "antigravity");
  EXPECT_EQ(agy->RouteTarget, "");
  req.ConversationBusy = true;
  req.ProfileName = "nope";
  EXPECT_TRUE(ResolveProfileRoute(req).error().Is(kErrConversationBusy));
  req.ConversationBusy = false;
  req.ProfileName = " Nope";
  EXPECT_EQ(ResolveProfileRoute(req).error().Message(), "agentchat: unknown profile:  Nope");
  EXPECT_TRUE(ResolveProfileRoute(req).error().Is(kErrUnknownProfile));
  req.ProfileAvailability = {{"codex", false}};
  req.ProfileName = "codex";
  EXPECT_EQ(ResolveProfileRoute(req).error().Message(), "agentchat: profile unavailable: codex");
  req.ProfileName = "claude-code";
  EXPECT_TRUE(ResolveProfileRoute(req));
  req.BYOKProviderPin = "openrouter";
  EXPECT_EQ(ResolveProfileRoute(req).error().Message(), "agentchat: conflicting provider pin: claude-code + BYOK");
  req.ProfileName = "brisel";
  auto brisel = ResolveProfileRoute(req);
  ASSERT_TRUE(brisel);
  EXPECT_EQ(brisel->RouteProvider, "openrouter");
  EXPECT_EQ(brisel->RouteTarget, "t");
  EXPECT_TRUE(brisel->ProviderPinned);
}

TEST(ResumeContinuity, KeepsOnlyWhatIsStillOpen) {
  ResumeContext ctx;
  ctx.PlanSteps = {{"1", "write", "DONE"},
                   {"2", "test", " completed "},
                   {"3", "ship", "[x]"},
                   {"4", "call with Bearer abcdefghij", "pending"}};
  ctx.RemediatorText = "rerun the tests";
  ctx.DeliveryStatus = "failed";
  EXPECT_EQ(FormatResumeContinuity(BuildLongHarnessContinuity(ctx)), "");
  ctx.Interrupted = true;
  ctx.RedactSecrets = true;
  EXPECT_EQ(FormatResumeContinuity(BuildLongHarnessContinuity(ctx)), "[resume_continuity]\n- [ ] call with [redacted]");
  ctx.DeliveryStatus = "interrupted";
  Checkpoint cp;
  cp.ID = "cp1";
  ctx.CheckpointRef = cp;
  EXPECT_EQ(FormatResumeContinuity(BuildLongHarnessContinuity(ctx)),
            "[resume_continuity]\ncheckpoint: cp1\n- [ ] call with [redacted]\nremediator: rerun the tests");
}

// ------------------------------------------------------------------ mentions

TEST(Mentions, GitScopesRemoteValuesAndProviders) {
  std::vector<std::string> ran;
  GitRunner git = [&](const std::vector<std::string>& args) -> Result<std::string> {
    ran = args;
    return args[0] == "stash" ? std::string("  \n") : std::string("## main\n M a.go\n");
  };
  EXPECT_EQ(*ResolveGitMention(" Overview ", git), "[git:overview]\n## main\n M a.go");
  EXPECT_EQ(ran, (std::vector<std::string>{"status", "--short", "--branch"}));
  EXPECT_EQ(*ResolveGitMention("stash", git), "[git:stash]\n(empty)");
  EXPECT_EQ(ResolveGitMention("diff", git).error().Message(), "agentchat: disallowed git mention scope \"diff\"");
  EXPECT_EQ(ResolveGitMention("log", nullptr).error().Message(), "agentchat: git runner required");

  EXPECT_EQ(ScrubRemoteURL("https://bob:pw@host/x?apiKey=abc&api_key=d&x=1 ssh://alice@h"),
            "https://***@host/x?apiKey=***&api_key=***&x=1 ssh://alice@h");
  EXPECT_EQ(ScrubRemoteURL("a\n-----BEGIN RSA PRIVATE KEY-----\nxyz\n-----END RSA PRIVATE KEY-----\nb"),
            "a\n***PRIVATE KEY REDACTED***\nb");
  EXPECT_EQ(*ResolveSecureRemoteMention("ssh", " root:pw@host "), "[ssh:redacted]\nroot:pw@host");
  EXPECT_EQ(ResolveSecureRemoteMention("ssh", " ").error().Message(), "agentchat: empty ssh mention");

  MentionProviders providers;
  EXPECT_EQ(*providers.Resolve("plugins", "x"), "[plugins: no provider registered]");
  providers.Register("apps", [](std::string_view arg) -> Result<std::string> {
    return "open " + std::string(arg) + " at https://u:p@example.com";
  });
  EXPECT_EQ(*providers.Resolve("apps", "mail"), "[apps:mail]\nopen mail at https://***@example.com");
}

// ------------------------------------------------------------------ mailbox

TEST(SnapshotMailbox, KeepsTheNewestOfEachKindWhateverOrderTheyArrive) {
  SnapshotMailbox box;
  EXPECT_FALSE(box.LatestFull());
  box.Post(Snap(5));
  box.Post(Snap(3));  // built earlier on another task, arrived later
  box.Post(Snap(6, true, "abc"));
  EXPECT_EQ(box.LatestFull()->Version, 5u);
  EXPECT_EQ(box.LatestStreaming()->StreamingText, "abc");
  std::jthread writer([&] {
    for (uint64_t v = 10; v < 2000; ++v) box.Post(Snap(v, true));
  });
  uint64_t seen = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t v = box.LatestStreaming()->Version;
    EXPECT_GE(v, seen);
    seen = v;
  }
}

}  // namespace
}  // namespace kolu::agentchat::engine
