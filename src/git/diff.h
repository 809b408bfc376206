#pragma once
// Unified diffs: hunks with typed lines, one hunk cut out as a patch git can
// apply on its own, and the diff git would show for a new file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/records.h"

namespace kolu::git {

inline constexpr size_t kMaxDiffLines = 100'000;
inline constexpr size_t kUntrackedReadCap = 1'048'576;
inline constexpr size_t kBinarySniff = 8'192;

struct HunkHeader {
  int64_t OldStart = 0, OldCount = 1, NewStart = 0, NewCount = 1;
  std::string Header;
};

std::vector<DiffHunk> ParseUnifiedDiffHunks(std::string_view text);
// Empty when the line is not a valid hunk header.
bool ParseHunkHeader(std::string_view line, HunkHeader& out);
Result<std::string> BuildHunkPatch(std::string_view text, int64_t index);
std::string SyntheticNewFileDiff(std::string_view path, std::string_view content);

}  // namespace kolu::git
