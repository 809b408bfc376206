#pragma once
// The line diff of agent edits and the reading and applying of unified
// diffs. Diffs are placed by content, not by line numbers; every function
// keeps the file's line-ending style (CR LF or LF).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat {

inline constexpr int kDiffContextLines = 3;
// Largest longest-common-subsequence table (cells) built for a differing middle.
inline constexpr long kMaxLCSCells = 2'000'000;

struct DiffOp {
  char Kind = ' ';  // ' ' kept, '-' removed, '+' added
  std::string_view Line;
};

struct UnifiedDiffResult {
  std::string Diff;
  int Added = 0;
  int Removed = 0;
};

struct ParsedDiffHunk {
  std::string Old;
  std::string New;
  // A "\ No newline at end of file" line followed the side's last line.
  bool OldNoFinalNewline = false;
  bool NewNoFinalNewline = false;
};

// An empty text has no lines; CR LF becomes LF; one final line break is dropped.
std::vector<std::string_view> SplitDiffLines(std::string_view text, std::string& storage);
// Common prefix and suffix, then the table over the differing middle. A middle
// beyond kMaxLCSCells goes through the greedy shortest-edit search instead,
// and only when that too is past its bound becomes all removals then all additions.
std::vector<DiffOp> ComputeLCSDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
// "--- path", "+++ path", "@@ -a,b +c,d @@" hunks with 3 lines of context.
UnifiedDiffResult UnifiedDiff(std::string_view path, std::string_view before, std::string_view after);

// "empty diff" when there is no usable hunk.
Result<std::vector<ParsedDiffHunk>> ParseUnifiedDiffBlocks(std::string_view diff);
// Each hunk's old text must occur as whole lines ("hunk not found"); its first
// such occurrence after the previous hunk (else its first anywhere) becomes
// the new text.
Result<std::string> ApplyUnifiedDiff(std::string_view text, std::string_view diff);
// Undoes hunk `index` of a diff applied earlier.
Result<std::string> RevertUnifiedDiffHunk(std::string_view text, std::string_view diff, int index);

// CR LF becomes LF; with had_crlf every LF then becomes CR LF.
std::string RestoreLineEndings(std::string_view text, bool had_crlf);
bool HasCRLF(std::string_view text);
std::string NormalizeLF(std::string_view text);

}  // namespace kolu::agentchat
