/*
 * Tests LRUMemoryCache with string keys and int values. Each scenario builds its own cache, drives
 * it with Set, Get, Trim, Remove and Clear, and checks which keys survive along with Len and
 * TotalCost. The scenarios cover recency saved by a read, eviction by cost, refused stores, zero
 * and negative costs or limits, replacing a key, and use from several threads.
 */
#include "perf/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kolu::perf {
namespace {

using Cache = LRUMemoryCache<std::string, int>;

// The keys still held, checked one by one (Get would reorder them, so this is
// used only at the end of a scenario).
std::vector<std::string> Held(Cache& cache, const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& key : candidates) {
    // Get returns an optional that is non-empty only on a hit, and every hit moves that key to the
    // newest end, so probing changes the eviction order.
    if (cache.Get(key)) out.push_back(key);
  }
  return out;
}

TEST(LRUMemoryCache, ReadingAnEntrySavesItFromEviction) {
  Cache cache(10, 3);
  cache.Set("a", 1, 1);
  cache.Set("b", 2, 1);
  cache.Set("c", 3, 1);
  ASSERT_EQ(cache.Get("a"), 1);
  // The Get above left the order b, c, a, so with the count limit of 3 reached, storing d evicts b
  // from the front.
  cache.Set("d", 4, 1);
  EXPECT_EQ(Held(cache, {"a", "b", "c", "d"}), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(cache.Len(), 3);
  EXPECT_EQ(cache.TotalCost(), 3);
}

TEST(LRUMemoryCache, EvictsOldestUntilTheCostFits) {
  Cache cache(10, 10);
  cache.Set("a", 1, 3);
  cache.Set("b", 2, 3);
  cache.Set("c", 3, 3);
  // Cost is 9 before this store, and the loop evicts while the held cost exceeds 10 - 6 = 4: a
  // goes (leaving 6), then b (leaving 3), leaving c plus d at a total of 9.
  cache.Set("d", 4, 6);
  EXPECT_EQ(Held(cache, {"a", "b", "c", "d"}), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(cache.TotalCost(), 9);
}

TEST(LRUMemoryCache, RefusedStoresDropTheOlderEntry) {
  struct Case {
    const char* name;
    int64_t max_cost, max_count, cost;
  };
  for (const Case& c : {Case{"cost above the budget", 10, 10, 11}, Case{"count limit 0", 10, 0, 1},
                        Case{"default-constructed limits", 0, 0, 1}}) {
    SCOPED_TRACE(c.name);
    Cache cache(c.max_cost, c.max_count);
    // Prestores only when the count limit allows a store, so the refused store has an older entry
    // to remove.
    if (c.max_count > 0) cache.Set("k", 1, 1);
    cache.Set("k", 2, c.cost);
    EXPECT_FALSE(cache.Get("k"));
    EXPECT_EQ(cache.Len(), 0);
    EXPECT_EQ(cache.TotalCost(), 0);
  }
  // A default-constructed cache has a count limit of 0, so Set returns before storing anything.
  Cache unconfigured;
  unconfigured.Set("k", 1, 1);
  EXPECT_EQ(unconfigured.Len(), 0);
}

TEST(LRUMemoryCache, CostZeroFitsACostLimitOfZero) {
  // Cost 0 is not above a limit of 0, and the eviction test 0 > 0 - 0 fails, so both entries stay.
  Cache cache(0, 2);
  cache.Set("a", 1, 0);
  cache.Set("b", 2, -5);  // negative counts as 0
  EXPECT_EQ(cache.Len(), 2);
  EXPECT_EQ(cache.TotalCost(), 0);
}

TEST(LRUMemoryCache, ReplacingAKeyAdjustsCostAndMakesItNewest) {
  Cache cache(10, 3);
  cache.Set("a", 1, 2);
  cache.Set("b", 2, 2);
  // Replacing first removes the old a (cost 2), then adds cost 5 at the newest end: 2 + 5 = 7.
  cache.Set("a", 10, 5);
  EXPECT_EQ(cache.Len(), 2);
  EXPECT_EQ(cache.TotalCost(), 7);
  cache.Set("c", 3, 1);
  cache.Set("d", 4, 1);  // count limit: b is oldest now, not a
  EXPECT_EQ(Held(cache, {"a", "b", "c", "d"}), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(cache.Get("a"), 10);
}

TEST(LRUMemoryCache, NegativeCountLimitKeepsOnlyTheNewest) {
  // A size of 0 or more is always at least -1, so each store evicts every older entry before
  // pushing.
  Cache cache(100, -1);
  cache.Set("a", 1, 1);
  cache.Set("b", 2, 1);
  EXPECT_EQ(Held(cache, {"a", "b"}), (std::vector<std::string>{"b"}));
}

TEST(LRUMemoryCache, TrimEvictsOldestFirstAndKeepsTheConfiguredLimits) {
  Cache cache(100, 10);
  for (int i = 0; i < 5; ++i) cache.Set(std::to_string(i), i, 10);
  cache.Get("0");  // 0 becomes the newest
  // The order is 1, 2, 3, 4, 0 at cost 50, and trimming to 25 removes 1, 2 and 3, leaving a cost
  // of 20.
  cache.Trim(25, 10);
  EXPECT_EQ(Held(cache, {"0", "1", "2", "3", "4"}), (std::vector<std::string>{"0", "4"}));
  cache.Trim(100, 1);
  EXPECT_EQ(cache.Len(), 1);
  // Later stores use the configured limits again.
  for (int i = 0; i < 9; ++i) cache.Set("n" + std::to_string(i), i, 10);
  EXPECT_EQ(cache.Len(), 10);
  cache.Trim(-1, -1);
  EXPECT_EQ(cache.Len(), 0);
  EXPECT_EQ(cache.TotalCost(), 0);
}

TEST(LRUMemoryCache, RemoveAndClear) {
  Cache cache(10, 10);
  cache.Set("", 1, 2);  // the empty text is a key like any other
  cache.Set("x", 2, 3);
  cache.Remove("");
  EXPECT_FALSE(cache.Get(""));
  EXPECT_EQ(cache.TotalCost(), 3);
  cache.Remove("missing");
  cache.Clear();
  EXPECT_EQ(cache.Len(), 0);
  EXPECT_EQ(cache.TotalCost(), 0);
  cache.Set("y", 3, 1);
  EXPECT_EQ(cache.Get("y"), 3);
}

TEST(LRUMemoryCache, ConcurrentUseKeepsTheLimits) {
  Cache cache(50, 20);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string((i * 7 + t) % 64);
        // Costs run from 0 to 4 over 64 shared keys, and the result depends on how the threads
        // interleave, so only the limits are checked.
        cache.Set(key, i, i % 5);
        cache.Get(std::to_string(i % 64));
        if (i % 97 == 0) cache.Trim(25, 10);
      }
    });
  }
  // Destroying the jthreads joins them, so all stores finish before the checks.
  threads.clear();
  EXPECT_LE(cache.Len(), 20);
  EXPECT_LE(cache.TotalCost(), 50);
}

}  // namespace
}  // namespace kolu::perf
