// Keeping the head and tail of a long command output: 256 MiB through an
// 8 MiB cap in pipe-sized chunks. The cost must grow with the bytes seen,
// not with bytes seen times the cap.

#include <benchmark/benchmark.h>

#include <string>

#include "procutil/output_cap.h"

namespace {

void BM_HeadAndTail(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  const int64_t cap = state.range(1) << 20;
  const std::string chunk(64 * 1024, 'x');
  for (auto _ : state) {
    kolu::procutil::OutputCap out(cap, /*keep_tail=*/true);
    for (size_t seen = 0; seen < total; seen += chunk.size()) out.Add(chunk);
    benchmark::DoNotOptimize(out.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_HeadAndTail)->Args({256, 8})->Args({64, 8})->Args({256, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
