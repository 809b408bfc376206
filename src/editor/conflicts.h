#pragma once
// Merge-conflict blocks of a text ("<<<<<<<", optional "|||||||" base, "=======", ">>>>>>>"),
// found with their labels and exact byte and line positions, and resolved one at a time.
// Pure functions; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolu::editor {

struct ConflictHunk {
  int Index = 0;
  size_t Start = 0;   // first byte of the opening marker line
  size_t End = 0;     // just after the closing marker line, its ending included
  int StartLine = 0;  // 1-based
  int EndLine = 0;
  std::string OursLabel;
  std::string TheirsLabel;
  std::string BaseLabel;
  bool HasBase = false;
  std::string Ours;  // each line with its own ending, as in the file
  std::string Base;
  std::string Theirs;
};

// 0 current side, 1 incoming side, 2 both (current first); anything else counts as 0.
using ConflictChoice = int;

std::vector<ConflictHunk> ParseConflicts(std::string_view text);
// The text with hunk `index` replaced by its resolution; the unchanged text and false when no
// such hunk exists.
std::pair<std::string, bool> ResolveConflict(std::string_view text, int index, ConflictChoice choice);
std::string Replacement(const ConflictHunk& hunk, ConflictChoice choice);

}  // namespace kolu::editor
