#pragma once
// Values the chat view would otherwise recompute every frame: line diffs,
// parsed tool arguments, card classes, sorted touched files, resolved paths
// and file-existence answers. Each map keeps at most 4,096 entries (oldest
// evicted); nothing is computed under the lock, so the UI never waits for a
// diff or a file-system call made by another task. The memory-pressure
// governor trims it under the name "agentchat-hot-path-cache".

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kolu::agentchat::engine {

inline constexpr std::string_view kHotPathCacheName = "agentchat-hot-path-cache";

struct DiffOp {
  std::string Kind;  // "equal", "insert", "delete"
  std::string Line;
  bool operator==(const DiffOp&) const = default;
};

class UIHotPathCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kMaxEntries = 4096;

  explicit UIHotPathCache(Clock clock = {}) : clock_(std::move(clock)) {}

  std::vector<DiffOp> DiffLCS(std::string_view before, std::string_view after);
  std::map<std::string, nlohmann::json> ToolArgs(std::string_view raw);
  std::string CardClass(std::string_view kind);
  std::vector<std::string> TouchedFiles(const std::vector<std::string>& paths);
  std::string ResolvePath(std::string_view root, std::string_view path,
                          const std::function<std::string(std::string_view, std::string_view)>& resolve);
  bool FileExists(std::string_view path, const std::function<bool(std::string_view)>& exists);
  // Full: empties every map; else keeps the newest quarter of maps above 4 entries.
  void Trim(bool full);
  size_t Size(std::string_view map);

 private:
  struct Entry {
    std::any value;
    std::chrono::steady_clock::time_point created;
  };
  using Map = std::map<std::string, Entry, std::less<>>;
  template <class T, class Fn>
  T GetOrCompute(Map& map, const std::string& key, Fn compute,
                 bool (*good)(const Entry&, std::chrono::steady_clock::time_point));
  std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  std::mutex mu_;
  Map diffs_, tool_args_, card_class_, touched_, resolved_, file_exists_;
};

// The line diff itself (quadratic table up to 4,194,304 cells, else a
// prefix/suffix fallback).
std::vector<DiffOp> DiffLCSOps(std::string_view before, std::string_view after);
// The first 8 bytes of the SHA-256 digest as 16 hex digits.
std::string ShortHash(std::string_view text);

}  // namespace kolu::agentchat::engine
