#pragma once
// A map bounded by two limits at once: the sum of the entries' costs and their
// number. A store that would break either limit evicts least recently used
// entries first; a read makes its entry the most recently used. Safe for use
// from any number of threads (one mutex; reads move entries, so they lock too).

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kolu::perf {

template <class K, class V, class Hash = std::hash<K>>
class LRUMemoryCache {
 public:
  // Both limits 0: stores nothing. Use NewLRUMemoryCache for a usable cache.
  LRUMemoryCache() = default;
  LRUMemoryCache(int64_t max_cost, int64_t max_count) : max_cost_(max_cost), max_count_(max_count) {}

  LRUMemoryCache(const LRUMemoryCache&) = delete;
  LRUMemoryCache& operator=(const LRUMemoryCache&) = delete;

  // A copy of the value; a hit becomes the most recently used entry.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    Touch(it->second);
    return it->second->value;
  }

  // Stores or replaces the entry as the newest. A negative cost counts as 0.
  // An entry costlier than the whole budget (or any entry when the count
  // limit is 0) is not stored, and an older entry under the key disappears.
  void Set(const K& key, V value, int64_t cost) {
    if (cost < 0) cost = 0;
    std::lock_guard lock(mu_);
    RemoveLocked(key);
    if (max_count_ == 0 || cost > max_cost_) return;
    // A negative count limit empties the cache on every store.
    while (!order_.empty() && (cost_ > max_cost_ - cost || static_cast<int64_t>(order_.size()) >= max_count_)) {
      RemoveLocked(order_.front().key);
    }
    order_.push_back(Node{key, std::move(value), cost});
    index_.emplace(key, std::prev(order_.end()));
    cost_ += cost;
  }

  void Remove(const K& key) {
    std::lock_guard lock(mu_);
    RemoveLocked(key);
  }

  // Removes every entry; the limits stay.
  void Clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    order_.clear();
    cost_ = 0;
  }

  // Evicts oldest entries until both given limits hold (negative means 0);
  // the configured limits are unchanged.
  void Trim(int64_t max_cost, int64_t max_count) {
    if (max_cost < 0) max_cost = 0;
    if (max_count < 0) max_count = 0;
    std::lock_guard lock(mu_);
    while (!order_.empty() && (static_cast<int64_t>(order_.size()) > max_count || cost_ > max_cost)) {
      RemoveLocked(order_.front().key);
    }
  }

  int64_t Len() const {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(order_.size());
  }

  int64_t TotalCost() const {
    std::lock_guard lock(mu_);
    return cost_;
  }

 private:
  struct Node {
    K key;
    V value;
    int64_t cost;
  };
  using NodeList = std::list<Node>;  // front: least recently used

  void Touch(typename NodeList::iterator node) { order_.splice(order_.end(), order_, node); }

  void RemoveLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    cost_ -= it->second->cost;
    order_.erase(it->second);
    index_.erase(it);
  }

  mutable std::mutex mu_;
  NodeList order_;
  std::unordered_map<K, typename NodeList::iterator, Hash> index_;
  int64_t max_cost_ = 0;
  int64_t max_count_ = 0;
  int64_t cost_ = 0;
};

template <class K, class V>
std::unique_ptr<LRUMemoryCache<K, V>> NewLRUMemoryCache(int64_t max_cost, int64_t max_count) {
  return std::make_unique<LRUMemoryCache<K, V>>(max_cost, max_count);
}

}  // namespace kolu::perf
