#pragma once
// The boot catalogue: the conversations of a workspace read straight from the
// conversation store's catalogue file, without loading any transcript, so the
// first frame can show agent tabs before the store has loaded.

#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace kolu::app {

struct BootConvMeta {
  std::string ID;
  std::string WorkspaceID;
  std::string Title;
  bool Pinned = false;
  base::Time UpdatedAt = base::kZeroTime;
  bool InFlight = false;
  bool operator==(const BootConvMeta&) const = default;
};

// The entries of data_dir/agent-chat-v1.json for workspace ws (exact match,
// non-empty IDs), pinned first, then the most recently updated first. Empty
// when the file is missing, empty or not the expected JSON.
std::vector<BootConvMeta> CatalogConversations(std::string_view data_dir, std::string_view ws);

// True when data_dir/agent-chat-transcripts/<id>.jsonl exists and is not empty.
bool TranscriptHasBody(std::string_view data_dir, std::string_view id);

}  // namespace kolu::app
