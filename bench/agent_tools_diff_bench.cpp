// The line diff of agent edits (UnifiedDiff and ApplyUnifiedDiff) on a
// 10,000-line file with 500 scattered changed lines, beside git's own diff of
// the same two files, run as a process, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agentchat/tools/diff.h"
#include "procutil/run.h"

namespace {

// Builds both texts once and writes them to files in a fresh temporary folder, so git can diff the
// same content.
struct Texts {
  std::string before, after;
  std::string dir, before_path, after_path;
  Texts() {
    // The fixed seed picks the same 500 lines on every run.
    std::mt19937 rnd(7);
    std::vector<int> changed(10000, 0);
    // A repeated index is skipped without counting, so exactly 500 distinct lines change.
    for (int n = 0; n < 500;) {
      const int i = static_cast<int>(rnd() % 10000);
      if (!changed[static_cast<size_t>(i)]) changed[static_cast<size_t>(i)] = 1, ++n;
    }
    for (int i = 0; i < 10000; ++i) {
      // For i = 100 the line is "    value_100 = compute(index_3, 73);", since 100 % 97 = 3 and
      // 3100 % 1009 = 73. A changed line reads "    value_100 = changed(100);".
      const std::string line = fmt::format("    value_{} = compute(index_{}, {});\n", i, i % 97, i * 31 % 1009);
      before += line;
      after += changed[static_cast<size_t>(i)] ? fmt::format("    value_{} = changed({});\n", i, i) : line;
    }
    // mkdtemp replaces the six X's in tmpl itself and creates the folder.
    char tmpl[] = "/tmp/kolu-diff-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    before_path = dir + "/before.txt";
    after_path = dir + "/after.txt";
    // Binary mode writes the bytes exactly as built.
    std::ofstream(before_path, std::ios::binary) << before;
    std::ofstream(after_path, std::ios::binary) << after;
  }
  // Removes the folder and both files when the static object is destroyed at exit.
  ~Texts() { std::filesystem::remove_all(dir); }
};

// Built on first use, which happens before any timed loop.
const Texts& Data() {
  static Texts t;
  return t;
}

void BM_UnifiedDiff(benchmark::State& state) {
  const Texts& t = Data();
  int added = 0;
  for (auto _ : state) {
    auto d = kolu::agentchat::UnifiedDiff("file.txt", t.before, t.after);
    added = d.Added;
    benchmark::DoNotOptimize(d);
  }
  state.counters["added"] = added;
}

void BM_ApplyUnifiedDiff(benchmark::State& state) {
  const Texts& t = Data();
  // The diff is made once, outside the loop, so only applying it is timed.
  const std::string diff = kolu::agentchat::UnifiedDiff("file.txt", t.before, t.after).Diff;
  for (auto _ : state) {
    auto out = kolu::agentchat::ApplyUnifiedDiff(t.before, diff);
    // The check that the result equals `after` runs inside the timed loop.
    if (!out || *out != t.after) state.SkipWithError("apply did not reproduce the new text");
    benchmark::DoNotOptimize(out);
  }
}

// --no-index lets git compare two plain files outside any repository, and --no-color keeps escape
// codes out of the byte count.
void BM_GitDiffNoIndex(benchmark::State& state) {
  const Texts& t = Data();
  kolu::procutil::Options opts;
  opts.Path = "git";
  opts.Args = {"diff", "--no-index", "--no-color", "--", t.before_path, t.after_path};
  // 8 << 20 is 8,388,608 bytes.
  opts.MaxOutputBytes = 8 << 20;
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = kolu::procutil::Run({}, opts);
    bytes = out.result.Stdout.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["diff_bytes"] = static_cast<double>(bytes);
}

// Real time for all three, since the git diff runs in a child process whose CPU time the thread
// clock misses.
BENCHMARK(BM_UnifiedDiff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyUnifiedDiff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitDiffNoIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
