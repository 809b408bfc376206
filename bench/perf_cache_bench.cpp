// Throughput of the LRU memory cache and the two-tier cache: hits, misses and
// evicting stores per second.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "perf/lru.h"
#include "perf/tiercache.h"

namespace {

using kolu::perf::LRUMemoryCache;

// Builds n distinct keys by appending 0..n-1 to the prefix, so Keys(3, "k") gives "k0", "k1",
// "k2".
std::vector<std::string> Keys(size_t n, const char* prefix) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

void BM_LRUHit(benchmark::State& state) {
  const auto keys = Keys(1024, "k");
  LRUMemoryCache<std::string, int> cache(1 << 20, 1024);
  // Fills the cache before the timed loop, so every timed Get asks for a key that was stored.
  for (size_t i = 0; i < keys.size(); ++i) cache.Set(keys[i], int(i), 1);
  size_t i = 0;
  // Masking with 1023 works as modulo 1024 because 1024 is a power of two, so the reads cycle
  // through all keys in order: i = 1025 reads keys[1].
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(keys[i++ & 1023]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUHit);

void BM_LRUMiss(benchmark::State& state) {
  // The "absent" prefix, with nothing ever stored, makes every timed Get look up a key the cache
  // does not hold.
  const auto keys = Keys(1024, "absent");
  LRUMemoryCache<std::string, int> cache(1 << 20, 1024);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(keys[i++ & 1023]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUMiss);

// Every store goes over the count limit and evicts the oldest entry.
void BM_LRUEvictingSet(benchmark::State& state) {
  // The keys come back only every 4096 stores, far more than the 256 the cache is built with, so
  // by the time a key returns its earlier entry has already been evicted.
  const auto keys = Keys(4096, "k");
  LRUMemoryCache<std::string, int> cache(1 << 20, 256);
  size_t i = 0;
  for (auto _ : state) {
    // Masking with 4095 works as modulo 4096; the counter is also stored as the value.
    cache.Set(keys[i & 4095], int(i), 1);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUEvictingSet);

void BM_LRUContendedHit(benchmark::State& state) {
  // The cache and keys are function-local statics, so every thread of a run shares one cache, and
  // both the one-thread and four-thread runs use it; C++ initialises them once even when threads
  // arrive together.
  static LRUMemoryCache<std::string, int> cache(1 << 20, 1024);
  static const auto kKeys = Keys(1024, "k");
  // Only thread 0 fills the cache, before its timed loop; with four threads, the other three only
  // read.
  if (state.thread_index() == 0) {
    for (size_t i = 0; i < kKeys.size(); ++i) cache.Set(kKeys[i], int(i), 1);
  }
  // Each thread starts at a different key, 97 apart: thread 3 starts at key 291. This keeps the
  // threads from reading the keys in lockstep.
  size_t i = size_t(state.thread_index()) * 97;
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(kKeys[i++ & 1023]));
  state.SetItemsProcessed(state.iterations());
}
// Registers two runs, one with a single thread and one with four threads calling Get at the same
// time.
BENCHMARK(BM_LRUContendedHit)->Threads(1)->Threads(4);

// A private folder for the disk tier, removed at the end.
// Served from the memory tier.
void BM_TierMemoryHit(benchmark::State& state) {
  kolu::testutil::TempDir dir{"kolu-perf-bench"};
  // The fourth argument, 1024, is larger than the 256 keys stored, so the existing comment's
  // memory-tier hits hold for every key.
  auto cache = kolu::perf::NewTierCache<std::string>(dir.Path(), std::chrono::minutes(5), 1 << 20, 1024);
  const auto keys = Keys(256, "k");
  // The result of Set is discarded with a cast to void, so a store that fails still lets the
  // benchmark run.
  for (const auto& k : keys) (void)cache->Set(k, "value of " + k, 1);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache->Get(keys[i++ & 255]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TierMemoryHit);

// The memory tier holds one entry, so every read goes to its record file.
void BM_TierDiskHit(benchmark::State& state) {
  kolu::testutil::TempDir dir{"kolu-perf-bench"};
  // Last argument 1 where the other cases pass 1024 or 32; the existing comment above relies on
  // it.
  auto cache = kolu::perf::NewTierCache<std::string>(dir.Path(), std::chrono::minutes(5), 1 << 20, 1);
  const auto keys = Keys(64, "k");
  // Stores 64 keys through a memory tier that holds one entry, so by the existing comment all but
  // one of them are read back from their record files.
  for (const auto& k : keys) (void)cache->Set(k, "value of " + k, 1);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache->Get(keys[i++ & 63]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TierDiskHit);

void BM_TierMiss(benchmark::State& state) {
  kolu::testutil::TempDir dir{"kolu-perf-bench"};
  auto cache = kolu::perf::NewTierCache<std::string>(dir.Path(), std::chrono::minutes(5), 1 << 20, 1024);
  // Nothing is stored, so every Get misses both tiers.
  const auto keys = Keys(1024, "absent");
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache->Get(keys[i++ & 1023]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TierMiss);

// Write-through stores (one atomic file replacement each) that also evict
// from the memory tier.
void BM_TierEvictingSet(benchmark::State& state) {
  kolu::testutil::TempDir dir{"kolu-perf-bench"};
  // The fourth argument, 32, is below the 256 keys written in turn, which is what makes the stores
  // evict.
  auto cache = kolu::perf::NewTierCache<std::string>(dir.Path(), std::chrono::minutes(5), 1 << 20, 32);
  const auto keys = Keys(256, "k");
  size_t i = 0;
  for (auto _ : state) {
    (void)cache->Set(keys[i & 255], "value", 1);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TierEvictingSet);

}  // namespace

// BENCHMARK_MAIN defines main, which parses benchmark flags and runs every registered case.
BENCHMARK_MAIN();
