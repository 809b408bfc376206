/*
 * Exercises the agent tool runner end to end through its JSON results. It covers run_command
 * output capping and spill files, exit codes and timeouts, live output callbacks and process-group
 * filing. The git tools run against a real repository whose hooks and fsmonitor would leave a
 * marker file if git ran them. Terminal tools drive a real interactive shell. Each Commands test
 * gets fresh workspace and cache directories, and XDG_CACHE_HOME is pointed at the cache before
 * that test's runner is built.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "agentchat/tools/runner.h"
#include "agentchat/tools/terminal_bridge.h"
#include "agentchat/tools/test_files.h"
#include "base/testing/temp_dir.h"
#include "eventbus/eventbus.h"
#include "procutil/lineage.h"
#include "terminal/manager.h"

namespace kolu::agentchat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::Slurp;

using testing::ModeOf;

using testing::Sh;

// Fixture shared by the command tests and, through GitTools, by the git tests; ws is the runner's
// workspace root and cache receives spill files.
struct Commands : ::testing::Test {
  testutil::TempDir ws{"kolu-cmd-ws"};
  testutil::TempDir cache{"kolu-cmd-cache"};
  std::unique_ptr<Runner> runner;
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
    runner = NewRunner(ws.Path(), "agent");
  }
  // Passes an explicit call ID, which becomes the spill file's name prefix, for example "call:1/2"
  // gives "call_1_2-".
  json Run(const std::string& id, const json& args) {
    return json::parse(runner->ExecuteWithID({}, id, "run_command", args.dump()));
  }
};

// The command writes 100,000,000 'a' bytes and then "tail-end"; the reply must stay small and
// arrive within a minute.
TEST_F(Commands, HundredMegabytesAreCappedIntoAPrivateSpillFile) {
  const auto t0 = std::chrono::steady_clock::now();
  json r = Run("call:1/2", {{"command", "head -c 100000000 /dev/zero | tr '\\0' a; echo tail-end"}});
  ASSERT_TRUE(r["ok"]) << r.dump().substr(0, 300);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  const std::string out = r["stdout"];
  // The reply keeps a 4300-byte head, a spill marker and a tail, so its size stays near 12 KB
  // however large the output is.
  EXPECT_LT(out.size(), 12400u);
  EXPECT_TRUE(out.starts_with(std::string(4300, 'a') + "\n... [spilled "));
  EXPECT_TRUE(out.ends_with("tail-end\n"));

  const std::string file = r["outputFile"];
  const std::string folder = cache.Path() + "/kolu/tool-outputs";
  EXPECT_EQ(std::filesystem::path(file).parent_path(), folder);
  // The ':' and '/' of the call ID are replaced by '_' in the file name.
  EXPECT_TRUE(std::filesystem::path(file).filename().string().starts_with("call_1_2-"));
  // The spill folder is private to the user (0700) and the file is readable by the owner only
  // (0600).
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  const std::string spilled = Slurp(file);
  EXPECT_TRUE(spilled.starts_with("=== STDOUT ===\naaaa"));
  EXPECT_LT(spilled.size(), 300000u);  // the runner's per-stream cap, not 100 MB
  // A stream that produced nothing gets no section in the spill file.
  EXPECT_EQ(spilled.find("=== STDERR ==="), std::string::npos);

  // The same ID again gets a file of its own.
  json again = Run("call:1/2", {{"command", "head -c 30000 /dev/zero | tr '\\0' b"}});
  // Reusing a call ID must not overwrite the earlier spill, so each file gets its own suffix after
  // the dash.
  EXPECT_NE(again["outputFile"], r["outputFile"]);
}

// 30000 bytes keep the 4300-byte head and a 7988-byte tail (12288 in all), so 30000 - 4300 - 7988
// = 17712 bytes are reported spilled.
TEST_F(Commands, SpillThresholdAndCut) {
  json r = Run("t1", {{"command", "head -c 30000 /dev/zero | tr '\\0' x"}});
  const std::string out = r["stdout"];
  EXPECT_EQ(out, std::string(4300, 'x') + "\n... [spilled 17712 bytes; see outputFile] ...\n" + std::string(7988, 'x'));
  EXPECT_TRUE(r.contains("outputFile"));
  // Output of exactly 24576 bytes is returned whole, with no spill file.
  json exact = Run("t2", {{"command", "head -c 24576 /dev/zero | tr '\\0' y"}});
  EXPECT_FALSE(exact.contains("outputFile"));
  EXPECT_EQ(exact["stdout"].get<std::string>().size(), 24576u);
}

// A non-zero exit yields ok false with run_failure while still returning both streams; blank
// commands and short timeouts are covered too.
TEST_F(Commands, ExitCodesTimeoutsAndErrors) {
  json r = Run("e1", {{"command", "echo out; echo err >&2; exit 3"}});
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["exitCode"], 3);
  EXPECT_EQ(r["error"], "run_failure");
  EXPECT_EQ(r["stdout"], "out\n");
  EXPECT_EQ(r["stderr"], "err\n");
  // A whitespace-only command is rejected with a message instead of being run.
  EXPECT_EQ(Run("e2", {{"command", "   "}})["message"], "command required");
  // 500 ms is raised to the 1 s floor.
  EXPECT_TRUE(Run("e3", {{"command", "sleep 0.7"}, {"timeout_ms", 500}})["ok"]);
  // Runs in the workspace root, with git kept from prompting whatever this process has.
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  json where = Run("e4", {{"command", "pwd; echo $GIT_TERMINAL_PROMPT"}});
  EXPECT_EQ(where["stdout"], ws.Path() + "\n0\n");
}

// The command outlives its timeout while ignoring SIGTERM, so the runner has to escalate within
// the grace period.
TEST_F(Commands, CommandIgnoringSigtermIsKilledAfterTheGrace) {
  const auto t0 = std::chrono::steady_clock::now();
  // The shell and its sleep both ignore SIGTERM; a child keeps the output open.
  json r = Run("k1", {{"command", "trap '' TERM; echo started; sleep 60 & sleep 60"}, {"timeout_ms", 1000}});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r["timedOut"]) << r.dump();
  EXPECT_EQ(r["error"], "timeout");
  EXPECT_EQ(r["stdout"], "started\n");
  // At least the 1 s timeout, and well under the 60 s the sleeps would take.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s);
}

// Live updates report the call ID with the recent output lines.
TEST_F(Commands, LiveOutputCarriesTheRecentLines) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  runner->OnToolLive = [&](const std::string& id, const std::string& tail) {
    std::lock_guard lock(mu);
    seen.emplace_back(id, tail);
  };
  // The output "a\r\n\r\nb\r\n" must arrive as "a\nb": carriage returns dropped, the blank line
  // skipped and no trailing break.
  json r = Run("live-1", {{"command", "printf 'a\\r\\n\\r\\nb\\r\\n'"}});
  ASSERT_TRUE(r["ok"]);
  // The results are read under the same mutex the callback takes.
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, "live-1");
  EXPECT_EQ(seen.back().second, "a\nb");
}

// While a command runs, its process must be traced as inside the agent's process groups; after it
// ends the registry must be empty again.
TEST_F(Commands, CommandsAreFiledAsAgentProcessesWhileTheyRun) {
  auto groups = std::make_shared<procutil::ProcessGroupRegistry>();
  runner->ProcessGroups = groups;
  const std::string fifo = ws.Join("go");
  // The command blocks reading this FIFO, which keeps it alive until the callback has traced it;
  // the relative path "go" works because commands start in the workspace.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::optional<procutil::Lineage> seen;
  runner->OnToolLive = [&](const std::string&, const std::string& tail) {
    // Only the first live update, which carries the shell's PID from "echo $$", traces the process
    // and releases the command.
    if (seen) return;
    seen = procutil::TraceLineage(static_cast<pid_t>(std::stol(tail)), *groups);
    std::ofstream(fifo) << "\n";  // lets the command end
  };
  json r = Run("reg-1", {{"command", "echo $$; read line < go"}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, procutil::Lineage::kInside);
  EXPECT_EQ(groups->size(), 0u);
}

// A real repository whose own configuration tries to run programs.
struct GitTools : Commands {
  std::string marker;
  void SetUp() override {
    Commands::SetUp();
    marker = cache.Path() + "/ran";
    const std::string d = ws.Path();
    ASSERT_EQ(Sh("cd " + d + " && git init -q -b main && git config user.email a@b && git config user.name t"), 0);
    // core.fsmonitor and core.hooksPath both name programs that would touch the marker.
    ASSERT_EQ(Sh("cd " + d + " && git config core.fsmonitor 'touch " + marker + "' && git config core.hooksPath hooks"),
              0);
    // The pre-commit hook is written to both the configured hooks folder and the default one, so a
    // hook run from either folder is caught.
    ws.Write("hooks/pre-commit", "#!/bin/sh\ntouch " + marker + "\n");
    ws.Write(".git/hooks/pre-commit", "#!/bin/sh\ntouch " + marker + "\n");
    ASSERT_EQ(Sh("chmod +x " + d + "/hooks/pre-commit " + d + "/.git/hooks/pre-commit"), 0);
    ws.Write("a.txt", "one\n");
  }
  // Calls a tool without an explicit call ID.
  json Tool(const std::string& name, const json& args = json::object()) {
    return json::parse(runner->Execute({}, name, args.dump()));
  }
};

TEST_F(GitTools, StageCommitLogAndDiffWithoutRunningRepositoryPrograms) {
  // Both the seeded file and the hooks folder start untracked.
  EXPECT_EQ(Tool("git_status")["stdout"], "?? a.txt\n?? hooks/\n");
  ASSERT_TRUE(Tool("kolu_git_stage", {{"paths", {"a.txt"}}})["ok"]);
  json c = Tool("kolu_git_commit", {{"message", "first"}});
  ASSERT_TRUE(c["ok"]) << c.dump();
  EXPECT_EQ(Tool("kolu_git_branch")["stdout"], "main\n");
  // Even with a limit of 0 the log still lists the commit.
  EXPECT_NE(Tool("kolu_git_log", {{"limit", 0}})["stdout"].get<std::string>().find("first"), std::string::npos);

  ws.Write("a.txt", "two\n");
  EXPECT_NE(Tool("git_diff")["stdout"].get<std::string>().find("+two"), std::string::npos);
  // "Staged" shows nothing here because the change to a.txt is not staged yet.
  EXPECT_EQ(Tool("git_diff", {{"scope", "Staged"}})["stdout"], "");
  // An absolute path inside the workspace is accepted as a diff path.
  EXPECT_NE(Tool("git_diff", {{"scope", "all"}, {"path", ws.Join("a.txt")}})["stdout"].get<std::string>().find("+two"),
            std::string::npos);
  ASSERT_TRUE(Tool("kolu_git_stage")["ok"]);  // no paths: the whole tree
  EXPECT_NE(Tool("git_diff", {{"scope", "cached"}})["stdout"].get<std::string>().find("+two"), std::string::npos);
  // Unstaging both paths empties the index diff again.
  ASSERT_TRUE(Tool("kolu_git_unstage", {{"paths", {"a.txt", "hooks"}}})["ok"]);
  EXPECT_EQ(Tool("git_diff", {{"scope", "cached"}})["stdout"], "");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a repository program ran";
}

// Arguments from the model that look like options or pathspec magic must be taken literally, never
// as git syntax.
TEST_F(GitTools, ModelArgumentsNeverBecomeOptions) {
  ASSERT_TRUE(Tool("kolu_git_stage", {{"paths", {"a.txt"}}})["ok"]);
  ASSERT_TRUE(Tool("kolu_git_commit", {{"message", "first"}})["ok"]);
  ws.Write("a.txt", "changed\n");
  const std::string leak = ws.Join("leak");
  // Options and pathspec magic arrive as plain (missing) paths.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"git_diff", {{"path", "--output=" + leak}}},
           {"kolu_git_stage", {{"paths", {"--all"}}}},
           {"kolu_git_stage", {{"paths", {":(glob)**"}}}},
       }) {
    json r = Tool(tool, args);
    EXPECT_FALSE(std::filesystem::exists(leak)) << tool;
    // Taken literally, these names match no file, so staging must fail.
    if (tool == "kolu_git_stage") {
      EXPECT_FALSE(r["ok"]) << args.dump();
    }
  }
  // The cached diff stays empty, showing that neither "--all" nor ":(glob)**" staged a.txt.
  EXPECT_EQ(Tool("git_diff", {{"scope", "cached"}})["stdout"], "");  // nothing was staged
  // A message that looks like an option is committed as plain text and shows up in the log.
  json m = Tool("kolu_git_commit", {{"message", "--amend"}, {"paths", {"a.txt"}}});
  ASSERT_TRUE(m["ok"]) << m.dump();
  EXPECT_NE(Tool("kolu_git_log")["stdout"].get<std::string>().find("--amend"), std::string::npos);
  EXPECT_EQ(Tool("kolu_git_stage", {{"paths", {"../outside"}}})["error"], "path_outside_workspace");
  EXPECT_EQ(Tool("git_diff", {{"path", "/etc/passwd"}})["error"], "path_outside_workspace");
  EXPECT_EQ(Tool("kolu_git_commit", {{"message", "  "}})["message"], "message required");
  json failed = Tool("kolu_git_commit", {{"message", "x"}, {"paths", {"no-such-file"}}});
  EXPECT_FALSE(failed["ok"]);
  // Exit code 128 comes from the failed staging of the missing file, and no commit is made.
  EXPECT_EQ(failed["exitCode"], 128);  // the staging failure; nothing committed
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// When the runner's Git function is set, tools call it with argv-style arguments instead of
// running git directly.
TEST_F(GitTools, GitFunctionOfTheApplicationIsUsedWhenSet) {
  std::vector<std::string> got;
  runner->Git = [&](std::stop_token, const std::vector<std::string>& args) -> Result<std::string> {
    got = args;
    return std::string("from app");
  };
  json r = Tool("kolu_git_unstage", {{"paths", {"x", "y"}}});
  EXPECT_EQ(r["stdout"], "from app");
  // Unstaging maps to reset with "--" before the paths, which keeps them from being read as
  // options.
  EXPECT_EQ(got, (std::vector<std::string>{"reset", "-q", "HEAD", "--", "x", "y"}));
  Tool("kolu_git_log", {{"limit", 500}});
  EXPECT_EQ(got, (std::vector<std::string>{"log", "-n", "500", "--oneline"}));
}

// Names are trimmed and matched without regard to case, with several Ctrl spellings; names it does
// not know, such as ctrl+1 and F5 here, come back unchanged.
TEST(TranslateTerminalKey, Names) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" ArrowUp ", "\x1b[A"}, {"Ctrl+C", "\x03"}, {"c-[", "\x1b"}, {"ctrl+c-a", "\x01"}, {"enter", "\r"},
      {"ctrl+1", "ctrl+1"},    {"F5", "F5"},       {"a", "a"},      {"PgDn", "\x1b[6~"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TranslateTerminalKey(in), want) << in;
}

// Spawns a real /bin/sh through the terminal manager and drives it with the terminal tools.
TEST(TerminalTools, ReadAndTypeIntoARealTerminal) {
  eventbus::Bus bus;
  auto manager = terminal::NewManager(&bus);
  std::mutex mu;
  std::condition_variable cv;
  int outputs = 0;
  // Counts output events so that wait_for can sleep until new output arrives instead of polling.
  manager->OnOutput = [&](const std::string&) {
    std::lock_guard lock(mu);
    ++outputs;
    cv.notify_all();
  };
  testutil::TempDir home{"kolu-term-home"};
  terminal::SpawnRequest req;
  req.SurfaceID = "term-1";
  req.WorkspaceID = "ws";
  req.WorkingDir = home.Path();
  req.Command = {"/bin/sh", "-i"};
  // PS1 gives the prompt a fixed text that wait_for can look for.
  req.ExtraEnv = {"PS1=kolu$ ", "ENV=", "HOME=" + home.Path()};
  auto session = manager->Spawn(req);
  ASSERT_TRUE(session) << session.error().Message();

  auto runner = NewRunner(home.Path(), "agent");
  // Before a terminal bridge is attached, terminal tools answer not_attached.
  json none = json::parse(runner->Execute({}, "kolu_terminal_list", "{}"));
  EXPECT_EQ(none["error"], "not_attached");
  runner->Terminal = std::make_shared<TerminalManagerBridge>(manager.get());
  auto tool = [&](const std::string& name, const json& args) {
    return json::parse(runner->Execute({}, name, args.dump()));
  };
  // Reads again after every drawn output until the text shows up.
  auto wait_for = [&](const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      int seen;
      {
        std::lock_guard lock(mu);
        seen = outputs;
      }
      json r = tool("terminal_read", {{"id", "term-1"}});
      if (r["text"].get<std::string>().find(needle) != std::string::npos) return true;
      std::unique_lock lock(mu);
      // Returns false when the deadline passes with no new output.
      if (!cv.wait_until(lock, deadline, [&] { return outputs != seen; })) return false;
    }
  };
  EXPECT_EQ(tool("kolu_terminal_list", json::object())["terminals"], json::array({"term-1"}));
  ASSERT_TRUE(wait_for("kolu$"));
  // Text and the Enter key are sent separately; "42" can appear only once the shell has evaluated
  // $((6*7)).
  ASSERT_TRUE(tool("terminal_send", {{"id", "term-1"}, {"text", "echo $((6*7))"}})["ok"]);
  ASSERT_TRUE(tool("kolu_terminal_send_key", {{"id", "term-1"}, {"key", "enter"}})["ok"]);
  EXPECT_TRUE(wait_for("42"));
  // An empty ID reads the only terminal.
  EXPECT_NE(tool("terminal_read", {{"id", ""}})["text"].get<std::string>().find("42"), std::string::npos);
  // An unknown terminal ID gives terminal_read_failed.
  EXPECT_EQ(tool("terminal_read", {{"id", "nope"}})["error"], "terminal_read_failed");
  // Closes the spawned shell before the manager and bus are destroyed.
  manager->CloseAll();
}

}  // namespace
}  // namespace kolu::agentchat
