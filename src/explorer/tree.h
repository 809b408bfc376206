#pragma once
// Folder listing for the Files tab: one level at a time with the
// always-hidden folders, the ".koluignore" patterns and git letters; the
// filter walk with fuzzy name matching; and the glob and path helpers the
// searches share.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::explorer {

struct Node {
  std::string Name;
  std::string Path;
  std::string RelPath;
  bool IsDir = false;
  std::string GitLetter;
  std::vector<Node> Children;
  bool Loaded = false;
  // An expanded folder that could not be listed: drawn as such, not as empty.
  bool Unreadable = false;
  // On the last entry of a level cut to kMaxLevelEntries: how many entries were left out.
  size_t MoreEntries = 0;
};

using GitMap = std::map<std::string, std::string>;

struct LoadOptions {
  std::string WorkspaceRoot;
  bool ShowHidden = false;
  std::optional<GitMap> Git;
  std::vector<std::string> Patterns;
  bool PatternsLoaded = false;

  // Reads the ignore file of WorkspaceRoot unless PatternsLoaded is set.
  void EnsurePatterns();
};

inline constexpr size_t kIgnoreFileMaxBytes = 524288;
inline constexpr size_t kIgnoreFileMaxLines = 400;
inline constexpr size_t kMaxLevelEntries = 2000;
inline constexpr int kDefaultFilterLimit = 400;

bool IsDefaultHiddenDir(std::string_view name);

// Absent when the root is empty or ".koluignore" cannot be opened or read.
std::optional<std::vector<std::string>> LoadIgnore(const std::string& root);
std::vector<std::string> ParseIgnore(std::string_view text);
bool Ignored(std::string_view rel_path, const std::vector<std::string>& patterns);

class CompiledGlob;

// Ignore patterns compiled once, for walks that test every entry from many
// threads: the answers of Ignored without a lookup in the shared glob cache.
class IgnoreRules {
 public:
  explicit IgnoreRules(const std::vector<std::string>& patterns);
  bool Ignored(std::string_view rel_path) const;

 private:
  struct Rule {
    std::string pattern;  // trimmed, without "!" or a final "/"
    bool negate = false;
    std::shared_ptr<const CompiledGlob> glob;  // null: equality only
  };
  bool Matches(const Rule& rule, std::string_view text) const;
  std::vector<Rule> rules_;
};

// Whole-text glob: "**/", "**", "*", "?"; everything else literal.
bool GlobMatch(std::string_view pattern, std::string_view text);

std::string NormalizeGitLetter(std::string_view code);
int RankGit(std::string_view letter);
std::string GitLetterFor(const std::string& path, const std::string& root, bool is_dir,
                         const std::optional<GitMap>& git);

// Lists one folder level: the listing error unchanged, else at most 2,000
// nodes in tree order (the last one counting those left out).
Result<std::vector<Node>> LoadDirectory(const std::string& dir, LoadOptions opts);
// Folders first, then lower-cased names, then exact bytes.
void SortNodes(std::vector<Node>& nodes);

// The filter walk. On cancellation the matches so far come back beside the
// error (code base::kCanceled).
std::pair<std::vector<Node>, std::optional<Error>> CollectMatchesCtx(std::stop_token stop, const std::string& root,
                                                                     std::string_view query, int limit,
                                                                     LoadOptions opts);
std::pair<std::vector<Node>, std::optional<Error>> CollectMatches(const std::string& root, std::string_view query,
                                                                  int limit, LoadOptions opts);

bool FuzzyMatch(std::string_view query, std::string_view candidate);

struct Utf16Span {
  int column = 1;  // 1-based
  int start = 0;   // 0-based
  int length = 0;
};
Utf16Span GetUtf16Span(std::string_view line, int64_t start, int64_t end);

// target relative to base with "/" separators ("" for the base itself); the
// cleaned target when base is empty.
std::string RelSlash(std::string_view base, std::string_view target);
// Lexical cleaning of a "/" path (".", "..", repeated separators).
std::string CleanPath(std::string_view path);

Error CanceledError();

}  // namespace kolu::explorer
