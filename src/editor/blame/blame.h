#pragma once
// Blame for the editor's footer: `git blame --porcelain` of one file, parsed into a table from
// line to commit, failures classified ("notRepository", "untracked", ...), results cached by
// path, size and modification time (64 files, first in first out), and one git run shared by
// every request for the same file and stamp that arrives while it runs. Any thread; git never
// runs under the cache's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "procutil/run.h"

namespace kolu::editor {

struct BlameInfo {
  std::string CommitSHA;
  std::string ShortSHA;
  std::string Author;
  base::Time When = base::kZeroTime;
  std::string Summary;
  bool Uncommitted = false;
  friend bool operator==(const BlameInfo&, const BlameInfo&) = default;
};

// "" (available), "timedOut", "notRepository", "unmerged", "untracked", "failed".
using BlameReason = std::string;

struct BlameFile {
  std::map<int, BlameInfo> Lines;  // 1-based lines of the current file
  BlameReason Reason;
  std::string Detail;
  const BlameInfo* Line(int line) const;
};

inline constexpr size_t kBlameCacheFiles = 64;
inline constexpr auto kBlameTimeout = std::chrono::seconds(10);
inline constexpr int64_t kBlameOutputLimit = 16 * 1024 * 1024;

std::map<int, BlameInfo> ParseBlamePorcelain(std::string_view output);
std::pair<BlameReason, std::string> ClassifyBlame(std::string_view stderr_text, bool timed_out);
std::string RelativeTime(base::Time then, base::Time now);
std::string FormatBlame(base::Time now, const BlameInfo& info);
std::string BlameReasonText(const BlameReason& reason, std::string_view detail);
std::string FormatBlameUnavailable(const BlameReason& reason, std::string_view detail);

class BlameCache {
 public:
  using Runner = std::function<procutil::Outcome(std::stop_token, const procutil::Options&)>;
  // No runner: the child-process runner itself.
  explicit BlameCache(Runner run = {}) : run_(std::move(run)) {}

  struct Stamp {
    int64_t size = 0;
    int64_t mtime = 0;  // Unix nanoseconds
  };

  std::optional<BlameFile> Get(const std::string& path, Stamp stamp) const;
  // The cached entry, else a git run (or a wait on the one in flight for the same key).
  Result<BlameFile> Load(std::stop_token stop, const std::string& path, Stamp stamp);
  void Put(const std::string& path, Stamp stamp, BlameFile file);
  void Clear();
  void Trim(int n);
  size_t Len() const;

 private:
  struct Key {
    std::string path;
    int64_t size = 0, mtime = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Flight {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    BlameFile file;
    Status status;
  };
  void StoreLocked(const Key& key, BlameFile file);
  void TrimLocked(size_t n);

  Runner run_;
  mutable std::mutex mu_;
  std::map<Key, BlameFile> items_;
  std::deque<Key> order_;
  std::map<Key, std::shared_ptr<Flight>> inflight_;
};

}  // namespace kolu::editor
