// Search tools of the agent on the tree named by KOLU_BENCH_ROOT, each call
// through the tool runner as the model makes it, beside rg itself with the
// arguments the grep tool passes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "agentchat/tools/runner.h"
#include "procutil/run.h"

namespace {

// Empty when the variable is unset; main then stops before any benchmark runs.
std::string Root() {
  const char* v = std::getenv("KOLU_BENCH_ROOT");
  return v ? v : "";
}

// The runner is built once, outside the timed loop, so only Execute is measured. The counters keep
// the output size and match count of the last call.
void RunTool(benchmark::State& state, const std::string& tool, const nlohmann::json& args, bool hide_rg) {
  auto runner = kolu::agentchat::NewRunner(Root(), "agent");
  // Kept so PATH can be put back after the loop.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // With PATH pointing at a folder that does not exist, no rg can be found. BM_GrepToolBuiltin
  // therefore times the grep tool without rg.
  if (hide_rg) ::setenv("PATH", "/nonexistent", 1);
  size_t bytes = 0, matches = 0;
  for (auto _ : state) {
    const std::string out = runner->Execute({}, tool, args.dump());
    bytes = out.size();
    // Parsing without exceptions: output that is not JSON yields a discarded value, which is not
    // an object, so matches falls back to 0.
    auto v = nlohmann::json::parse(out, nullptr, false);
    matches = v.is_object() && v["matches"].is_array() ? v["matches"].size() : 0;
    benchmark::DoNotOptimize(out);
  }
  if (hide_rg) ::setenv("PATH", saved.c_str(), 1);
  state.counters["result_bytes"] = static_cast<double>(bytes);
  state.counters["matches"] = static_cast<double>(matches);
}

// These two use the same pattern with and without rg on PATH, so they differ only in whether rg
// can be found.
void BM_GrepToolRg(benchmark::State& s) { RunTool(s, "grep", {{"pattern", "KOLU_Marker_Q"}}, false); }
void BM_GrepToolBuiltin(benchmark::State& s) { RunTool(s, "grep", {{"pattern", "KOLU_Marker_Q"}}, true); }
void BM_GrepToolRgManyHits(benchmark::State& s) { RunTool(s, "grep", {{"pattern", "buffer index"}}, false); }
void BM_SearchFilesTool(benchmark::State& s) { RunTool(s, "search_files", {{"pattern", "f099"}}, false); }
void BM_GlobTool(benchmark::State& s) { RunTool(s, "kolu_glob", {{"pattern", "**/*.rs"}}, false); }
void BM_GlobToolNoMatch(benchmark::State& s) { RunTool(s, "kolu_glob", {{"pattern", "**/*.none"}}, false); }

// Runs rg directly. --json gives machine-readable output. Matches are capped at 50 per file, files
// over 1M are skipped, and node_modules and .log files are left out. The "--" stops the pattern
// from being read as an option. Output is capped at 262,144 bytes.
void BM_PlainRg(benchmark::State& state) {
  kolu::procutil::Options opts;
  opts.Path = "rg";
  opts.Args = {"--json",        "--no-heading", "--max-count", "50", "--max-filesize", "1M",  "-g",
               "!node_modules", "-g",           "!*.log",      "--", "KOLU_Marker_Q",  Root()};
  opts.Dir = Root();
  opts.MaxOutputBytes = 262144;
  for (auto _ : state) {
    auto out = kolu::procutil::Run({}, opts);
    benchmark::DoNotOptimize(out);
  }
}

// Real time, because rg runs in a child process whose CPU time the benchmark thread's clock does
// not count.
BENCHMARK(BM_PlainRg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepToolRg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepToolRgManyHits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepToolBuiltin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchFilesTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlobTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlobToolNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A hand-written main, so a missing root ends with code 2 before the library is initialised.
int main(int argc, char** argv) {
  if (Root().empty()) {
    std::fprintf(stderr, "set KOLU_BENCH_ROOT to the tree to search (bench/agent_tools_bench.sh makes one)\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
