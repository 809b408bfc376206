/*
 * Exercises TierCache, which keeps a memory tier in front of one JSON record file per key, against
 * a temporary folder and a hand-driven clock. Each test opens caches through the fixture's Open,
 * which wires the ManualClock into TierCacheOptions, so expiry follows Advance calls rather than
 * wall time. Several tests open a second cache on the same folder to plant raw record files or to
 * see what survives a reopen, because opening runs the sweep. The concurrency tests park fetches
 * on latches and poll with WaitUntil to fix the order of Set, Invalidate and recomputation.
 */
#include "perf/tiercache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "perf/test_support.h"

namespace kolu::perf {

// A value whose JSON form keeps its member order.
struct Tree {
  std::string name;
  int size = 0;
  bool operator==(const Tree&) const = default;
};
// Builds the object with name before size; the exact record bytes checked in
// RecordFileIsExactForASmallKey depend on this member order.
void to_json(nlohmann::ordered_json& j, const Tree& t) { j = {{"name", t.name}, {"size", t.size}}; }
// Uses at, so a value object lacking either member throws from the JSON library instead of leaving
// a default.
void from_json(const nlohmann::ordered_json& j, Tree& t) {
  j.at("name").get_to(t.name);
  j.at("size").get_to(t.size);
}

namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitUntil;

// With the fixture's 30 s TTL, a write at kT0 expires at kT0 + 30'000'000'000 ns, which is the
// expires_unix 1700000030000000000 pinned in the exact-record test.
constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // nanoseconds since the epoch

// nanos is atomic because worker and background threads may read the clock while the test thread
// advances it. Fn captures this, so every cache built with it must be destroyed before the clock;
// tests keep caches local to the test body, which ends first.
struct ManualClock {
  std::atomic<int64_t> nanos{kT0};
  std::function<base::Time()> Fn() {
    return [this] { return base::Time(std::chrono::nanoseconds(nanos.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { nanos += d.count(); }
};

using testing::ReadFile;

// std::ofstream truncates or creates the file and writes exactly text, so tests can plant records
// that EncodeRecord would never produce.
void WriteRaw(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class TierCacheTest : public ::testing::Test {
 protected:
  // The defaults give a 30 s TTL, room for 64 units of cost and 64 entries. Each call builds a
  // fresh cache over the same folder and clock, so two opened caches see each other's files.
  template <class V = int>
  std::unique_ptr<TierCache<V>> Open(std::chrono::nanoseconds ttl = 30s, int64_t max_cost = 64, int64_t max_count = 64,
                                     size_t max_record_bytes = tier::kDefaultMaxRecordBytes) {
    TierCacheOptions options;
    options.now = clock_.Fn();
    options.max_record_bytes = max_record_bytes;
    return NewTierCache<V>(dir_.Path(), ttl, max_cost, max_count, options);
  }

  // When calls is given, it counts invocations so a test can tell a hit from a fetch.
  static TierCache<int>::Fetch Returning(int v, std::atomic<int>* calls = nullptr) {
    return [v, calls](std::stop_token) -> Result<int> {
      if (calls) ++*calls;
      return v;
    };
  }

  TempDir dir_;
  ManualClock clock_;
};

TEST_F(TierCacheTest, RecordFileIsExactForASmallKey) {
  auto cache = Open<Tree>(30s);
  auto got = cache->GetSWR({}, "abc", "fp<1>", [](std::stop_token) -> Result<Tree> { return Tree{"a<b>&", 3}; });
  ASSERT_TRUE(got.Ok());
  const std::string path = dir_ / "6cc43f858fbb763301637b5af970e2a46b46f461f27e5a0f41e009c59b827b25.json";
  EXPECT_EQ(cache->DiskPath("abc"), path);
  EXPECT_EQ(ReadFile(path),
            "{\"schema\":1,\"fingerprint\":\"fp\\u003c1\\u003e\",\"expires_unix\":1700000030000000000,"
            "\"cost\":1,\"value\":{\"name\":\"a\\u003cb\\u003e\\u0026\",\"size\":3}}\n");
  // The file mode is checked as well as its bytes: 0644.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Pins RecordFileName and Sha256Hex to fixed digests, since any change to the hashing or the
// quoting would rename every existing record file.
TEST_F(TierCacheTest, FileNamesHashTheQuotedKey) {
  // A backslash is doubled in the quoted form before hashing.
  EXPECT_EQ(tier::RecordFileName("C:\\x"), "36dfb718c31d740c4da5e9e44e2ef6251696995b07273014a3f5c501944f61a4.json");
  EXPECT_EQ(crypto::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::Sha256Hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// Expiry falls exactly on the stored instant. One nanosecond before it the entry is a hit, at it a
// miss, and the expired file stays on disk.
TEST_F(TierCacheTest, EntriesExpireAtTheirInstantAndKeepTheirFile) {
  auto cache = Open(30s);
  ASSERT_TRUE(cache->Set("k", 5, 1));
  clock_.Advance(30s - 1ns);
  EXPECT_EQ(cache->Get("k"), 5);
  clock_.Advance(1ns);
  EXPECT_EQ(cache->Get("k"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(cache->DiskPath("k")));
  const TierStats stats = cache->Stats();
  EXPECT_EQ(stats.Hits, 1u);
  EXPECT_EQ(stats.Misses, 1u);
}

// A zero TTL writes expires_unix 0 and no fingerprint member, and the entry still reads back a
// century later.
TEST_F(TierCacheTest, ZeroTTLNeverExpires) {
  auto cache = Open(0s);
  ASSERT_TRUE(cache->Set("k", 5, 2));
  EXPECT_EQ(ReadFile(cache->DiskPath("k")), "{\"schema\":1,\"expires_unix\":0,\"cost\":2,\"value\":5}\n");
  clock_.Advance(24h * 365 * 100);
  EXPECT_EQ(cache->Get("k"), 5);
}

TEST_F(TierCacheTest, AReopenedCacheReadsFromDiskThenFromMemory) {
  // The temporary cache is destroyed at the end of the statement, so only its file carries the
  // value to the next cache.
  ASSERT_TRUE(Open()->Set("k", 9, 1));
  auto cache = Open();
  EXPECT_EQ(cache->Get("k"), 9);
  std::filesystem::remove(cache->DiskPath("k"));
  // This read succeeds with the file gone, which shows that the earlier disk read copied the value
  // into memory.
  EXPECT_EQ(cache->Get("k"), 9);  // promoted into memory
}

TEST_F(TierCacheTest, UnusableRecordsAreMissesAndStayOnDisk) {
  auto writer = Open();
  struct Case {
    const char* name;
    std::string content;
  };
  // Each content fails a different check: schema 2, a missing schema that reads as 0, a parse
  // error, cost as a string, a value that is not an int, and a file longer than the 128-byte cap.
  const std::vector<Case> cases = {
      {"other schema", "{\"schema\":2,\"expires_unix\":0,\"cost\":1,\"value\":1}\n"},
      {"no schema", "{\"expires_unix\":0,\"cost\":1,\"value\":1}\n"},
      {"broken json", "{\"schema\":1,"},
      {"wrong member type", "{\"schema\":1,\"cost\":\"1\",\"value\":1}\n"},
      {"value of another type", "{\"schema\":1,\"value\":\"one\"}\n"},
      {"over the size cap", "{\"schema\":1,\"value\":1" + std::string(200, ' ') + "}\n"},
  };
  // Written after the cache is open, so the opening sweep does not see them.
  auto cache = Open(30s, 64, 64, /*max_record_bytes=*/128);
  // writer only supplies paths. The read goes through cache, which must report a miss and leave
  // the bad file where it is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("key-") + c.name;
    WriteRaw(writer->DiskPath(key), c.content);
    EXPECT_EQ(cache->Get(key), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(writer->DiskPath(key)));
  }
  // A record path that cannot be read as a file.
  std::filesystem::create_directory(writer->DiskPath("dir"));
  // A folder sitting at the record path makes the read fail, and that counts as a plain miss.
  EXPECT_EQ(Open()->Get("dir"), std::nullopt);
}

TEST_F(TierCacheTest, MemberNamesMatchWithoutCase) {
  auto writer = Open();
  // Upper- and mixed-case member names still decode, and the unknown extra member is ignored.
  WriteRaw(writer->DiskPath("k"), "{\"SCHEMA\":1,\"Expires_Unix\":0,\"Cost\":1,\"Value\":3,\"extra\":true}\n");
  EXPECT_EQ(Open()->Get("k"), 3);
}

TEST_F(TierCacheTest, OpeningSweepsExpiredAndOversizedRecordsOnly) {
  auto writer = Open(30s);
  // "old" is written at kT0 and expires at kT0 + 30 s. "young" is written at kT0 + 20 s and
  // expires at kT0 + 50 s.
  ASSERT_TRUE(writer->Set("old", 1, 1));
  clock_.Advance(20s);
  ASSERT_TRUE(writer->Set("young", 2, 1));
  // The record from a cache opened with a zero TTL has expires_unix 0, so no clock value expires
  // it.
  ASSERT_TRUE(Open(0s)->Set("forever", 3, 1));
  // 300 digits make this file longer than the 256-byte cap used below, so it is swept even though
  // it never expires.
  WriteRaw(writer->DiskPath("big"), "{\"schema\":1,\"expires_unix\":0,\"value\":" + std::string(300, '1') + "}\n");
  // The name is not of the record form, so the sweep must leave it.
  WriteRaw(dir_ / "notes.txt", "not ours");
  clock_.Advance(15s);  // "old" expired 5 s ago, "young" has 15 s left

  auto cache = Open(30s, 64, 64, /*max_record_bytes=*/256);
  EXPECT_FALSE(std::filesystem::exists(writer->DiskPath("old")));
  EXPECT_FALSE(std::filesystem::exists(writer->DiskPath("big")));
  EXPECT_TRUE(std::filesystem::exists(writer->DiskPath("young")));
  EXPECT_TRUE(std::filesystem::exists(writer->DiskPath("forever")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "notes.txt"));
  EXPECT_EQ(cache->Get("young"), 2);
}

// The second call finds the entry fresh under the same fingerprint, so its fetch never runs.
TEST_F(TierCacheTest, SWRServesFreshWithoutFetching) {
  auto cache = Open(30s);
  std::atomic<int> calls{0};
  EXPECT_EQ(cache->GetSWR({}, "k", "fp", Returning(1, &calls)).value, 1);
  EXPECT_EQ(cache->GetSWR({}, "k", "fp", Returning(2, &calls)).value, 1);
  EXPECT_EQ(calls.load(), 1);
  const TierStats stats = cache->Stats();
  EXPECT_EQ(stats.Misses, 1u);
  EXPECT_EQ(stats.Hits, 1u);
}

TEST_F(TierCacheTest, SWRReturnsStaleAtOnceAndRefreshesInTheBackground) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds advance;
    std::string second_fingerprint;
  };
  // These are two ways to make an entry stale: passing its expiry, or asking with a different
  // fingerprint. Both return the old value at once and count one Stale.
  for (const Case& c : {Case{"expired", 31s, "fp"}, Case{"other fingerprint", 1s, "fp2"}}) {
    SCOPED_TRACE(c.name);
    auto cache = Open(30s);
    const std::string key = c.name;
    ASSERT_TRUE(cache->GetSWR({}, key, "fp", Returning(1)).Ok());
    clock_.Advance(c.advance);
    auto stale = cache->GetSWR({}, key, c.second_fingerprint, Returning(2));
    EXPECT_TRUE(stale.Ok());
    EXPECT_EQ(stale.value, 1);
    EXPECT_EQ(cache->Stats().Stale, 1u);
    // WaitIdle waits for the background refresh. After that the fetched 2 is fresh, so a null
    // fetch is enough for a hit.
    cache->WaitIdle();
    EXPECT_EQ(cache->GetSWR({}, key, c.second_fingerprint, nullptr).value, 2);
    EXPECT_EQ(cache->Stats().Hits, 1u);
  }
}

// Set stores no fingerprint. A GetSWR with "" therefore matches it, while one with "fp" sees it as
// stale and refreshes it.
TEST_F(TierCacheTest, SetEntriesHaveNoFingerprint) {
  auto cache = Open(30s);
  ASSERT_TRUE(cache->Set("k", 1, 1));
  EXPECT_EQ(cache->GetSWR({}, "k", "", nullptr).value, 1);
  EXPECT_EQ(cache->Stats().Hits, 1u);
  EXPECT_EQ(cache->GetSWR({}, "k", "fp", Returning(2)).value, 1);
  EXPECT_EQ(cache->Stats().Stale, 1u);
  cache->WaitIdle();
  EXPECT_EQ(cache->GetSWR({}, "k", "fp", nullptr).value, 2);
}

// A failed fetch stores nothing, and a miss with no fetch returns an error; both count as misses.
// A token that is already stopped fails with kCanceled before the fetch runs.
TEST_F(TierCacheTest, SWRMissErrors) {
  auto cache = Open();
  auto failed = cache->GetSWR({}, "k", "", [](std::stop_token) -> Result<int> { return Fail("fetch: down"); });
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.status.error().Message(), "fetch: down");
  EXPECT_FALSE(std::filesystem::exists(cache->DiskPath("k")));

  auto no_fetch = cache->GetSWR({}, "k", "", nullptr);
  ASSERT_FALSE(no_fetch.Ok());
  EXPECT_EQ(no_fetch.status.error().Message(), "perf: nil refresh");
  EXPECT_EQ(cache->Stats().Misses, 2u);

  std::stop_source canceled;
  canceled.request_stop();
  std::atomic<int> calls{0};
  auto stopped = cache->GetSWR(canceled.get_token(), "k", "", Returning(1, &calls));
  ASSERT_FALSE(stopped.Ok());
  EXPECT_TRUE(stopped.status.error().Is(base::kCanceled));
  EXPECT_EQ(calls.load(), 0);
}

// The first caller's fetch blocks on release. Once it has started, nine more callers arrive, and
// Waiting must report all nine parked on the key before the fetch is let go.
TEST_F(TierCacheTest, ConcurrentMissesShareOneFetch) {
  auto cache = Open();
  std::atomic<int> calls{0};
  std::latch release(1);
  auto fetch = [&](std::stop_token) -> Result<int> {
    ++calls;
    release.wait();
    return 77;
  };
  constexpr int kCallers = 10;
  std::vector<int> got(kCallers, 0);
  std::vector<std::jthread> threads;
  threads.emplace_back([&] { got[0] = cache->GetSWR({}, "k", "", fetch).value; });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  for (int i = 1; i < kCallers; ++i) threads.emplace_back([&, i] { got[i] = cache->GetSWR({}, "k", "", fetch).value; });
  ASSERT_TRUE(WaitUntil([&] { return cache->Waiting("k") == kCallers - 1; }));
  release.count_down();
  // Clearing the vector joins every jthread, so got is complete before it is checked.
  threads.clear();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(got, std::vector<int>(kCallers, 77));
}

// A fetch that waits inside the recomputation until the test lets it finish.
struct HeldFetch {
  std::atomic<bool> started{false};
  std::latch release{1};
  TierCache<int>::Fetch Fn(int value) {
    return [this, value](std::stop_token) -> Result<int> {
      started = true;
      release.wait();
      return value;
    };
  }
};

// A Set that lands while a miss's fetch is blocked takes precedence. The reader gets 2 rather than
// its fetched 1, and the file holds 2.
TEST_F(TierCacheTest, ASetDuringARecomputationWins) {
  auto cache = Open();
  HeldFetch held;
  SWRResult<int> got;
  std::jthread reader([&] { got = cache->GetSWR({}, "k", "", held.Fn(1)); });
  ASSERT_TRUE(WaitUntil([&] { return held.started.load(); }));
  ASSERT_TRUE(cache->Set("k", 2, 1));
  held.release.count_down();
  reader.join();
  EXPECT_TRUE(got.Ok());
  EXPECT_EQ(got.value, 2);
  EXPECT_NE(ReadFile(cache->DiskPath("k")).find("\"value\":2}"), std::string::npos);
}

// The reader still receives its own fetched value, but neither the memory tier nor the disk tier
// keeps it.
TEST_F(TierCacheTest, AnInvalidateDuringARecomputationStoresNothing) {
  auto cache = Open();
  HeldFetch held;
  SWRResult<int> got;
  std::jthread reader([&] { got = cache->GetSWR({}, "k", "", held.Fn(1)); });
  ASSERT_TRUE(WaitUntil([&] { return held.started.load(); }));
  ASSERT_TRUE(cache->Invalidate("k"));
  held.release.count_down();
  reader.join();
  EXPECT_TRUE(got.Ok());
  EXPECT_EQ(got.value, 1);
  EXPECT_FALSE(std::filesystem::exists(cache->DiskPath("k")));
  EXPECT_EQ(cache->Get("k"), std::nullopt);
}

TEST_F(TierCacheTest, InvalidateForgetsBothTiers) {
  auto cache = Open();
  // Invalidating a key that was never stored succeeds.
  EXPECT_TRUE(cache->Invalidate("never-stored"));
  ASSERT_TRUE(cache->Set("k", 1, 1));
  ASSERT_TRUE(cache->Invalidate("k"));
  EXPECT_FALSE(std::filesystem::exists(cache->DiskPath("k")));
  EXPECT_EQ(cache->Get("k"), std::nullopt);
}

// With a blank folder, Set fails and also leaves memory empty. GetSWR still hands back the fetched
// value, together with the store's error.
TEST_F(TierCacheTest, ABlankFolderStoresNothing) {
  for (const char* blank : {"", "  "}) {
    auto cache = NewTierCache<int>(blank, 30s, 64, 64);
    auto set = cache->Set("k", 1, 1);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Message(), "perf: empty cache dir");
    EXPECT_EQ(cache->Get("k"), std::nullopt);  // the memory tier was not filled either
    auto fetched = cache->GetSWR({}, "k", "", Returning(4));
    EXPECT_EQ(fetched.value, 4);  // the fetched value comes back with the store's error
    ASSERT_FALSE(fetched.Ok());
    EXPECT_EQ(fetched.status.error().Message(), "perf: empty cache dir");
  }
}

// A cost of 50 exceeds max_cost 10, so the entry lives only on disk; once the file is removed it
// is a miss.
TEST_F(TierCacheTest, AnEntryTooCostlyForMemoryIsReadFromDiskEachTime) {
  auto cache = Open(30s, /*max_cost=*/10, 64);
  ASSERT_TRUE(cache->Set("k", 1, 50));
  EXPECT_EQ(cache->Get("k"), 1);
  std::filesystem::remove(cache->DiskPath("k"));
  EXPECT_EQ(cache->Get("k"), std::nullopt);
}

// Trim(0, 0) empties the memory tier and leaves the files. "a" is then readable only from disk,
// and "b" still comes back from disk.
TEST_F(TierCacheTest, TrimShrinksOnlyTheMemoryTier) {
  auto cache = Open(30s);
  ASSERT_TRUE(cache->Set("a", 1, 1));
  ASSERT_TRUE(cache->Set("b", 2, 1));
  cache->Trim(0, 0);
  EXPECT_TRUE(std::filesystem::exists(cache->DiskPath("a")));
  std::filesystem::remove(cache->DiskPath("a"));
  EXPECT_EQ(cache->Get("a"), std::nullopt);  // gone from memory as well
  EXPECT_EQ(cache->Get("b"), 2);
}

// On a miss, an exception thrown by the fetch reaches the GetSWR caller. On a stale hit the
// refresh runs in the background, its exception does not surface, and the old value remains.
TEST_F(TierCacheTest, ACrashInAFetchReachesTheCallerButNotABackgroundRefresh) {
  auto cache = Open(30s);
  auto crashing = [](std::stop_token) -> Result<int> { throw std::runtime_error("fetch crashed"); };
  EXPECT_THROW(cache->GetSWR({}, "k", "", crashing), std::runtime_error);
  ASSERT_TRUE(cache->Set("k", 1, 1));
  EXPECT_EQ(cache->GetSWR({}, "k", "fp", crashing).value, 1);  // background refresh crashes quietly
  cache->WaitIdle();
  EXPECT_EQ(cache->Get("k"), 1);
}

}  // namespace
}  // namespace kolu::perf
