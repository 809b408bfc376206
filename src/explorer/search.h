#pragma once
// Workspace content search: ripgrep in its JSON mode when it can be found,
// else a built-in parallel scanner giving hits of the same form; and the
// workspace symbol search.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "explorer/symbols.h"

namespace kolu::explorer {

inline constexpr int kDefaultMaxHits = 200;
// No caller can ask for more hits than this (the control API starts searches).
inline constexpr int kMaxHitsLimit = 10000;
inline constexpr size_t kScanFileMaxBytes = 2097152;
inline constexpr size_t kBinarySniffBytes = 8192;
inline constexpr int64_t kRGMaxOutputBytes = 2097152;
inline constexpr std::chrono::seconds kRGTimeout{8};
// How long the built-in scanner may run; then it returns what it has, truncated.
inline constexpr std::chrono::seconds kScanTimeout{8};

struct SearchOptions {
  std::string Root{};
  std::string Query{};
  bool MatchCase = false;
  bool UseRegex = false;
  bool WholeWord = false;
  std::string Glob{};
  std::string ExcludeGlob{};
  int MaxHits = 0;
  std::string RGPath{};
  bool ForceFallback = false;
  // rg alone, without the built-in scanner answering first (when rg is there).
  bool ForceRG = false;
  // Budget of the built-in scanner; zero or less means kScanTimeout.
  std::chrono::milliseconds ScanTimeout{0};
  // Worker threads of the built-in scanner; zero means one per core (up to 8).
  int ScanThreads = 0;
};

struct SearchHit {
  std::string Path;
  int Line = 0;
  int Column = 0;
  std::string LineText;
  int MatchStart = 0;
  int MatchLen = 0;
};

struct SearchResult {
  std::vector<SearchHit> Hits;
  bool Truncated = false;
  // The built-in scanner answered because rg could not be used.
  bool UsedFallback = false;
  // The scanner answered in rg's place, with the answer rg would give.
  bool AnsweredByScanner = false;
};

// A cancelled search returns what it found beside the cancellation error
// (code base::kCanceled); so does the scanner when a file or folder could not
// be read (out of descriptors, an I/O error), so an incomplete result never
// passes for a whole one. Every other error comes with an empty result.
struct SearchOutcome {
  SearchResult result;
  std::optional<Error> error;
};

// With rg found, the built-in scanner answers first wherever its answer means
// what rg's would (rg_agreement.h): a small tree or a common word is answered
// in less time than rg takes to start. rg searches as soon as the scanner
// meets anything rg treats otherwise.
SearchOutcome SearchWorkspace(std::stop_token stop, SearchOptions opts);

struct SymbolSearchOutcome {
  std::vector<Symbol> symbols;
  bool truncated = false;
  std::optional<Error> error;
};
SymbolSearchOutcome SearchWorkspaceSymbols(std::stop_token stop, const std::string& root, std::string_view query,
                                           int limit, std::chrono::milliseconds budget = kScanTimeout);

// Byte offsets of the first literal match, or (-1, -1).
std::pair<int64_t, int64_t> FindLiteral(std::string_view line, std::string_view query, bool match_case,
                                        bool whole_word);
bool WordBoundary(std::string_view line, int64_t start, int64_t end);

// --- pieces exposed for tests ---

std::vector<std::string> BuildRGArgs(const SearchOptions& opts);
std::vector<std::string> SplitGlobs(std::string_view list);
bool MatchGlobFilters(std::string_view rel, std::string_view include, std::string_view exclude);
// Reads the "match" records of ripgrep's JSON lines.
SearchResult ParseRGJSON(std::string_view output, int max_hits);

// Counts the "match" messages of rg's JSON output as it streams in, in chunks cut anywhere.
class MatchLineCounter {
 public:
  explicit MatchLineCounter(size_t limit);
  // True once `limit` match messages have been seen.
  bool Feed(std::string_view chunk);
  bool Full() const { return seen_ >= limit_; }

 private:
  size_t limit_;
  size_t seen_ = 0;
  size_t prefix_ = 0;
  bool at_start_ = true;
};
// Where rg is, or nothing. Only absolute PATH entries are looked in.
std::optional<std::string> ResolveRG(const std::string& rg_path);
// A byte string every match of a case-sensitive RE2 pattern must contain
// (the longest such run found by a conservative reading), or "" when none is
// known. Lets the scanner pass over files without reading them through the
// regular-expression engine.
std::string RequiredLiteral(std::string_view pattern);
// The built-in scanner alone.
SearchOutcome SearchFallback(std::stop_token stop, const SearchOptions& opts);

}  // namespace kolu::explorer
