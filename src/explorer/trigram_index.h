#pragma once
// In-memory trigram index of the text files below one folder: incremental
// Sync by modification time and size, candidate narrowing by posting lists,
// and one digest of the indexed content.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "explorer/search.h"

namespace kolu::explorer {

inline constexpr size_t kTrigramMaxFileBytes = 1048576;

struct SyncStats {
  int IndexedFiles = 0;
  int ReusedFiles = 0;
  int RemovedFiles = 0;
  std::string MerkleRoot;
};

class TrigramIndex {
 public:
  explicit TrigramIndex(std::string root);

  // On cancellation: the statistics so far and the error; nothing removed.
  std::pair<SyncStats, std::optional<Error>> Sync(std::stop_token stop = {});
  // Hits carry byte offsets (Column = offset + 1).
  std::vector<SearchHit> Search(std::string_view query, bool case_sensitive, int limit) const;
  std::string MerkleRoot() const;

  // The document ID of a path, 0 when not indexed (for tests).
  uint32_t DocID(const std::string& rel) const;

 private:
  struct Doc {
    std::string relPath;
    std::string absPath;
    int64_t modUnix = 0;
    int64_t size = 0;
    std::array<uint8_t, 32> sha256{};
    std::string content;
    std::string lower;
    std::vector<std::string_view> lines;
    std::vector<std::string_view> lowerLines;
    std::vector<uint32_t> trigrams;
  };

  void UpsertDocLocked(Doc doc);
  void InsertPostingsLocked(uint32_t id, const std::vector<uint32_t>& trigrams);
  void RemovePostingsLocked(uint32_t id, const std::vector<uint32_t>& trigrams);
  std::string ComputeMerkleRootLocked() const;
  std::vector<uint32_t> IntersectLocked(std::string_view lower_query) const;

  const std::string root_;
  mutable std::shared_mutex mu_;
  // Docs hold views into their own strings, so they live behind pointers.
  std::unordered_map<uint32_t, std::unique_ptr<Doc>> docs_;
  std::map<std::string, uint32_t> by_path_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> postings_;
  uint32_t next_id_ = 0;
  std::string merkle_root_;
};

}  // namespace kolu::explorer
