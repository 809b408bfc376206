#pragma once
// A cache of values by text key in two tiers: a bounded LRU memory tier in
// front of a folder holding one JSON record file per key. Entries carry an
// expiry (from the cache's time-to-live), an optional fingerprint naming the
// source state they were computed from, and a schema number.
//
// Get is a strict read (only unexpired entries count). GetSWR is
// stale-while-revalidate: fresh entries are returned, outdated ones are
// returned at once while a background task recomputes them, missing ones are
// computed in the caller's thread. Every recomputation of a key runs through
// one single-flight group, and a per-key epoch keeps a recomputation that began
// before a Set or Invalidate from storing its older value afterwards.
//
// Opening a cache sweeps expired and oversized record files from its folder.
//
// V needs a JSON form (to_json/from_json for nlohmann::json, or for
// nlohmann::ordered_json to keep member order). This header pulls in
// nlohmann/json.hpp: include it from .cpp files only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "atomicfile/atomicfile.h"
#include "base/error.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "perf/gosafe.h"
#include "perf/lru.h"
#include "perf/singleflight.h"
#include "perf/tiercache_disk.h"

namespace kolu::perf {

struct TierStats {
  uint64_t Hits = 0;
  uint64_t Misses = 0;
  uint64_t Stale = 0;
};

struct TierCacheOptions {
  std::function<base::Time()> now;  // wall clock; default base::Now
  size_t max_record_bytes = tier::kDefaultMaxRecordBytes;
  // Where background refreshes run. Default: a task group owned by the cache
  // (its destruction waits for them). An outside executor must drain its
  // tasks before the cache is destroyed.
  Executor* executor = nullptr;
};

// The answer of GetSWR: a value and a status. A value fetched on a miss whose
// store failed comes back with the store's error.
template <class V>
struct SWRResult {
  V value{};
  Status status;
  bool Ok() const { return status.has_value(); }
};

inline Error ContextCanceledError() { return Error("perf: context canceled", std::string(base::kCanceled)); }

template <class V>
class TierCache {
 public:
  using Fetch = std::function<Result<V>(std::stop_token)>;

  TierCache(std::string dir, std::chrono::nanoseconds ttl, int64_t max_cost, int64_t max_count,
            TierCacheOptions options)
      : dir_(std::move(dir)),
        ttl_(ttl),
        now_(options.now ? std::move(options.now) : std::function<base::Time()>(base::Now)),
        max_record_bytes_(options.max_record_bytes),
        executor_(options.executor),
        l1_(max_cost, max_count) {
    if (!executor_) {
      own_tasks_ = std::make_unique<TaskGroup>();
      executor_ = own_tasks_.get();
    }
    if (!HasDisk()) return;
    tier::SweepRecords(dir_, now_(), max_record_bytes_);
  }

  ~TierCache() { own_tasks_.reset(); }  // background refreshes end before the tiers go

  TierCache(const TierCache&) = delete;
  TierCache& operator=(const TierCache&) = delete;

  // The value when an unexpired schema-1 entry exists; the fingerprint plays no part.
  std::optional<V> Get(const std::string& key) {
    auto entry = Lookup(key);
    if (entry && !entry->Expired(now_()) && entry->schema == 1) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return std::move(entry->value);
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }

  // Stale-while-revalidate read. An empty stop_token never cancels.
  SWRResult<V> GetSWR(std::stop_token context, const std::string& key, const std::string& fingerprint, Fetch fetch) {
    auto entry = Lookup(key);
    const base::Time now = now_();
    if (entry && entry->Fresh(now, fingerprint)) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return {std::move(entry->value), {}};
    }
    if (entry && entry->schema == 1) {
      stale_.fetch_add(1, std::memory_order_relaxed);
      RefreshAsync(key, fingerprint, entry->cost > 0 ? entry->cost : 1, fetch);
      return {std::move(entry->value), {}};
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    if (!fetch) return {V{}, Fail("perf: nil refresh")};
    if (context.stop_requested()) return {V{}, Fail(ContextCanceledError())};
    auto outcome =
        flight_.Do(key, [&]() -> Result<SWRResult<V>> { return Refresh(context, key, fingerprint, 1, fetch); });
    if (!outcome.result) return {V{}, Fail(std::move(outcome.result.error()))};
    return std::move(*outcome.result);
  }

  // Stores in both tiers (disk first) with an empty fingerprint.
  Status Set(const std::string& key, V value, int64_t cost) {
    const base::Time expires = ttl_ > std::chrono::nanoseconds::zero() ? now_() + ttl_ : base::kZeroTime;
    std::lock_guard lock(mu_);
    ++epochs_[key];
    return WriteLocked(key, Entry{std::move(value), ClampCost(cost), {}, expires, 1});
  }

  // Forgets the key in both tiers; a missing file is fine.
  Status Invalidate(const std::string& key) {
    std::lock_guard lock(mu_);
    ++epochs_[key];
    l1_.Remove(key);
    if (!HasDisk()) return {};
    return tier::RemoveRecordFile(tier::RecordPath(dir_, key));
  }

  // Trims the memory tier only; the configured limits stay.
  void Trim(int64_t max_cost, int64_t max_count) { l1_.Trim(max_cost, max_count); }

  TierStats Stats() const {
    return {hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed),
            stale_.load(std::memory_order_relaxed)};
  }

  // Callers waiting on the running recomputation of key (diagnostics, tests).
  int Waiting(const std::string& key) const { return flight_.Waiting(key); }

  // Waits for the background refreshes started so far (own task group only).
  void WaitIdle() {
    if (own_tasks_) own_tasks_->Wait();
  }

  std::string DiskPath(const std::string& key) const { return tier::RecordPath(dir_, key); }

 private:
  struct Entry {
    V value;
    int64_t cost = 0;
    std::string fingerprint;
    base::Time expires_at = base::kZeroTime;  // zero: never expires
    int64_t schema = 0;

    bool Expired(base::Time now) const { return !base::IsZero(expires_at) && now >= expires_at; }
    bool Fresh(base::Time now, const std::string& fp) const {
      return schema == 1 && !Expired(now) && fingerprint == fp;
    }
  };

  static constexpr std::string_view kSuperseded = "perf: cache store superseded";

  static constexpr bool kOrderedJson = requires(const V& v) { nlohmann::ordered_json(v); };

  static int64_t ClampCost(int64_t cost) { return cost < 0 ? 0 : cost; }

  bool HasDisk() const { return !base::TrimSpace(dir_).empty(); }

  static Result<std::string> EncodeValue(const V& value) {
    try {
      if constexpr (kOrderedJson) {
        return base::EncodeJSON(nlohmann::ordered_json(value));
      } else {
        return base::EncodeJSON(nlohmann::json(value));
      }
    } catch (const std::exception& e) {
      return Fail(std::string("perf: encode cache value: ") + e.what());
    }
  }

  static std::optional<V> DecodeValue(const nlohmann::ordered_json& json) {
    try {
      if constexpr (kOrderedJson) {
        return json.get<V>();
      } else {
        return nlohmann::json(json).get<V>();
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::optional<Entry> ReadDisk(const std::string& key) {
    if (!HasDisk()) return std::nullopt;
    auto text = tier::ReadRecordFile(tier::RecordPath(dir_, key), max_record_bytes_);
    if (!text) return std::nullopt;
    auto record = tier::DecodeRecord(*text);
    if (!record || record->header.schema != 1) return std::nullopt;
    auto value = DecodeValue(record->value);
    if (!value) return std::nullopt;
    return Entry{std::move(*value), record->header.cost, std::move(record->header.fingerprint),
                 tier::FromUnixNanos(record->header.expires_unix), record->header.schema};
  }

  // Memory first, then disk (promoted into memory; expiry is judged by callers).
  std::optional<Entry> Lookup(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto hit = l1_.Get(key)) return hit;
    auto entry = ReadDisk(key);
    if (entry) l1_.Set(key, *entry, ClampCost(entry->cost));
    return entry;
  }

  Status WriteLocked(const std::string& key, Entry entry) {
    if (!HasDisk()) return Fail("perf: empty cache dir");
    auto value_json = EncodeValue(entry.value);
    if (!value_json) return Fail(value_json.error());
    tier::RecordHeader header{1, entry.fingerprint, tier::ToUnixNanos(entry.expires_at), entry.cost};
    const std::string bytes = tier::EncodeRecord(header, *value_json);
    if (auto written = atomicfile::WriteFile(tier::RecordPath(dir_, key), bytes, 0644); !written) {
      return written;
    }
    const int64_t cost = entry.cost;
    l1_.Set(key, std::move(entry), cost);
    return {};
  }

  uint64_t Generation(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = epochs_.find(key);
    return it == epochs_.end() ? 0 : it->second;
  }

  Status Commit(const std::string& key, const V& value, int64_t cost, uint64_t epoch, const std::string& fingerprint,
                base::Time expires) {
    std::lock_guard lock(mu_);
    auto it = epochs_.find(key);
    if ((it == epochs_.end() ? 0 : it->second) != epoch) return Fail(std::string(kSuperseded));
    return WriteLocked(key, Entry{value, cost, fingerprint, expires, 1});
  }

  SWRResult<V> Refresh(std::stop_token context, const std::string& key, const std::string& fingerprint, int64_t cost,
                       const Fetch& fetch) {
    if (context.stop_requested()) return {V{}, Fail(ContextCanceledError())};
    if (auto entry = Lookup(key); entry && entry->Fresh(now_(), fingerprint)) {
      return {std::move(entry->value), {}};  // another recomputation just finished
    }
    const uint64_t epoch = Generation(key);
    Result<V> fetched = fetch(context);
    if (!fetched) return {V{}, Fail(std::move(fetched.error()))};
    const base::Time expires = ttl_ > std::chrono::nanoseconds::zero() ? now_() + ttl_ : base::kZeroTime;
    Status committed = Commit(key, *fetched, cost > 0 ? cost : 1, epoch, fingerprint, expires);
    if (committed) return {std::move(*fetched), {}};
    if (committed.error().Message() != kSuperseded) return {std::move(*fetched), std::move(committed)};
    // A Set or Invalidate ran during the fetch: prefer what Set stored.
    if (auto entry = Lookup(key); entry && entry->schema == 1) return {std::move(entry->value), {}};
    return {std::move(*fetched), {}};
  }

  void RefreshAsync(const std::string& key, const std::string& fingerprint, int64_t cost, const Fetch& fetch) {
    if (!fetch) return;
    // The background work outlives the request, so it gets a token that never stops.
    GoSafe(*executor_, "tiercache.swr", nullptr, [this, key, fingerprint, cost, fetch] {
      flight_.Do(key,
                 [&]() -> Result<SWRResult<V>> { return Refresh(std::stop_token{}, key, fingerprint, cost, fetch); });
    });
  }

  const std::string dir_;
  const std::chrono::nanoseconds ttl_;
  const std::function<base::Time()> now_;
  const size_t max_record_bytes_;
  Executor* executor_;

  std::mutex mu_;  // guards epochs_ and serialises tier reads and writes
  LRUMemoryCache<std::string, Entry> l1_;
  std::unordered_map<std::string, uint64_t> epochs_;
  Group<std::string, SWRResult<V>> flight_;
  std::atomic<uint64_t> hits_{0}, misses_{0}, stale_{0};
  std::unique_ptr<TaskGroup> own_tasks_;  // last: destroyed (joined) first
};

// A cache over folder dir (blank: memory only, every store fails) whose
// entries live ttl (0 or less: forever) and whose memory tier holds at most
// max_cost and max_count. Sweeps expired and oversized records from dir.
template <class V>
std::unique_ptr<TierCache<V>> NewTierCache(std::string dir, std::chrono::nanoseconds ttl, int64_t max_cost,
                                           int64_t max_count, TierCacheOptions options = {}) {
  return std::make_unique<TierCache<V>>(std::move(dir), ttl, max_cost, max_count, std::move(options));
}

}  // namespace kolu::perf
