// Content search over one tree: the built-in scanner, rg with the same
// options (through the same search entry point, JSON parsing included), the
// search as the program runs it (both racing, the first whole answer taken),
// and the time to walk and read the same files with the same number of threads.
//
// Environment: KOLU_BENCH_ROOT (the tree), KOLU_BENCH_ICASE (a literal
// searched without case), KOLU_BENCH_REGEX (a regular expression).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "explorer/fsread.h"
#include "explorer/search.h"
#include "explorer/tree.h"

namespace {

using kolu::explorer::SearchOptions;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

SearchOptions Options(const std::string& mode) {
  SearchOptions o;
  o.Root = Env("KOLU_BENCH_ROOT", "/usr/include");
  o.MaxHits = kolu::explorer::kMaxHitsLimit;
  o.ScanTimeout = std::chrono::minutes(5);
  if (mode == "common_50") {
    // A common word with the control API's default limit: the search may end at its 50th hit.
    o.Query = Env("KOLU_BENCH_COMMON", "return");
    o.MaxHits = 50;
  } else if (mode == "literal_nomatch") {
    o.Query = "zqxjv_no_such_token_kolu";
    o.MatchCase = true;
  } else if (mode == "literal_icase") {
    o.Query = Env("KOLU_BENCH_ICASE", "kolu_marker_q");
  } else {
    o.Query = Env("KOLU_BENCH_REGEX", R"(\bstruct\s+\w+_ops\b)");
    o.UseRegex = true;
    o.MatchCase = true;
  }
  return o;
}

enum class Engine { kScanner, kRG, kRace };

void Search(benchmark::State& state, const std::string& mode, Engine engine) {
  SearchOptions o = Options(mode);
  o.ForceFallback = engine == Engine::kScanner;
  o.ForceRG = engine == Engine::kRG;
  size_t hits = 0, by_scanner = 0, runs = 0;
  bool truncated = false;
  for (auto _ : state) {
    auto out = kolu::explorer::SearchWorkspace({}, o);
    if (out.error) state.SkipWithError(out.error->Message().c_str());
    if (engine != Engine::kScanner && out.result.UsedFallback) state.SkipWithError("rg not found");
    hits = out.result.Hits.size();
    truncated = out.result.Truncated;
    by_scanner += out.result.AnsweredByScanner ? 1 : 0;
    ++runs;
    benchmark::DoNotOptimize(out);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["truncated"] = truncated ? 1 : 0;
  // The share of runs the scanner won (race only).
  state.counters["scanner_won"] = runs == 0 ? 0 : static_cast<double>(by_scanner) / static_cast<double>(runs);
}

// Walk with the scanner's skips and read every file once, in parallel.
void ReadAll(benchmark::State& state) {
  const std::string root = Env("KOLU_BENCH_ROOT", "/usr/include");
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
  int64_t bytes = 0;
  for (auto _ : state) {
    struct Job {
      std::shared_ptr<kolu::explorer::DirHandle> dir;
      std::string name;
    };
    std::vector<Job> jobs;
    const auto patterns = kolu::explorer::LoadIgnore(root).value_or(std::vector<std::string>{});
    kolu::explorer::Walk(root, [&](const kolu::explorer::WalkEntry& e) {
      if (e.is_dir && kolu::explorer::IsDefaultHiddenDir(e.name)) return kolu::explorer::WalkAction::kSkip;
      if (kolu::explorer::Ignored(e.rel, patterns)) return kolu::explorer::WalkAction::kSkip;
      if (!e.is_dir && !e.is_symlink) jobs.push_back({*e.dir, std::string(e.name)});
      return kolu::explorer::WalkAction::kContinue;
    });
    std::atomic<size_t> next{0};
    std::atomic<int64_t> total{0};
    {
      std::vector<std::jthread> pool;
      for (unsigned i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
          kolu::base::ReadBuffer buf;
          for (size_t j; (j = next++) < jobs.size();) {
            if (auto text = kolu::base::ReadRegularInto(jobs[j].dir->Fd(), jobs[j].name.c_str(),
                                                        kolu::explorer::kScanFileMaxBytes, buf)) {
              total += static_cast<int64_t>(text->size());
            }
          }
        });
      }
    }
    bytes = total;
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// rg on its own over the whole tree with the common word, its JSON output thrown away: the
// peer the common_50 search must not be slower than.
void RgAlone(benchmark::State& state) {
  const std::string cmd = "rg --json --fixed-strings --ignore-case -- '" + Env("KOLU_BENCH_COMMON", "return") + "' '" +
                          Env("KOLU_BENCH_ROOT", "/usr/include") + "' > /dev/null";
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    if (rc != 0) state.SkipWithError("rg failed");
  }
}

void Register() {
  benchmark::RegisterBenchmark("rg_alone/common", RgAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("read_all", ReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();
  for (const char* mode : {"common_50", "literal_nomatch", "literal_icase", "regex"}) {
    for (auto [name, engine] :
         {std::pair{"scanner/", Engine::kScanner}, std::pair{"rg/", Engine::kRG}, std::pair{"race/", Engine::kRace}}) {
      benchmark::RegisterBenchmark((std::string(name) + mode).c_str(),
                                   [m = std::string(mode), e = engine](benchmark::State& s) { Search(s, m, e); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
