// Debug sessions against real adapters: debugpy (Python), lldb-vscode (C) and
// delve (Go). One table row per adapter; each fixture program has the same
// shape: a loop that a conditional breakpoint stops in, a call to step into,
// a log point, nested values and an exit code from its argument.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/look_path.h"
#include "base/testing/temp_dir.h"
#include "debug/manager.h"
#include "procutil/lineage.h"
#include "procutil/run.h"

namespace kolu::debug {
namespace {

using namespace std::chrono_literals;

// Python fixture. The table refers to its lines: 19 is the loop body, 20 the call to helper, 21
// the print used as a log point and 11 helper's first statement.
constexpr char kPython[] = R"(import sys


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


def helper(n):
    total = n * 2
    return total


def main():
    items = {"a": [1, 2, 3], "p": Point(3, 4)}
    counter = 0
    for i in range(5):
        counter += i
    result = helper(counter)
    print("result", result)
    sys.exit(int(sys.argv[1]))


main()
)";

constexpr char kC[] = R"(#include <stdio.h>
#include <stdlib.h>

struct Point {
  int x;
  int y;
};

struct Items {
  int a[3];
  struct Point p;
};

static int helper(int n) {
  int total = n * 2;
  return total;
}

int main(int argc, char** argv) {
  struct Items items = {{1, 2, 3}, {3, 4}};
  int counter = 0;
  for (int i = 0; i < 5; i++) {
    counter += i;
  }
  int result = helper(counter);
  printf("result %d %d\n", result, items.p.x);
  return argc > 1 ? atoi(argv[1]) : 0;
}
)";

constexpr char kGo[] = R"(package main

import (
	"fmt"
	"os"
	"strconv"
)

type Point struct {
	X, Y int
}

type Items struct {
	A []int
	P Point
}

func helper(n int) int {
	total := n * 2
	return total
}

func main() {
	items := Items{A: []int{1, 2, 3}, P: Point{3, 4}}
	counter := 0
	for i := 0; i < 5; i++ {
		counter += i
	}
	result := helper(counter)
	fmt.Println("result", result, items.P.X)
	code, _ := strconv.Atoi(os.Args[1])
	os.Exit(code)
}
)";

struct AdapterCase {
  std::string name;
  // When this program is not found on PATH, SetUp skips the row.
  std::string adapter;  // program that must be installed
  // Writes the program into the folder and answers the source path and the
  // launch configuration, or an empty source when it cannot be built.
  std::function<std::pair<std::string, std::string>(const testutil::TempDir&, const std::string& arg)> prepare;
  // One-based lines in the fixture: the conditional breakpoint, the plain one, the log point and
  // where stepping into helper stops; helper_line + 1 is expected after a step over.
  int64_t cond_line, plain_line, log_line, helper_line;
  std::string items_name;    // the nested local
  // The debugpy row expects the dict key with its quotes ("'p'"), while C and Go name the field.
  std::string nested_child;  // a child of items holding x
  std::string x_name;
  bool reports_exit_code;  // delve tells the exit status on its console only
  // Writes a program that prints 10 MB and exits 0.
  std::function<std::pair<std::string, std::string>(const testutil::TempDir&)> prepare_flood;
};

// gtest prints the parameter by this name in failure messages instead of dumping its bytes.
void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }

// Answers empty on success; otherwise it answers the compiler's captured output, which callers
// treat as "did not build".
std::string Build(const std::vector<std::string>& argv, const std::string& dir) {
  procutil::Options o;
  o.Path = argv[0];
  o.Args.assign(argv.begin() + 1, argv.end());
  o.Dir = dir;
  o.Timeout = 120s;
  // At most 64 KiB of compiler output is kept.
  o.MaxOutputBytes = 1 << 16;
  auto out = procutil::Run({}, o);
  if (!out.status || out.result.ExitCode != 0) return out.result.Stdout + out.result.Stderr;
  return {};
}

std::string LaunchFile(const std::string& config) {
  // Doubled braces are fmt's escape for literal ones; the result is a launch.json with one
  // configuration.
  return fmt::format(R"({{"version":"0.2.0","configurations":[{}]}})", config);
}

std::vector<AdapterCase> Cases() {
  std::vector<AdapterCase> cases;
  cases.push_back({
      "debugpy",
      "/usr/bin/python3",
      [](const testutil::TempDir& t, const std::string& arg) {
        // In the fmt format below, "${{workspaceFolder}}" prints as "${workspaceFolder}"; arg is
        // the program's only argument and becomes its exit code.
        const std::string src = t.Write("sample.py", kPython);
        return std::make_pair(src, fmt::format(R"({{"name":"Py","type":"python","request":"launch","mode":"debug",
            "program":"${{workspaceFolder}}/sample.py","args":["{}"],"cwd":"${{workspaceFolder}}"}})",
                                               arg));
      },
      19,
      20,
      21,
      11,
      "items",
      "'p'",
      "x",
      true,
      [](const testutil::TempDir& t) {
        // 105,000 lines of 100 bytes, about 10.5 MB written to stdout.
        const std::string src = t.Write("flood.py",
                                        "import sys\nline = 'x' * 99 + '\\n'\nfor _ in range(105000):\n"
                                        "    sys.stdout.write(line)\nsys.stdout.flush()\n");
        return std::make_pair(src, std::string(R"({"name":"Flood","type":"python","request":"launch","mode":"debug",
            "program":"${workspaceFolder}/flood.py"})"));
      },
  });
  cases.push_back({
      "lldb",
      "lldb-vscode-14",
      [](const testutil::TempDir& t, const std::string& arg) {
        const std::string src = t.Write("sample.c", kC);
        // A failed compile answers an empty pair, which the tests report as a fixture that did not
        // build.
        if (!Build({"cc", "-g", "-O0", "-o", t.Join("sample"), src}, t.Path()).empty())
          return std::make_pair(std::string(), std::string());
        return std::make_pair(src, fmt::format(R"({{"name":"C","type":"lldb","request":"launch",
            "program":"${{workspaceFolder}}/sample","args":["{}"],"cwd":"${{workspaceFolder}}"}})",
                                               arg));
      },
      23,
      25,
      26,
      15,
      "items",
      "p",
      "x",
      true,
      [](const testutil::TempDir& t) {
        const std::string src = t.Write("flood.c",
                                        "#include <stdio.h>\nint main(void){for(int i=0;i<105000;i++)"
                                        "fputs("
                                        "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                        "xxxxxxxxxxxxxxxxxxx\\n\",stdout);return 0;}\n");
        if (!Build({"cc", "-g", "-O0", "-o", t.Join("flood"), src}, t.Path()).empty())
          return std::make_pair(std::string(), std::string());
        return std::make_pair(src, std::string(R"({"name":"Flood","type":"lldb","request":"launch",
            "program":"${workspaceFolder}/flood"})"));
      },
  });
  cases.push_back({
      "delve",
      "dlv",
      [](const testutil::TempDir& t, const std::string& arg) {
        // The configuration's program names the folder rather than a file, so the folder gets a
        // go.mod beside main.go.
        t.Write("go.mod", "module sample\n\ngo 1.19\n");
        const std::string src = t.Write("main.go", kGo);
        return std::make_pair(src, fmt::format(R"({{"name":"Go","type":"go","request":"launch","mode":"debug",
            "program":"${{workspaceFolder}}","args":["{}"],"cwd":"${{workspaceFolder}}"}})",
                                               arg));
      },
      27,
      29,
      30,
      18,
      "items",
      "P",
      "X",
      false,
      [](const testutil::TempDir& t) {
        t.Write("go.mod", "module flood\n\ngo 1.19\n");
        const std::string src =
            t.Write("main.go",
                    "package main\n\nimport (\n\t\"bufio\"\n\t\"os\"\n\t\"strings\"\n)\n\n"
                    "func main() {\n\tw := bufio.NewWriter(os.Stdout)\n\tline := strings.Repeat(\"x\", 99) + \"\\n\"\n"
                    "\tfor i := 0; i < 105000; i++ {\n\t\tw.WriteString(line)\n\t}\n\tw.Flush()\n}\n");
        return std::make_pair(src, std::string(R"({"name":"Flood","type":"go","request":"launch","mode":"debug",
            "program":"${workspaceFolder}"})"));
      },
  });
  return cases;
}

AdapterLauncher SystemAdapters() {
  // debugpy comes with the system's Python, which may not be the first python3 on PATH.
  return {[](std::string_view name) -> Result<std::string> {
    if (name == "python3") return std::string("/usr/bin/python3");
    return base::LookPath(name);
  }};
}

bool Alive(int pid) {
  auto st = procutil::ReadProcStat(pid);
  // A zombie has exited but has not been reaped, so it counts as gone; a pid whose stat cannot be
  // read also counts as gone.
  return st && st->state != 'Z';
}

bool AllGone(const std::vector<int>& pids, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The check runs before the deadline test, so a set that is already gone returns true at once.
    if (std::none_of(pids.begin(), pids.end(), Alive)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The process table has no event to wait on.
    std::this_thread::sleep_for(20ms);
  }
}

bool ImportsDebugpy() {
  procutil::Options o;
  o.Path = "/usr/bin/python3";
  o.Args = {"-c", "import debugpy"};
  o.Timeout = 30s;
  // The exit code is 0 only when the module imports.
  return procutil::Run({}, o).result.ExitCode == 0;
}

class AdapterTest : public ::testing::TestWithParam<AdapterCase> {
 protected:
  void SetUp() override {
    // A missing tool skips the row instead of failing it.
    if (!base::LookPath(GetParam().adapter)) GTEST_SKIP() << GetParam().adapter << " is not installed";
    if (GetParam().name == "debugpy" && !ImportsDebugpy())
      GTEST_SKIP() << "debugpy is not installed for /usr/bin/python3";
    if (GetParam().name == "delve" && !base::LookPath("go")) GTEST_SKIP() << "go is not installed";
  }

  std::unique_ptr<Manager> NewFor(const std::string& config) {
    // launch.json is written before the Manager is made, and SetAdapters comes before Reload, so
    // the reload reads this configuration and python3 resolves to the system interpreter.
    dir_.Write(".kolu/launch.json", LaunchFile(config));
    auto m = Manager::NewManager(dir_.Path());
    m->SetAdapters(SystemAdapters());
    EXPECT_TRUE(m->Reload());
    return m;
  }

  static bool Paused(const DebugSnapshot& s, int64_t line) {
    // Both the top frame's line and the session's recorded stop line must equal line.
    return s.Session && s.Session->State == kStatePaused && !s.Stack.empty() && s.Stack.front().Line == line &&
           s.Session->StoppedLine == line;
  }
  static bool Ended(const DebugSnapshot& s) {
    // Stopped and failed both end a session. The waits accept either, so an early end does not run
    // a wait to its timeout, and callers then check which state it was.
    return s.Session && (s.Session->State == kStateStopped || s.Session->State == kStateFailed);
  }

  // A session of the case's program stopped at its plain breakpoint; null (with a failure) when the
  // fixture did not build or the session never stopped there.
  std::unique_ptr<Manager> PausedAtPlainLine() {
    const AdapterCase& c = GetParam();
    // Argument "0" makes the program exit with code 0 if it runs on past the breakpoint.
    auto [src, config] = c.prepare(dir_, "0");
    if (src.empty()) {
      ADD_FAILURE() << "the fixture did not build";
      return nullptr;
    }
    auto m = NewFor(config);
    m->ToggleBreakpoint(src, c.plain_line);
    m->RunSelected();
    // Ended is accepted so that a program which ran past the breakpoint does not hold the wait for
    // 60 s; the snapshot text goes into the failure.
    if (!m->WaitUntil([&](const DebugSnapshot& s) { return Paused(s, c.plain_line) || Ended(s); }, 60s)) {
      ADD_FAILURE() << m->FormatDebugSnapshotForChat();
      return nullptr;
    }
    return m;
  }

  static const Variable* Find(const std::vector<Variable>& vars, const std::string& name) {
    // Answers the first variable with that name, or null.
    for (const auto& v : vars)
      if (v.Name == name) return &v;
    return nullptr;
  }

  testutil::TempDir dir_{"kolu-debug"};
};

TEST_P(AdapterTest, FullSessionStopsStepsInspectsAndExitsWithItsCode) {
  const AdapterCase& c = GetParam();
  // Argument "3" must come back as the exit code at the end.
  auto [src, config] = c.prepare(dir_, "3");
  ASSERT_FALSE(src.empty()) << "the fixture did not build";
  auto m = NewFor(config);
  ASSERT_TRUE(m->ToggleBreakpoint(src, c.cond_line));
  ASSERT_TRUE(m->ToggleBreakpoint(src, c.plain_line));
  ASSERT_TRUE(m->ToggleBreakpoint(src, c.log_line));
  auto bps = m->Breakpoints();
  // This relies on Breakpoints() listing entries in toggle order. [0], the loop body, gets the
  // condition in the first text field; [2], the print line, gets the log message in the third,
  // with {result} to fill in.
  m->SetBreakpointDetails(bps[0].ID, "i == 3", "", "");
  m->SetBreakpointDetails(bps[2].ID, "", "", "logged {result}");

  m->RunSelected();
  ASSERT_TRUE(m->WaitUntil([&](const DebugSnapshot& s) { return Paused(s, c.cond_line) || Ended(s); }, 60s))
      << m->FormatDebugSnapshotForChat();
  auto snap = m->Snapshot();
  // Worked example: i runs from 0 to 4, and the stop comes before counter += i with i == 3, so
  // counter is 0+1+2 = 3.
  ASSERT_TRUE(Paused(snap, c.cond_line)) << m->FormatDebugSnapshotForChat();
  EXPECT_NE(snap.Stack.front().Name.find("main"), std::string::npos) << snap.Stack.front().Name;
  EXPECT_EQ(snap.Stack.front().File, src);
  const std::vector<int> running = m->RuntimeProcesses();
  // The adapter and its debuggee are recorded here so the end of the test can check that both
  // exit.
  EXPECT_GE(running.size(), 2u) << "the adapter and its debuggee";

  // The condition held at the fourth pass only.
  auto i = m->EvaluateWatch("i");
  ASSERT_TRUE(i) << i.error().Message();
  EXPECT_EQ(*i, "3");
  auto counter = m->EvaluateConsole("counter");
  ASSERT_TRUE(counter) << counter.error().Message();
  EXPECT_NE(counter->find("3"), std::string::npos) << *counter;
  m->AddWatch("counter");
  // The watch reaches the snapshot asynchronously, so the test waits for it.
  ASSERT_TRUE(m->WaitUntil([](const DebugSnapshot& s) { return s.Watches.size() == 1; }, 10s));
  EXPECT_FALSE(m->Snapshot().Watches[0].Error) << m->Snapshot().Watches[0].Result;
  EXPECT_EQ(m->Snapshot().Watches[0].Result, "3");

  // Nested values: the local holding a struct holding x.
  const Variable* items = nullptr;
  for (const auto& scope : snap.Variables) {
    // Each top-level entry is a scope, and its children are the locals.
    EXPECT_EQ(scope.Type, "scope");
    if (!items) items = Find(scope.Children, c.items_name);
  }
  ASSERT_NE(items, nullptr) << m->FormatDebugSnapshotForChat();
  // A positive reference means the value has children to fetch.
  ASSERT_GT(items->VariablesReference, 0);
  auto children = m->ExpandVariable(items->VariablesReference);
  ASSERT_TRUE(children) << children.error().Message();
  const Variable* nested = Find(*children, c.nested_child);
  ASSERT_NE(nested, nullptr) << m->FormatDebugSnapshotForChat();
  auto grand = m->ExpandVariable(nested->VariablesReference);
  ASSERT_TRUE(grand) << grand.error().Message();
  const Variable* x = Find(*grand, c.x_name);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Value, "3");
  // The chat text must show the nested variable's name after a backtick.
  EXPECT_NE(m->FormatDebugSnapshotForChat().find(fmt::format("`{}", c.x_name)), std::string::npos);

  // The next stop: the plain breakpoint; the watch follows.
  m->Continue();
  ASSERT_TRUE(m->WaitUntil([&](const DebugSnapshot& s) { return Paused(s, c.plain_line) || Ended(s); }, 30s))
      << m->FormatDebugSnapshotForChat();
  // After the loop, counter is 0+1+2+3+4 = 10; the watch must be evaluated again at the new stop.
  ASSERT_TRUE(
      m->WaitUntil([](const DebugSnapshot& s) { return !s.Watches.empty() && s.Watches[0].Result == "10"; }, 10s))
      << m->FormatDebugSnapshotForChat();

  // Stepping into helper(10) must stop in a frame named helper at the row's helper_line.
  m->StepInto();
  ASSERT_TRUE(m->WaitUntil(
      [&](const DebugSnapshot& s) {
        return s.Session->State == kStatePaused && !s.Stack.empty() &&
               s.Stack.front().Name.find("helper") != std::string::npos && s.Stack.front().Line == c.helper_line;
      },
      30s))
      << m->FormatDebugSnapshotForChat();
  // A step over inside helper must land on the next line.
  m->StepOver();
  ASSERT_TRUE(m->WaitUntil(
      [&](const DebugSnapshot& s) {
        return s.Session->State == kStatePaused && !s.Stack.empty() && s.Stack.front().Line == c.helper_line + 1;
      },
      30s))
      << m->FormatDebugSnapshotForChat();
  // Stepping out returns to the caller before helper's result is stored.
  m->StepOut();
  ASSERT_TRUE(m->WaitUntil(
      [&](const DebugSnapshot& s) {
        // Back in main: the top frame names main and no longer helper.
        return s.Session->State == kStatePaused && !s.Stack.empty() &&
               s.Stack.front().Name.find("main") != std::string::npos &&
               s.Stack.front().Name.find("helper") == std::string::npos;
      },
      30s))
      << m->FormatDebugSnapshotForChat();

  // To the end: the log point writes its line, the program's code comes back.
  m->Continue();
  ASSERT_TRUE(m->WaitUntil([](const DebugSnapshot& s) { return Ended(s); }, 30s)) << m->FormatDebugSnapshotForChat();
  // debugpy and lldb report the code in the session; delve only prints it on its console, which
  // the else branch searches.
  if (c.reports_exit_code) {
    ASSERT_TRUE(m->WaitUntil([](const DebugSnapshot& s) { return s.Session->ExitCode.has_value(); }, 10s));
    EXPECT_EQ(*m->Snapshot().Session->ExitCode, 3);
  } else {
    EXPECT_TRUE(m->WaitUntil(
        [](const DebugSnapshot& s) {
          return (s.Session->ExitCode && *s.Session->ExitCode == 3) ||
                 std::any_of(s.Console.begin(), s.Console.end(), [](const ConsoleLine& l) {
                   return l.Text.find("exited with status 3") != std::string::npos;
                 });
        },
        10s))
        << m->FormatDebugSnapshotForChat();
  }
  ASSERT_TRUE(m->WaitUntil(
      [](const DebugSnapshot& s) {
        // helper(10) returned 20, which the log point prints in place of {result}.
        return std::any_of(s.Console.begin(), s.Console.end(),
                           [](const ConsoleLine& l) { return l.Text.find("logged 20") != std::string::npos; });
      },
      10s))
      << m->FormatDebugSnapshotForChat();
  // The adapter ends with its debuggee.
  EXPECT_TRUE(AllGone(running, 15s));
}

TEST_P(AdapterTest, RestartStopsAgainAndStopLeavesNothingRunning) {
  const AdapterCase& c = GetParam();
  auto m = PausedAtPlainLine();
  ASSERT_TRUE(m);
  // A restart gives the session a new ID; the wait below uses it to tell the new session from the
  // old one.
  const std::string first = m->Snapshot().Session->ID;
  const std::vector<int> before = m->RuntimeProcesses();

  m->Restart();
  ASSERT_TRUE(m->WaitUntil(
      [&](const DebugSnapshot& s) { return s.Session->ID != first && (Paused(s, c.plain_line) || Ended(s)); }, 60s))
      << m->FormatDebugSnapshotForChat();
  ASSERT_TRUE(Paused(m->Snapshot(), c.plain_line)) << m->FormatDebugSnapshotForChat();
  // The processes listed before the restart must exit, not linger beside the new session.
  EXPECT_TRUE(AllGone(before, 15s)) << "the first session's processes outlived the restart";
  const std::vector<int> after = m->RuntimeProcesses();
  ASSERT_FALSE(after.empty());

  m->Stop();
  // The test expects the stopped state as soon as Stop returns, without a wait.
  EXPECT_EQ(m->Snapshot().Session->State, kStateStopped);
  EXPECT_FALSE(m->RuntimeActive());
  EXPECT_TRUE(AllGone(after, 15s));
}

TEST_P(AdapterTest, AdapterThatDiesMidSessionFailsTheSessionAndLeavesNothing) {
  auto m = PausedAtPlainLine();
  ASSERT_TRUE(m);
  // The test takes the first listed process to be the adapter and kills it.
  const std::vector<int> procs = m->RuntimeProcesses();
  ASSERT_FALSE(procs.empty());
  ::kill(procs.front(), SIGKILL);  // the adapter
  // Losing the adapter must mark the session failed, not stopped.
  ASSERT_TRUE(m->WaitUntil([](const DebugSnapshot& s) { return s.Session->State == kStateFailed; }, 15s))
      << m->FormatDebugSnapshotForChat();
  EXPECT_FALSE(m->RuntimeActive());
  EXPECT_TRUE(AllGone(procs, 15s));
  // Requests after the crash fail at once instead of waiting.
  auto r = m->EvaluateConsole("1+1");
  EXPECT_FALSE(r);
}

TEST_P(AdapterTest, ProgramPrintingTenMegabytesRunsToItsEnd) {
  const AdapterCase& c = GetParam();
  // About 10.5 MB of output must not stall the session: it has to end on its own within 60 s.
  auto [src, config] = c.prepare_flood(dir_);
  ASSERT_FALSE(src.empty()) << "the fixture did not build";
  auto m = NewFor(config);
  m->RunSelected();
  ASSERT_TRUE(m->WaitUntil([](const DebugSnapshot& s) { return Ended(s); }, 60s)) << m->Snapshot().StatusMessage;
  auto snap = m->Snapshot();
  // The state must be stopped, not failed: the flood of output must not break the session.
  EXPECT_EQ(snap.Session->State, kStateStopped) << snap.LastError;
  if (c.reports_exit_code) {
    ASSERT_TRUE(m->WaitUntil([](const DebugSnapshot& s) { return s.Session->ExitCode.has_value(); }, 10s));
    EXPECT_EQ(*m->Snapshot().Session->ExitCode, 0);
  }
  // More than 105,000 lines were printed, yet the console may hold at most 200 lines.
  EXPECT_LE(snap.Console.size(), 200u);
  EXPECT_TRUE(m->WaitUntil([](const DebugSnapshot& s) { return !s.Console.empty(); }, 10s));
  EXPECT_TRUE(m->WaitUntil([&](const DebugSnapshot&) { return !m->RuntimeActive(); }, 15s));
}

// What the user opened in the variable tree stays open, with its children, after a step (the
// adapter hands out new references at every stop) and after its parent is closed and opened
// again; controls that do not fit the state do nothing and say so.
TEST_P(AdapterTest, ExpandedVariablesStayOpenAcrossStepsAndControlsFollowTheState) {
  const AdapterCase& c = GetParam();
  auto m = PausedAtPlainLine();
  ASSERT_TRUE(m);
  // The adapter hands out new references at every stop, so items is looked up by name in each
  // snapshot.
  auto find_items = [&](const DebugSnapshot& s) -> const Variable* {
    for (const auto& scope : s.Variables)
      if (const Variable* v = Find(scope.Children, c.items_name)) return v;
    return nullptr;
  };
  // Two levels open, by the sidebar's own toggle.
  const Variable* items = find_items(m->Snapshot());
  ASSERT_NE(items, nullptr) << m->FormatDebugSnapshotForChat();
  // Opens items; the snapshot is then read again to find its children.
  m->ToggleVariable(items->VariablesReference);
  items = find_items(m->Snapshot());
  ASSERT_NE(items, nullptr);
  const Variable* nested = Find(items->Children, c.nested_child);
  ASSERT_NE(nested, nullptr) << m->FormatDebugSnapshotForChat();
  m->ToggleVariable(nested->VariablesReference);
  auto open_two_levels = [&](const DebugSnapshot& s) {
    const Variable* it = find_items(s);
    // Expansion is asked about by the current reference, so it must still hold after new
    // references are handed out.
    if (it == nullptr || !m->IsVariableExpanded(it->VariablesReference)) return false;
    const Variable* n = Find(it->Children, c.nested_child);
    return n != nullptr && m->IsVariableExpanded(n->VariablesReference) && Find(n->Children, c.x_name) != nullptr;
  };
  ASSERT_TRUE(open_two_levels(m->Snapshot())) << m->FormatDebugSnapshotForChat();

  // Pause is refused while the session is already paused.
  EXPECT_FALSE(m->Pause()) << "pause while paused";
  ASSERT_TRUE(m->StepOver());
  ASSERT_TRUE(m->WaitUntil(
      [&](const DebugSnapshot& s) {
        // A step over from the helper call line lands on the next line.
        return s.Session->State == kStatePaused && !s.Stack.empty() && s.Stack.front().Line == c.plain_line + 1;
      },
      30s))
      << m->FormatDebugSnapshotForChat();
  // After the step, both levels must reopen under the new references, which may take a moment.
  ASSERT_TRUE(m->WaitUntil(open_two_levels, 10s)) << m->FormatDebugSnapshotForChat();

  // Closing and opening the outer level brings the inner one back open with its children.
  items = find_items(m->Snapshot());
  ASSERT_NE(items, nullptr);
  const int64_t ref = items->VariablesReference;
  m->ToggleVariable(ref);
  // Closing clears expansion at once; opening again must bring back the inner level too.
  EXPECT_FALSE(m->IsVariableExpanded(ref));
  m->ToggleVariable(ref);
  EXPECT_TRUE(open_two_levels(m->Snapshot())) << m->FormatDebugSnapshotForChat();

  // Ended: continue and the steps are refused and the session keeps its end.
  ASSERT_TRUE(m->Continue());
  ASSERT_TRUE(m->WaitUntil([](const DebugSnapshot& s) { return Ended(s); }, 30s)) << m->FormatDebugSnapshotForChat();
  // Whether the session ended stopped or failed, that end must not change under the refused
  // controls below.
  const std::string end = m->Snapshot().Session->State;
  EXPECT_FALSE(m->Continue());
  EXPECT_FALSE(m->StepOver());
  EXPECT_FALSE(m->StepInto());
  EXPECT_FALSE(m->Pause());
  EXPECT_EQ(m->Snapshot().Session->State, end);
}

// Each row becomes a named instance, so the test names end in debugpy, lldb or delve.
INSTANTIATE_TEST_SUITE_P(Adapters, AdapterTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kolu::debug
