/*
 * Exercises the debug Manager from the outside, each test in a fresh temporary workspace with a
 * new Manager built by NewManager. The breakpoint tests edit breakpoints, read the stored
 * .kolu/breakpoints.json, and reload it in a second Manager to check sorting, persistence,
 * case-insensitive members, corrupt files and identifier healing. The run tests write a
 * .kolu/launch.json and start real shell programs. They wait on the background run through
 * WaitUntil or by polling the process table. The rest covers labels and selection, watches and the
 * console with no adapter, the chat markdown snapshot, and how PreferConfig reorders
 * configurations.
 */
#include "debug/manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "procutil/lineage.h"

namespace kolu::debug {
namespace {

using namespace std::chrono_literals;

// Reads the whole file into one string so a test can compare or search the stored form.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Breakpoints, SortedPersistedAndReloadedByANewManager) {
  testutil::TempDir t;
  std::vector<std::pair<std::string, std::vector<int64_t>>> announced;
  {
    auto m = Manager::NewManager(t.Path());
    // The hook records each announcement, so the last entry shows what the latest change told
    // listeners.
    m->SetHooks({.OnBreakpointsChanged = [&](const std::string& f, const std::vector<int64_t>& lines) {
      announced.emplace_back(f, lines);
    }});
    const std::string a = t.Join("a.txt"), b = t.Join("b.txt");
    EXPECT_TRUE(m->ToggleBreakpoint(b, 7));
    // The "/./" path names the same file as a, so this entry must sort and compare with a's other
    // breakpoint.
    EXPECT_TRUE(m->ToggleBreakpoint(t.Path() + "/./a.txt", 9));
    EXPECT_TRUE(m->ToggleBreakpoint(a, -5));
    // The list is sorted by file and then line: a:1, a:9, b:7.
    auto list = m->Breakpoints();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].File, a);
    EXPECT_EQ(list[0].Line, 1);
    EXPECT_EQ(list[1].Line, 9);
    EXPECT_EQ(list[2].File, b);
    // The condition is stored trimmed as "i > 3", and the empty hit condition is not written to
    // the store at all.
    m->SetBreakpointDetails(list[1].ID, "  i > 3 ", "", "");
    // Disabling b's only breakpoint announces b with no lines, because only enabled lines are
    // announced.
    m->SetBreakpointEnabled(list[2].ID, false);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back(), (std::pair<std::string, std::vector<int64_t>>{b, {}}));
    EXPECT_EQ(m->BreakpointLines(a), (std::vector<int64_t>{1, 9}));
  }
  // The Manager was destroyed at the end of the block, so the store holds everything written
  // during it.
  const std::string stored = Slurp(t.Join(".kolu/breakpoints.json"));
  EXPECT_NE(stored.find("\"condition\": \"i > 3\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find("hitCondition"), std::string::npos);

  // A later run of the program finds them again.
  auto again = Manager::NewManager(t.Path());
  auto list = again->Breakpoints();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].Condition, "i > 3");
  EXPECT_FALSE(list[2].Enabled);
  // Toggling a line that already has a breakpoint removes it and returns false.
  EXPECT_FALSE(again->ToggleBreakpoint(list[0].File, 1));
  again->RemoveBreakpoint(list[1].ID);
  again->RemoveBreakpoint(list[2].ID);
  // Once no breakpoints remain, the store holds a JSON null rather than an empty array.
  EXPECT_EQ(Slurp(t.Join(".kolu/breakpoints.json")), "null\n");
  // A fresh Manager reads that null as an empty list.
  EXPECT_TRUE(Manager::NewManager(t.Path())->Breakpoints().empty());
}

TEST(Breakpoints, StoreReadsMembersInAnyCaseAndIgnoresCorruptFiles) {
  testutil::TempDir t;
  // The upper-case "ID" and "FILE" members must still be read.
  t.Write(".kolu/breakpoints.json", R"([{"ID": "bp-99", "FILE": "/z", "line": 4, "enabled": true}])");
  auto m = Manager::NewManager(t.Path());
  ASSERT_EQ(m->Breakpoints().size(), 1u);
  EXPECT_EQ(m->Breakpoints()[0].ID, "bp-99");
  // A truncated store loads as no breakpoints, and building the Manager does not fail.
  t.Write(".kolu/breakpoints.json", "[{\"id\": ");
  EXPECT_TRUE(Manager::NewManager(t.Path())->Breakpoints().empty());
}

// Identifiers stay unique across runs: new ones start past the stored ones, and a store that
// already repeats one (written by an earlier run) is healed, so removing one row removes one.
TEST(Breakpoints, IdentifiersNeverRepeatAcrossRuns) {
  testutil::TempDir t;
  // Two rows share an identifier and the third has none, so loading has to hand out fresh
  // identifiers.
  t.Write(".kolu/breakpoints.json", R"([{"id": "bp-900023", "file": "/w/a.py", "line": 3, "enabled": true},
    {"id": "bp-900023", "file": "/w/a.py", "line": 8, "enabled": true},
    {"file": "/w/b.py", "line": 1, "enabled": true}])");
  auto m = Manager::NewManager(t.Path());
  EXPECT_TRUE(m->ToggleBreakpoint("/w/c.py", 2));
  auto list = m->Breakpoints();
  ASSERT_EQ(list.size(), 4u);
  std::set<std::string> ids;
  for (const auto& b : list) {
    EXPECT_TRUE(ids.insert(b.ID).second) << "repeated " << b.ID;
    // Every identifier's number after "bp-" is at least the largest stored one.
    EXPECT_GE(std::stoll(b.ID.substr(3)), 900023) << b.ID;
  }
  m->RemoveBreakpoint(list[1].ID);
  auto left = m->Breakpoints();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].Line, 3);
  EXPECT_EQ(left[0].File, "/w/a.py");
  // The healed identifiers are what the next run reads.
  auto again = Manager::NewManager(t.Path());
  // The next Manager reads back exactly the healed list, identifiers included.
  EXPECT_EQ(again->Breakpoints(), left);
}

TEST(Manager, LabelsSelectionAndDetectedTargetsNotShadowed) {
  testutil::TempDir t;
  // The two configurations named "App" are labelled "App (1)" and "App (2)".
  t.Write(".kolu/launch.json", R"({"configurations": [{"name": "App"}, {"name": "App"}, {"name": "Tests"},
      {"name": "rust: cargo RUN"}]})");
  // Cargo.toml makes the Manager detect a "Rust: cargo test" target. The user's similarly named
  // "rust: cargo RUN" does not hide it.
  t.Write("Cargo.toml", "");
  auto m = Manager::NewManager(t.Path());
  ASSERT_TRUE(m->Reload());
  EXPECT_EQ(m->Labels(),
            (std::vector<std::string>{"App (1)", "App (2)", "Tests", "rust: cargo RUN", "Rust: cargo test"}));
  // With nothing chosen yet, the first label is the selection.
  EXPECT_EQ(m->SelectedName(), "App (1)");
  m->SetSelectedName("gone");
  // On reload, a selection that names no configuration falls back to the first label.
  ASSERT_TRUE(m->Reload());
  EXPECT_EQ(m->SelectedName(), "App (1)");
}

TEST(Manager, ManagedRunEndsFailedWithItsExitStatusAndKeepsTheLastLines) {
  testutil::TempDir t;
  t.Write(".kolu/launch.json", R"({"configurations": [{"name": "Flood", "type": "shell", "program": "/bin/sh",
      "args": ["-c", "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done; head -c 10485760 /dev/zero | tr '\\0' x; echo oops >&2; exit 4"]}]})");
  auto m = Manager::NewManager(t.Path());
  ASSERT_TRUE(m->Reload());
  m->RunSelected();
  // The run ends on a background thread, so the test waits up to 30 s for the session to reach the
  // failed state.
  ASSERT_TRUE(m->WaitUntil([](const DebugSnapshot& s) { return s.Session && s.Session->State == kStateFailed; }, 30s))
      << m->FormatDebugSnapshotForChat();
  auto s = m->Snapshot();
  // A nonzero exit fails the session with this exact text.
  EXPECT_EQ(s.LastError, "rundebug: exit status 4");
  // Of the 311 lines the run produced, only the last 200 stay in the console.
  EXPECT_EQ(s.Console.size(), 200u);
  // The runtime is cleared once the ended run has been handled.
  EXPECT_FALSE(m->RuntimeActive());
  bool saw_stderr = false;
  for (const auto& l : s.Console) saw_stderr |= l.Category == "stderr" && l.Text == "oops";
  EXPECT_TRUE(saw_stderr);
}

TEST(Manager, StopEndsARunningProgramAndItsChildren) {
  testutil::TempDir t;
  t.Write(".kolu/launch.json", R"({"configurations": [{"name": "Sleep", "program": "/bin/sh",
      "args": ["-c", "sleep 60 & sleep 60; wait"]}]})");
  auto m = Manager::NewManager(t.Path());
  m->RunSelected();
  // The shell and its two sleeps make three processes. The loop polls for them for up to 5 s.
  for (int i = 0; i < 500 && m->RuntimeProcesses().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(m->RuntimeProcesses().size(), 3u);
  const auto pids = m->RuntimeProcesses();
  // Stop must end the shell's children too, not just the shell.
  m->Stop();
  EXPECT_EQ(m->Snapshot().Session->State, kStateStopped);
  for (int pid : pids) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      auto st = procutil::ReadProcStat(pid);
      // A zombie counts as gone, since only its parent can reap it.
      gone = !st || st->state == 'Z';
      if (!gone) std::this_thread::sleep_for(10ms);  // the process table has no event to wait on
    }
    EXPECT_TRUE(gone) << pid;
  }
}

TEST(Manager, WatchesAndConsoleWithoutAnAdapter) {
  testutil::TempDir t;
  auto m = Manager::NewManager(t.Path());
  // Both adds are kept as two watches. The single RemoveWatch("x") below clears both, so the
  // padded expression matches "x".
  m->AddWatch(" x ");
  m->AddWatch("x");
  auto s = m->Snapshot();
  ASSERT_EQ(s.Watches.size(), 2u);
  // With no paused session, a watch holds an error text instead of a value.
  EXPECT_EQ(s.Watches[0].Result, "rundebug: not paused");
  EXPECT_TRUE(s.Watches[0].Error);
  m->RemoveWatch("x");
  EXPECT_TRUE(m->Snapshot().Watches.empty());
  // With no adapter, evaluation fails. The console still echoes the input, followed by a stderr
  // line.
  EXPECT_FALSE(m->EvaluateConsole("1+1"));
  auto console = m->ConsoleSnapshot();
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[0].Text, "> 1+1");
  EXPECT_EQ(console[1].Category, "stderr");
  // Blank input is not submitted, and it stays in the input as typed.
  m->SetConsoleInput("   ");
  m->SubmitConsoleInput();
  EXPECT_EQ(m->ConsoleInput(), "   ");
  // Reference 0 is rejected before any adapter is needed.
  EXPECT_EQ(m->ExpandVariable(0).error().Message(), "rundebug: invalid variablesReference");
}

TEST(Manager, MarkdownSnapshotOfAnIdleWorkspace) {
  testutil::TempDir t;
  auto m = Manager::NewManager(t.Path());
  // An idle workspace produces this exact markdown.
  EXPECT_EQ(m->FormatDebugSnapshotForChat(),
            "## Run & Debug Context\n\n- **Workspace**: `" + t.Path() +
                "`\n- No active debug session.\n\nPlease inspect the debug context above and help diagnose or fix any "
                "issue.\n");
  for (int i = 0; i < 20; ++i) m->ToggleBreakpoint(t.Join("f.c"), i + 1);
  m->SetBreakpointEnabled(m->Breakpoints()[0].ID, false);
  // Only the last line uses the lowercase "stderr" category; the other 49 use "Stderr".
  for (int i = 0; i < 50; ++i) m->AppendConsole(i == 49 ? "stderr" : "Stderr", "l" + std::to_string(i));
  // SendSnapshot returns the markdown and also keeps it as the last snapshot.
  const std::string md = m->SendSnapshot();
  EXPECT_EQ(md, m->LastSnapshot());
  size_t bp_lines = 0;
  for (size_t p = md.find("- `" + t.Join("f.c")); p != std::string::npos; p = md.find("- `" + t.Join("f.c"), p + 1))
    ++bp_lines;
  // Exactly fifteen breakpoint lines appear in the markdown.
  EXPECT_EQ(bp_lines, 15u);
  EXPECT_EQ(md.find(t.Join("f.c") + ":1`"), std::string::npos);
  // Only the last forty console lines, l10 to l49, appear in the snapshot.
  EXPECT_EQ(md.find("\nl9\n"), std::string::npos);
  EXPECT_NE(md.find("\nl10\n"), std::string::npos);
  // Only the lowercase "stderr" line is tagged "[stderr]".
  EXPECT_NE(md.find("[stderr] l49"), std::string::npos);
  EXPECT_EQ(md.find("[stderr] l48"), std::string::npos);
}

// The control API's choice of what to run: by name or id, moved to the front, the
// selection left on the front one; an unknown name becomes a shell probe.
TEST(PreferConfig, MovesTheMatchFirstAndProbesAnUnknownName) {
  testutil::TempDir t;
  t.Write(".kolu/launch.json", R"({"version":"0.2.0","configurations":[
      {"name":"A","type":"shell","request":"launch","program":"true"},
      {"name":"B","type":"shell","request":"launch","program":"true"},
      {"name":"C","type":"shell","request":"launch","program":"true"}]})");
  auto names = [](const Manager& m) {
    std::string out;
    for (const auto& c : m.Configs()) out += c.Name + " ";
    return out;
  };
  auto m = Manager::NewManager(t.Path());
  // PreferConfig loads the configurations itself when none are loaded yet.
  m->PreferConfig("C");  // loads first: the order holds for the run
  EXPECT_EQ(names(*m), "C A B ");
  // In the order "C A B", index 2 is B.
  const std::string b_id = m->Configs()[2].ID;
  m->SetSelectedName("A");
  // An identifier works as well as a name, and the match moves to the front.
  m->PreferConfig(b_id);
  EXPECT_EQ(names(*m), "B C A ");
  // A name that matches nothing adds a shell probe in front, running "go version".
  m->PreferConfig("nothing-like-it");
  auto list = m->Configs();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "nothing-like-it");
  EXPECT_EQ(list[0].Type, "shell");
  EXPECT_EQ(list[0].Program, "go");
  EXPECT_EQ(list[0].Args, (std::optional<std::vector<std::string>>{{"version"}}));
  // An empty name leaves the order as it is.
  m->PreferConfig("");
  EXPECT_EQ(names(*m), "nothing-like-it B C A ");
  // The selection becomes this four-byte name, which begins with a NUL byte.
  EXPECT_EQ(m->SelectedName(), std::string("\0sdk", 4));
  // A load for another editor file, or of an edited launch file, keeps the chosen one in front.
  m->SetActiveFile(t.Join("other.c"));
  // Reloading for another active file drops the probe. B stays in front and the rest follow in
  // file order.
  m->EnsureLoaded();
  EXPECT_EQ(names(*m), "B A C ");
  t.Write(".kolu/launch.json", R"({"version":"0.2.0","configurations":[
      {"name":"A","type":"shell","request":"launch","program":"true"},
      {"name":"D","type":"shell","request":"launch","program":"true"},
      {"name":"B","type":"shell","request":"launch","program":"false"}]})");
  // After the launch file is edited, B is still in front and the new D appears in file order.
  m->EnsureLoaded();
  EXPECT_EQ(names(*m), "B A D ");
}

}  // namespace
}  // namespace kolu::debug
