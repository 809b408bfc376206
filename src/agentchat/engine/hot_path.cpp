/*
 * Memoizes per-frame chat-view work in six keyed maps that share one mutex, and also provides the
 * line-level LCS diff and the short SHA-256 hash used to key it. Each public method builds a key
 * and passes a compute function and a freshness test to GetOrCompute. GetOrCompute looks up the
 * key under the lock, computes outside it, then stores the value stamped with the time from the
 * injectable clock. Only FileExists entries go stale with age. Trim and the per-map size cap evict
 * entries by creation time, oldest first.
 */
#include "agentchat/engine/hot_path.h"
#include "base/text.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agentchat/tools/arg_repair.h"
#include "crypto/sha256.h"

namespace kolu::agentchat::engine {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;
// The table holds uint32 cells, so at this cap it takes 16 MiB. Two texts of 2,047 lines each give
// exactly 2048 × 2048 cells and still use the table.
constexpr size_t kMaxTableCells = 4194304;

// Strips the common leading and trailing lines, then reports the rest of a as deletes followed by
// the rest of b as inserts. Example: a = x,y,z and b = x,q,z give p=1 and s=1, so the result is
// equal x, delete y, insert q, equal z.
std::vector<DiffOp> LCSFallback(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  std::vector<DiffOp> out;
  for (size_t i = 0; i < p; ++i) out.push_back({"equal", std::string(a[i])});
  for (size_t i = p; i < a.size() - s; ++i) out.push_back({"delete", std::string(a[i])});
  for (size_t i = p; i < b.size() - s; ++i) out.push_back({"insert", std::string(b[i])});
  for (size_t i = b.size() - s; i < b.size(); ++i) out.push_back({"equal", std::string(b[i])});
  return out;
}

}  // namespace

std::string ShortHash(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = crypto::Sha256(text);
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    // Each digest byte becomes two hex digits, high nibble first.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::vector<DiffOp> DiffLCSOps(std::string_view before, std::string_view after) {
  const auto a = base::SplitLines(before);
  const auto b = base::SplitLines(after);
  const size_t n = a.size(), m = b.size();
  // Inputs over the cell cap skip the quadratic table and use the prefix/suffix fallback.
  if ((n + 1) * (m + 1) > kMaxTableCells) return LCSFallback(a, b);
  std::vector<uint32_t> table((n + 1) * (m + 1), 0);
  auto l = [&](size_t i, size_t j) -> uint32_t& { return table[i * (m + 1) + j]; };
  // l(i, j) is the LCS length of the suffixes a[i..] and b[j..]. The table is filled from the
  // bottom-right corner, and row n and column m stay zero.
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;) l(i, j) = a[i] == b[j] ? l(i + 1, j + 1) + 1 : std::max(l(i + 1, j), l(i, j + 1));
  std::vector<DiffOp> out;
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({"equal", std::string(a[i])});
      ++i, ++j;
    } else if (l(i + 1, j) < l(i, j + 1)) {
      out.push_back({"insert", std::string(b[j++])});
    } else {
      out.push_back({"delete", std::string(a[i++])});
    }
  }
  // Once one side is used up, the rest of the other side is all deletes or all inserts.
  for (; i < n; ++i) out.push_back({"delete", std::string(a[i])});
  for (; j < m; ++j) out.push_back({"insert", std::string(b[j])});
  return out;
}

// When a clock is injected, it replaces steady_clock for every timestamp and age check.
TimePoint UIHotPathCache::Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

template <class T, class Fn>
T UIHotPathCache::GetOrCompute(Map& map, const std::string& key, Fn compute, bool (*good)(const Entry&, TimePoint)) {
  const TimePoint now = Now();
  {
    std::lock_guard lock(mu_);
    auto it = map.find(key);
    // A hit needs the freshness test to pass and the stored type to match T. On a type mismatch,
    // any_cast gives null and the value is recomputed and overwritten.
    if (it != map.end() && good(it->second, now)) {
      if (const T* v = std::any_cast<T>(&it->second.value)) return *v;
    }
  }
  // The value is computed with the lock released, so two callers with the same key can both
  // compute it; the last store wins.
  T value = compute();
  std::lock_guard lock(mu_);
  // When a new key arrives at a full map, the oldest entries are erased until kMaxEntries - 1
  // remain. Example: with 4,096 entries only order[0] is erased, and the insert brings the map
  // back to 4,096. Ties in creation time fall back to key order.
  if (map.size() >= kMaxEntries && !map.contains(key)) {
    std::vector<std::pair<TimePoint, std::string>> order;
    for (const auto& [k, e] : map) order.emplace_back(e.created, k);
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i + (kMaxEntries - 1) < order.size(); ++i) map.erase(order[i].second);
  }
  // Storing overwrites any earlier entry and resets its creation time to now.
  map[key] = Entry{value, now};
  return value;
}

std::vector<DiffOp> UIHotPathCache::DiffLCS(std::string_view before, std::string_view after) {
  // The key joins the two 16-digit hashes with ':', so it is 33 characters whatever the size of
  // the texts.
  return GetOrCompute<std::vector<DiffOp>>(
      diffs_, ShortHash(before) + ":" + ShortHash(after), [&] { return DiffLCSOps(before, after); },
      [](const Entry&, TimePoint) { return true; });
}

std::map<std::string, nlohmann::json> UIHotPathCache::ToolArgs(std::string_view raw) {
  using Args = std::map<std::string, nlohmann::json>;
  return GetOrCompute<Args>(
      tool_args_, std::string(raw),
      [&] {
        Args out;
        const ParsedArgs parsed = ParseToolArgumentsResult(raw);
        // Only object arguments are copied. Any other parse result caches an empty map.
        if (parsed.Ok && parsed.Args.is_object())
          for (auto it = parsed.Args.begin(); it != parsed.Args.end(); ++it) out[it.key()] = it.value();
        return out;
      },
      [](const Entry&, TimePoint) { return true; });
}

std::string UIHotPathCache::CardClass(std::string_view kind) {
  return GetOrCompute<std::string>(
      card_class_, std::string(kind), [&] { return "tool-card-" + std::string(kind); },
      [](const Entry&, TimePoint) { return true; });
}

std::vector<std::string> UIHotPathCache::TouchedFiles(const std::vector<std::string>& paths) {
  std::string key;
  // Paths are joined with NUL separators, so ["a","b"] and ["ab"] get different keys. The order of
  // the input affects the key even though the result is the sorted set of unique non-empty paths.
  for (size_t i = 0; i < paths.size(); ++i) key += (i ? std::string(1, '\0') : std::string()) + paths[i];
  return GetOrCompute<std::vector<std::string>>(
      touched_, key,
      [&] {
        std::set<std::string> unique;
        for (const auto& p : paths)
          if (!p.empty()) unique.insert(p);
        return std::vector<std::string>(unique.begin(), unique.end());
      },
      [](const Entry&, TimePoint) { return true; });
}

std::string UIHotPathCache::ResolvePath(std::string_view root, std::string_view path,
                                        const std::function<std::string(std::string_view, std::string_view)>& resolve) {
  // With no resolver, the path is returned unchanged and nothing is cached.
  if (!resolve) return std::string(path);
  return GetOrCompute<std::string>(
      resolved_, std::string(root) + std::string(1, '\0') + std::string(path), [&] { return resolve(root, path); },
      [](const Entry&, TimePoint) { return true; });
}

bool UIHotPathCache::FileExists(std::string_view path, const std::function<bool(std::string_view)>& exists) {
  // With no existence check, the answer is false and nothing is cached.
  if (!exists) return false;
  return GetOrCompute<bool>(
      file_exists_, std::string(path), [&] { return exists(path); },
      [](const Entry& e, TimePoint now) {
        // An answer stays fresh for three seconds. A negative age, as an injected clock moving
        // backwards could give, counts as stale.
        const auto age = now - e.created;
        return age >= std::chrono::nanoseconds(0) && age <= std::chrono::seconds(3);
      });
}

void UIHotPathCache::Trim(bool full) {
  std::lock_guard lock(mu_);
  for (Map* map : {&diffs_, &tool_args_, &card_class_, &touched_, &resolved_, &file_exists_}) {
    if (full) {
      map->clear();
      continue;
    }
    const size_t n = map->size();
    // Maps with four or fewer entries are left alone by a partial trim.
    if (n <= 4) continue;
    std::vector<std::pair<TimePoint, std::string>> order;
    for (const auto& [k, e] : *map) order.emplace_back(e.created, k);
    std::sort(order.begin(), order.end());
    // Erases the oldest n - n/4 entries. Example: n = 10 erases 8 and keeps the newest 2.
    for (size_t i = 0; i < n - n / 4; ++i) map->erase(order[i].second);
  }
}

size_t UIHotPathCache::Size(std::string_view name) {
  std::lock_guard lock(mu_);
  if (name == "diffs") return diffs_.size();
  if (name == "toolArgs") return tool_args_.size();
  if (name == "cardClass") return card_class_.size();
  if (name == "touched") return touched_.size();
  if (name == "resolved") return resolved_.size();
  // Any name other than the first five returns the size of the file-existence map.
  return file_exists_.size();
}

}  // namespace kolu::agentchat::engine
