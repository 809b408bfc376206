// Time from asking for a debug run to the first stop at a breakpoint, through
// the run-and-debug manager, beside the same adapter driven by a minimal DAP
// exchange written out by hand (the floor): initialize, launch, the
// breakpoint after "initialized", configurationDone, and the "stopped" event.
// Adapters: debugpy (Python) and lldb-vscode (C, built with -g).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/look_path.h"
#include "base/unique_fd.h"
#include "debug/dap_client.h"
#include "debug/manager.h"
#include "procutil/process_group.h"
#include "procutil/run.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace dbg = kolu::debug;

// One debug case: the adapter program and its arguments, the source file, and the line that gets
// the breakpoint.
struct Target {
  std::string adapter;
  std::vector<std::string> adapter_args;
  std::string source;
  int line = 0;
  json launch;         // the "launch" arguments
  std::string config;  // the launch.json entry
};

// The temporary folder is made once, on the first call. Each later call answers the same path.
std::string Workspace() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kolu-debug-bench-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, which is why the buffer is passed through `data()`.
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Only python3 is checked; if debugpy is not installed, the run later fails with "no stop" rather
// than "adapter not installed".
std::optional<Target> PythonTarget() {
  if (::access("/usr/bin/python3", X_OK) != 0) return std::nullopt;
  const std::string dir = Workspace() + "/py";
  std::filesystem::create_directories(dir + "/.kolu");
  Write(dir + "/main.py", "x = 1\ny = x + 1\nprint(y)\n");
  Target t{"/usr/bin/python3", {"-m", "debugpy.adapter"}, dir + "/main.py", 2, {}, {}};
  t.launch = {{"name", "Py"}, {"type", "python"}, {"request", "launch"}, {"program", t.source}, {"cwd", dir}};
  // The floor sends `t.launch` directly; this launch.json is what the manager run reads.
  Write(
      dir + "/.kolu/launch.json",
      R"({"configurations":[{"name":"Py","type":"python","request":"launch","mode":"debug","program":"${workspaceFolder}/main.py","cwd":"${workspaceFolder}"}]})");
  return t;
}

std::optional<Target> CTarget() {
  auto adapter = kolu::base::LookPath("lldb-vscode-14");
  if (!adapter) return std::nullopt;
  const std::string dir = Workspace() + "/c";
  std::filesystem::create_directories(dir + "/.kolu");
  Write(dir + "/main.c",
        "#include <stdio.h>\nint main(void) {\n  int x = 1;\n  int y = x + 1;\n  printf(\"%d\\n\", y);\n  return "
        "0;\n}\n");
  kolu::procutil::Options cc;
  cc.Path = "cc";
  cc.Args = {"-g", "-O0", "-o", dir + "/main", dir + "/main.c"};
  if (kolu::procutil::Run({}, cc).result.ExitCode != 0) return std::nullopt;
  Target t{*adapter, {}, dir + "/main.c", 4, {}, {}};
  t.launch = {{"name", "C"}, {"type", "lldb"}, {"request", "launch"}, {"program", dir + "/main"}, {"cwd", dir}};
  Write(
      dir + "/.kolu/launch.json",
      R"({"configurations":[{"name":"C","type":"lldb","request":"launch","program":"${workspaceFolder}/main","cwd":"${workspaceFolder}"}]})");
  return t;
}

// The floor: one adapter process, blocking reads on its output, no threads.
double FloorRun(const Target& t) {
  // The clock starts before the pipes and the spawn, so the floor includes adapter start-up.
  const auto start = std::chrono::steady_clock::now();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  kolu::base::UniqueFd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
  kolu::procutil::SpawnRequest req;
  req.path = t.adapter;
  req.args = t.adapter_args;
  req.stdin_fd = in_r.get();
  req.stdout_fd = out_w.get();
  auto group = kolu::procutil::ProcessGroup::Start(req);
  // Closing the parent's copies of the child's pipe ends lets the reader see end-of-file if the
  // adapter exits.
  in_r.Reset();
  out_w.Reset();
  if (!group) return -1;
  dbg::dap::MessageReader reader(out_r.get());
  // Request sequence numbers start at 1 and rise by one per request.
  int seq = 0;
  auto send = [&](const std::string& command, json args) {
    return static_cast<bool>(dbg::dap::WriteMessage(
        in_w.get(), json{{"seq", ++seq}, {"type", "request"}, {"command", command}, {"arguments", args}}.dump()));
  };
  // Reads until a message satisfies pred.
  auto until = [&](auto pred) {
    for (;;) {
      auto body = reader.Read();
      // A failed read or end of stream ends the wait with false; empty bodies are skipped.
      if (!body) return false;
      if (body->empty()) continue;
      json m = json::parse(*body, nullptr, false);
      if (pred(m)) return true;
    }
  };
  // Short-circuits at the first failed step. The breakpoint is set only after "initialized", and
  // configurationDone follows it, as the DAP order requires.
  bool ok =
      send("initialize", {{"clientID", "floor"},
                          {"adapterID", "floor"},
                          {"linesStartAt1", true},
                          {"columnsStartAt1", true},
                          {"pathFormat", "path"}}) &&
      until(
          [](const json& m) { return m.value("type", "") == "response" && m.value("command", "") == "initialize"; }) &&
      send("launch", t.launch) &&
      until([](const json& m) { return m.value("type", "") == "event" && m.value("event", "") == "initialized"; }) &&
      send("setBreakpoints", {{"source", {{"path", t.source}}}, {"breakpoints", {{{"line", t.line}}}}}) &&
      send("configurationDone", json::object()) &&
      until([](const json& m) { return m.value("type", "") == "event" && m.value("event", "") == "stopped"; });
  // Measured before disconnect and teardown, so cleanup is not counted.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  send("disconnect", {{"terminateDebuggee", true}});
  group->ForceKillTree();
  return ok ? took : -1;
}

// The manager is rooted at the source's folder, where `.kolu/launch.json` was written.
double ManagerRun(const Target& t) {
  auto m = dbg::Manager::NewManager(std::filesystem::path(t.source).parent_path().string());
  // Resolves the name "python3" to the fixed interpreter path; every other adapter name is looked
  // up on PATH.
  m->SetAdapters({[](std::string_view name) -> kolu::Result<std::string> {
    if (name == "python3") return std::string("/usr/bin/python3");
    return kolu::base::LookPath(name);
  }});
  // Adds the breakpoint only when the manager reports none.
  if (m->Breakpoints().empty()) m->ToggleBreakpoint(t.source, t.line);
  const auto start = std::chrono::steady_clock::now();
  m->RunSelected();
  // A stop counts only when paused with a non-empty stack, within 60 s; otherwise the run answers
  // -1.
  const bool stopped = m->WaitUntil(
      [](const dbg::DebugSnapshot& s) {
        return s.Session && s.Session->State == dbg::kStatePaused && !s.Stack.empty();
      },
      60s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return stopped ? took : -1;
}

void Run(benchmark::State& state, const std::optional<Target>& target, bool floor) {
  if (!target) {
    state.SkipWithError("adapter not installed");
    return;
  }
  for (auto _ : state) {
    const double took = floor ? FloorRun(*target) : ManagerRun(*target);
    if (took < 0) {
      state.SkipWithError("no stop");
      return;
    }
    // The time is given in seconds; with UseManualTime it replaces the measured wall time.
    state.SetIterationTime(took);
  }
}

void BM_DebugpyFloor(benchmark::State& s) { Run(s, PythonTarget(), true); }
void BM_DebugpyManager(benchmark::State& s) { Run(s, PythonTarget(), false); }
void BM_LLDBFloor(benchmark::State& s) { Run(s, CTarget(), true); }
void BM_LLDBManager(benchmark::State& s) { Run(s, CTarget(), false); }

BENCHMARK(BM_DebugpyFloor)->Unit(benchmark::kMillisecond)->Iterations(8)->UseManualTime();
BENCHMARK(BM_DebugpyManager)->Unit(benchmark::kMillisecond)->Iterations(8)->UseManualTime();
BENCHMARK(BM_LLDBFloor)->Unit(benchmark::kMillisecond)->Iterations(8)->UseManualTime();
BENCHMARK(BM_LLDBManager)->Unit(benchmark::kMillisecond)->Iterations(8)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
