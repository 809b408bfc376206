#pragma once
// Settling the data folder at start: it is made owner-only (0700) when
// missing, what an earlier version or an interrupted run left readable by
// others is tightened, and the temporary files of writes cut off by a crash
// are removed.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace kolu::datadir {

// A ".kolu-tmp-" file untouched this long belongs to a write that will never
// finish: a live write renames its file within moments.
inline constexpr std::chrono::seconds kStaleTempAge{30};

struct PrepareStats {
  int64_t tightened = 0;      // folders and files whose group/other bits were dropped
  int64_t removed_temps = 0;  // stale temporary files removed
  // The folder was owner-only already, so nothing beneath it is reachable by
  // others and its entries' modes were left to TightenDataDir.
  bool modes_left = false;
};

// Makes dir (and missing parents, 0700) and walks it without following links.
// When dir itself was open to group or others, its folders and files of this
// user lose those bits first and dir last (beneath an owner-only folder
// nothing is reachable by others, so a usual start stats no ordinary file).
// Stale temporary files of the atomic writer (".kolu-tmp-" and digits, regular,
// older than stale_age) are removed. Only a failure to make or open dir
// itself is an error; entries that cannot be changed are passed over.
Result<PrepareStats> PrepareDataDir(const std::string& dir, std::chrono::seconds stale_age = kStaleTempAge);

// Drops the group and other bits of everything of this user beneath dir,
// without following links: what PrepareDataDir left when dir was already
// owner-only, for a background task. The count of entries tightened.
Result<int64_t> TightenDataDir(const std::string& dir);

}  // namespace kolu::datadir
