#pragma once
// The warm-boot snapshot "boot-v1.json" in the data folder's "cache" folder:
// hints from the previous run that the next start shows before the real data
// has loaded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::perf {

struct WorkspacePreview {
  std::string Root;
  std::vector<std::string> Entries;  // left out when empty
  bool operator==(const WorkspacePreview&) const = default;
};

struct GitSummary {
  std::string Branch;
  bool Dirty = false;
  std::string Summary;  // left out when empty
  bool operator==(const GitSummary&) const = default;
};

struct ModelsSummary {
  int64_t Count = 0;
  std::string Selected;            // left out when empty
  std::vector<std::string> Names;  // left out when empty
  bool operator==(const ModelsSummary&) const = default;
};

// Absent maps and lists (nullopt) are written as null, present empty ones as {} and [].
struct WarmBootSnapshot {
  int64_t Schema = 0;
  std::optional<std::map<std::string, WorkspacePreview>> Workspaces;  // keyed by root folder
  GitSummary Git;
  std::optional<std::vector<std::string>> Browsers;
  std::optional<std::vector<std::string>> Shells;
  int64_t PluginCount = 0;
  ModelsSummary Models;
  bool operator==(const WarmBootSnapshot&) const = default;
};

// A snapshot file larger than this is refused.
inline constexpr size_t kMaxWarmBootBytes = size_t{4} << 20;

std::string WarmBootPath(std::string_view data_dir);
// Any error returns it and leaves the snapshot empty.
Result<WarmBootSnapshot> LoadWarmBootSnapshot(std::string_view data_dir);
// Writes a copy with Schema 1; the caller's snapshot is unchanged.
Status SaveWarmBootSnapshot(std::string_view data_dir, WarmBootSnapshot snapshot);

// The document text as saved (indented by two spaces, one final line feed).
std::string EncodeWarmBootSnapshot(const WarmBootSnapshot& snapshot);
Result<WarmBootSnapshot> DecodeWarmBootSnapshot(std::string_view text);

}  // namespace kolu::perf
